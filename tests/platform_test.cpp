// SPDX-License-Identifier: MIT
// The platform checks of cmake/platform.cmake against what this machine
// offers, found here without CMake: a constant by the preprocessor, a
// function by the dynamic linker. A check that fails where the platform has
// the feature (a misspelt definition, a wrong header) silently builds the
// slower POSIX path; this test fails instead. In the portable build every
// check is off by design.
#include <cstdio>
#include <dlfcn.h>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <sys/socket.h>
#if __has_include(<sys/prctl.h>)
#include <sys/prctl.h>
#endif

namespace {

// Whether a definition is set to 1: undefined, its name stays its own text.
#define TEXT_OF(x) #x
#define EXPANDED_TEXT_OF(x) TEXT_OF(x)
#define CONFIGURED(name) (std::string_view(EXPANDED_TEXT_OF(name)) == "1")

bool function_offered(const char *name)
{
    return dlsym(RTLD_DEFAULT, name) != nullptr;
}

// getaddrinfo_a lives in the C library since glibc 2.34, in libanl before.
bool lookup_function_offered(const char *name)
{
    if (function_offered(name))
        return true;
    void *anl = dlopen("libanl.so.1", RTLD_NOW);
    return anl != nullptr && dlsym(anl, name) != nullptr;
}

#if __has_include(<sys/sendfile.h>)
constexpr bool SENDFILE_HEADER = true;
#else
constexpr bool SENDFILE_HEADER = false;
#endif
#ifdef SPLICE_F_MOVE
constexpr bool SPLICE_DECLARED = true;
#else
constexpr bool SPLICE_DECLARED = false;
#endif
#ifdef F_SETPIPE_SZ
constexpr bool F_SETPIPE_SZ_DECLARED = true;
#else
constexpr bool F_SETPIPE_SZ_DECLARED = false;
#endif
#if defined(__linux__) && defined(MSG_TRUNC)
constexpr bool MSG_TRUNC_DRAINS = true;
#else
constexpr bool MSG_TRUNC_DRAINS = false;
#endif
#ifdef O_TMPFILE
constexpr bool O_TMPFILE_DECLARED = true;
#else
constexpr bool O_TMPFILE_DECLARED = false;
#endif
#ifdef SOCK_NONBLOCK
constexpr bool SOCK_NONBLOCK_DECLARED = true;
#else
constexpr bool SOCK_NONBLOCK_DECLARED = false;
#endif
#ifdef PR_SET_TIMERSLACK
constexpr bool TIMER_SLACK_DECLARED = true;
#else
constexpr bool TIMER_SLACK_DECLARED = false;
#endif
#ifdef PR_SET_DUMPABLE
constexpr bool DUMPABLE_DECLARED = true;
#else
constexpr bool DUMPABLE_DECLARED = false;
#endif

#if __has_include(<sys/epoll.h>)
constexpr bool EPOLL_HEADER = true;
#else
constexpr bool EPOLL_HEADER = false;
#endif

#if __has_include(<openssl/ssl.h>)
constexpr bool OPENSSL_HEADERS = true;
#else
constexpr bool OPENSSL_HEADERS = false;
#endif

#ifdef CLIENT_PORTABLE
constexpr bool PORTABLE = true;
#else
constexpr bool PORTABLE = false;
#endif

struct PlatformCheck {
    const char *definition;
    bool configured;      // the definition this build was configured with
    bool offered;         // what the compiler and the C library offer
    bool fast_path = true; // a Linux or glibc path, off in the portable build
};

std::vector<PlatformCheck> platform_checks()
{
    return {
        {"CLIENT_HAVE_SPLICE", CONFIGURED(CLIENT_HAVE_SPLICE), SPLICE_DECLARED && function_offered("splice")},
        {"CLIENT_HAVE_SENDFILE", CONFIGURED(CLIENT_HAVE_SENDFILE),
         SENDFILE_HEADER && function_offered("sendfile")},
        {"CLIENT_HAVE_F_SETPIPE_SZ", CONFIGURED(CLIENT_HAVE_F_SETPIPE_SZ), F_SETPIPE_SZ_DECLARED},
        {"CLIENT_HAVE_MSG_TRUNC_DRAIN", CONFIGURED(CLIENT_HAVE_MSG_TRUNC_DRAIN), MSG_TRUNC_DRAINS},
        {"CLIENT_HAVE_O_TMPFILE", CONFIGURED(CLIENT_HAVE_O_TMPFILE), O_TMPFILE_DECLARED},
        {"CLIENT_HAVE_MKOSTEMP", CONFIGURED(CLIENT_HAVE_MKOSTEMP), function_offered("mkostemp")},
        {"CLIENT_HAVE_SOCK_NONBLOCK", CONFIGURED(CLIENT_HAVE_SOCK_NONBLOCK), SOCK_NONBLOCK_DECLARED},
        {"CLIENT_HAVE_PPOLL", CONFIGURED(CLIENT_HAVE_PPOLL), function_offered("ppoll")},
        {"CLIENT_HAVE_EPOLL", CONFIGURED(CLIENT_HAVE_EPOLL), EPOLL_HEADER && function_offered("epoll_create1")},
        {"CLIENT_HAVE_TIMER_SLACK", CONFIGURED(CLIENT_HAVE_TIMER_SLACK), TIMER_SLACK_DECLARED},
        {"CLIENT_HAVE_PR_SET_DUMPABLE", CONFIGURED(CLIENT_HAVE_PR_SET_DUMPABLE), DUMPABLE_DECLARED},
        {"CLIENT_HAVE_EXPLICIT_BZERO", CONFIGURED(CLIENT_HAVE_EXPLICIT_BZERO), function_offered("explicit_bzero")},
        {"CLIENT_HAVE_STRERRORNAME_NP", CONFIGURED(CLIENT_HAVE_STRERRORNAME_NP), function_offered("strerrorname_np")},
        {"CLIENT_HAVE_GETADDRINFO_A", CONFIGURED(CLIENT_HAVE_GETADDRINFO_A),
         lookup_function_offered("getaddrinfo_a") && function_offered("signalfd")},
        // --tls, where OpenSSL's headers are there and -DCLIENT_TLS is on.
        {"CLIENT_HAVE_TLS", CONFIGURED(CLIENT_HAVE_TLS), CONFIGURED(CLIENT_TLS_OPTION) && OPENSSL_HEADERS, false},
    };
}

TEST(Platform, EveryCheckThatThePlatformPassesIsOn)
{
    for (const PlatformCheck &check : platform_checks()) {
        SCOPED_TRACE(check.definition);
        std::cout << check.definition << ": configured " << (check.configured ? "on" : "off") << ", offered "
                  << (check.offered ? "yes" : "no") << "\n";
        if (PORTABLE && check.fast_path)
            EXPECT_FALSE(check.configured) << "the portable build turns every fast path off";
        else
            EXPECT_EQ(check.configured, check.offered) << "the check and the platform disagree";
    }
}

// The text of a file of the source tree.
std::string source_text(const std::filesystem::path &path)
{
    std::ifstream file(path);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

// Every name that the code tests is one that the build can set, so that a
// misspelt name in the code cannot go unseen either.
TEST(Platform, TheCodeTestsOnlyNamesThatTheBuildSets)
{
    const std::string root = SOURCE_DIR;
    std::set<std::string> set_by_build;
    // Set as NAME=1, or by client_platform_check(NAME ...).
    const std::regex definition(R"((CLIENT_HAVE_[A-Z0-9_]+)=1|client_platform_check\((CLIENT_HAVE_[A-Z0-9_]+))");
    for (const auto &entry : std::filesystem::directory_iterator(root + "/cmake")) {
        std::string text = source_text(entry.path());
        for (std::sregex_iterator at(text.begin(), text.end(), definition), end; at != end; ++at)
            set_by_build.insert((*at)[1].matched ? (*at)[1].str() : (*at)[2].str());
    }
    for (const PlatformCheck &check : platform_checks())
        EXPECT_EQ(set_by_build.count(check.definition), 1u) << check.definition << " is set nowhere in cmake/";
    const std::regex name(R"(CLIENT_HAVE_[A-Z0-9_]+)");
    size_t files = 0;
    for (const char *dir : {"client", "support"}) {
        for (const auto &entry : std::filesystem::recursive_directory_iterator(root + "/" + dir)) {
            std::string extension = entry.path().extension().string();
            if (extension != ".cpp" && extension != ".h")
                continue;
            files++;
            std::string text = source_text(entry.path());
            for (std::sregex_iterator at(text.begin(), text.end(), name), end; at != end; ++at)
                EXPECT_EQ(set_by_build.count(at->str()), 1u)
                    << entry.path().filename().string() << " tests " << at->str() << ", which the build never sets";
        }
    }
    EXPECT_GT(files, 10u) << "the sources were not found in " << root;
}

} // namespace
