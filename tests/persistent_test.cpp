// SPDX-License-Identifier: MIT
// Replies that end where their framing says, HTTP/1.1 requests, connections
// kept for a series (and what the client does when the cache closes them),
// and series over a list of URLs, against scripted caches.
#include "tests/harness.h"
#include "tests/json.h"

#include <gtest/gtest.h>
#include <regex>
#include <string>
#include <vector>

namespace {

// Plays scripted replies to the real client and compares its exit status, output and records with
// what the cache received. Each test fills a CacheScript or a plain reply, starts a ScriptedCache,
// runs the client through at_cache or with its own arguments, and in many cases then reads the
// connections back from the cache. The cache's side matters because it shows reuse and resending
// independently of what the client reports. This reply is the usual one: its Content-Length of 6
// matches "hello\n", so its end can be found without a close.
const std::string KEPT_REPLY = "HTTP/1.1 200 OK\r\nContent-Length: 6\r\nX-Cache: HIT\r\n\r\nhello\n";

// An empty result is only recorded as a failure and is still returned, so callers must assert the
// number of records before they index them.
std::vector<JsonValue> json_records(const std::string &out)
{
    std::string error;
    std::vector<JsonValue> records = parse_json_lines(out, &error);
    EXPECT_FALSE(records.empty()) << error << "\n" << out;
    return records;
}

// The search resumes one character after each match, so overlapping matches count too: "aa" is
// found twice in "aaa".
int count_of(const std::string &text, const std::string &part)
{
    int count = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        count++;
    return count;
}

// A reply cut short, or framed wrongly, fails in every form; the bytes that
// came are relayed first.
struct CutCase {
    // Becomes the suffix of the test's name, so it must be unique and made of characters that
    // GoogleTest accepts there.
    const char *name;
    std::string reply;
    // Held without a line end: the classic and detail checks add "\n", while the JSON error is
    // compared as it stands.
    std::string message;
};

class CutReply : public testing::TestWithParam<CutCase> {};

TEST_P(CutReply, FailsInEveryForm)
{
    const CutCase &row = GetParam();
    ScriptedCache cache;
    ASSERT_TRUE(start_cache(cache, {row.reply}));
    RunResult classic = run_client(at_cache(cache, {"http://a/"}));
    EXPECT_EQ(classic.status, 1);
    EXPECT_EQ(classic.err, row.message + "\n");
    EXPECT_EQ(classic.out, row.reply.substr(0, classic.out.size()));
    EXPECT_GT(classic.out.size(), 0u);

    RunResult detail = run_client(at_cache(cache, {"--format=detail", "-g", "2", "--interval=0", "--keep-going", "http://a/"}));
    EXPECT_EQ(detail.status, 1) << "no request got a reply";
    EXPECT_EQ(count_of(detail.err, "]: failed: " + row.message + "\n"), 2) << detail.err;
    EXPECT_NE(detail.err.find("2 requests, 0 replies, 2 failed (100% lost)\n"), std::string::npos) << detail.err;

    RunResult json = run_client(at_cache(cache, {"--format=json", "http://a/"}));
    EXPECT_EQ(json.status, 1);
    std::vector<JsonValue> records = json_records(json.out);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_FALSE(records[0]["ok"].boolean);
    EXPECT_EQ(records[0]["error"].text, row.message);
    EXPECT_GT(records[0]["bytes"].number, 0);

    RunResult check = run_client(at_cache(cache, {"--check", "-g", "1", "http://a/"}));
    EXPECT_EQ(check.status, 2) << check.out;
    EXPECT_EQ(check.out.rfind("CACHE CRITICAL - ", 0), 0u) << check.out;
    EXPECT_NE(check.out.find(" - 0/1 replies, "), std::string::npos) << check.out;
}

// The first three cases stop too early: 11 bytes of a promised 9999, 5 bytes of a chunk whose
// hexadecimal size 10 means 16, and a whole chunk with no zero-size chunk to end the body. The
// fourth stops within a header line. The last two are complete enough to read but contradict
// themselves or cannot be parsed, so they give a framing error instead.
INSTANTIATE_TEST_SUITE_P(
    Forms, CutReply,
    testing::Values(
        CutCase{"ContentLength", "HTTP/1.1 200 OK\r\nContent-Length: 9999\r\n\r\nhello world",
                "client: ERROR: read: reply cut short after 11 of 9999 body bytes"},
        CutCase{"InsideAChunk", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n10\r\nhello",
                "client: ERROR: read: reply cut short inside chunked data"},
        CutCase{"BetweenChunks", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n",
                "client: ERROR: read: reply cut short inside chunked data"},
        CutCase{"InsideTheHead", "HTTP/1.1 200 OK\r\nContent-Le",
                "client: ERROR: read: reply cut short inside its head"},
        CutCase{"ContentLengthsDiffer", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nContent-Length: 6\r\n\r\nhello!",
                "client: ERROR: read: bad reply framing: Content-Length values differ"},
        CutCase{"ChunkSizeNotHexadecimal", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nxyz\r\n",
                "client: ERROR: read: bad reply framing: chunk size is not hexadecimal"}),
    [](const testing::TestParamInfo<CutCase> &info) { return std::string(info.param.name); });

// A reply without a status line stays a reply in the classic form, and is
// a failure wherever the run is measured.
TEST(Framing, NoHttpReplyFailsOnlyWhereMeasured)
{
    ScriptedCache cache;
    ASSERT_TRUE(start_cache(cache, {"not http\n"}));
    RunResult classic = run_client(at_cache(cache, {"http://a/"}));
    EXPECT_EQ(classic.status, 0);
    EXPECT_EQ(classic.out, "not http\n");
    EXPECT_EQ(classic.err, "");
    RunResult json = run_client(at_cache(cache, {"--format=json", "http://a/"}));
    EXPECT_EQ(json.status, 1);
    EXPECT_EQ(json.err, "client: ERROR: read: no HTTP reply\n");
    // An empty reply is the extreme case: the connection opens and closes without a byte. The ping
    // series reports it with the same message as text that is not HTTP.
    ScriptedCache silent;
    ASSERT_TRUE(start_cache(silent, {""}));
    RunResult nothing = run_client(at_cache(silent, {"-g", "1", "--keep-going", "http://a/"}));
    EXPECT_EQ(nothing.status, 1);
    EXPECT_NE(nothing.err.find("client: ERROR: read: no HTTP reply\n"), std::string::npos) << nothing.err;
}

// "HTTP/" without a status of its shape is no HTTP reply: a failure where
// measured, and no connection is kept for it.
TEST(Framing, StatusLineWithoutAStatus)
{
    ScriptedCache cache;
    CacheScript script{"HTTP/1.1 abc\r\nContent-Length: 2\r\n\r\nok"};
    // The cache is willing to serve 100 requests on a connection, so a second connection can only
    // be the client's decision.
    script.keep_requests = 100;
    ASSERT_TRUE(start_cache(cache, script));
    RunResult result =
        run_client(at_cache(cache, {"--persistent", "--format=json", "--keep-going", "-g", "2", "--interval=0", "http://a/"}));
    std::vector<JsonValue> records = json_records(result.out);
    // Two requests and the summary make three records.
    ASSERT_EQ(records.size(), 3u) << result.out;
    EXPECT_EQ(records[0]["error"].text, "client: ERROR: read: no HTTP reply");
    EXPECT_FALSE(records[1]["reused"].boolean) << "no connection is kept after such a reply";
}

// Without -k and --persistent the reply is read to the close: what follows
// its framed end is copied as ever. With -k it ends at its framed end, and
// the client closes the connection itself.
TEST(Framing, KeepAliveEndsAtTheFramedEnd)
{
    ScriptedCache cache;
    CacheScript script{"HTTP/1.1 200 OK\r\nContent-Length: 6\r\n\r\nhello\nafter the end"};
    script.end = ReplyEnd::HOLD;
    // The hold must be longer than the 2000 ms limit checked below. A client that waited for the
    // cache to close would need about 3000 ms and fail that check.
    script.hold_ms = 3000;
    ASSERT_TRUE(start_cache(cache, script));
    auto start = Clock::now();
    RunResult kept = run_client(at_cache(cache, {"-k", "http://a/"}));
    EXPECT_EQ(kept.status, 0) << kept.err;
    // The 6 body bytes end at "hello\n"; the text after them was sent by the cache but must not
    // reach the output.
    EXPECT_EQ(kept.out, "HTTP/1.1 200 OK\r\nContent-Length: 6\r\n\r\nhello\n");
    EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(2000)) << "the client waited for the close";
    std::vector<CacheConnection> connections = cache_connections(cache);
    ASSERT_EQ(connections.size(), 1u);
    EXPECT_NE(connections[0].received.find("Proxy-Connection: keep-alive\r\n"), std::string::npos);

