// SPDX-License-Identifier: MIT
// Checked allocation: every member either returns a usable block or ends the
// process through allocation_failed.
#include "support/support.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

// Wraps the C allocator so that callers need no null test. Sizes of 0 are raised to 1 before the
// request, and a null result goes to allocation_failed, while a null text to copy has its own
// fatal path. Both report through this hook if it is set, else on standard error, and then exit.
void (*alloc_failure_hook)(const char *message) = nullptr;

namespace {

// Fixed storage, because the heap has just failed when the message is formatted; longer text is
// cut to 127 characters.
constexpr size_t ALLOC_FAILURE_TEXT_SIZE = 128;
char alloc_failure_text[ALLOC_FAILURE_TEXT_SIZE];

// Hands the formatted message to the hook, or writes the perror line with the
// label when there is no hook; never returns.
[[noreturn]] __attribute__((format(printf, 2, 3))) void allocation_failed(const char *label, const char *format, ...)
{
    if (alloc_failure_hook != nullptr) {
        va_list args;
        va_start(args, format);
        vsnprintf(alloc_failure_text, sizeof alloc_failure_text, format, args);
        va_end(args);
        alloc_failure_hook(alloc_failure_text);
    } else {
        // perror reads errno, so nothing that could change it may run between the failed call and
        // here.
        perror(label);
    }
    exit(1);
}

[[noreturn]] void null_text_failure()
{
    static const char message[] = "xstrdup: tried to dup a NULL pointer!\n";
    if (alloc_failure_hook != nullptr)
        alloc_failure_hook(message);
    else
        fputs(message, stderr);
    exit(1);
}

void *checked_malloc(size_t size)
{
    void *block = malloc(size);
    if (block == nullptr)
        allocation_failed("malloc", "xmalloc: Unable to allocate %zu bytes!\n", size);
    return block;
}

} // namespace

void *xmalloc(size_t size)
{
    // malloc(0) may return null, which would pass for a failure.
    return checked_malloc(size == 0 ? 1 : size);
}

void *xcalloc(int count, size_t size)
{
    // Must come before the cast below, which would turn -1 into a huge size_t.
    if (count < 1)
        count = 1;
    if (size == 0)
        size = 1;
    void *block = calloc(static_cast<size_t>(count), size);
    if (block == nullptr)
        allocation_failed("xcalloc", "xcalloc: Unable to allocate %d blocks of %zu bytes!\n", count, size);
    return block;
}

void *xrealloc(void *block, size_t size)
{
    if (size == 0)
        size = 1;
    void *resized = realloc(block, size);
    if (resized == nullptr)
        allocation_failed("realloc", "xrealloc: Unable to reallocate %zu bytes!\n", size);
    return resized;
}

char *xstrdup(const char *text)
{
    if (text == nullptr)
        null_text_failure();
    size_t size = strlen(text) + 1;
    auto *copy = static_cast<char *>(checked_malloc(size));
    memcpy(copy, text, size);
    return copy;
}

char *xstrdup_upto(const char *text, size_t limit)
{
    if (text == nullptr)
        null_text_failure();
    size_t copy_size = strnlen(text, limit) + 1;
    // For "abcdef" and limit 4, strnlen gives 4 and the sum 5 is capped to 4: three characters and
    // the terminator.
    if (copy_size > limit)
        copy_size = limit;
    auto *copy = static_cast<char *>(checked_malloc(copy_size == 0 ? 1 : copy_size));
    // With limit 0 xstrcopy writes nothing, so this line alone terminates the one-byte block.
    copy[0] = '\0';
    return xstrcopy(copy, text, copy_size);
}

void xdispose(void *block)
{
    if (block != nullptr)
        free(block);
}

void xdispose_raw(void *block)
{
    free(block);
}
