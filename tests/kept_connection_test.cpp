// SPDX-License-Identifier: MIT
// Kept connections and lists of URLs at their edges, against caches that
// play a script of steps on each connection: a time limit on a reused
// connection, an upload on a kept connection that the cache has closed, a
// body that follows its head at once, the requests sent again after a kept
// connection has gone, the replies that end a connection, a line of a list
// whose request does not fit, and a list and a body that both come from
// standard input.
#include "tests/harness.h"
#include "tests/json.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace {

const std::string KEPT_REPLY = "HTTP/1.1 200 OK\r\nContent-Length: 6\r\n\r\nhello\n";

// One step of a scripted connection.
struct Step {
    enum Kind { READ_HEAD, READ_REQUEST, SEND, HOLD, RESET } kind;
    std::string text; // with SEND
    int ms = 0;       // with HOLD
};

// A cache that plays a script of steps on each connection it accepts
// (connection n the script n, the last one every later connection), each
// connection in a thread of its own. Every wait is bounded, and stopping
// ends a hold.
struct StepCache {
    int listener = -1;
    int port = 0;
    std::vector<std::vector<Step>> scripts;
    std::atomic<int> accepted{0};
    std::atomic<bool> stopping{false};
    std::thread worker;
    std::vector<std::thread> players; // one a connection

    ~StepCache()
    {
        stopping = true;
        if (worker.joinable())
            worker.join();
        for (std::thread &player : players)
            player.join();
        if (listener >= 0)
            close(listener);
    }
};

bool readable(int fd, int timeout_ms)
{
    pollfd entry{fd, POLLIN, 0};
    return poll(&entry, 1, timeout_ms) == 1;
}

// Reads up to the empty line of a head; with a body, also the bytes its
// Content-length announces. False when the connection ended first. Bytes of
// the next request that came with it are kept in buffer.
bool read_request(int fd, std::string &buffer, bool with_body, const std::atomic<bool> &stopping)
{
    size_t head_end = std::string::npos; // past the empty line
    size_t wanted = 0;                   // the whole request, once the head is read
    char chunk[65536];
    for (int idle = 0; !stopping && idle < 100;) {
        if (head_end == std::string::npos) {
            size_t end = buffer.find("\r\n\r\n");
            if (end != std::string::npos) {
                head_end = end + 4;
                size_t field = buffer.find("Content-length: ");
                size_t length = with_body && field != std::string::npos && field < end
                                    ? std::stoul(buffer.substr(field + 16, 20))
                                    : 0;
                wanted = head_end + length;
            }
        }
        if (head_end != std::string::npos && buffer.size() >= wanted) {
            buffer.erase(0, wanted);
            return true;
        }
        if (!readable(fd, 100)) {
            idle++;
            continue;
        }
        ssize_t count = read(fd, chunk, sizeof chunk);
        if (count <= 0)
            return false;
        buffer.append(chunk, static_cast<size_t>(count));
        idle = 0;
    }
    return false;
}

void play(StepCache &cache, int fd, const std::vector<Step> &script)
{
    std::string buffer;
    for (const Step &step : script) {
        if (step.kind == Step::READ_HEAD || step.kind == Step::READ_REQUEST) {
            if (!read_request(fd, buffer, step.kind == Step::READ_REQUEST, cache.stopping))
                break;
        } else if (step.kind == Step::SEND) {
            if (!write_all(fd, step.text.data(), step.text.size()))
                break;
        } else if (step.kind == Step::HOLD) {
            for (int waited = 0; waited < step.ms && !cache.stopping; waited += 10)
                usleep(10000);
        } else if (step.kind == Step::RESET) {
            linger reset{1, 0};
            setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
            break;
        }
    }
    close(fd);
}