    // The same bytes without a hold, so that the classic run can read to the close and must copy
    // the trailing text as well.
    ScriptedCache closing;
    ASSERT_TRUE(start_cache(closing, {"HTTP/1.1 200 OK\r\nContent-Length: 6\r\n\r\nhello\nafter the end"}));
    RunResult classic = run_client(at_cache(closing, {"http://a/"}));
    EXPECT_EQ(classic.status, 0);
    EXPECT_EQ(classic.out, "HTTP/1.1 200 OK\r\nContent-Length: 6\r\n\r\nhello\nafter the end");
}

// --http1.1: the request line says so, a Host line follows it, and a
// request that asks for no other says Connection: close last.
TEST(Http11, RequestLines)
{
    // Each row pins the whole request, byte for byte. Between them they show that Host keeps a
    // port and the brackets of an IPv6 address but drops the user and password, that it is sent
    // empty when the URL has no host, and that -a leaves out Accept. A Connection line given with
    // -H, -k or --persistent each keeps "Connection: close" from being added.
    struct Row {
        std::vector<std::string> args;
        std::string request;
    } rows[] = {
        {{"--http1.1", "http://user:pw@www.example.com:8080/a?b"},
         "GET http://user:pw@www.example.com:8080/a?b HTTP/1.1\r\nHost: www.example.com:8080\r\nAccept: */*\r\n"
         "Connection: close\r\n\r\n"},
        {{"--http1.1", "-r", "-H", "X: 1\\nConnection: upgrade\\n", "http://[::1]/"},
         "GET http://[::1]/ HTTP/1.1\r\nHost: [::1]\r\nPragma: no-cache\r\nAccept: */*\r\nX: 1\r\n"
         "Connection: upgrade\r\n\r\n"},
        {{"--http1.1", "-H", "X: 1", "http://h/"},
         "GET http://h/ HTTP/1.1\r\nHost: h\r\nAccept: */*\r\nX: 1\r\nConnection: close\r\n\r\n"},
        {{"--http1.1", "-k", "-a", "http://h/"},
         "GET http://h/ HTTP/1.1\r\nHost: h\r\nProxy-Connection: keep-alive\r\n\r\n"},
        {{"--persistent", "-a", "http://h/"}, "GET http://h/ HTTP/1.1\r\nHost: h\r\n\r\n"},
        {{"--http1.1", "-a", "-h", "::1", "mgr:info"},
         "GET cache_object://[::1]/info HTTP/1.1\r\nHost: [::1]\r\nConnection: close\r\n\r\n"},
        {{"--http1.1", "-a", "/path"}, "GET /path HTTP/1.1\r\nHost: \r\nConnection: close\r\n\r\n"},
    };
    for (const Row &row : rows) {
        ScriptedCache cache;
        // The argument before the last tells the rows apart: only the mgr: row has "::1" there, as
        // the value of its own -h, and its cache must listen on that address. The lookup needs at
        // least two arguments in every row.
        ASSERT_TRUE(start_cache(cache, {KEPT_REPLY}, 0, row.args[row.args.size() - 2] == "::1" ? "::1" : "127.0.0.1"));
        std::vector<std::string> args = row.args;
        args.insert(args.begin(), {"-p", std::to_string(cache.port)});
        // The mgr: row takes its Host line from its own -h, so no other host is put in front of
        // it.
        if (row.args[row.args.size() - 2] != "::1")
            args.insert(args.begin(), {"-h", "127.0.0.1"});
        RunResult result = run_client(args);
        EXPECT_EQ(result.status, 0) << result.err;
        EXPECT_EQ(received(cache), row.request) << row.args[0] << " " << row.args[1];
    }
}

