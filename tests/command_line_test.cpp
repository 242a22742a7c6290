// SPDX-License-Identifier: MIT
// The command line: the URL argument, options, usage errors, length limits,
// the request text each option produces, and the help, which names the same
// options as the man page and both completions.
#include "client/http/request.h"
#include "client/records.h"
#include "client/report/report.h"
#include "tests/harness.h"
#include "tests/parse_settings.h"

#include <fstream>
#include <gtest/gtest.h>
#include <regex>
#include <set>
#include <sstream>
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

// The help in the GNU form: how to call, a line of what the client does, the
// options under their headings, each once, no line wider than 79 columns,
// and a pointer to the man page; on standard output with status 0, wherever
// --help stands and whatever else the command line holds.
TEST(Help, GnuFormOnStandardOutput)
{
    RunResult help = run_client({"--help"});
    EXPECT_EQ(help.status, 0);
    EXPECT_EQ(help.err, "");
    std::vector<std::string> lines;
    std::istringstream stream(help.out);
    for (std::string line; std::getline(stream, line);)
        lines.push_back(line);
    ASSERT_GT(lines.size(), 3u);
    EXPECT_EQ(lines[0], "Usage: client [OPTION]... URL");
    EXPECT_EQ(lines[1], "  or:  client --merge [--format=FORMAT] FILE...");
    EXPECT_FALSE(lines[2].empty()) << "a line of what it does";
    EXPECT_TRUE(lines[3].empty());
    EXPECT_NE(lines.back().find("client(1)"), std::string::npos) << lines.back();
    std::vector<std::string> headings;
    for (const std::string &line : lines) {
        EXPECT_LE(line.size(), 79u) << line;
        if (!line.empty() && line[0] != ' ' && line.back() == ':')
            headings.push_back(line);
    }
    EXPECT_EQ(headings, (std::vector<std::string>{"Request:", "Series and output:", "Check:", "TLS and credentials:",
                                                  "Connections and lists:", "Load:", "Merge:"}));

    // Wherever it stands, before a URL or none, a password to be asked for
    // not asked for, a value that would be refused not read.
    for (const std::vector<std::string> &args : {std::vector<std::string>{"--he"},
                                                 {"--proxy-user=alice", "--help"},
                                                 {"-v", "--help", "http://a/"},
                                                 {"-p", "99999999999", "--help"},
                                                 {"--check", "--help"}}) {
        RunResult again = run_client(args);
        EXPECT_EQ(again.out, help.out) << args[0];
        EXPECT_EQ(again.status, 0) << args[0];
    }
    for (const std::vector<std::string> &args : {std::vector<std::string>{"--version"}, {"--vers"},
                                                 {"-v", "--version", "http://a/"}, {"-V"},
                                                 {"-v", "-V", "http://a/"}}) {
        RunResult version = run_client(args);
        EXPECT_EQ(version.out, "client 2.0.0\n") << args[0];
        EXPECT_EQ(version.status, 0);
    }
}

// The options a text names, each as often as it is found: every match of
// the pattern holds names in the first of its groups that matched, split by
// split_by; "\-" reads as "-", a zsh "-\?" as "-?", and a name ends before
// "=", "[", "+", a blank, a quote or a backslash.
std::multiset<std::string> named_options(const std::string &text, const std::regex &pattern, const std::regex &split_by)
{
    std::multiset<std::string> names;
    for (std::sregex_iterator match(text.begin(), text.end(), pattern), end; match != end; ++match) {
        size_t group = 1;
        while (group + 1 < match->size() && !(*match)[group].matched)
            group++;
        std::string found = std::regex_replace((*match)[group].str(), std::regex(R"(\\(-|\?))"), "$1");
        for (std::sregex_token_iterator name(found.begin(), found.end(), split_by, -1), done; name != done; ++name) {
            std::string word = name->str();
            word = word.substr(0, word.find_first_of("=[+ \"\\"));
            if (!word.empty())
                names.insert(word);
        }
    }
    return names;
}

std::string read_source_file(const std::string &path)
{
    std::ifstream file(std::string(SOURCE_DIR) + "/" + path);
    std::stringstream text;
    text << file.rdbuf();
    EXPECT_FALSE(text.str().empty()) << path;
    return text.str();
}

// --help, the man page's OPTIONS and the option lists of both completions
// name the same options, the help each once.
TEST(Help, NamesTheOptionsOfTheManPageAndTheCompletions)
{
    RunResult help = run_client({"--help"});
    // "  -w, --warning=RANGE   text" and "      --tls   text".
    std::multiset<std::string> from_help =
        named_options(help.out, std::regex(R"(\n  (?:    )?(-[^\s,]+(?:, -\S+)?))"), std::regex(", "));

    std::string man = read_source_file("doc/client.1");
    size_t options_start = man.find("\n.SH OPTIONS\n");
    ASSERT_NE(options_start, std::string::npos);
    size_t options_end = man.find("\n.SH ", options_start + 1);
    // Each item's tag: ".TP" or ".TQ", then ".B \-a" or ".BI \-\-timeout= seconds".
    std::multiset<std::string> from_man = named_options(man.substr(options_start, options_end - options_start),
                                                        std::regex(R"(\n\.T[PQ]\n\.B[IR]? (\S+))"), std::regex(","));

    // The words bash offers for a "-": one compgen list that begins with -a.
    std::string bash = read_source_file("packaging/client.bash-completion");
    std::smatch bash_words;
    ASSERT_TRUE(std::regex_search(bash, bash_words, std::regex(R"(compgen -W '(-a [^']*)')")));
    std::multiset<std::string> from_bash = named_options(bash_words[1].str(), std::regex(R"((\S+))"), std::regex(","));

    // zsh's option descriptions: "'-a[...]'", "'--format=[...]'" or
    // "{-w+,--warning=}'[...]'", after an optional "'(excluded options)'".
    std::string zsh = read_source_file("packaging/client.zsh-completion");
    std::multiset<std::string> from_zsh = named_options(
        zsh, std::regex(R"(\n  (?:'\([^)]*\)')?(?:'(-[^'\[]+)\[|\{([^}]+)\}'\[))"), std::regex(","));

    EXPECT_GT(from_help.size(), 40u);
    for (const std::string &name : from_help)
        EXPECT_EQ(from_help.count(name), 1u) << name << " is in the help more than once";
    EXPECT_EQ(from_man, from_help) << "the man page's OPTIONS";
    EXPECT_EQ(from_bash, from_help) << "bash's options";
    EXPECT_EQ(from_zsh, from_help) << "zsh's options";
}

} // namespace
