// SPDX-License-Identifier: MIT
// Reading HTTP dates in the three forms HTTP/1.0 admits. Every field sits at a
// fixed offset from the start of the field text, which the form decides; the
// year has the width of its form (four digits, or two in RFC 850), so that a
// date of one form is never read with the columns of another.
#include "support/support.h"
#include "support/calendar_names.h"

#include <cctype>
#include <cstring>

namespace {

enum class DateForm { RFC1123, RFC850, ASCTIME };

struct FieldOffsets {
    size_t minimum_length;
    size_t day, month, year, hour, minute, second;
};

constexpr FieldOffsets RFC1123_OFFSETS{20, 0, 3, 7, 12, 15, 18};
constexpr FieldOffsets RFC850_OFFSETS{18, 0, 3, 7, 10, 13, 16};
constexpr FieldOffsets ASCTIME_OFFSETS{24, 8, 4, 20, 11, 14, 17};

constexpr int FIRST_YEAR = 1970;
constexpr int LAST_YEAR = 9999;
// RFC 850 years 70 to 99 are 1970 to 1999; 00 to 69 are 2000 to 2069.
constexpr int RFC850_FIRST_CENTURY_YEAR = 70;

// Only the first character is tested; the second is taken as a digit as it
// stands, a byte of 128 or more counting as its code minus 256.
int two_digit_value(const char *field)
{
    int second = static_cast<signed char>(field[1]) - '0';
    if (field[0] >= '0' && field[0] <= '9')
        return 10 * (field[0] - '0') + second;
    return second;
}

// 0 to 11; a name that matches no month is January.
int month_number(const char *field)
{
    char name[3] = {field[0], field[1], field[2]};
    if (islower(static_cast<unsigned char>(name[0])))
        name[0] = static_cast<char>(name[0] - 32);
    for (int i = 1; i < 3; i++)
        if (isupper(static_cast<unsigned char>(name[i])))
            name[i] = static_cast<char>(name[i] + 32);
    for (int month = 0; month < 12; month++)
        if (memcmp(name, support_internal::MONTH_NAMES[month], 3) == 0)
            return month;
    return 0;
}

// Days from 1970-01-01 to the first of the month of the proleptic Gregorian
// calendar; month is 0 to 11.
int64_t days_to_month_start(int64_t year, int month)
{
    int64_t y = month < 2 ? year - 1 : year;
    int64_t era = y / 400;
    int64_t year_of_era = y - era * 400;
    int64_t shifted_month = month < 2 ? month + 10 : month - 2;
    int64_t day_of_year = (153 * shifted_month + 2) / 5;
    int64_t day_of_era = year_of_era * 365 + year_of_era / 4 - year_of_era / 100 + day_of_year;
    return era * 146097 + day_of_era - 719468;
}

// The value of exactly width decimal digits at field, or -1 when one of
// them is not a digit or a digit follows them (the field is wider).
int year_digits(const char *field, size_t width)
{
    int value = 0;
    for (size_t i = 0; i < width; i++) {
        if (!isdigit(static_cast<unsigned char>(field[i])))
            return -1;
        value = 10 * value + (field[i] - '0');
    }
    return isdigit(static_cast<unsigned char>(field[width])) ? -1 : value;
}

// The year of the form, or -1 when its field does not have the form's width.
int year_of(DateForm form, const char *field)
{
    if (form != DateForm::RFC850)
        return year_digits(field, 4);
    int year = year_digits(field, 2);
    if (year < 0)
        return -1;
    return year + (year < RFC850_FIRST_CENTURY_YEAR ? 2000 : 1900);
}

} // namespace

time_t http_date_parse(const char *text)
{
    if (text == nullptr)
        return -1;

    DateForm form;
    const char *start;
    const char *comma = strchr(text, ',');
    if (comma != nullptr) {
        start = comma + 1;
        while (*start == ' ')
            start++;
        // A one-digit day becomes a two-character field with a non-digit first.
        if (isdigit(static_cast<unsigned char>(start[0])) && !isdigit(static_cast<unsigned char>(start[1])))
            start--;
        form = strchr(start, '-') != nullptr ? DateForm::RFC850 : DateForm::RFC1123;
    } else {
        start = text;
        while (*start == ' ')
            start++;
        form = DateForm::ASCTIME;
    }

    const FieldOffsets &at = form == DateForm::RFC1123  ? RFC1123_OFFSETS
                             : form == DateForm::RFC850 ? RFC850_OFFSETS
                                                        : ASCTIME_OFFSETS;
    if (strlen(start) < at.minimum_length)
        return -1;

    int day = two_digit_value(start + at.day);
    int month = month_number(start + at.month);
    int hour = two_digit_value(start + at.hour);
    int minute = two_digit_value(start + at.minute);
    int second = two_digit_value(start + at.second);
    int year = year_of(form, start + at.year);

    if (second < 0 || second > 59 || minute < 0 || minute > 59 || hour < 0 || hour > 23 || day < 1 || day > 31 ||
        year < FIRST_YEAR || year > LAST_YEAR)
        return -1;

    // The fields name UTC; a day past the end of its month runs on into the next.
    int64_t days = days_to_month_start(year, month) + day - 1;
    return static_cast<time_t>(days * 86400 + int64_t{hour} * 3600 + int64_t{minute} * 60 + second);
}