// A ping series with --persistent: one connection serves every request,
// each after the reply before has ended; the records say which were reused.
TEST(Persistent, OneConnectionForTheSeries)
{
    ScriptedCache cache;
    CacheScript script{KEPT_REPLY};
    // Well above the five requests, so the cache never ends the connection and the client has to
    // do so when the series is over.
    script.keep_requests = 100;
    ASSERT_TRUE(start_cache(cache, script));
    auto start = Clock::now();
    RunResult result = run_client(at_cache(cache, {"--persistent", "--format=json", "-g", "5", "--interval=0", "http://a/"}));
    EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(2000)) << "the kept connection held the end of the run";
    ASSERT_EQ(result.status, 0) << result.err;
    std::vector<JsonValue> records = json_records(result.out);
    // One record for each of the five requests, then the summary at index 5.
    ASSERT_EQ(records.size(), 6u);
    for (int i = 0; i < 5; i++) {
        EXPECT_EQ(records[i]["reused"].boolean, i > 0) << i;
        EXPECT_EQ(records[i]["connection"].number, 1) << i;
        EXPECT_TRUE(records[i]["ok"].boolean) << i;
        EXPECT_EQ(records[i]["bytes"].number, static_cast<double>(KEPT_REPLY.size())) << i;
        // A reused connection made no look-up and no connect, which is reported as the number 0.
        // TLS is null instead, as the connection is a plain one.
        if (i > 0) {
            EXPECT_EQ(records[i]["lookup_ms"].number, 0);
            EXPECT_EQ(records[i]["connect_ms"].number, 0);
            EXPECT_EQ(records[i]["tls_ms"].kind, JsonValue::Kind::NULL_VALUE);
        }
    }
    EXPECT_EQ(records[5]["connections"].number, 1);
    EXPECT_EQ(records[5]["resent"].number, 0);
    std::vector<CacheConnection> connections = cache_connections(cache);
    ASSERT_EQ(connections.size(), 1u);
    EXPECT_EQ(connections[0].requests, 5);
    // The pattern runs from the request line to the blank line, so an added or missing header in
    // one request would lower the count.
    EXPECT_EQ(count_of(connections[0].received, "GET http://a/ HTTP/1.1\r\nHost: a\r\nAccept: */*\r\n\r\n"), 5);
    EXPECT_EQ(count_of(connections[0].received, "Connection: close"), 0) << "not even the last request";

    // The detail lines and summary say the same.
    ScriptedCache again;
    ASSERT_TRUE(start_cache(again, script));
    RunResult detail = run_client(at_cache(again, {"--persistent", "--format=detail", "-g", "2", "--interval=0", "http://a/"}));
    ASSERT_EQ(detail.status, 0) << detail.err;
    // The size counts head and body together: 52 bytes of head and 6 of body make 58.
    std::regex reused_line(R"(\[2\]: \d+\.\d{3} ms 200 HIT )" + std::to_string(KEPT_REPLY.size()) +
                           R"( bytes reused \(connect 0\.000 ms, )");
    EXPECT_TRUE(std::regex_search(detail.err, reused_line)) << detail.err;
    EXPECT_NE(detail.err.find("\nconnections 1, resent 0\n"), std::string::npos) << detail.err;
}

