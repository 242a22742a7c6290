// SPDX-License-Identifier: MIT
// Error texts, bounded copies and small text and number routines.
#include "support/support.h"

#include <cctype>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>

namespace {

// Whether the C library has a text of its own for error number.
bool has_error_text(int number)
{
    if (number < 0)
        return false;
#if CLIENT_HAVE_STRERRORNAME_NP
    // Exactly the numbers whose symbolic name the C library knows.
    return strerrorname_np(number) != nullptr;
#else
    // The text of a number the library does not know is the same for every
    // such number but for the number itself ("Unknown error 2147483647"):
    // it is that of INT_MAX, with INT_MAX's digits replaced by number's.
    char unknown[256];
    char digits[16];
    snprintf(unknown, sizeof unknown, "%s", strerror(INT_MAX));
    snprintf(digits, sizeof digits, "%d", INT_MAX);
    char *at = strstr(unknown, digits);
    char expected[256];
    if (at == nullptr)
        snprintf(expected, sizeof expected, "%s", unknown);
    else
        snprintf(expected, sizeof expected, "%.*s%d%s", static_cast<int>(at - unknown), unknown, number,
                 at + strlen(digits));
    return strcmp(strerror(number), expected) != 0;
#endif
}

} // namespace

const char *xerrtext()
{
    static char buffer[5120];
    int number = errno;
    if (!has_error_text(number))
        return "Unknown";
    snprintf(buffer, sizeof buffer, "(%d) %s", number, strerror(number));
    return buffer;
}

char *xstrcopy(char *dest, const char *src, size_t limit)
{
    if (limit == 0 || dest == nullptr)
        return dest;
    size_t copied = 0;
    if (src != nullptr)
        for (; copied + 1 < limit && src[copied] != '\0'; copied++)
            dest[copied] = src[copied];
    dest[copied] = '\0';
    return dest;
}

int xleading_space(const char *text)
{
    if (text == nullptr)
        return 0;
    int count = 0;
    while (isspace(static_cast<unsigned char>(text[count])))
        count++;
    return count;
}

void xlowercase(char *text)
{
    if (text == nullptr)
        return;
    for (; *text != '\0'; text++)
        if (isupper(static_cast<unsigned char>(*text)))
            *text = static_cast<char>(*text + 32);
}

const char *xnumtext(int32_t value)
{
    static char buffer[24];
    snprintf(buffer, sizeof buffer, "%d", value);
    return buffer;
}

double xratio(double numerator, double denominator)
{
    if (denominator == 0.0)
        return -1.0;
    return numerator / denominator;
}

double xpercent_of(double part, double whole)
{
    return xratio(100.0 * part, whole);
}

int xpercent_rounded(double part, double whole)
{
    double percent = xpercent_of(part, whole);
    // Converting a value outside int is undefined, so those saturate.
    if (std::isnan(percent))
        return -1;
    if (percent >= static_cast<double>(INT_MAX))
        return INT_MAX;
    if (percent <= static_cast<double>(INT_MIN))
        return INT_MIN;
    // Rounded by hand, halves away from zero: the fraction of a value inside
    // int is exact, and the client then needs no maths library at run time.
    long long whole_part = static_cast<long long>(percent);
    double fraction = percent - static_cast<double>(whole_part);
    if (fraction >= 0.5)
        whole_part++;
    else if (fraction <= -0.5)
        whole_part--;
    return static_cast<int>(whole_part);
}