bool start_step_cache(StepCache &cache, const std::vector<std::vector<Step>> &scripts)
{
    cache.scripts = scripts;
    cache.listener = listen_on("127.0.0.1", 0, 16, &cache.port);
    if (cache.listener < 0)
        return false;
    cache.worker = std::thread([&cache] {
        while (!cache.stopping) {
            if (!readable(cache.listener, 50))
                continue;
            int fd = accept(cache.listener, nullptr, nullptr);
            if (fd < 0)
                continue;
            size_t n = static_cast<size_t>(cache.accepted++);
            const std::vector<Step> &script = cache.scripts[n < cache.scripts.size() ? n : cache.scripts.size() - 1];
            cache.players.emplace_back([&cache, fd, &script] { play(cache, fd, script); });
        }
    });
    return true;
}

std::vector<std::string> at(const StepCache &cache, std::vector<std::string> args)
{
    args.insert(args.begin(), {"-h", "127.0.0.1", "-p", std::to_string(cache.port)});
    return args;
}

std::vector<JsonValue> records_of(const std::string &out)
{
    std::string error;
    std::vector<JsonValue> records = parse_json_lines(out, &error);
    EXPECT_FALSE(records.empty()) << error << "\n" << out;
    return records;
}

// A time limit that passes while a reused connection waits for its reply
// fails the request as on a new connection: the cache did not go away, so
// nothing is sent again and no second limit begins.
TEST(KeptConnection, TimeLimitOnAReusedConnectionFailsTheRequest)
{
    StepCache cache;
    ASSERT_TRUE(start_step_cache(
        cache, {
                   {{Step::READ_HEAD}, {Step::SEND, KEPT_REPLY}, {Step::READ_HEAD}, {Step::HOLD, "", 3000}},
                   {{Step::READ_HEAD}, {Step::SEND, KEPT_REPLY}},
               }));
    RunResult result = run_client(at(cache, {"--persistent", "-g", "2", "--interval=0", "--timeout=0.3", "--keep-going",
                                             "--format=json", "http://a/"}));
    std::vector<JsonValue> records = records_of(result.out);
    ASSERT_EQ(records.size(), 3u) << result.out;
    EXPECT_FALSE(records[1]["ok"].boolean) << result.out;
    EXPECT_TRUE(records[1]["reused"].boolean) << result.out;
    EXPECT_EQ(records[1]["error"].text, "client: ERROR: read: Connection timed out") << result.out;
    EXPECT_EQ(records[2]["resent"].number, 0) << result.out;
    EXPECT_EQ(cache.accepted, 1) << "the timed-out request went out again on a new connection";
}

// A PUT whose body the cache cuts off on a kept connection (it read the head
// of the second request and reset) is sent again on a new connection, and
// once that succeeds nothing on standard error reports a failure.
TEST(KeptConnection, UploadCutOnAKeptConnectionIsResentQuietly)
{
    std::string body = make_temp_file(std::string(size_t{32} << 20, 'b'));
    StepCache cache;
    ASSERT_TRUE(
        start_step_cache(cache, {
                                    {{Step::READ_REQUEST}, {Step::SEND, KEPT_REPLY}, {Step::READ_HEAD}, {Step::RESET}},
                                    {{Step::READ_REQUEST}, {Step::SEND, KEPT_REPLY}},
                                }));
    RunResult result = run_client(
        at(cache, {"--persistent", "-m", "PUT", "-P", body, "-g", "2", "--interval=0", "--format=json", "http://a/"}));
    EXPECT_EQ(result.status, 0) << result.err;
    std::vector<JsonValue> records = records_of(result.out);
    ASSERT_EQ(records.size(), 3u) << result.out;
    EXPECT_TRUE(records[1]["ok"].boolean) << result.out;
    EXPECT_EQ(records[2]["resent"].number, 1) << result.out;
    EXPECT_EQ(result.err, "") << "a request sent again with success reported as failed";
}