// What the client does when the cache closes the connection: after every
// third reply, after 100 ms idle, or on reading a request; or when a reply
// says Connection: close.
TEST(Persistent, TheCacheClosesTheConnection)
{
    // The number of entries in reused is also the number of requests whose records are expected,
    // so it must agree with -g in args.
    struct Row {
        const char *name;
        std::vector<CacheScript> scripts;
        std::vector<std::string> args;
        int status;
        int connections;       // on the cache's side
        int resent;
        std::vector<bool> reused; // of each record
        std::string error;     // of the last record, when it failed
    };
    // Seven requests at three to a connection are spread 3, 3 and 1, which gives three connections
    // and a new one at the first, fourth and seventh record.
    CacheScript every_third{KEPT_REPLY};
    every_third.keep_requests = 3;
    // The rows that use this pause 200 ms, twice the idle limit, so the connection is already
    // closed when the next request is due. The client then opens another without having sent
    // anything in vain, and resent stays 0 even for a POST.
    CacheScript idle{KEPT_REPLY};
    idle.keep_requests = 100;
    idle.idle_close_ms = 100;
    // The first request is answered; the second is read and then the connection is closed without
    // a reply. The client has sent a request whose fate it can't know, unlike in the idle case.
    CacheScript unanswered{KEPT_REPLY};
    unanswered.keep_requests = 2;
    unanswered.last_unanswered = true;
    CacheScript served{KEPT_REPLY};
    served.keep_requests = 100;
    // The length is given as well, so it is the Connection header and not a missing end of the
    // body that rules out reuse.
    CacheScript closing{"HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 6\r\n\r\nhello\n"};
    std::string body = make_temp_file("body");
    // The two ClosedOnReading rows differ only in the method, and that decides the outcome. A GET
    // can be repeated, so it goes out again on a second connection and the run succeeds with
    // resent 1. A POST might have taken effect already, so it is not repeated: the run fails on
    // its reused connection and the cache sees one connection only.
    Row rows[] = {
        {"EveryThirdReply", {every_third}, {"-g", "7", "--interval=0.1"}, 0, 3, 0,
         {false, true, true, false, true, true, false}, ""},
        {"IdleGet", {idle}, {"-g", "3", "--interval=0.2"}, 0, 3, 0, {false, false, false}, ""},
        {"IdlePost", {idle}, {"-m", "POST", "-P", body, "-g", "3", "--interval=0.2"}, 0, 3, 0,
         {false, false, false}, ""},
        {"ClosedOnReadingGet", {unanswered, served}, {"-g", "2", "--interval=0.1"}, 0, 2, 1, {false, false}, ""},
        {"ClosedOnReadingPost", {unanswered, served}, {"-m", "POST", "-P", body, "-g", "2", "--interval=0.1"}, 1, 1, 0,
         {false, true}, "client: ERROR: read: connection closed before any reply byte"},
        {"ConnectionCloseInTheReply", {closing}, {"-g", "2", "--interval=0"}, 0, 2, 0, {false, false}, ""},
        {"BodyWithEveryRequest", {served}, {"-m", "POST", "-P", body, "-g", "3", "--interval=0"}, 0, 1, 0,
         {false, true, true}, ""},
    };
    for (const Row &row : rows) {
        ScriptedCache cache;
        // Scripts are taken in the order of connections: with {unanswered, served} the first
        // connection drops its second request and the next one answers.
        ASSERT_TRUE(start_cache_sequence(cache, row.scripts));
        std::vector<std::string> args = {"--persistent", "--format=json"};
        args.insert(args.end(), row.args.begin(), row.args.end());
        args.push_back("http://a/");
        RunResult result = run_client(at_cache(cache, args));
        EXPECT_EQ(result.status, row.status) << row.name << ": " << result.err;
        std::vector<JsonValue> records = json_records(result.out);
        // A run that succeeds adds a summary, one that ends in a failure here does not:
        // EveryThirdReply has 7 + 1 records, ClosedOnReadingPost just its 2.
        size_t expected_records = row.reused.size() + (row.status == 0 ? 1 : 0);
        ASSERT_EQ(records.size(), expected_records) << row.name << ": " << result.out;
        for (size_t i = 0; i < row.reused.size(); i++)
            EXPECT_EQ(records[i]["reused"].boolean, row.reused[i]) << row.name << " record " << i;
        if (row.status == 0) {
            EXPECT_EQ(records.back()["connections"].number, row.connections) << row.name;
            EXPECT_EQ(records.back()["resent"].number, row.resent) << row.name;
            EXPECT_EQ(records.back()["failed"].number, 0) << row.name;
        } else {
            EXPECT_EQ(records.back()["error"].text, row.error) << row.name;
        }
        // Checked apart from the summary, because a failed run has no summary to give the number
        // of connections.
        std::vector<CacheConnection> connections = cache_connections(cache);
        EXPECT_EQ(connections.size(), static_cast<size_t>(row.connections)) << row.name;
        // The pattern joins the end of the head to the body, so it counts only requests whose 4
        // body bytes really followed, on the one connection they share.
        if (std::string(row.name) == "BodyWithEveryRequest" && !connections.empty()) {
            EXPECT_EQ(count_of(connections[0].received, "Content-length: 4\r\nAccept: */*\r\n\r\nbody"), 3);
        }
    }
}

