// Checked allocation: every member either returns a usable block or ends the
// process through allocation_failed.
#include "support/support.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

void (*alloc_failure_hook)(const char *message) = nullptr;

namespace {

constexpr size_t ALLOC_FAILURE_TEXT_SIZE = 128;
char alloc_failure_text[ALLOC_FAILURE_TEXT_SIZE];

// Hands the formatted message to the hook, or writes the perror line with the
// label when there is no hook; never returns.
[[noreturn]] __attribute__((format(printf, 2, 3))) void allocation_failed(const char *label,
                                                                           const char *format, ...)
{
    if (alloc_failure_hook != nullptr) {
        va_list args;
        va_start(args, format);
        vsnprintf(alloc_failure_text, sizeof alloc_failure_text, format, args);
        va_end(args);
        alloc_failure_hook(alloc_failure_text);
    } else {
        perror(label);
    }
    exit(1);
}

} // namespace

char *xstrdup(const char *text)
{
    static const char null_message[] = "xstrdup: tried to dup a NULL pointer!\n";
    if (text == nullptr) {
        if (alloc_failure_hook != nullptr)
            alloc_failure_hook(null_message);
        else
            fputs(null_message, stderr);
        exit(1);
    }
    size_t size = strlen(text) + 1;
    auto *copy = static_cast<char *>(malloc(size));
    if (copy == nullptr)
        allocation_failed("malloc", "xmalloc: Unable to allocate %zu bytes!\n", size);
    memcpy(copy, text, size);
    return copy;
}

void xdispose(void *block)
{
    if (block != nullptr)
        free(block);
}
