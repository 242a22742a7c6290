// Error texts, bounded copies and small text and number routines.
#include "support/support.h"

#include <cerrno>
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
