// SPDX-License-Identifier: MIT
// The values of runs that start together and share the work, read without
// I/O: --start-at's time, --label's check, --shard's reading. The summary's
// reader (and its fuzzer) reads the same values back.
#include "client/records.h"
#include "client/run/start.h"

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
