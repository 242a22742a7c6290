// SPDX-License-Identifier: MIT
// libFuzzer target for http_date_parse. Any text is refused with -1 or gives a
// time whose RFC 1123 text reads back to it (time -> text -> time), and an
// accepted date laid out as http_date_text writes dates gives back its own
// text (text -> time -> text), year width included; no text is read outside
// its bounds.
#include "support/support.h"
#include "support/calendar_names.h"

#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace {

using support_internal::MONTH_NAMES;

// Whether c may stand where the layout has place: a digit for 0, an upper-
// or lower-case letter for A and a, else that very character.
bool fits(char place, char c)
{
    auto byte = static_cast<unsigned char>(c);
    switch (place) {
    case '0': return isdigit(byte) != 0;
    case 'A': return isupper(byte) != 0;
    case 'a': return islower(byte) != 0;
    default: return c == place;
    }
}

// Whether text has the layout of http_date_text, "Sun, 06 Nov 1994 08:49:37
// GMT", with a year of any number of digits: its characters in their places,
// a month name as written, and a day that its month has. The weekday name is
// not read by the parser, so it is only a name-sized word here. The parser
// must refuse such a text unless its year has four digits, for only then can
// the text be written back.
bool rfc1123_layout(const char *text, size_t size)
{
    static const char HEAD[] = "Aaa, 00 Aaa ";
    static const char TAIL[] = " 00:00:00 GMT";
    constexpr size_t HEAD_SIZE = sizeof HEAD - 1;
    constexpr size_t TAIL_SIZE = sizeof TAIL - 1;
    if (size <= HEAD_SIZE + TAIL_SIZE)
        return false;
    size_t year_digits = size - HEAD_SIZE - TAIL_SIZE;
    int year_of_era = 0; // the year modulo 400, all that the leap rule needs
    for (size_t i = 0; i < HEAD_SIZE; i++)
        if (!fits(HEAD[i], text[i]))
            return false;
    for (size_t i = HEAD_SIZE; i < HEAD_SIZE + year_digits; i++) {
        if (!fits('0', text[i]))
            return false;
        year_of_era = (10 * year_of_era + (text[i] - '0')) % 400;
    }
    for (size_t i = 0; i < TAIL_SIZE; i++)
        if (!fits(TAIL[i], text[HEAD_SIZE + year_digits + i]))
            return false;
    int month = 0;
    while (month < 12 && memcmp(text + 8, MONTH_NAMES[month], 3) != 0)
        month++;
    if (month == 12)
        return false;
    int day = 10 * (text[5] - '0') + (text[6] - '0');
    bool leap = (year_of_era % 4 == 0 && year_of_era % 100 != 0) || year_of_era == 0;
    constexpr int DAYS[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return day >= 1 && day <= DAYS[month] + (month == 1 && leap);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // An exact-size copy, so that any read past the terminator is caught.
    auto *text = static_cast<char *>(malloc(size + 1));
    memcpy(text, data, size);
    text[size] = '\0';
    time_t value = http_date_parse(text);
    if (value != -1) {
        const char *written = http_date_text(value);
        // A time outside the years 1970 to 9999 fails here: its text is refused.
        if (http_date_parse(written) != value)
            abort();
        // Everything but the weekday name, which the parser never reads.
        if (strlen(text) == size && rfc1123_layout(text, size) && strcmp(written + 3, text + 3) != 0)
            abort();
    }
    free(text);
    return 0;
}
