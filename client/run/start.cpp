// SPDX-License-Identifier: MIT
// Runs that start together and share the work: --start-at's time and the
// wait for it, --label's check, --shard's reading, and the runner's
// identity in a load's summary.
#include "client/records.h"
#include "client/run/start.h"
#include "client/report/stats.h"
#include "client/net/wait.h"

#include <cstdio>
#include <cstring>
#include <ctime>
#include <unistd.h>

namespace {

// Reads exactly digits decimal digits at *at into *value, moving past them.
bool read_digits(const char *&at, int digits, int64_t *value)
{
    int64_t result = 0;
    for (int i = 0; i < digits; i++, at++) {
        if (*at < '0' || *at > '9')
            return false;
        result = result * 10 + (*at - '0');
    }
    *value = result;
    return true;
}

// Reads a fraction of a second after its point (at least one digit) into
// *us, moving past every digit; those beyond the microsecond are dropped.
bool read_fraction(const char *&at, int64_t *us)
{
    int64_t result = 0;
    int64_t unit = 100000;
    const char *first = at;
    for (; *at >= '0' && *at <= '9'; at++, unit /= 10)
        result += (*at - '0') * unit;
    *us = result;
    return at > first;
}

// Days since 1970-01-01 of a date of the proleptic Gregorian calendar
// (Howard Hinnant's days_from_civil).
int64_t days_from_civil(int64_t year, int64_t month, int64_t day)
{
    year -= month <= 2 ? 1 : 0;
    int64_t era = (year >= 0 ? year : year - 399) / 400;
    int64_t year_of_era = year - era * 400;
    int64_t day_of_year = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
    int64_t day_of_era = year_of_era * 365 + year_of_era / 4 - year_of_era / 100 + day_of_year;
    return era * 146097 + day_of_era - 719468;
}

bool leap_year(int64_t year)
{
    return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

int64_t days_in_month(int64_t year, int64_t month)
{
    constexpr int64_t DAYS[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return month == 2 && leap_year(year) ? 29 : DAYS[month - 1];
}

// "@" and seconds since the epoch, with a fraction or not.
bool parse_epoch(const char *text, int64_t *wall_us)
{
    const char *at = text + 1;
    int64_t seconds = 0;
    const char *first = at;
    for (; *at >= '0' && *at <= '9'; at++) {
        seconds = seconds * 10 + (*at - '0');
        if (seconds > int64_t{1} << 40)
            return false; // far past any time that is not refused
    }
    int64_t fraction_us = 0;
    if (at == first || (*at == '.' && !read_fraction(++at, &fraction_us)) || *at != '\0')
        return false;
    *wall_us = seconds * 1000000 + fraction_us;
    return true;
}

// RFC 3339's date-time: full-date "T" full-time, the time's offset Z or
// +HH:MM / -HH:MM. A leap second (:60) is taken as the second after :59.
bool parse_date_time(const char *text, int64_t *wall_us)
{
    const char *at = text;
    int64_t year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0, fraction_us = 0;
    bool read = read_digits(at, 4, &year) && *at++ == '-' && read_digits(at, 2, &month) && *at++ == '-' &&
                read_digits(at, 2, &day) && (*at == 'T' || *at == 't') && read_digits(++at, 2, &hour) && *at++ == ':' &&
                read_digits(at, 2, &minute) && *at++ == ':' && read_digits(at, 2, &second);
    if (!read || month < 1 || month > 12 || day < 1 || day > days_in_month(year, month) || hour > 23 || minute > 59 ||
        second > 60)
        return false;
    if (*at == '.' && !read_fraction(++at, &fraction_us))
        return false;
    int64_t offset_s = 0;
    if (*at == 'Z' || *at == 'z') {
        at++;
    } else if (*at == '+' || *at == '-') {
        int64_t sign = *at++ == '-' ? -1 : 1;
        int64_t offset_hour = 0, offset_minute = 0;
        if (!read_digits(at, 2, &offset_hour) || *at++ != ':' || !read_digits(at, 2, &offset_minute) ||
            offset_hour > 23 || offset_minute > 59)
            return false;
        offset_s = sign * (offset_hour * 3600 + offset_minute * 60);
    } else {
        return false;
    }
    if (*at != '\0')
        return false;
    int64_t seconds = days_from_civil(year, month, day) * 86400 + hour * 3600 + minute * 60 + second - offset_s;
    *wall_us = seconds * 1000000 + fraction_us;
    return true;
}

} // namespace

bool parse_start_time(const char *text, int64_t *wall_us)
{
    return text[0] == '@' ? parse_epoch(text, wall_us) : parse_date_time(text, wall_us);
}

bool label_acceptable(const char *text, TextBuffer &reason)
{
    size_t length = strlen(text);
    reason[0] = '\0';
    if (length == 0)
        snprintf(reason.data(), reason.size(), "it is empty");
    else if (length > MOST_LABEL_BYTES)
        snprintf(reason.data(), reason.size(), "it is longer than %zu bytes", MOST_LABEL_BYTES);
    for (size_t i = 0; i < length && reason[0] == '\0'; i++)
        if (static_cast<unsigned char>(text[i]) < 0x20 || static_cast<unsigned char>(text[i]) > 0x7E)
            snprintf(reason.data(), reason.size(), "byte %zu is not a printable character", i + 1);
    return reason[0] == '\0';
}

bool parse_shard(const char *text, int32_t *index, int32_t *count)
{
    const char *at = text;
    int64_t values[2] = {0, 0};
    for (int part = 0; part < 2; part++) {
        const char *first = at;
        for (; *at >= '0' && *at <= '9' && values[part] <= MOST_SHARDS; at++)
            values[part] = values[part] * 10 + (*at - '0');
        if (at == first || *at != (part == 0 ? '/' : '\0'))
            return false;
        at++;
    }
    if (values[0] < 1 || values[0] > values[1] || values[1] > MOST_SHARDS)
        return false;
    *index = static_cast<int32_t>(values[0]);
    *count = static_cast<int32_t>(values[1]);
    return true;
}

int64_t wall_clock_us()
{
    struct timespec now {};
    clock_gettime(CLOCK_REALTIME, &now);
    return int64_t{now.tv_sec} * 1000000 + now.tv_nsec / 1000;
}

bool wait_for_start(const RunSettings &settings)
{
    if (settings.start_at_wall_us < 0)
        return true;
    // The wall clock's distance to the time, waited for on the monotonic
    // clock, as every other wait is.
    int64_t left_us = settings.start_at_wall_us - wall_clock_us();
    if (left_us <= 0)
        return true;
    limit_run(NO_DEADLINE);
    begin_step();
    int64_t until_us = monotonic_us() + left_us;
    WaitOutcome outcome = WaitOutcome::FAILED;
    while (outcome == WaitOutcome::FAILED && monotonic_us() < until_us)
        outcome = wait_for(nullptr, 0, until_us);
    if (outcome == WaitOutcome::INTERRUPTED)
        return false;
    if (settings.deadline_us > 0)
        limit_run(monotonic_us() + settings.deadline_us);
    return true;
}

void note_run_identity(const RunSettings &settings, int64_t started_wall_us, RunIdentity &identity)
{
    identity.started_wall_us = started_wall_us;
    const char *label = settings.label;
    TextBuffer host{};
    if (label == nullptr) {
        // A host name longer than a label may be, or unprintable, is cut
        // or left out, so that the summary always holds a label.
        if (gethostname(host.data(), host.size() - 1) != 0)
            host[0] = '\0';
        host[MOST_LABEL_BYTES] = '\0';
        TextBuffer reason;
        label = label_acceptable(host.data(), reason) ? host.data() : "-";
    }
    size_t length = 0;
    for (const char *at = label; *at != '\0' && length + 2 < identity.label.size(); at++) {
        if (*at == '"' || *at == '\\')
            identity.label[length++] = '\\';
        identity.label[length++] = *at;
    }
    identity.label[length] = '\0';
    identity.shard_index = settings.shard_index;
    identity.shard_count = settings.shard_count;
}
