// SPDX-License-Identifier: MIT
// The exchanges of a load, one connection at a time against a scripted
// cache: each way an exchange can fail is counted under its kind and told
// once, kept connections that the cache closes are opened again (the
// request sent once more where it may be), and a body goes with every
// request.
#include "tests/harness.h"
#include "tests/json.h"
#include "tests/proc_watch.h"

#include <gtest/gtest.h>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

const std::string KEPT_REPLY = "HTTP/1.1 200 OK\r\nContent-Length: 6\r\nX-Cache: HIT\r\n\r\nhello\n";

// The summary line of a JSON run without records.
JsonValue load_summary(const RunResult &result)
{
    std::string error;
    std::vector<JsonValue> lines = parse_json_lines(result.out, &error);
    EXPECT_EQ(lines.size(), 1u) << error << "\n" << result.out << result.err;
    if (lines.size() != 1)
        return {};
    EXPECT_TRUE(lines[0]["summary"].boolean);
    return lines[0];
}

double error_count(const JsonValue &summary, const std::string &kind)
{
    const JsonValue &errors = summary["errors"];
    return errors.has(kind) ? errors[kind].number : 0;
}

int count_of(const std::string &text, const std::string &part)
{
    int count = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        count++;
    return count;
}

struct FailureCase {
    const char *name;
    CacheScript script;
    std::vector<std::string> options;
    const char *kind;    // the kind the failures count under
    int replies;         // of the three requests
    std::string message; // told once on standard error
};

class LoadFailure : public testing::TestWithParam<FailureCase> {};

TEST_P(LoadFailure, IsCountedByKindAndToldOnce)
{
    const FailureCase &row = GetParam();
    ScriptedCache cache;
    ASSERT_TRUE(start_cache(cache, row.script));
    std::vector<std::string> args = {"--rate=100", "-g", "3", "--format=json", "--records=none"};
    args.insert(args.end(), row.options.begin(), row.options.end());
    args.push_back("http://a/");
    RunResult result = run_client(at_cache(cache, args));
    EXPECT_EQ(result.status, row.replies > 0 ? 0 : 1) << result.err;
    JsonValue summary = load_summary(result);
    EXPECT_EQ(summary["requests"].number, 3);
    EXPECT_EQ(summary["replies"].number, row.replies);
    EXPECT_EQ(error_count(summary, row.kind), 3) << result.out;
    EXPECT_EQ(summary["errors"].members.size(), 1u) << result.out;
    EXPECT_EQ(count_of(result.err, row.message + "\n"), 1) << result.err;
}

CacheScript replying(const std::string &reply)
{
    CacheScript script;
    script.reply = reply;
    return script;
}

CacheScript silent()
{
    CacheScript script;
    script.reply = KEPT_REPLY;
    script.delay_ms = 3000;
    return script;
}

// Reads the request, then closes without a byte.
CacheScript closing_unanswered()
{
    CacheScript script;
    script.reply = KEPT_REPLY;
    script.keep_requests = 1;
    script.last_unanswered = true;
    return script;
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, LoadFailure,
    testing::Values(
        FailureCase{"CutShort", replying("HTTP/1.1 200 OK\r\nContent-Length: 9999\r\n\r\nhello world"), {}, "read", 0,
                    "client: ERROR: read: reply cut short after 11 of 9999 body bytes"},
        FailureCase{"CutInsideAChunk", replying("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n10\r\nhello"),
                    {}, "read", 0, "client: ERROR: read: reply cut short inside chunked data"},
        FailureCase{"BadFraming", replying("HTTP/1.1 200 OK\r\nContent-Length: x\r\n\r\n"), {}, "framing", 0,
                    "client: ERROR: read: bad reply framing: Content-Length is not a number"},
        FailureCase{"NoReply", closing_unanswered(), {}, "read", 0, "client: ERROR: read: no HTTP reply"},
        FailureCase{"NotHttp", replying("hello\n"), {}, "read", 0, "client: ERROR: read: no HTTP reply"},
        FailureCase{"TimedOut", silent(), {"--timeout=0.2"}, "timeout", 0,
                    "client: ERROR: read: Connection timed out"},
        FailureCase{"StatusNotExpected", replying("HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n"),
                    {"--expect-status=2xx"}, "unexpected", 0, "client: ERROR: unexpected status 404"},
        FailureCase{"VerdictNotExpected", replying(KEPT_REPLY), {"--expect-verdict=MISS"}, "unexpected", 0,
                    "client: ERROR: unexpected verdict HIT"}),
    [](const testing::TestParamInfo<FailureCase> &info) { return std::string(info.param.name); });

