// SPDX-License-Identifier: MIT
// Skipping a test that needs something this machine lacks (a program, a
// privilege, a kernel feature), with the reason. Where every test must run
// (CLIENT_TESTS_REQUIRE_ALL=1 in the environment, as CI sets it), the same
// test fails with that reason instead, so that nothing is passed over unseen.
#ifndef TESTS_SKIP_H
#define TESTS_SKIP_H

#include <cstdlib>
#include <cstring>
#include <gtest/gtest.h>

inline bool tests_require_all()
{
    const char *value = getenv("CLIENT_TESTS_REQUIRE_ALL");
    return value != nullptr && strcmp(value, "1") == 0;
}

// In a test's body or SetUp: goes on when condition holds; otherwise skips
// the test (GTEST_SKIP, shown as skipped by ctest) or, where every test must
// run, fails it, and returns from the function either way.
#define SKIP_UNLESS(condition, reason)                                                                 \
    do {                                                                                               \
        if (!(condition)) {                                                                            \
            if (tests_require_all())                                                                   \
                GTEST_FAIL() << "not run, and CLIENT_TESTS_REQUIRE_ALL=1 allows no skip: " << reason;  \
            GTEST_SKIP() << reason;                                                                    \
        }                                                                                              \
    } while (false)

#endif