// A request sent again after its kept connection had gone says so.
TEST(Persistent, ResentRequestIsOnANewConnection)
{
    CacheScript unanswered{KEPT_REPLY};
    unanswered.keep_requests = 2;
    unanswered.last_unanswered = true;
    CacheScript served{KEPT_REPLY};
    served.keep_requests = 100;
    ScriptedCache cache;
    ASSERT_TRUE(start_cache_sequence(cache, {unanswered, served}));
    RunResult result = run_client(at_cache(cache, {"--persistent", "--format=json", "-g", "2", "--interval=0.1", "http://a/"}));
    ASSERT_EQ(result.status, 0) << result.err;
    // The resend is not reported as an error: only the record and the summary's count show it.
    EXPECT_EQ(result.err, "");
    std::vector<JsonValue> records = json_records(result.out);
    ASSERT_EQ(records.size(), 3u);
    EXPECT_TRUE(records[1]["ok"].boolean);
    // The record describes the attempt that got the reply, not the one on the kept connection that
    // was lost. That is why it has connection number 2.
    EXPECT_FALSE(records[1]["reused"].boolean);
    EXPECT_EQ(records[1]["connection"].number, 2);
    std::vector<CacheConnection> connections = cache_connections(cache);
    ASSERT_EQ(connections.size(), 2u);
    // The cache counts the request it read but did not answer, so two requests of the client
    // appear as three here: 2 on the first connection and 1 on the second.
    EXPECT_EQ(connections[0].requests, 2);
    EXPECT_EQ(connections[1].requests, 1);
}