TEST(LoadFailure, ServerErrorIsAReplyCountedAsUnexpected)
{
    ScriptedCache cache;
    ASSERT_TRUE(start_cache(cache, replying("HTTP/1.1 503 Busy\r\nContent-Length: 0\r\n\r\n")));
    RunResult result =
        run_client(at_cache(cache, {"--rate=100", "-g", "3", "--format=json", "--records=none", "http://a/"}));
    EXPECT_EQ(result.status, 0) << result.err;
    JsonValue summary = load_summary(result);
    EXPECT_EQ(summary["replies"].number, 3);
    EXPECT_EQ(summary["statuses"]["503"].number, 3);
    EXPECT_EQ(error_count(summary, "unexpected"), 3);
    EXPECT_EQ(result.err, "") << "a reply is no failure to tell";
}

TEST(LoadFailure, RefusedConnectsAreCountedAndToldOnce)
{
    int port = closed_port();
    RunResult result = run_client({"-h", "127.0.0.1", "-p", std::to_string(port), "--rate=100", "-g", "3",
                                   "--format=json", "--records=none", "http://a/"});
    EXPECT_EQ(result.status, 1);
    JsonValue summary = load_summary(result);
    EXPECT_EQ(error_count(summary, "connect"), 3);
    EXPECT_EQ(summary["connections"].number, 0) << "no connect succeeded";
    EXPECT_EQ(result.err, "client: ERROR: Cannot connect to 127.0.0.1:" + std::to_string(port) +
                              ": Connection refused\n");
}

