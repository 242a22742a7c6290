// SPDX-License-Identifier: MIT
// The command line: the URL argument, options, usage errors, length limits and
// the request text each option produces.
#include "client/client.h"
#include "tests/harness.h"
#include "tests/parse_settings.h"

#include <gtest/gtest.h>
#include <unistd.h>

namespace {

// Checks the command line at two depths. The first tests call parse() in-process and compare the
// resulting settings, and one hands a RunSettings directly to compose_request(). The others go
// through exchange(), which starts a scripted cache, runs the client against it and gathers its
// output, its exit status and what the cache received. OK_REPLY serves as both the default script
// and the expected standard output, so a successful run must print the reply's status line and
// headers as well as its body.
const std::string OK_REPLY = "HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\n\r\nhello\n";

TEST(CommandLine, LastArgumentIsTheUrlEvenWhenItIsAnOptionValue)
{
    // The one "81" plays two roles: -p consumes it as its value, and it is still taken as the URL
    // because it comes last.
    RunSettings settings = parse({"-p", "81"});
    EXPECT_STREQ(settings.url.data(), "81");
    EXPECT_EQ(settings.port, 81);
}

TEST(CommandLine, PortValues)
{
    // Zero, negative and non-numeric values leave the port as it was: 3128 by default, or 81 when
    // an earlier -p had set it. Leading space and trailing text are tolerated, so " 8080x" reads
    // as 8080.
    struct Case {
        std::vector<std::string> args;
        int32_t port;
    } cases[] = {
        {{"-p", "0", "u"}, 3128},
        {{"-p", "-7", "u"}, 3128},
        {{"-p", "81", "-p", "abc", "u"}, 81},
        {{"-p", " 8080x", "u"}, 8080},
        {{"-p", "65535", "u"}, 65535},
        {{"u"}, 3128},
    };
    for (const auto &c : cases)
        EXPECT_EQ(parse(c.args).port, c.port) << c.args[1];
}

TEST(CommandLine, MethodAndHopLimit)
{
    // -t switches the method to TRACE, and whichever of -t and -m comes later wins. The value -1
    // equals the default hop limit, so after "-t -1" only the method shows that the option was
    // given. Text without digits counts as 0.
    struct Case {
        std::vector<std::string> args;
        const char *method;
        int32_t hop_limit;
    } cases[] = {
        {{"-m", "PUT", "-t", "3", "u"}, "TRACE", 3},
        {{"-t", "3", "-m", "GET", "u"}, "GET", 3},
        {{"-t", "-1", "u"}, "TRACE", -1},
        {{"-t", "abc", "u"}, "TRACE", 0},
        {{"u"}, "GET", -1},
    };
    for (const auto &c : cases) {
        RunSettings settings = parse(c.args);
        EXPECT_STREQ(settings.method, c.method);
        EXPECT_EQ(settings.hop_limit, c.hop_limit);
    }
}

TEST(CommandLine, PingOptions)
{
    // A count of 0 still turns ping mode on, and ping mode turns off printing of the reply. The
    // interval is given in seconds and kept in milliseconds.
    RunSettings settings = parse({"-g", "0", "-I", "3", "u"});
    EXPECT_TRUE(settings.ping_mode);
    EXPECT_EQ(settings.ping_count, 0);
    EXPECT_FALSE(settings.print_reply);
    EXPECT_EQ(settings.ping_interval_ms, 3000);
    // The largest whole number of seconds that fits: 2147483 * 1000 = 2147483000 is below the
    // 32-bit maximum 2147483647, while 2147484 would pass it and is refused further down.
    EXPECT_EQ(parse({"-I", "2147483", "u"}).ping_interval_ms, 2147483000);
}

TEST(CommandLine, ExtraHeaders)
{
    // In these literals "\\n" is a backslash and an n, which the client turns into CR LF. A later
    // -H replaces the earlier text instead of adding to it, but an empty one leaves it alone. In
    // the last case the first of two backslashes stays and only the second pairs with the n.
    struct Case {
        std::vector<std::string> args;
        const char *headers;
    } cases[] = {
        {{"-H", "A: 1\\nB: 2\\n", "u"}, "A: 1\r\nB: 2\r\n"},
        {{"-H", "A: 1\\n", "-H", "", "u"}, "A: 1\r\n"},
        {{"-H", "A: 1\\n", "-H", "C: 3", "u"}, "C: 3"},
        {{"-H", "x\\\\nn", "u"}, "x\\\r\nn"},
    };
    for (const auto &c : cases)
        EXPECT_STREQ(parse(c.args).extra_headers.data(), c.headers);
}

TEST(CommandLine, ManagerUrlRewrite)
{
    // Only a lower-case "mgr:" at the very start is rewritten. The host comes from -h, or is
    // localhost without it, and an empty page name is allowed.
    struct Case {
        std::vector<std::string> args;
        const char *url;
    } cases[] = {
        {{"mgr:info"}, "cache_object://localhost/info"},
        {{"-h", "cachebox", "mgr:info"}, "cache_object://cachebox/info"},
        {{"mgr:"}, "cache_object://localhost/"},
        {{"MGR:info"}, "MGR:info"},
        {{"http://mgr:x/"}, "http://mgr:x/"},
    };
    for (const auto &c : cases)
        EXPECT_STREQ(parse(c.args).url.data(), c.url);
}

TEST(RequestText, KeepAliveLineDependsOnPort)
{
    RunSettings settings;
    settings.send_keep_alive = true;
    snprintf(settings.url.data(), settings.url.size(), "http://a/");
    TextBuffer request;
    settings.port = 80;
    compose_request(settings, request);
    EXPECT_STREQ(request.data(), "GET http://a/ HTTP/1.0\r\nAccept: */*\r\nConnection: keep-alive\r\n\r\n");
    settings.port = 8080;
    // Uses the same buffer again: the expected text holds nothing of the first request, so
    // compose_request() must start from the beginning and not append.
    compose_request(settings, request);
    EXPECT_STREQ(request.data(), "GET http://a/ HTTP/1.0\r\nAccept: */*\r\nProxy-Connection: keep-alive\r\n\r\n");
}

// Runs the client against a scripted cache and returns what the cache received.
struct Exchange {
    RunResult result;
    std::string request;
    // Lets a test tell a command line refused before connecting (0) from one that failed later.
    size_t connections = 0;
};

Exchange exchange(const std::vector<std::string> &args, const CacheScript &script = {OK_REPLY},
                  const RunOptions &options = {})
{
    ScriptedCache cache;
    // EXPECT and not ASSERT, because ASSERT returns without a value and this function returns an
    // Exchange.
    EXPECT_TRUE(start_cache(cache, script));
    Exchange outcome;
    outcome.result = run_client(at_cache(cache, args), options);
    outcome.connections = cache_connections(cache).size();
    outcome.request = received(cache);
    return outcome;
}

TEST(RequestText, EachOptionGivesItsLines)
{
    // Ten bytes, which is where "Content-length: 10" comes from; the body follows the blank line.
    std::string body_path = make_temp_file("0123456789");
    // The fourth case puts -m after -t so that POST replaces TRACE while Max-Forwards stays. A hop
    // limit of 0 is sent but -1 is not, and -5 gives a date five seconds before the epoch. Header
    // text without a final "\n" takes the closing CR LF as its own line end, so that request has
    // no blank line.
    struct Case {
        std::vector<std::string> args;
        std::string request;
    } cases[] = {
        {{"http://a/"}, "GET http://a/ HTTP/1.0\r\nAccept: */*\r\n\r\n"},
        {{"-a", "http://a/"}, "GET http://a/ HTTP/1.0\r\n\r\n"},
        {{"-r", "mgr:info"}, "GET cache_object://127.0.0.1/info HTTP/1.0\r\nPragma: no-cache\r\nAccept: */*\r\n\r\n"},
        {{"-r", "-P", body_path, "-i", "784111777", "-t", "2", "-k", "-H", "X-A: 1\\nX-B: 2\\n", "-m", "POST", "http://a/"},
         "POST http://a/ HTTP/1.0\r\nPragma: no-cache\r\nContent-length: 10\r\nAccept: */*\r\n"
         "If-Modified-Since: Sun, 06 Nov 1994 08:49:37 GMT\r\nMax-Forwards: 2\r\n"
         "Proxy-Connection: keep-alive\r\nX-A: 1\r\nX-B: 2\r\n\r\n0123456789"},
        {{"-t", "0", "http://a/"}, "TRACE http://a/ HTTP/1.0\r\nAccept: */*\r\nMax-Forwards: 0\r\n\r\n"},
        {{"-t", "-1", "http://a/"}, "TRACE http://a/ HTTP/1.0\r\nAccept: */*\r\n\r\n"},
        {{"-i", "-5", "http://a/"}, "GET http://a/ HTTP/1.0\r\nAccept: */*\r\nIf-Modified-Since: Wed, 31 Dec 1969 23:59:55 GMT\r\n\r\n"},
        {{"-H", "X-A: 1", "http://a/"}, "GET http://a/ HTTP/1.0\r\nAccept: */*\r\nX-A: 1\r\n"},
        {{"-k", "-v", "-v", "http://a/"}, "GET http://a/ HTTP/1.0\r\nAccept: */*\r\nProxy-Connection: keep-alive\r\n\r\n"},
    };
    for (const auto &c : cases) {
        Exchange outcome = exchange(c.args);
        EXPECT_EQ(outcome.request, c.request) << c.args[0];
        EXPECT_EQ(outcome.result.out, OK_REPLY);
        EXPECT_EQ(outcome.result.status, 0) << outcome.result.err;
    }
    remove_temp_file(body_path);
}

TEST(RequestText, VerboseEchoesTheRequestOnce)
{
    // With -v the whole request, its blank line included, goes to standard error between quotes,
    // and standard output still holds the reply alone.
    Exchange outcome = exchange({"-v", "-a", "http://a/"});
    EXPECT_EQ(outcome.result.err, "headers: 'GET http://a/ HTTP/1.0\r\n\r\n'\n");
    EXPECT_EQ(outcome.result.out, OK_REPLY);
}

// Every refused command line: its message, its status, and no connection.
// Values of every option among them: missing, empty, huge, negative,
// non-numeric or overflowing.
TEST(CommandLine, RefusedCommandLines)
{
    const std::string argv0 = CLIENT_BINARY;
    const std::string usage = usage_text();
    // One character over the URL limit.
    const std::string long_url(5120, 'u');
    // Passes the URL check at exactly 5119 characters, but the method and version around it push
    // the request over the same limit.
    const std::string longest_url(5119, 'u');
    const std::string refused = std::to_string(closed_port());
    struct Case {
        std::vector<std::string> args;
        std::string err;
        int status;
    } cases[] = {
        {{"-v"}, usage, 1},
        {{"-?", "u"}, usage, 1},
        {{"-x", "u"}, argv0 + ": invalid option -- 'x'\n" + usage, 1},
        {{"-I", "0", "u"}, usage, 1},
        {{"-I", "-1", "u"}, usage, 1},
        {{"-I", "abc", "u"}, usage, 1},
        {{"-I", "2147484", "u"}, usage, 1},
        {{"-I", "99999999999999999999", "u"}, usage, 1},
        {{"-I", "4294968", "u"}, usage, 1}, // times 1000 it leaves 32 bits (704 ms if wrapped)
        {{"-I", "", "u"}, usage, 1},
        {{"-I", "-2147483648", "u"}, usage, 1},
        {{"-I", "x1", "u"}, usage, 1},
        {{"u", "-h"}, usage, 1},
        {{"u", "-p"}, usage, 1},
        {{"-m"}, usage, 1},
        {{"-p", "4294967377", "u"}, usage, 1},
        {{"-p", "-99999999999", "u"}, usage, 1},
        {{"-p", "-99999999999999999999", "-x", "u"}, usage, 1},
        {{"-i", "-2147483649", "u"}, usage, 1},
        {{"-i", "99999999999999999999999", "u"}, usage, 1},
        {{"-t", "2147483648", "u"}, usage, 1},
        {{"-g", "9999999999", "u"}, usage, 1},
        {{"-p", "65536", "u"}, usage, 1},
        {{"-p", "99999999999", "u"}, usage, 1},
        {{"-i", "2147483648", "u"}, usage, 1},
        {{"-g", "-2147483649", "u"}, usage, 1},
        {{"-t", "4294967296", "u"}, usage, 1},
        {{"-p", "81", "-x", "u"}, argv0 + ": invalid option -- 'x'\n" + usage, 1},
        {{long_url}, "client: ERROR: URL is longer than 5119 characters\n", 1},
        {{longest_url}, "client: ERROR: request is longer than 5119 characters\n", 1},
        {{"-H", std::string(5120, 'h'), "u"}, "client: ERROR: extra headers are longer than 5119 characters\n", 1},
        {{"-H", std::string(5119, 'h'), "u"}, "client: ERROR: request is longer than 5119 characters\n", 1},
        {{"-m", std::string(5100, 'M'), "http://a/"}, "client: ERROR: request is longer than 5119 characters\n", 1},
        // "GET u HTTP/1.0\r\n", 5102 characters and "\r\n": exactly 5120, one too many.
        {{"-a", "-H", std::string(5102, 'h'), "u"}, "client: ERROR: request is longer than 5119 characters\n", 1},
        {{"-h", std::string(5110, 'c'), "mgr:info"}, "client: ERROR: URL is longer than 5119 characters\n", 1},
        {{"http://a/\r\nX-Injected: 1"}, "client: ERROR: URL contains a line break\n", 1},
        {{"http://a/\nX"}, "client: ERROR: URL contains a line break\n", 1},
        {{"http://a/\rX-Injected: 1"}, "client: ERROR: URL contains a line break\n", 1},
        {{"-h", "c\r\nX: 1", "mgr:info"}, "client: ERROR: URL contains a line break\n", 1},
        {{"-m", "GET\r\nX-Injected: 1", "http://a/"}, "client: ERROR: method contains a line break\n", 1},
        {{"-m", "GET\rX-Injected: 1", "http://a/"}, "client: ERROR: method contains a line break\n", 1},
        {{"-m", "GET\nX-Injected: 1", "http://a/"}, "client: ERROR: method contains a line break\n", 1},
        {{"-P", "/nonexistent/body", "u"}, argv0 + ": can't open file ((2) No such file or directory)\n", 255},
        {{"-P", "/tmp", "u"}, argv0 + ": can't open file ((21) Is a directory)\n", 255},
        {{"-P", "", "u"}, argv0 + ": can't open file ((2) No such file or directory)\n", 255},
        {{"-l", "", "-h", "127.0.0.1", "u"}, "client: bind: Host unknown.\n", 1},
        {{"-h", "", "-p", refused, "u"}, "client: ERROR: Cannot connect to :" + refused + ": Host unknown.\n", 1},
        {{"-m", "A\rB", "u"}, "client: ERROR: method contains a line break\n", 1},
    };
    for (const auto &c : cases) {
        Exchange outcome = exchange(c.args);
        // Cut to 20 characters so that a failure doesn't print thousands of them; the size check
        // covers cases with a single argument.
        SCOPED_TRACE(c.args[0].substr(0, 20) + " " + (c.args.size() > 1 ? c.args[1].substr(0, 20) : ""));
        EXPECT_EQ(outcome.result.err, c.err);
        EXPECT_EQ(outcome.result.status, c.status);
        EXPECT_EQ(outcome.result.out, "");
        EXPECT_EQ(outcome.connections, 0u);
    }
}

TEST(CommandLine, NoArgumentPrintsUsage)
{
    // Calls run_client() directly, since exchange() passes its arguments through at_cache() and
    // the list here must stay empty.
    RunResult result = run_client({});
    EXPECT_EQ(result.err, usage_text());
    EXPECT_EQ(result.status, 1);
}

TEST(CommandLine, LongestAcceptedLengths)
{
    // A long -H text fits once the URL and request line leave room; with 5101
    // characters the request is exactly 5119, the most a buffer holds.
    for (size_t headers : {5100u, 5101u}) {
        // -a leaves out the Accept line, which would take 13 more characters. What remains is 16
        // for the request line, the header text and 2 for the closing CR LF: 16 + 5101 + 2 = 5119.
        Exchange outcome = exchange({"-a", "-H", std::string(headers, 'h'), "u"});
        EXPECT_EQ(outcome.result.status, 0) << headers;
        EXPECT_EQ(outcome.request, "GET u HTTP/1.0\r\n" + std::string(headers, 'h') + "\r\n") << headers;
    }
}

} // namespace