// A body sent on a kept connection goes out with its head: the two writes
// must not wait for each other. Held back until the cache acknowledges the
// head (which a cache waiting for the body does only after its delayed-ACK
// timer, 40 ms on Linux), every reused request measures that timer instead
// of the cache. The bound is far above a loopback exchange and below the timer.
TEST(KeptConnection, BodyOnAKeptConnectionIsNotHeldBack)
{
    std::string body = make_temp_file("body");
    ScriptedCache cache;
    CacheScript script{KEPT_REPLY};
    script.keep_requests = 100;
    ASSERT_TRUE(start_cache(cache, script));
    RunResult result = run_client(
        at_cache(cache, {"--persistent", "-m", "POST", "-P", body, "-g", "6", "--interval=0", "--format=json",
                         "http://a/"}));
    ASSERT_EQ(result.status, 0) << result.err;
    std::vector<JsonValue> records = records_of(result.out);
    ASSERT_EQ(records.size(), 7u) << result.out;
    EXPECT_EQ(records[6]["connections"].number, 1) << result.out;
    EXPECT_LT(records[6]["p50_ms"].number, 20) << result.out;
}

// A request that finds its kept connection closed before any reply byte is
// sent once more, on a new connection and under its own number, when its
// method may be sent twice; a POST fails instead.
TEST(KeptConnection, EveryMethodThatMaySendTwiceIsResent)
{
    const std::string bodiless = "HTTP/1.1 200 OK\r\nContent-Length: 6\r\n\r\n"; // the reply to HEAD
    struct Row {
        const char *method;
        bool resent;
    } rows[] = {{"GET", true}, {"HEAD", true},   {"OPTIONS", true}, {"TRACE", true},
                {"PUT", true}, {"DELETE", true}, {"POST", false}};
    // As a series, and as a load of one connection (its own engine).
    for (bool load : {false, true})
        for (const Row &row : rows) {
            SCOPED_TRACE(std::string(row.method) + (load ? " in a load" : " in a series"));
            const std::string &reply = std::string(row.method) == "HEAD" ? bodiless : KEPT_REPLY;
            StepCache cache;
            ASSERT_TRUE(start_step_cache(
                cache, {
                           {{Step::READ_HEAD}, {Step::SEND, reply}, {Step::READ_HEAD}},
                           {{Step::READ_HEAD}, {Step::SEND, reply}, {Step::READ_HEAD}, {Step::SEND, reply}},
                       }));
            std::vector<std::string> args = {"-m", row.method, "--persistent", "-g", "3", "--interval=0"};
            args.emplace_back("--format=json");
            if (load)
                args.emplace_back("--concurrency=1");
            args.emplace_back("http://a/");
            RunResult result = run_client(at(cache, args));
            std::vector<JsonValue> records = records_of(result.out);
            if (!row.resent) {
                // A series ends at the failure; a load goes on, on a new connection.
                EXPECT_EQ(result.status, load ? 0 : 1);
                ASSERT_EQ(records.size(), load ? 4u : 2u) << result.out;
                EXPECT_EQ(records[1]["seq"].number, 2) << result.out;
                EXPECT_EQ(records[1]["error"].text, "client: ERROR: read: connection closed before any reply byte");
                if (load) {
                    EXPECT_EQ(records[3]["resent"].number, 0) << result.out;
                }
                EXPECT_EQ(cache.accepted, load ? 2 : 1) << "sent again";
                continue;
            }
            EXPECT_EQ(result.status, 0) << result.err;
            ASSERT_EQ(records.size(), 4u) << result.out;
            for (int i = 0; i < 3; i++) {
                EXPECT_TRUE(records[i]["ok"].boolean) << i << ": " << result.out;
                EXPECT_EQ(records[i]["seq"].number, i + 1) << result.out;
                EXPECT_EQ(records[i]["connection"].number, i == 0 ? 1 : 2) << result.out;
            }
            EXPECT_FALSE(records[1]["reused"].boolean) << "the request sent again went on a new connection";
            EXPECT_EQ(records[3]["resent"].number, 1) << result.out;
            EXPECT_EQ(records[3]["connections"].number, 2) << result.out;
            EXPECT_EQ(cache.accepted, 2);
        }
}