// A load whose connects fail at once (a port that refuses, no local port
// or no descriptor left) ends at its duration without spinning: each
// connection backs off after a failed connect (1 ms, doubling to 1 s: tries
// at 0, 1, 3, 7 ... 1023 ms, eleven in 1.5 s), every failure counts as a
// connect error and a try, told once, and no request reached the cache.
TEST(LoadFailure, ConnectsThatFailAtOnceBackOffUntilTheDurationEnds)
{
    const std::string port = std::to_string(closed_port());
    const std::string refused = "client: ERROR: Cannot connect to 127.0.0.1:" + port + ": Connection refused\n";
    struct Case {
        const char *fault;
        int connections;
        std::string message;
    } cases[] = {
        {"", 2, refused},
        {"", 8, refused},
        {"no_local_ports", 4, "client: ERROR: Cannot connect to 127.0.0.1:" + port + ": Cannot assign requested address\n"},
        {"no_free_descriptors", 4, "client: socket: Too many open files\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.fault) + " " + std::to_string(c.connections));
        RunOptions options;
        options.fault = c.fault;
        auto start = Clock::now();
        ClientProcess process =
            start_client({"-h", "127.0.0.1", "-p", port, "--concurrency=" + std::to_string(c.connections),
                          "--duration=1.5", "--format=json", "--records=none", "http://a/"},
                         options);
        std::this_thread::sleep_for(std::chrono::milliseconds(1200));
        ProcessView view = view_process(process.pid);
        RunResult result = finish_client(process);
        auto wall_ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
        EXPECT_TRUE(view.seen);
        EXPECT_LT(view.cpu_ms, 300) << "it spins";
        EXPECT_GE(wall_ms, 1500);
        EXPECT_LT(wall_ms, 2500) << "it ends at its duration";
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(result.err, c.message);
        JsonValue summary = load_summary(result);
        double requests = summary["requests"].number;
        EXPECT_EQ(summary["failed"].number, requests);
        EXPECT_EQ(error_count(summary, "connect"), requests);
        EXPECT_EQ(summary["connects"]["tries"].number, requests);
        EXPECT_EQ(summary["requests_per_s"].number, 0) << "no request reached the cache";
        EXPECT_GE(requests, 9 * c.connections) << result.out;
        EXPECT_LE(requests, 12 * c.connections) << result.out;
    }
}

TEST(LoadFailure, SocketThatCannotBeMadeIsToldAsTheSeriesTellsIt)
{
    RunOptions options;
    options.fault = "no_ipv6_sockets";
    RunResult result = run_client({"-h", "::1", "-p", std::to_string(closed_port()), "--rate=100", "-g", "2",
                                   "--format=json", "--records=none", "http://a/"},
                                  options);
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(error_count(load_summary(result), "connect"), 2);
    EXPECT_EQ(result.err, "client: socket: Address family not supported by protocol\n");
}

// An interrupt that comes while the main thread is outside its wait for the
// loops (here as it starts them) stops the run all the same.
TEST(LoadInterrupt, ThatComesOutsideTheWaitStopsTheRun)
{
    ScriptedCache cache;
    ASSERT_TRUE(start_cache(cache, replying(KEPT_REPLY)));
    RunOptions options;
    options.fault = "interrupt_after_thread_start";
    Clock::time_point began = Clock::now();
    RunResult result = run_client(
        at_cache(cache, {"--rate=20", "--duration=5", "--format=json", "--records=none", "http://a/"}), options);
    double seconds = std::chrono::duration<double>(Clock::now() - began).count();
    EXPECT_EQ(count_of(result.err, "Interrupted.\n"), 1) << result.err;
    EXPECT_TRUE(load_summary(result)["summary"].boolean);
    EXPECT_LT(seconds, 2.5) << "the run lasts 5 s unless the interrupt stops it";
}

// An interrupt while a loop waits for the next line of a list on a pipe
// that is open and silent stops the run at once.
TEST(LoadInterrupt, StopsAWaitForTheList)
{
    ScriptedCache cache;
    ASSERT_TRUE(start_cache(cache, replying(KEPT_REPLY)));
    std::string fifo = testing::TempDir() + "load-list-" + std::to_string(getpid());
    unlink(fifo.c_str());
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    int writer = open(fifo.c_str(), O_RDWR); // held open: the list never ends
    ASSERT_GE(writer, 0);
    const char line[] = "http://a/\n";
    ASSERT_TRUE(write_all(writer, line, sizeof line - 1));
    RunOptions options;
    options.stdin_file = fifo;
    ClientProcess client =
        start_client(at_cache(cache, {"--urls=-", "--concurrency=2", "--format=json", "--records=none"}), options);
    ASSERT_TRUE(wait_for_requests(cache, 1, 5000));
    Clock::time_point interrupted = Clock::now();
    kill(client.pid, SIGINT);
    RunResult result = finish_client(client);
    double seconds = std::chrono::duration<double>(Clock::now() - interrupted).count();
    close(writer);
    unlink(fifo.c_str());
    EXPECT_LT(seconds, 1.0) << "the run waited for the list after the interrupt";
    EXPECT_EQ(load_summary(result)["replies"].number, 1) << result.err;
}

// A kept connection that the cache closes after reading a request, without
// a reply: the request goes again on a new connection when it may be sent
// twice, and fails when it may not.
struct GoneCase {
    const char *method;
    int replies;
    int resent;
};

class KeptConnectionGone : public testing::TestWithParam<GoneCase> {};

TEST_P(KeptConnectionGone, IsOpenedAgain)
{
    const GoneCase &row = GetParam();
    CacheScript script;
    script.reply = KEPT_REPLY;
    script.keep_requests = 2;
    script.last_unanswered = true;
    ScriptedCache cache;
    ASSERT_TRUE(start_cache(cache, script));
    RunResult result = run_client(at_cache(cache, {"--persistent", "--duration=10", "-g", "4", "--interval=0", "-m",
                                                   row.method, "--format=json", "--records=none", "http://a/"}));
    JsonValue summary = load_summary(result);
    EXPECT_EQ(summary["requests"].number, 4);
    EXPECT_EQ(summary["replies"].number, row.replies) << result.err;
    EXPECT_EQ(summary["resent"].number, row.resent);
}

INSTANTIATE_TEST_SUITE_P(Methods, KeptConnectionGone,
                         testing::Values(GoneCase{"GET", 4, 3}, GoneCase{"POST", 2, 0}),
                         [](const testing::TestParamInfo<GoneCase> &info) { return std::string(info.param.method); });

TEST(LoadBody, GoesWithEveryRequest)
{
    std::string path = testing::TempDir() + "load-body.bin";
    std::string body = generated_payload(200000);
    std::ofstream(path, std::ios::binary) << body;
    CacheScript script;
    script.reply = KEPT_REPLY;
    ScriptedCache cache;
    ASSERT_TRUE(start_cache(cache, script));
    RunResult result = run_client(at_cache(
        cache, {"--rate=50", "-g", "2", "-m", "POST", "-P", path, "--format=json", "--records=none", "http://a/"}));
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(load_summary(result)["replies"].number, 2);
    std::vector<CacheConnection> connections = cache_connections(cache);
    ASSERT_EQ(connections.size(), 2u);
    for (const CacheConnection &connection : connections) {
        ASSERT_GE(connection.received.size(), body.size());
        EXPECT_EQ(connection.received.substr(connection.received.size() - body.size()), body);
    }
}

// A run's end that comes while no exchange is under way (the next request
// of an open loop not due yet, or every connection in its pause) ends the
// run then, without spinning while it waits for the loops.
struct EndCase {
    const char *name;
    std::vector<std::string> options;
};

class LoadEnd : public testing::TestWithParam<EndCase> {};

TEST_P(LoadEnd, ComesOnTimeBetweenRequests)
{
    ScriptedCache cache;
    ASSERT_TRUE(start_cache(cache, replying(KEPT_REPLY)));
    std::vector<std::string> args = {"--format=json", "--records=none"};
    args.insert(args.end(), GetParam().options.begin(), GetParam().options.end());
    args.push_back("http://a/");
    Clock::time_point began = Clock::now();
    RunResult result = run_client(at_cache(cache, args));
    double seconds = std::chrono::duration<double>(Clock::now() - began).count();
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(load_summary(result)["replies"].number, 1);
    EXPECT_LT(seconds, 2.0) << "the run's end is 1 s away, the next request 2 s or more";
    EXPECT_LT(result.cpu_ms, 500) << "waited for without spinning";
}

INSTANTIATE_TEST_SUITE_P(
    Limits, LoadEnd,
    testing::Values(EndCase{"DeadlineBeforeTheNextDue", {"--rate=0.5", "-g", "3", "--deadline=1"}},
                    EndCase{"DurationInAPause", {"--duration=1", "--interval=3", "-g", "5"}},
                    EndCase{"DeadlineInAPause", {"--duration=10", "--interval=3", "-g", "5", "--deadline=1"}}),
    [](const testing::TestParamInfo<EndCase> &info) { return std::string(info.param.name); });

} // namespace

