// SPDX-License-Identifier: MIT
// HTTP date text, log time text and time-stamp differences.
#include "support/support.h"
#include "support/calendar_names.h"

#include <cstdio>
#include <cstdlib>

namespace {

// 32-bit differences that wrap instead of overflowing, for stamps too far apart.
int32_t wrapping_difference(int32_t from, int32_t to)
{
    return static_cast<int32_t>(static_cast<uint32_t>(to) - static_cast<uint32_t>(from));
}

int32_t wrapping_sum(int32_t a, int32_t b)
{
    return static_cast<int32_t>(static_cast<uint32_t>(a) + static_cast<uint32_t>(b));
}

int32_t wrapping_product(int32_t a, int32_t b)
{
    return static_cast<int32_t>(static_cast<uint32_t>(a) * static_cast<uint32_t>(b));
}

// The English names, whatever the calling program's locale: HTTP dates and
// log times are never translated.
using support_internal::DAY_NAMES;
using support_internal::MONTH_NAMES;

const char *day_name(const struct tm &calendar)
{
    return calendar.tm_wday >= 0 && calendar.tm_wday < 7 ? DAY_NAMES[calendar.tm_wday] : "?";
}

const char *month_name(const struct tm &calendar)
{
    return calendar.tm_mon >= 0 && calendar.tm_mon < 12 ? MONTH_NAMES[calendar.tm_mon] : "?";
}

} // namespace

const char *http_date_text(time_t t)
{
    static char buffer[128];
    struct tm calendar {};
    buffer[0] = '\0';
    if (gmtime_r(&t, &calendar) != nullptr)
        snprintf(buffer, sizeof buffer, "%s, %02d %s %lld %02d:%02d:%02d GMT", day_name(calendar), calendar.tm_mday,
                 month_name(calendar), calendar.tm_year + 1900LL, calendar.tm_hour, calendar.tm_min, calendar.tm_sec);
    return buffer;
}

const char *log_time_text(const time_t *t)
{
    static char buffer[128];
    struct tm utc {};
    struct tm local {};
    buffer[0] = '\0';
    // A time beyond the calendar's years gives the empty text, as for HTTP dates.
    if (gmtime_r(t, &utc) == nullptr || localtime_r(t, &local) == nullptr)
        return buffer;

    // Across the turn of a year the days of the year lie 364 or 365 apart.
    int day_difference = local.tm_yday - utc.tm_yday;
    if (day_difference > 1)
        day_difference = -1;
    else if (day_difference < -1)
        day_difference = 1;
    int offset = day_difference * 1440 + (local.tm_hour - utc.tm_hour) * 60 + (local.tm_min - utc.tm_min);

    snprintf(buffer, sizeof buffer, "%02d/%s/%lld:%02d:%02d:%02d %c%02d%02d", local.tm_mday, month_name(local),
             local.tm_year + 1900LL, local.tm_hour, local.tm_min, local.tm_sec, offset < 0 ? '-' : '+',
             abs(offset) / 60 % 24, abs(offset) % 60);
    return buffer;
}

int32_t tv_diff_ms(TimeStamp start, TimeStamp end)
{
    int32_t whole = wrapping_product(wrapping_difference(start.seconds, end.seconds), 1000);
    return wrapping_sum(whole, (end.microseconds - start.microseconds) / 1000);
}

int32_t tv_diff_us(TimeStamp start, TimeStamp end)
{
    int32_t whole = wrapping_product(wrapping_difference(start.seconds, end.seconds), 1000000);
    return wrapping_sum(whole, end.microseconds - start.microseconds);
}

double tv_diff_secs(TimeStamp start, TimeStamp end)
{
    int32_t microseconds = end.microseconds - start.microseconds;
    return microseconds / 1000000.0 + wrapping_difference(start.seconds, end.seconds);
}
