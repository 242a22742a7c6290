// SPDX-License-Identifier: MIT
// Error texts, bounded copies and small text and number routines.
#include "support/support.h"

#include <cctype>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>

const char *xerrtext()
{
    static char buffer[5120];
    int number = errno;
    // A number has a text exactly when the C library knows its symbolic name.
    if (number < 0 || strerrorname_np(number) == nullptr)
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
