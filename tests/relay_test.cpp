// SPDX-License-Identifier: MIT
// The reply relay on every kind of standard output: a pipe, a regular file,
// /dev/null, no output at all (-s) and ping mode; with a reply that trickles
// in, with gigabytes, and with the failures of each path.
#include "tests/harness.h"

#include <fstream>
#include <gtest/gtest.h>
#include <regex>
#include <sys/statvfs.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace {

enum class Sink { PIPE, FILE, DEV_NULL, SILENT, PING };

struct SinkCase {
    const char *name;
    Sink sink;
};

const SinkCase EVERY_SINK[] = {
    {"pipe", Sink::PIPE}, {"regular file", Sink::FILE}, {"/dev/null", Sink::DEV_NULL},
    {"-s", Sink::SILENT}, {"ping mode", Sink::PING},
};

// Runs the client on sink against cache, with extra options before the URL;
// a regular file is made, and its content is returned in result.out (or its
// digest, with digest_stdout).
RunResult run_on_sink(ScriptedCache &cache, Sink sink, RunOptions options = {},
                      const std::vector<std::string> &extra = {})
{
    std::vector<std::string> args = extra;
    args.push_back("http://a/");
    if (sink == Sink::SILENT)
        args.insert(args.begin(), "-s");
    if (sink == Sink::PING)
        args.insert(args.begin(), {"-g", "1"});
    std::string path;
    if (sink == Sink::FILE)
        options.stdout_file = path = make_temp_file("");
    if (sink == Sink::DEV_NULL)
        options.stdout_file = "/dev/null";
    RunResult result = run_client(at_cache(cache, args), options);
    if (sink == Sink::FILE) {
        std::ifstream in(path, std::ios::binary);
        std::vector<char> buffer(1 << 20);
        while (in.read(buffer.data(), static_cast<std::streamsize>(buffer.size())) || in.gcount() > 0) {
            if (options.digest_stdout)
                digest_feed(result.out_digest, buffer.data(), static_cast<size_t>(in.gcount()));
            else
                result.out.append(buffer.data(), static_cast<size_t>(in.gcount()));
        }
        remove_temp_file(path);
    }
    return result;
}

// What ping mode writes for a series of one.
const std::regex ONE_PING(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d \[1\]: \d+\.\d{3} secs\n)"
                          R"(1 requests, round-trip \(secs\) min/avg/max = \d+\.\d{3}/\d+\.\d{3}/\d+\.\d{3}\n)");

bool shows_reply(Sink sink)
{
    return sink == Sink::PIPE || sink == Sink::FILE;
}

TEST(Relay, TrickledReplyOnEverySink)
{
    CacheScript script{generated_payload(3000)};
    script.trickle_bytes = 150;
    script.trickle_gap_ms = 10;
    for (const auto &c : EVERY_SINK) {
        ScriptedCache cache;
        ASSERT_TRUE(start_cache(cache, script));
        RunResult result = run_on_sink(cache, c.sink);
        EXPECT_EQ(result.status, 0) << c.name << ": " << result.err;
        EXPECT_TRUE(result.out == (shows_reply(c.sink) ? script.reply : "")) << c.name;
        auto connections = cache_connections(cache);
        ASSERT_EQ(connections.size(), 1u) << c.name;
        EXPECT_TRUE(connections[0].reply_sent) << c.name;
    }
}

// Gigabytes go through every path byte for byte and in flat memory: the peak
// resident set grows by less than 4 MiB over that of a short reply.
TEST(Relay, GigabytesOnEverySink)
{
    CacheScript script{"HTTP/1.0 200 OK\r\n\r\n"};
    script.generated_bytes = (2ull << 30) + 12345;
    struct statvfs disk {};
    bool room_for_file = statvfs("/tmp", &disk) == 0 &&
                         uint64_t{disk.f_bavail} * disk.f_frsize > 3 * script.generated_bytes / 2;
    for (const auto &c : EVERY_SINK) {
        SCOPED_TRACE(c.name);
        if (c.sink == Sink::FILE && !room_for_file) {
            std::cout << "no room in /tmp for a file of 2 GiB: the regular file is left out\n";
            continue;
        }
        ScriptedCache small_cache;
        ASSERT_TRUE(start_cache(small_cache, {"HTTP/1.0 200 OK\r\n\r\nhello\n"}));
        RunResult small = run_on_sink(small_cache, c.sink);
        ASSERT_EQ(small.status, 0) << small.err;

        ScriptedCache cache;
        ASSERT_TRUE(start_cache(cache, script));
        RunOptions options;
        options.digest_stdout = true;
        options.timeout_ms = 240000;
        RunResult result = run_on_sink(cache, c.sink, options);
        ASSERT_FALSE(result.status.timed_out);
        EXPECT_EQ(result.status, 0) << result.err;
        EXPECT_TRUE(c.sink == Sink::PING ? std::regex_match(result.err, ONE_PING) : result.err.empty()) << result.err;
        auto connections = cache_connections(cache);
        ASSERT_EQ(connections.size(), 1u);
        EXPECT_TRUE(connections[0].reply_sent);
        if (shows_reply(c.sink)) {
            EXPECT_EQ(result.out_digest.size, script.reply.size() + script.generated_bytes);
            EXPECT_EQ(result.out_digest.size, connections[0].sent.size);
            EXPECT_EQ(digest_value(result.out_digest), digest_value(connections[0].sent));
        } else {
            EXPECT_EQ(result.out_digest.size, 0u);
        }
#ifndef CLIENT_SANITIZE
        EXPECT_LT(result.peak_rss_kb - small.peak_rss_kb, 4096) << "peak RSS grew with the reply";
#endif
    }
}

