// SPDX-License-Identifier: MIT
// The allocation family: its minimum rules, and its fatal failure with and
// without alloc_failure_hook. Failures are injected by wrapping the allocator.
#include "support/support.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <gtest/gtest.h>
#include <malloc.h>

extern "C" {
// Replaces malloc, calloc and realloc with wrappers that fail on demand, then checks what the
// x-functions do with such a failure and with unusual sizes. Built for the linker's wrap option,
// calls to malloc arrive at __wrap_malloc, and __real_malloc names the allocator itself. One flag
// switches the three wrappers together. The failure cases run in the child process of a death
// test, so the flag and the hook set there do not reach the other tests.
void *__real_malloc(size_t size);
void *__real_calloc(size_t count, size_t size);
void *__real_realloc(void *block, size_t size);

// Off by default, because the test framework in this program allocates through the same wrappers.
static bool fail_allocations = false;

void *__wrap_malloc(size_t size)
{
    if (fail_allocations) {
        // The expected text "Cannot allocate memory" is the message of ENOMEM, so errno has to be
        // set here as a failing allocator would set it.
        errno = ENOMEM;
        return nullptr;
    }
    return __real_malloc(size);
}

void *__wrap_calloc(size_t count, size_t size)
{
    if (fail_allocations) {
        errno = ENOMEM;
        return nullptr;
    }
    return __real_calloc(count, size);
}

void *__wrap_realloc(void *block, size_t size)
{
    if (fail_allocations) {
        errno = ENOMEM;
        return nullptr;
    }
    return __real_realloc(block, size);
}
}

