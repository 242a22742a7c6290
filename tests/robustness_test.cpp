// SPDX-License-Identifier: MIT
// Hard cases: peers that misbehave, bodies on every pass, and odd values that
// are accepted.
#include "tests/harness.h"
#include "tests/skip.h"

#include <gtest/gtest.h>
#include <unistd.h>

namespace {

const std::string OK_REPLY = "HTTP/1.0 200 OK\r\n\r\nhello\n";

TEST(Robustness, CacheThatAcceptsAndClosesAtOnce)
{
    ScriptedCache cache;
    CacheScript script;
    script.end = ReplyEnd::CLOSE_AT_ONCE;
    ASSERT_TRUE(start_cache(cache, script));
    RunResult result = run_client(at_cache(cache, {"http://a/"}));
    // The close is seen as the end of an empty reply, or, when the request
    // meets the closed socket first, as a reset.
    EXPECT_TRUE((result.status == 0 && result.err.empty()) ||
                (result.status == 1 && result.err == "client: ERROR: read: Connection reset by peer\n"))
        << result.status << " " << result.err;
    EXPECT_EQ(result.out, "");
}

TEST(Robustness, LargeBodyIsSentWholeOnEveryPass)
{
    const std::string body = generated_payload(5u << 20);
    std::string path = make_temp_file(body);
    ScriptedCache cache;
    ASSERT_TRUE(start_cache(cache, {OK_REPLY}));
    RunResult result = run_client(at_cache(cache, {"-g", "3", "-m", "PUT", "-P", path, "http://a/"}));
    EXPECT_EQ(result.status, 0);
    auto connections = cache_connections(cache);
    ASSERT_EQ(connections.size(), 3u);
    const std::string head = "PUT http://a/ HTTP/1.0\r\nContent-length: 5242880\r\nAccept: */*\r\n\r\n";
    for (const auto &connection : connections)
        EXPECT_TRUE(connection.received == head + body) << connection.received.size() << " bytes";
    remove_temp_file(path);
}

// With -P and standard error on the pipe whose reader has gone (2>&1 | head),
// the SIGPIPE handler's own message cannot be written either: it gives up on
// it instead of raising SIGPIPE for ever, and the failed output is reported.
// A process that inherits descriptors past FD_SETSIZE still waits: in ping
// mode, with a time limit, and through the look-up of a name.
TEST(Robustness, DescriptorsPastTheSelectLimit)
{
    ScriptedCache cache;
    ASSERT_TRUE(start_cache(cache, {OK_REPLY}));
    RunOptions options;
    options.inherited_descriptors = 1100;
    for (const std::vector<std::string> &args :
         {std::vector<std::string>{"-h", "127.0.0.1", "-g", "2", "-I", "1", "http://a/"},
          {"-h", "127.0.0.1", "--timeout=5", "http://a/"}, {"-h", "localhost", "-g", "1", "http://a/"}}) {
        SCOPED_TRACE(args[2]);
        std::vector<std::string> with_port = args;
        with_port.insert(with_port.begin(), {"-p", std::to_string(cache.port)});
        RunResult result = run_client(with_port, options);
        EXPECT_EQ(result.status, 0) << result.err;
        EXPECT_EQ(result.err.find("ERROR"), std::string::npos) << result.err;
    }
    EXPECT_EQ(cache_connections(cache).size(), 4u);
}

TEST(Robustness, BrokenPipeHandlerWithStandardErrorGone)
{
    CacheScript script{"HTTP/1.0 200 OK\r\n\r\n"};
    script.generated_bytes = 64u << 20;
    std::string path = make_temp_file("body");
    ScriptedCache cache;
    ASSERT_TRUE(start_cache(cache, script));
    RunOptions options;
    options.stderr_to_stdout = true;
    options.stdout_limit = 10;
    options.timeout_ms = 10000;
    auto start = Clock::now();
    RunResult result = run_client(at_cache(cache, {"-P", path, "http://a/"}), options);
    auto duration = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
    EXPECT_FALSE(result.status.timed_out);
    EXPECT_LT(duration, 2000);
    EXPECT_EQ(result.status, 1);
    remove_temp_file(path);
}

// A repeated -m, -t or -P releases the copy it replaces: the leak checker of
// the sanitizer build finds nothing at the end of a good exchange (other
// builds have no leak checker, and no such test).
#ifdef CLIENT_SANITIZE
TEST(Robustness, RepeatedOptionsLeaveNoLeak)
{
    std::string body = make_temp_file("body");
    ScriptedCache cache;
    ASSERT_TRUE(start_cache(cache, {"HTTP/1.0 200 OK\r\n\r\n"}));
    RunOptions options;
    options.environment = {"ASAN_OPTIONS=detect_leaks=1"};
    RunResult result = run_client(
        at_cache(cache, {"-m", "PUT", "-m", "POST", "-t", "1", "-t", "2", "-P", body, "-P", body, "http://a/"}),
        options);
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(received(cache), "TRACE http://a/ HTTP/1.0\r\nContent-length: 4\r\nAccept: */*\r\n"
                               "Max-Forwards: 2\r\n\r\nbody");
    remove_temp_file(body);
}
#endif

TEST(Robustness, OddButAcceptedValues)
{
    struct Case {
        std::vector<std::string> args;
        std::string request;
    } cases[] = {
        {{"-m", "", "u"}, " u HTTP/1.0\r\nAccept: */*\r\n\r\n"},
        {{"-t", "", "u"}, "TRACE u HTTP/1.0\r\nAccept: */*\r\nMax-Forwards: 0\r\n\r\n"},
        {{"-t", "junk", "u"}, "TRACE u HTTP/1.0\r\nAccept: */*\r\nMax-Forwards: 0\r\n\r\n"},
        {{"-i", "", "u"}, "GET u HTTP/1.0\r\nAccept: */*\r\n\r\n"},
        {{"-i", "-2147483648", "u"}, "GET u HTTP/1.0\r\nAccept: */*\r\nIf-Modified-Since: Fri, 13 Dec 1901 20:45:52 GMT\r\n\r\n"},
        {{"-t", "2147483647", "u"}, "TRACE u HTTP/1.0\r\nAccept: */*\r\nMax-Forwards: 2147483647\r\n\r\n"},
        {{"-H", "", "u"}, "GET u HTTP/1.0\r\nAccept: */*\r\n\r\n"},
    };
    for (const auto &c : cases) {
        ScriptedCache cache;
        ASSERT_TRUE(start_cache(cache, {OK_REPLY}));
        RunResult result = run_client(at_cache(cache, c.args));
        EXPECT_EQ(received(cache), c.request) << c.args[1];
        EXPECT_EQ(result.status, 0);
    }
}

// valgrind does not run sanitized programs: the sanitizer build has no such test.
#ifndef CLIENT_SANITIZE
TEST(Robustness, MemcheckFindsNoError)
{
    SKIP_UNLESS(access("/usr/bin/valgrind", X_OK) == 0, "valgrind is not installed (Debian package valgrind)");
    std::string path = make_temp_file(generated_payload(100000));
    const std::vector<std::vector<std::string>> runs = {
        {"http://a/"},
        {"-m", "PUT", "-P", path, "http://a/"},
        {"-g", "2", "-v", "http://a/"},
    };
    for (const auto &args : runs) {
        ScriptedCache cache;
        CacheScript script{"HTTP/1.0 200 OK\r\n\r\n"};
        script.generated_bytes = 300000;
        ASSERT_TRUE(start_cache(cache, script));
        std::vector<std::string> command = {"--error-exitcode=99", "--quiet", CLIENT_DYNAMIC_BINARY};
        for (const auto &arg : at_cache(cache, args))
            command.push_back(arg);
        RunResult result = run_program("/usr/bin/valgrind", command);
        EXPECT_EQ(result.status, 0) << result.err;
    }
    remove_temp_file(path);
}
#endif

} // namespace
