// SPDX-License-Identifier: MIT
// The client against a real caching proxy: nginx on 127.0.0.1 in front of a
// small origin, both started by tests/cache/cache.sh for this test program.
#include "tests/harness.h"
#include "tests/json.h"
#include "tests/real_cache.h"
#include "tests/skip.h"

#include <algorithm>
#include <gtest/gtest.h>
#include <regex>
#include <sstream>
#include <sys/stat.h>

namespace {

// Runs the client through a real nginx cache and compares its output and exit status with the
// servers' logs and stored files. The suite starts the servers once and copies their directory and
// port into the variables here, which through_cache and the tests read afterwards. The cache keeps
// its content from one test to the next, so a test that expects a MISS first asks for a URL of its
// own, and the order of its requests matters.
NginxServers nginx;
std::string cache_dir;
std::string cache_port;
// Empty when the servers started. It carries the reason from the suite's set-up to SetUp, where it
// fails each test.
std::string start_failure;

// Puts the proxy's address in front of the test's own arguments. It reads the port when called, so
// it is of use only after the suite's set-up.
std::vector<std::string> through_cache(std::vector<std::string> args)
{
    args.insert(args.begin(), {"-h", "127.0.0.1", "-p", cache_port});
    return args;
}

class RealCache : public testing::Test {
protected:
    static void SetUpTestSuite()
    {
        // Returning early leaves the variables empty; SetUp then skips each test before it can use
        // them.
        if (!nginx_installed())
            return;
        start_failure = start_nginx(nginx);
        cache_dir = nginx.dir;
        cache_port = nginx.cache_port;
    }

    static void TearDownTestSuite()
    {
        // This runs after an early return of the set-up too, with servers that were never started.
        stop_nginx(nginx);
    }

    void SetUp() override
    {
        SKIP_UNLESS(nginx_installed(), "nginx is not installed (Debian package nginx-light)");
        // A fatal failure in SetUp keeps the test's body from running against servers that are not
        // there.
        ASSERT_TRUE(start_failure.empty()) << start_failure;
    }
};

TEST_F(RealCache, FetchMissHitAndReload)
{
    const std::string fixture = read_file(cache_dir + "/origin/big.bin");
    // Guards the literal length expected below and stops at once if the file could not be read.
    ASSERT_EQ(fixture.size(), 3000000u);
    struct Case {
        std::vector<std::string> args;
        const char *cache_status;
    } cases[] = {
        {{"http://origin.test/big.bin"}, "X-Cache: MISS\r\n"},
        {{"http://origin.test/big.bin"}, "X-Cache: HIT\r\n"},
        {{"-r", "http://origin.test/big.bin"}, "X-Cache: BYPASS\r\n"},
    };
    // The order is part of the test: the first request fills the cache, the second is served from
    // it, and -r goes past the stored copy.
    for (const auto &c : cases) {
        RunResult result = run_client(through_cache(c.args));
        EXPECT_EQ(status_line(result.out), "HTTP/1.1 200 OK");
        EXPECT_NE(result.out.find(c.cache_status), std::string::npos) << c.cache_status;
        EXPECT_NE(result.out.find("Content-Length: 3000000\r\n"), std::string::npos);
        // Compared as a plain truth value so that a failure does not print two bodies of 3000000
        // bytes.
        EXPECT_TRUE(body_of(result.out) == fixture) << "body differs from the origin's file";
        EXPECT_EQ(result.err, "");
        EXPECT_EQ(result.status, 0);
    }
}

TEST_F(RealCache, IfModifiedSince)
{
    const std::string modified = "981173106"; // 2001-02-03 04:05:06 UTC, the fixtures' time
    RunResult same = run_client(through_cache({"-i", modified, "http://origin.test/index.html"}));
    EXPECT_EQ(status_line(same.out), "HTTP/1.1 304 Not Modified");
    EXPECT_EQ(body_of(same.out), "");
    // This time lies 173106 seconds, about two days, before the fixture's, so the file counts as
    // changed and is sent whole.
    RunResult older = run_client(through_cache({"-i", "981000000", "http://origin.test/index.html"}));
    EXPECT_EQ(status_line(older.out), "HTTP/1.1 200 OK");
    EXPECT_EQ(body_of(older.out), "hello from the origin\n");
}

TEST_F(RealCache, HeadGivesTheHeadAlone)
{
    RunResult result = run_client(through_cache({"-m", "HEAD", "http://origin.test/index.html"}));
    EXPECT_EQ(status_line(result.out), "HTTP/1.1 200 OK");
    // The length is that of the body a GET would bring: 21 characters and the line break.
    EXPECT_NE(result.out.find("Content-Length: 22\r\n"), std::string::npos);
    EXPECT_EQ(body_of(result.out), "");
    EXPECT_EQ(result.status, 0);
}

TEST_F(RealCache, BodyReachesTheOrigin)
{
    const std::string body = generated_payload(200000);
    std::string path = make_temp_file(body);
    for (const char *method : {"PUT", "POST"}) {
        // A tag for each method keeps the log line of the PUT from passing for that of the POST.
        std::string tag = std::string("upload-") + method;
        // The doubled backslash hands the client a backslash and an n as two characters, not a
        // line break.
        RunResult result = run_client(through_cache(
            {"-m", method, "-P", path, "-H", "X-Client-Test: " + tag + "\\n", "http://origin.test/upload"}));
        EXPECT_EQ(status_line(result.out), "HTTP/1.1 200 OK") << method;
        EXPECT_EQ(body_of(result.out), "stored\n");
        // Read before the next method stores its own upload, which would then be the newest.
        EXPECT_TRUE(newest_upload(cache_dir) == body) << method << ": the origin kept another body";
        std::string log = log_with(cache_dir + "/origin-access.log", std::string(method) + " /upload len=200000 x=" + tag);
        EXPECT_NE(log.find(std::string(method) + " /upload len=200000 x=" + tag), std::string::npos) << log;
    }
    remove_temp_file(path);
}

TEST_F(RealCache, TraceIsAnsweredWithTheCachesRefusal)
{
    RunResult result = run_client(through_cache({"-t", "0", "http://origin.test/index.html"}));
    EXPECT_EQ(status_line(result.out), "HTTP/1.1 405 Not Allowed");
    // The exit status tells of the exchange, not of the reply's status: a 405 received whole is
    // still 0.
    EXPECT_EQ(result.status, 0);
}

TEST_F(RealCache, ExtraHeadersKeepAliveAndLocalAddress)
{
    auto start = Clock::now();
    RunResult result = run_client(through_cache(
        {"-k", "-l", "127.0.0.1", "-H", "X-Client-Test: extra-seen\\n", "http://origin.test/index.html?extra"}));
    // With -k the server may hold the connection open after the reply. A client that waited for
    // the close would lose that time, so a short run shows that it stopped at the end of the body.
    EXPECT_LT(std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - start).count(), 5);
    EXPECT_EQ(body_of(result.out), "hello from the origin\n");
    EXPECT_EQ(result.status, 0);
    std::string cache_log = log_with(cache_dir + "/cache-access.log", "x=extra-seen keepalive=keep-alive");
    EXPECT_NE(cache_log.find("x=extra-seen keepalive=keep-alive"), std::string::npos) << cache_log;
    // The header has to reach the origin as well as the cache. A GET has no body length, which
    // nginx logs as a dash.
    std::string origin_log = log_with(cache_dir + "/origin-access.log", "GET /index.html len=- x=extra-seen");
    EXPECT_NE(origin_log.find("GET /index.html len=- x=extra-seen"), std::string::npos) << origin_log;
}