// A connection whose reply says it is not to be kept gets no second request,
// even while the cache keeps it open a second longer: a reply with
// Connection: close, and one followed at once by bytes past its end.
TEST(KeptConnection, NotReusedWhenTheReplyEndsIt)
{
    struct Row {
        const char *name;
        std::vector<Step> first; // the first connection's script
    } rows[] = {
        {"ConnectionClose",
         {{Step::READ_HEAD},
          {Step::SEND, "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 6\r\n\r\nhello\n"},
          {Step::HOLD, "", 1000}}},
        {"BytesPastTheReplyEnd",
         {{Step::READ_HEAD},
          {Step::SEND, KEPT_REPLY + "HTTP/1.1 408 Request Timeout\r\n"},
          {Step::READ_HEAD},
          {Step::SEND, KEPT_REPLY},
          {Step::HOLD, "", 1000}}},
    };
    for (bool load : {false, true})
        for (const Row &row : rows) {
            SCOPED_TRACE(std::string(row.name) + (load ? " in a load" : " in a series"));
            StepCache cache;
            ASSERT_TRUE(start_step_cache(cache, {row.first, {{Step::READ_HEAD}, {Step::SEND, KEPT_REPLY}}}));
            std::vector<std::string> args = {"--persistent", "-g", "2", "--interval=0", "--format=json"};
            if (load)
                args.emplace_back("--concurrency=1");
            args.emplace_back("http://a/");
            RunResult result = run_client(at(cache, args));
            EXPECT_EQ(result.status, 0) << result.err;
            std::vector<JsonValue> records = records_of(result.out);
            ASSERT_EQ(records.size(), 3u) << result.out;
            EXPECT_TRUE(records[1]["ok"].boolean) << result.out;
            EXPECT_FALSE(records[1]["reused"].boolean) << result.out;
            EXPECT_EQ(records[1]["connection"].number, 2) << result.out;
            EXPECT_EQ(records[2]["resent"].number, 0) << result.out;
            EXPECT_EQ(cache.accepted, 2);
        }
}

// A line of a list whose URL fits but whose request does not is a bad line
// like any other: its place in the message, counted with --keep-going, the
// series going on with the next line.
TEST(UrlList, RequestTooLongIsABadLineOfTheList)
{
    std::string list = make_temp_file("http://a/" + std::string(5100, 'x') + "\nhttp://a/2\n");
    ScriptedCache cache;
    ASSERT_TRUE(start_cache(cache, {"HTTP/1.0 200 OK\r\n\r\nok"}));
    RunResult going = run_client(at_cache(cache, {"--urls", list, "--interval=0", "--keep-going", "--format=detail"}));
    EXPECT_EQ(going.status, 0) << going.err;
    EXPECT_NE(going.err.find("client: ERROR: " + list + ":1: request is longer than 5119 characters\n"),
              std::string::npos)
        << going.err;
    EXPECT_NE(going.err.find("2 requests, 1 replies, 1 failed (50% lost)\n"), std::string::npos) << going.err;
    std::vector<CacheConnection> connections = cache_connections(cache);
    ASSERT_EQ(connections.size(), 1u) << going.err;
    EXPECT_EQ(connections[0].received.rfind("GET http://a/2 HTTP/1.0\r\n", 0), 0u);

    RunResult ended = run_client(at_cache(cache, {"--urls", list, "--interval=0"}));
    EXPECT_EQ(ended.status, 1);
    EXPECT_NE(ended.err.find("client: ERROR: " + list + ":1: request is longer than 5119 characters\n"),
              std::string::npos)
        << ended.err;
}

// Standard input cannot hold both the list and the body: the run is refused
// instead of sending nothing and ending with status 0.
TEST(UrlList, ListAndBodyBothFromStandardInputRefused)
{
    ScriptedCache cache;
    ASSERT_TRUE(start_cache(cache, {"HTTP/1.0 200 OK\r\n\r\nok"}));
    RunOptions options;
    options.stdin_pipe = true;
    options.stdin_data = "http://a/1\nhttp://a/2\n";
    RunResult result = run_client(at_cache(cache, {"--urls=-", "-m", "PUT", "-P", "-", "--interval=0"}), options);
    EXPECT_NE(result.status, 0) << result.err;
    EXPECT_NE(result.err, "");
}

} // namespace
