// SPDX-License-Identifier: MIT
// The request as each mode sends it, against a scripted cache: an -H text
// whose last line lacks its line end, in the classic request, with -k,
// --http1.1 and --persistent, over a list and in every load; and replies
// whose heads fold a field over lines, read where their framing ends.
#include "tests/harness.h"
#include "tests/json.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

const std::string FRAMED_REPLY = "HTTP/1.1 200 OK\r\nContent-Length: 6\r\n\r\nhello\n";

// text, count times over.
std::string repeated(const std::string &text, int count)
{
    std::string all;
    for (int i = 0; i < count; i++)
        all += text;
    return all;
}

// Every request that every connection carried, in the order of the connections.
std::string all_received(ScriptedCache &cache)
{
    std::string all;
    for (const CacheConnection &connection : cache_connections(cache))
        all += connection.received;
    return all;
}

// An -H text without its last line end is inserted as typed in the classic
// HTTP/1.0 request, which then has no empty line; every other request ends
// that line with CR LF before the head's end, whatever follows it.
TEST(RequestModes, ExtraHeadersWithoutTheirLastLineEnd)
{
    const std::string list = make_temp_file("http://a/\nhttp://a/\n");
    const std::string http10 = "GET http://a/ HTTP/1.0\r\nAccept: */*\r\n";
    const std::string http11 = "GET http://a/ HTTP/1.1\r\nHost: a\r\nAccept: */*\r\n";
    struct Row {
        const char *mode;
        std::vector<std::string> args; // after -H 'X-A: 1' (which a later -H replaces)
        std::string request;           // each request the cache receives
        int requests;
    } rows[] = {
        {"classic", {"http://a/"}, http10 + "X-A: 1\r\n", 1},
        {"-k", {"-k", "http://a/"}, http10 + "Proxy-Connection: keep-alive\r\nX-A: 1\r\n\r\n", 1},
        {"--http1.1", {"--http1.1", "http://a/"}, http11 + "X-A: 1\r\nConnection: close\r\n\r\n", 1},
        {"--http1.1 with a Connection line of -H's",
         {"--http1.1", "-H", "Connection: keep-alive", "http://a/"},
         http11 + "Connection: keep-alive\r\n\r\n",
         1},
        {"-k, a text that ends in a bare line feed",
         {"-k", "-H", "X-A: 1\n", "http://a/"},
         http10 + "Proxy-Connection: keep-alive\r\nX-A: 1\n\r\n",
         1},
        {"--http1.1 -k",
         {"--http1.1", "-k", "http://a/"},
         http11 + "Proxy-Connection: keep-alive\r\nX-A: 1\r\n\r\n",
         1},
        {"--persistent", {"--persistent", "-g", "2", "--interval=0", "http://a/"}, http11 + "X-A: 1\r\n\r\n", 2},
        {"--persistent over a list", {"--persistent", "--urls=" + list, "--interval=0"}, http11 + "X-A: 1\r\n\r\n", 2},
        {"a load of one connection",
         {"--concurrency=1", "-g", "2", "--interval=0", "http://a/"},
         http10 + "X-A: 1\r\n\r\n",
         2},
        {"a load of two connections", {"--concurrency=2", "-g", "2", "http://a/"}, http11 + "X-A: 1\r\n\r\n", 2},
        {"a load over a list", {"--concurrency=2", "--urls=" + list}, http11 + "X-A: 1\r\n\r\n", 2},
        {"a load at a rate", {"--rate=100", "-g", "2", "http://a/"}, http10 + "X-A: 1\r\n\r\n", 2},
        {"a load for a duration",
         {"--duration=10", "-g", "2", "--interval=0", "http://a/"},
         http10 + "X-A: 1\r\n\r\n",
         2},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.mode);
        ScriptedCache cache;
        CacheScript script{FRAMED_REPLY};
        script.keep_requests = 10;
        script.idle_close_ms = 100;
        ASSERT_TRUE(start_cache(cache, script));
        std::vector<std::string> args = {"-H", "X-A: 1"};
        args.insert(args.end(), row.args.begin(), row.args.end());
        RunOptions options;
        options.timeout_ms = 15000;
        RunResult result = run_client(at_cache(cache, args), options);
        EXPECT_EQ(result.status, 0) << result.err;
        EXPECT_EQ(all_received(cache), repeated(row.request, row.requests));
    }
}

// A reply whose head folds a field over lines ends where the folded field
// frames it, and its verdict reads the folded value: with -k the client
// does not wait for a cache that keeps the connection open (here longer
// than the exchange's limit, so that a reply read to the close fails).
TEST(RequestModes, FoldedReplyFieldsFrameTheReplyAndTellTheVerdict)
{
    struct Row {
        const char *what;
        std::string reply;
        const char *verdict;
    } rows[] = {
        {"Content-Length", "HTTP/1.1 200 OK\r\nContent-Length:\r\n 6\r\nX-Cache: HIT\r\n\r\nhello\n", "HIT"},
        {"Transfer-Encoding",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip,\r\n\tchunked\r\nX-Cache: MISS\r\n\r\n2\r\nhi\r\n0\r\n\r\n",
         "MISS"},
        {"Cache-Status",
         "HTTP/1.1 200 OK\r\nContent-Length: 6\r\nCache-Status: Parent; fwd=miss,\r\n Child; hit\r\n\r\nhello\n",
         "HIT"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        ScriptedCache cache;
        CacheScript held{row.reply};
        held.end = ReplyEnd::HOLD;
        held.hold_ms = 10000;
        ASSERT_TRUE(start_cache(cache, held));
        RunResult result = run_client(at_cache(cache, {"-k", "--format=json", "--timeout=2", "http://a/"}));
        EXPECT_EQ(result.status, 0) << result.err;
        std::string error;
        std::vector<JsonValue> records = parse_json_lines(result.out, &error);
        ASSERT_EQ(records.size(), 1u) << error << result.out;
        EXPECT_TRUE(records[0]["ok"].boolean) << records[0]["error"].text;
        EXPECT_EQ(records[0]["verdict"].text, row.verdict);
        EXPECT_EQ(records[0]["bytes"].number, static_cast<double>(row.reply.size()));
    }
}

} // namespace