namespace {

// The brackets show where the message starts and ends, its line break included. The hook returns,
// so the exit status 1 has to come from the code that called it.
void print_hook(const char *message)
{
    fprintf(stderr, "hook<%s>", message);
}

// Runs one allocation with the allocator failing; never returns.
template <typename Allocation> void failing(Allocation allocation, bool with_hook)
{
    alloc_failure_hook = with_hook ? print_hook : nullptr;
    fail_allocations = true;
    allocation();
    // Reached only if the allocation came back. The flag is cleared first so that the output below
    // can allocate, and the extra word then shows up in the failed expectation.
    fail_allocations = false;
    fprintf(stderr, "returned");
}

TEST(AllocationDeathTest, FailureWithoutHookWritesOnlyThePerrorLine)
{
    using testing::ExitedWithCode;
    // The label is that of the call that failed: both duplicating functions report malloc, while
    // xcalloc reports its own name.
    EXPECT_EXIT(failing([] { xstrdup("hello"); }, false), ExitedWithCode(1), "^malloc: Cannot allocate memory\n$");
    EXPECT_EXIT(failing([] { xmalloc(10); }, false), ExitedWithCode(1), "^malloc: Cannot allocate memory\n$");
    EXPECT_EXIT(failing([] { xstrdup_upto("hello", 3); }, false), ExitedWithCode(1), "^malloc: Cannot allocate memory\n$");
    EXPECT_EXIT(failing([] { xcalloc(2, 8); }, false), ExitedWithCode(1), "^xcalloc: Cannot allocate memory\n$");
    EXPECT_EXIT(failing([] { xrealloc(nullptr, 8); }, false), ExitedWithCode(1), "^realloc: Cannot allocate memory\n$");
}

TEST(AllocationDeathTest, FailureWithHookHandsItTheMessage)
{
    using testing::ExitedWithCode;
    // Five letters and the terminator make the 6 bytes.
    EXPECT_EXIT(failing([] { xstrdup("hello"); }, true), ExitedWithCode(1),
                "^hook<xmalloc: Unable to allocate 6 bytes!\n>$");
    EXPECT_EXIT(failing([] { xmalloc(0); }, true), ExitedWithCode(1),
                "^hook<xmalloc: Unable to allocate 1 bytes!\n>$");
    EXPECT_EXIT(failing([] { xmalloc(SIZE_MAX); }, true), ExitedWithCode(1),
                "^hook<xmalloc: Unable to allocate 18446744073709551615 bytes!\n>$");
    // The limit counts the terminator: 3 bytes hold two letters and the end.
    EXPECT_EXIT(failing([] { xstrdup_upto("hello", 3); }, true), ExitedWithCode(1),
                "^hook<xmalloc: Unable to allocate 3 bytes!\n>$");
    EXPECT_EXIT(failing([] { xcalloc(0, 0); }, true), ExitedWithCode(1),
                "^hook<xcalloc: Unable to allocate 1 blocks of 1 bytes!\n>$");
    // A negative count is raised to 1, while the size of 2 to the power 32 must arrive whole; cut
    // to 32 bits it would be 0.
    EXPECT_EXIT(failing([] { xcalloc(-5, 4294967296); }, true), ExitedWithCode(1),
                "^hook<xcalloc: Unable to allocate 1 blocks of 4294967296 bytes!\n>$");
    EXPECT_EXIT(failing([] { xrealloc(nullptr, 0); }, true), ExitedWithCode(1),
                "^hook<xrealloc: Unable to reallocate 1 bytes!\n>$");
}

TEST(AllocationDeathTest, LongestMessageFitsTheBuffer)
{
    // The longest possible message is well under 128 bytes, so nothing is cut.
    EXPECT_EXIT(failing([] { xcalloc(INT32_MAX, SIZE_MAX); }, true), testing::ExitedWithCode(1),
                "^hook<xcalloc: Unable to allocate 2147483647 blocks of 18446744073709551615 bytes!\n>$");
}

TEST(AllocationDeathTest, NullText)
{
    using testing::ExitedWithCode;
    alloc_failure_hook = nullptr;
    // The allocator works here, so the exit comes from the null check alone.
    EXPECT_EXIT(xstrdup(nullptr), ExitedWithCode(1), "^xstrdup: tried to dup a NULL pointer!\n$");
    EXPECT_EXIT(xstrdup_upto(nullptr, 4), ExitedWithCode(1), "^xstrdup: tried to dup a NULL pointer!\n$");
    alloc_failure_hook = print_hook;
    EXPECT_EXIT(xstrdup(nullptr), ExitedWithCode(1), "^hook<xstrdup: tried to dup a NULL pointer!\n>$");
    alloc_failure_hook = nullptr;
}

TEST(Allocation, MinimumRules)
{
    // The usable size may be larger than the request, so only a lower bound can be tested.
    void *block = xmalloc(0);
    EXPECT_GE(malloc_usable_size(block), 1u);
    xdispose(block);

    // The count of -5 becomes 1, which leaves one block of 8 zeroed bytes.
    auto *zeros = static_cast<unsigned char *>(xcalloc(-5, 8));
    EXPECT_GE(malloc_usable_size(zeros), 8u);
    for (int i = 0; i < 8; i++)
        EXPECT_EQ(zeros[i], 0);
    xdispose_raw(zeros);

    auto *grown = static_cast<char *>(xrealloc(nullptr, 4));
    memcpy(grown, "abc", 4);
    grown = static_cast<char *>(xrealloc(grown, 0)); // kept, shrunk to one byte
    EXPECT_EQ(grown[0], 'a');
    xdispose(grown);
    xdispose(nullptr);
    xdispose_raw(nullptr);
}

TEST(Allocation, DuplicatesAreNewTerminatedCopies)
{
    const char text[] = "";
    char *copy = xstrdup(text);
    EXPECT_NE(copy, text);
    EXPECT_STREQ(copy, "");
    xdispose(copy);

    struct Case {
        size_t limit;
        const char *expected;
    } cases[] = {{0, ""}, {1, ""}, {3, "ab"}, {5, "abcd"}, {6, "abcde"}, {100, "abcde"}};
    // Limits 0 and 1 both leave room for no letter; 6 just holds the five letters and the
    // terminator, and 100 must not read past the text.
    for (const auto &c : cases) {
        char *part = xstrdup_upto("abcde", c.limit);
        EXPECT_STREQ(part, c.expected) << c.limit;
        xdispose(part);
    }
}

} // namespace