// The classic timing line of a reused connection spans the request and its
// reply only: never the pause before it.
TEST(Persistent, TimingLineSpansTheExchangeOnly)
{
    ScriptedCache cache;
    CacheScript script{KEPT_REPLY};
    script.keep_requests = 100;
    // The delay sets the lower limit of 50 ms. The pause of 300 ms lies above the upper limit of
    // 250, so a line that included it would fail, with room left for a slow machine.
    script.delay_ms = 50;
    ASSERT_TRUE(start_cache(cache, script));
    RunResult result = run_client(at_cache(cache, {"--persistent", "-g", "3", "--interval=0.3", "http://a/"}));
    ASSERT_EQ(result.status, 0) << result.err;
    std::smatch match;
    std::string err = result.err;
    int lines = 0;
    // The match points into err, so err may move on to the rest only after the body has used the
    // match. The pattern takes times below one second only; a slower line would be missed and show
    // up in the count of lines.
    for (std::regex line(R"(\[(\d)\]: 0\.(\d{3}) secs\n)"); std::regex_search(err, match, line); err = match.suffix()) {
        int ms = std::stoi(match[2]);
        EXPECT_GE(ms, 50) << match[0];
        EXPECT_LT(ms, 250) << match[0];
        lines++;
    }
    EXPECT_EQ(lines, 3) << result.err;
}

// A series over a list of URLs: in order, the comments (an indented one
// too) and blank lines skipped, a bad line failed with its place; from a
// file and from a pipe; cycling to the count of -g, each pass numbering the
// lines from 1 again.
TEST(Urls, ListInOrder)
{
    std::string list = "# warm these\nhttp://a/1\r\n\n   \n \t# an indented comment\nhttp://a/2\n" +
                       std::string(5200, 'x') + "\nhttp://a/\x01\nhttp://a/3";
    std::string file = make_temp_file(list);
    struct Row {
        const char *name;
        std::vector<std::string> args;
        RunOptions options;
        std::vector<std::string> urls; // requested, in order
        std::string shown;             // the list's name in the messages
        int passes;                    // through the list
    } rows[] = {
        {"File", {"--urls=" + file}, {}, {"http://a/1", "http://a/2", "http://a/3"}, file, 1},
        {"Pipe",
         {"--urls", "-"},
         {.stdin_pipe = true, .stdin_data = list},
         {"http://a/1", "http://a/2", "http://a/3"},
         "-",
         1},
        {"Cycling",
         {"-g", "10", "--urls", file},
         {},
         {"http://a/1", "http://a/2", "http://a/3", "http://a/1", "http://a/2", "http://a/3"},
         file,
         2},
    };
    for (const Row &row : rows) {
        ScriptedCache cache;
        ASSERT_TRUE(start_cache(cache, {KEPT_REPLY}));
        std::vector<std::string> args = {"--format=detail", "--keep-going", "--interval=0"};
        args.insert(args.end(), row.args.begin(), row.args.end());
        RunResult result = run_client(at_cache(cache, args), row.options);
        EXPECT_EQ(result.status, 0) << row.name << ": " << result.err;
        std::vector<CacheConnection> connections = cache_connections(cache);
        ASSERT_EQ(connections.size(), row.urls.size()) << row.name << ": " << result.err;
        for (size_t i = 0; i < row.urls.size(); i++)
            EXPECT_EQ(connections[i].received.rfind("GET " + row.urls[i] + " HTTP/1.0\r\n", 0), 0u)
                << row.name << " " << i << ": " << connections[i].received;
        // Each failed request's detail line, once a pass.
        const std::string failed = "]: failed: client: ERROR: " + row.shown;
        EXPECT_EQ(count_of(result.err, failed + ":7: URL is longer than 5119 characters\n"), row.passes)
            << row.name << ": " << result.err;
        EXPECT_EQ(count_of(result.err, failed + ":8: URL contains a control character\n"), row.passes)
            << row.name << ": " << result.err;
        EXPECT_EQ(count_of(result.err, "]: failed: "), 2 * row.passes) << row.name << ": " << result.err;
        EXPECT_TRUE(std::regex_search(result.err, std::regex(R"(\[1\]: .* first byte \d+\.\d{3} ms\) http://a/1\n)")))
            << row.name << ": " << result.err;
    }
}

