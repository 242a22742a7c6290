// HTTP date text and time-stamp differences.
#include "support/support.h"

const char *http_date_text(time_t t)
{
    static char buffer[128];
    struct tm calendar {};
    buffer[0] = '\0';
    if (gmtime_r(&t, &calendar) != nullptr)
        strftime(buffer, sizeof buffer - 1, "%a, %d %b %Y %H:%M:%S GMT", &calendar);
    return buffer;
}

int32_t tv_diff_ms(TimeStamp start, TimeStamp end)
{
    // Unsigned arithmetic wraps like the 32-bit count it stands for, without
    // undefined overflow for stamps that lie too far apart.
    uint32_t whole = (static_cast<uint32_t>(end.seconds) - static_cast<uint32_t>(start.seconds)) * 1000u;
    int32_t part = (end.microseconds - start.microseconds) / 1000;
    return static_cast<int32_t>(whole + static_cast<uint32_t>(part));
}