namespace {

// A kept connection of a load is used again only where the series would
// use it: not after a request that said Connection: close (though the
// cache keeps it open), nor once the cache has written bytes on it that no
// request asked for.
struct ReuseCase {
    const char *name;
    CacheScript script;
    std::vector<std::string> options;
    int connections; // opened for the four requests
};

class LoadReuse : public testing::TestWithParam<ReuseCase> {};

TEST_P(LoadReuse, FollowsTheSeries)
{
    const ReuseCase &row = GetParam();
    ScriptedCache cache;
    ASSERT_TRUE(start_cache(cache, row.script));
    std::vector<std::string> args = {"--persistent", "--duration=10", "-g", "4", "--format=json", "--records=none"};
    args.insert(args.end(), row.options.begin(), row.options.end());
    args.push_back("http://a/");
    RunResult result = run_client(at_cache(cache, args));
    EXPECT_EQ(result.status, 0) << result.err;
    JsonValue summary = load_summary(result);
    EXPECT_EQ(summary["replies"].number, 4) << result.err;
    EXPECT_EQ(summary["connections"].number, row.connections);
    EXPECT_EQ(cache_connections(cache).size(), static_cast<size_t>(row.connections));
}

CacheScript kept(int requests)
{
    CacheScript script;
    script.reply = KEPT_REPLY;
    script.keep_requests = requests;
    return script;
}

// Each reply, then a moment later a 408 that no request asked for.
CacheScript kept_then_unasked()
{
    CacheScript script = kept(4);
    script.reply = KEPT_REPLY + "HTTP/1.1 408 Request Timeout\r\nContent-Length: 0\r\n\r\n";
    script.trickle_bytes = KEPT_REPLY.size();
    script.trickle_gap_ms = 30;
    return script;
}

INSTANTIATE_TEST_SUITE_P(
    Connections, LoadReuse,
    testing::Values(ReuseCase{"Kept", kept(4), {"--interval=0"}, 1},
                    ReuseCase{"RequestSaysClose", kept(4), {"--interval=0", "-H", "Connection: close\\n"}, 4},
                    ReuseCase{"UnaskedBytesWhileIdle", kept_then_unasked(), {"--interval=0.1"}, 4}),
    [](const testing::TestParamInfo<ReuseCase> &info) { return std::string(info.param.name); });

// The record of a load is the series' record: a reply cut inside its head
// has the status of its status line, and a record of a 5,000-byte URL of
// bytes above 0x7f (each written as six) is whole, with its line end.
TEST(LoadRecord, IsTheSeriesRecord)
{
    std::string long_url = "http://a/" + std::string(5000 - 9, '\xe9');
    std::string list = make_temp_file(long_url + "\n");
    struct Case {
        const char *name;
        std::string reply;
        std::vector<std::string> args;
    } cases[] = {
        {"CutInsideItsHead", "HTTP/1.1 200 OK\r\nContent-Le", {"http://a/"}},
        {"LongUrlOfHighBytes", KEPT_REPLY, {"--urls=" + list}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<JsonValue> records[2];
        for (int load = 0; load < 2; load++) {
            ScriptedCache cache;
            ASSERT_TRUE(start_cache(cache, replying(c.reply)));
            std::vector<std::string> args = {"-g", "1", "--keep-going", "--format=json"};
            if (load == 1)
                args.push_back("--duration=10");
            args.insert(args.end(), c.args.begin(), c.args.end());
            RunResult result = run_client(at_cache(cache, args));
            ASSERT_FALSE(result.out.empty()) << result.err;
            EXPECT_EQ(result.out.back(), '\n');
            std::string error;
            records[load] = parse_json_lines(result.out, &error);
            ASSERT_EQ(records[load].size(), 2u) << error << result.out.substr(0, 300);
        }
        const JsonValue &series = records[0][0];
        const JsonValue &load = records[1][0];
        EXPECT_EQ(load["status"].number, series["status"].number);
        EXPECT_EQ(load["error"].text, series["error"].text);
        EXPECT_EQ(load["url"].text, series["url"].text);
        EXPECT_EQ(load["bytes"].number, series["bytes"].number);
    }
}

} // namespace
