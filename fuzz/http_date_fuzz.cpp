// SPDX-License-Identifier: MIT
// libFuzzer target for http_date_parse: any text must either be refused with
// -1 or give a time in the accepted years, and never read outside the text.
#include "support/support.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // An exact-size copy, so that any read past the terminator is caught.
    auto *text = static_cast<char *>(malloc(size + 1));
    memcpy(text, data, size);
    text[size] = '\0';
    time_t value = http_date_parse(text);
    constexpr time_t LAST_SECOND = 253402300799; // 9999-12-31 23:59:59 UTC
    // Day 31 of December 9999 is the last; nothing past it is accepted.
    if (value != -1 && (value < 0 || value > LAST_SECOND))
        abort();
    if (value != -1 && http_date_parse(http_date_text(value)) != value)
        abort();
    free(text);
    return 0;
}