TEST_F(RealCache, ManagerUrlIsRefusedByTheCache)
{
    RunResult result = run_client(through_cache({"mgr:info"}));
    EXPECT_EQ(status_line(result.out), "HTTP/1.1 400 Bad Request");
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.status, 0);
}

// The cache's verdict as the client reads it from nginx's X-Cache, request
// by request, and in the summary of a series.
TEST_F(RealCache, VerdictOfEachRequest)
{
    const std::string url = "http://origin.test/index.html?verdicts";
    struct Case {
        std::vector<std::string> args;
        const char *verdict;
    } cases[] = {
        {{url}, "MISS"},
        {{url}, "HIT"},
        {{"-r", url}, "BYPASS"},
    };
    for (const auto &c : cases)
        expect_verdict(run_client(through_cache(as_json(c.args))), c.verdict);
    RunResult series = run_client(through_cache({"--format=json", "-g", "3", "--interval=0", url}));
    std::string error;
    std::vector<JsonValue> records = parse_json_lines(series.out, &error);
    // Three requests and the summary make four records. The loop above left the page in the cache,
    // so all three are hits and the ratio is 3/3 = 1.
    ASSERT_EQ(records.size(), 4u) << error << series.out;
    EXPECT_EQ(records[3]["hits"].number, 3);
    EXPECT_EQ(records[3]["hit_ratio"].number, 1);
}

TEST_F(RealCache, PingSeries)
{
    RunResult result = run_client(through_cache({"-g", "3", "http://origin.test/index.html"}));
    expect_series_of_three(result);
}

// --persistent: nginx serves a series of 20 on one connection (its own
// connection number in its log), each reply ended at its framed end.
TEST_F(RealCache, PersistentSeriesOnOneConnection)
{
    const std::string log_path = cache_dir + "/cache-access.log";
    std::string before = read_file(log_path);
    size_t first = static_cast<size_t>(std::count(before.begin(), before.end(), '\n'));
    RunResult result = run_client(through_cache(
        {"--persistent", "--format=json", "-g", "20", "--interval=0", "http://origin.test/index.html?persistent"}));
    ASSERT_EQ(result.status, 0) << result.err;
    std::string error;
    std::vector<JsonValue> records = parse_json_lines(result.out, &error);
    // Twenty requests and the summary. The check is fatal because the indexes below rely on it.
    ASSERT_EQ(records.size(), 21u) << error << result.out;
    for (int i = 0; i < 20; i++) {
        EXPECT_TRUE(records[i]["ok"].boolean) << i;
        // The first request opens the connection and the other 19 reuse it.
        EXPECT_EQ(records[i]["reused"].boolean, i > 0) << i;
        EXPECT_EQ(records[i]["verdict"].text, i == 0 ? "MISS" : "HIT") << i;
    }
    EXPECT_EQ(records[20]["connections"].number, 1);
    std::vector<std::string> connections = logged_connections(log_of_lines(log_path, first + 20), first);
    ASSERT_EQ(connections.size(), 20u);
    // Counting the entries equal to the first gives 20 only if all are the same, which confirms
    // the client's own count from the server's side.
    EXPECT_EQ(std::count(connections.begin(), connections.end(), connections[0]), 20) << "one connection on nginx's side";
}

} // namespace