// A URL of 5119 characters ending in CR LF is no longer than one ending in
// LF; a list of nothing but bad lines goes round once, even with -g 0; a bad
// line's record made no look-up.
TEST(Urls, EdgesOfLines)
{
    ScriptedCache cache;
    ASSERT_TRUE(start_cache(cache, {KEPT_REPLY}));
    // The prefix has 9 characters, so 9 + 5110 gives exactly 5119. The URL passes its own limit,
    // but the request built around it is longer and fails with a different message, which proves
    // that the CR was not counted.
    std::string longest = "http://a/" + std::string(5110, 'x');
    std::string crlf = make_temp_file(longest + "\r\n");
    RunResult fits = run_client(at_cache(cache, {"--urls", crlf, "--interval=0"}));
    EXPECT_EQ(fits.err, "client: ERROR: " + crlf + ":1: request is longer than 5119 characters\n")
        << "the URL itself fits";
    std::string bad = make_temp_file("http://a/\x01\nhttp://a/\x02\n");
    // -g 0 sets no end to the series, so only the rule about bad lines can stop it. The timeout
    // turns an endless run into a failed check.
    RunResult round = run_client(at_cache(cache, {"--urls", bad, "-g", "0", "--interval=0", "--keep-going", "--format=json"}),
                                 {.timeout_ms = 5000});
    EXPECT_FALSE(round.status.timed_out) << "went round a list of bad lines for ever";
    std::vector<JsonValue> records = json_records(round.out);
    ASSERT_EQ(records.size(), 3u) << round.out;
    // Null stands for a step that never took place, unlike the 0 of a reused connection, where the
    // step was not needed.
    EXPECT_EQ(records[0]["lookup_ms"].kind, JsonValue::Kind::NULL_VALUE);
    EXPECT_EQ(records[0]["url"].kind, JsonValue::Kind::NULL_VALUE);
    // Both lines were tried once each and counted as failed in the summary, the third record.
    EXPECT_EQ(records[2]["failed"].number, 2);
}

// Without --keep-going a bad line ends the run; a URL beside the list is a
// usage error; a list that cannot be opened is refused before anything is sent.
TEST(Urls, RefusedForms)
{
    ScriptedCache cache;
    ASSERT_TRUE(start_cache(cache, {KEPT_REPLY}));
    // The good third line is there to show that nothing after the bad second line is requested.
    std::string bad = make_temp_file("http://a/1\nhttp://a/\x7f\nhttp://a/3\n");
    RunResult ended = run_client(at_cache(cache, {"--urls", bad, "--interval=0"}));
    EXPECT_EQ(ended.status, 1);
    EXPECT_NE(ended.err.find("client: ERROR: " + bad + ":2: URL contains a control character\n"), std::string::npos)
        << ended.err;
    // The one connection is for the first URL, which was requested before the bad line was
    // reached.
    EXPECT_EQ(cache_connections(cache).size(), 1u);

    RunResult beside = run_client(at_cache(cache, {"--urls", bad, "http://a/"}));
    EXPECT_EQ(beside.status, 1);
    // Only the beginning of the message is fixed; what may follow it is left open.
    EXPECT_EQ(beside.err.rfind("client: --urls: 'http://a/' is a URL beside the list\n", 0), 0u) << beside.err;

    RunResult missing = run_client(at_cache(cache, {"--urls=/nonexistent/list"}));
    EXPECT_EQ(missing.status, 1);
    EXPECT_EQ(missing.err, "client: ERROR: /nonexistent/list: No such file or directory\n");
    // Still the single connection of the first run, so neither refused form reached the cache.
    EXPECT_EQ(cache_connections(cache).size(), 1u);
}

} // namespace