// The record counts every byte of the reply on every path, also those that
// the splice moves into a pipe: the body comes after a pause, so that the
// first receive holds the head alone.
TEST(Relay, RecordCountsEveryByteOnEverySink)
{
    CacheScript script{"HTTP/1.0 200 OK\r\nX-Cache: HIT from cache.test\r\n\r\n"};
    script.generated_bytes = 300000;
    script.trickle_bytes = 100000; // the head, then three pieces of the body, each after a pause
    script.trickle_gap_ms = 100;
    const std::string size = std::to_string(script.reply.size() + script.generated_bytes);
    const std::regex detail_line(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d \[1\]: \d+\.\d{3} ms 200 HIT )" + size +
                                 R"( bytes \(connect \d+\.\d{3} ms, first byte \d+\.\d{3} ms\)\n)");
    for (const auto &c : EVERY_SINK) {
        SCOPED_TRACE(c.name);
        ScriptedCache cache;
        ASSERT_TRUE(start_cache(cache, script));
        RunOptions options;
        options.digest_stdout = true;
        RunResult result = run_on_sink(cache, c.sink, options, {"--format=detail"});
        EXPECT_EQ(result.status, 0) << result.err;
        EXPECT_TRUE(std::regex_search(result.err, detail_line, std::regex_constants::match_continuous)) << result.err;
        EXPECT_EQ(result.out_digest.size, shows_reply(c.sink) ? script.reply.size() + script.generated_bytes : 0);
    }
}

// A reset in the middle of the reply is a failed read on every path.
TEST(Relay, ResetIsReportedOnEverySink)
{
    CacheScript script{"HTTP/1.0 200 OK\r\n\r\n"};
    script.generated_bytes = 4 << 20;
    script.end = ReplyEnd::RESET;
    for (const auto &c : EVERY_SINK) {
        ScriptedCache cache;
        ASSERT_TRUE(start_cache(cache, script));
        RunResult result = run_on_sink(cache, c.sink);
        EXPECT_EQ(result.status, 1) << c.name;
        EXPECT_EQ(result.err, "client: ERROR: read: Connection reset by peer\n") << c.name;
        std::string whole = script.reply + generated_payload(script.generated_bytes);
        EXPECT_TRUE(whole.compare(0, result.out.size(), result.out) == 0) << c.name << ": not a prefix";
    }
}

// A pipe or a socket that another program left non-blocking fills now and
// then: the client waits for room, on the splice path and on the plain one
// (with a time limit the connection does not block either), and the reply
// arrives whole.
TEST(Relay, NonBlockingOutputIsWaitedFor)
{
    CacheScript script{"HTTP/1.0 200 OK\r\n\r\n"};
    script.generated_bytes = 64 << 20;
    struct Case {
        const char *name;
        bool socket;
        std::vector<std::string> args;
    } cases[] = {
        {"pipe", false, {"http://a/"}},
        {"pipe, time limit", false, {"--timeout=60", "http://a/"}},
        {"socket", true, {"http://a/"}},
        {"socket, time limit", true, {"--timeout=60", "http://a/"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedCache cache;
        ASSERT_TRUE(start_cache(cache, script));
        RunOptions options;
        options.stdout_nonblocking = true;
        options.stdout_socket = c.socket;
        options.digest_stdout = true;
        RunResult result = run_client(at_cache(cache, c.args), options);
        EXPECT_EQ(result.err, "");
        EXPECT_EQ(result.status, 0);
        auto connections = cache_connections(cache);
        ASSERT_EQ(connections.size(), 1u);
        EXPECT_EQ(result.out_digest.size, connections[0].sent.size);
        EXPECT_EQ(digest_value(result.out_digest), digest_value(connections[0].sent));
    }
}

// With a time limit, a reader of standard output that stalls cannot hold the
// exchange past it: the wait for room goes through the limit, on the splice
// path (a pipe) as on the others.
TEST(Relay, TimeLimitWhileTheOutputStalls)
{
    CacheScript script{"HTTP/1.0 200 OK\r\n\r\n"};
    script.generated_bytes = 64 << 20;
    ScriptedCache cache;
    ASSERT_TRUE(start_cache(cache, script));
    std::string fifo = make_temp_dir() + "/out";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    // A reader that opens the pipe, then reads nothing for 4 s.
    std::thread reader([&fifo] {
        int fd = open(fifo.c_str(), O_RDONLY);
        std::this_thread::sleep_for(std::chrono::milliseconds(4000));
        char buffer[65536];
        while (read(fd, buffer, sizeof buffer) > 0) {
        }
        close(fd);
    });
    RunOptions options;
    options.stdout_file = fifo;
    auto start = Clock::now();
    RunResult result = run_client(at_cache(cache, {"--timeout=1", "http://a/"}), options);
    long duration = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
    reader.join();
    EXPECT_EQ(result.err, "client: ERROR: write to standard output: Connection timed out\n");
    EXPECT_EQ(result.status, 1);
    EXPECT_GE(duration, 1000);
    EXPECT_LT(duration, 2500) << "the limit, not the reader, ended the run";
}

} // namespace
