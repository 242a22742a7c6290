// SPDX-License-Identifier: MIT
// What an operator sees beyond the classic lines: the long options, the
// phases of each exchange, the detail and JSON records, failures counted with
// --keep-going, time limits and the monitoring check.
#include "client/http/head.h"
#include "client/records.h"
#include "client/report/output.h"
#include "client/report/report.h"
#include "client/report/stats.h"
#include "tests/harness.h"
#include "tests/json.h"
#include "tests/parse_settings.h"

#include <fcntl.h>
#include <fstream>
#include <gtest/gtest.h>
#include <memory>
#include <map>
#include <regex>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// The reply of the scripted caches below unless a case needs another: status 200, the verdict HIT
// from its X-Cache line and a body of one line. It has no Content-Length, so the body ends only
// where the connection does, which the tests of held connections and time limits rely on. Tests
// compare the client's copy with it byte for byte and take expected byte counts from its size, so
// its length may change but its status and verdict may not.
const std::string OK_REPLY = "HTTP/1.0 200 OK\r\nX-Cache: HIT from cache.test\r\n\r\nhello\n";

// The records of a JSON run, every line parsed; the test fails on any line
// that is not JSON.
std::vector<JsonValue> json_records(const std::string &out)
{
    std::string error;
    std::vector<JsonValue> records = parse_json_lines(out, &error);
    // EXPECT and not ASSERT, because an ASSERT returns without a value and cannot stand in a
    // function that has one. The records come back even after a failure, so a caller checks how
    // many there are before it indexes them.
    EXPECT_TRUE(error.empty()) << error << "\n" << out;
    return records;
}

// Whole milliseconds, cut and not rounded: 300.9 ms reads as 300. A lower bound such as
// EXPECT_GE(duration, 300) therefore holds only once the full 300 ms have passed.
long ms_since(Clock::time_point start)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// Each refused long option or value says why on a line of its own, then
// points to --help (getopt_long's own line for an option it refuses); a
// refused short option keeps the usage text; a check that cannot start says
// it again as its UNKNOWN line on standard output, with nothing on standard
// error (without -v).
TEST(LongOptions, RefusedValues)
{
    const std::string usage = usage_text();
    const std::string argv0 = CLIENT_BINARY;
    // Starts with the quote that closes the refused value, so a case appends it to text such as
    // "--warning: '-3".
    const std::string range = "' is not a range (such as 10, 10:, ~:10, 10:20 or @10:20)";
    struct Case {
        std::vector<std::string> args;
        std::string reason;  // the line before the usage text, without "client: "
        int status;          // 3: a check, with the reason (or unknown) as its UNKNOWN line
        std::string unknown; // the UNKNOWN line's reason where getopt_long gave the line
        bool usage = false;  // a short option's: the usage text in place of the pointer
    } cases[] = {
        {{"--timeout", "u"}, "no URL is given: the last argument is the value of --timeout", 1},
        {{"-p", "1", "--format", "json"}, "no URL is given: the last argument is the value of --format", 1},
        {{"--tls", "-p", "81"}, "no URL is given: the last argument is the value of -p", 1},
        {{"--tls", "-v"}, "no URL is given: it comes last, after the options", 1},
        {{"--timeout=10x", "u"}, "--timeout: '10x' is not a time (such as 2.5, 500ms, 30s, 1m or 2h)", 1},
        {{"--duration=1d", "u"}, "--duration: '1d' is not a time (such as 2.5, 500ms, 30s, 1m or 2h)", 1},
        {{"--interval=ms", "u"}, "--interval: 'ms' is not a time (such as 2.5, 500ms, 30s, 1m or 2h)", 1},
        {{"--timeout=25h", "u"}, "--timeout: '25h' is more than 86400 seconds", 1},
        {{"--timeout=0.0005ms", "u"}, "--timeout: '0.0005ms' is less than a microsecond (0 means no limit)", 1},
        {{"--timeout=-1", "u"}, "--timeout: '-1' is not a time (such as 2.5, 500ms, 30s, 1m or 2h)", 1},
        {{"--timeout=abc", "u"}, "--timeout: 'abc' is not a time (such as 2.5, 500ms, 30s, 1m or 2h)", 1},
        {{"--timeout=1e3", "u"}, "--timeout: '1e3' is not a time (such as 2.5, 500ms, 30s, 1m or 2h)", 1},
        {{"--timeout=", "u"}, "--timeout: '' is not a time (such as 2.5, 500ms, 30s, 1m or 2h)", 1},
        {{"--timeout=.", "u"}, "--timeout: '.' is not a time (such as 2.5, 500ms, 30s, 1m or 2h)", 1},
        {{"--timeout=86400.5", "u"}, "--timeout: '86400.5' is more than 86400 seconds", 1},
        {{"--timeout=0.0000009", "u"}, "--timeout: '0.0000009' is less than a microsecond (0 means no limit)", 1},
        {{"--connect-timeout=99999999999999999999", "u"},
         "--connect-timeout: '99999999999999999999' is more than 86400 seconds", 1},
        {{"--deadline=soon", "u"}, "--deadline: 'soon' is not a time (such as 2.5, 500ms, 30s, 1m or 2h)", 1},
        {{"--interval=-0.5", "u"}, "--interval: '-0.5' is not a time (such as 2.5, 500ms, 30s, 1m or 2h)", 1},
        {{"--interval=0x10", "u"}, "--interval: '0x10' is not a time (such as 2.5, 500ms, 30s, 1m or 2h)", 1},
        {{"--interval=2147484", "u"}, "--interval: '2147484' is more than 2147483.647 seconds", 1},
        {{"--format=xml", "u"}, "--format: 'xml' is not one of classic, detail, json", 1},
        {{"--warning=5", "u"}, "--warning applies only with --check", 1},
        {{"--critical-hit-ratio=50:", "u"}, "--critical-hit-ratio applies only with --check", 1},
        {{"-w", "5", "u"}, "-w applies only with --check", 1},
        {{"-c5", "u"}, "-c applies only with --check", 1},
        {{"--cert-days=30", "u"}, "--cert-days applies only with --check and --tls", 1},
        {{"--check", "--cert-days=30", "u"}, "--cert-days applies only with --check and --tls", 3},
        {{"--check", "--tls", "--cert-days=30", "--concurrency=2", "u"},
         "--cert-days applies only to a series, not to --concurrency, --rate or --duration", 3},
        {{"--cacert=ca.pem", "u"}, "--cacert applies only with --tls", 1},
        {{"--expect-status=2x", "u"}, "--expect-status: '2x' is not a status or a class of them (such as 200 or 2xx)",
         1},
        {{"--expect-status=200,,304", "u"},
         "--expect-status: '' is not a status or a class of them (such as 200 or 2xx)", 1},
        {{"--expect-verdict=HIT,FRESH", "u"},
         "--expect-verdict: 'FRESH' is not one of HIT, MISS, REVALIDATED, STALE, BYPASS, NONE", 1},
        {{"--check", "--format=json", "u"}, "--check and --format=json cannot be combined", 3},
        {{"--percentiles=HDR", "-g", "2", "u"}, "--percentiles: 'HDR' is not one of hdr", 1},
        {{"--percentiles=", "-g", "2", "u"}, "--percentiles: '' is not one of hdr", 1},
        {{"--percentiles=hdr", "u"}, "--percentiles applies only to a summary: with -g, --urls, a load or --merge", 1},
        {{"--percentiles=hdr", "--format=json", "-g", "2", "u"},
         "--percentiles applies only to the classic and detail summaries, not with --check or --format=json", 1},
        {{"--check", "--percentiles=hdr", "u"},
         "--percentiles applies only to the classic and detail summaries, not with --check or --format=json", 3},
        {{"--merge", "--percentiles=hdr", "--format=json", "run.json"},
         "--percentiles applies only to the classic and detail summaries, not with --check or --format=json", 1},
        {{"--metrics=", "u"}, "--metrics: no file is named (- for standard output)", 1},
        {{"--metrics=-", "u"}, "--metrics=-: standard output already holds the reply (add -s)", 1},
        {{"--metrics=-", "--format=json", "-g", "1", "u"}, "--metrics=-: standard output already holds the JSON", 1},
        {{"--merge", "--metrics=m.prom", "a.json"},
         "--metrics applies only to a run that sends requests, not to --merge", 1},
        {{"--check", "--metrics=-", "u"}, "--metrics=-: standard output already holds the check's line", 3},
        {{"--check", "--warning=-3", "u"}, "--warning: '-3" + range, 3},
        {{"--check", "--warning=abc", "u"}, "--warning: 'abc" + range, 3},
        {{"--check", "--critical-loss=20:10", "u"}, "--critical-loss: '20:10" + range, 3},
        {{"--check", "-w", "~5:10", "u"}, "-w: '~5:10" + range, 3},
        {{"--check", "-c", "abc", "u"}, "-c: 'abc" + range, 3},
        {{"--check", "--tls", "--cert-days=30,7.5", "u"},
         "--cert-days: '30,7.5' is not WARN or WARN,CRIT in whole days (such as 30 or 30,7)", 3},
        {{"--check", "--tls", "--cert-days=,7", "u"},
         "--cert-days: ',7' is not WARN or WARN,CRIT in whole days (such as 30 or 30,7)", 3},
        {{"-v", "--check"}, "no URL is given: it comes last, after the options", 3},
        // getopt_long's own reasons; the short options' usage text stays as it is.
        {{"--bogus", "u"}, "", 1},
        {{"u", "--bogus"}, "", 1},
        {{"--bogus"}, "", 1},
        {{"--forma"}, "", 1},
        {{"--tls", "-?", "u"}, "", 1, "", true},
        {{"--check", "-x", "u"}, "", 3, "-x: option refused", true},
        {{"--check=1", "u"}, "", 3, "--check=1: option refused"},
        {{"--check", "-I", "0", "u"}, "", 3, "-I: '0' is not a number of seconds above 0", true},
    };
    // Keyed by the argument that provokes the line. These lines begin with the path the client was
    // started by, not with "client: ", and a shortened option is named in full: --forma is taken
    // as --format before it is refused for its missing value.
    const std::map<std::string, std::string> getopt_lines = {
        {"--bogus", argv0 + ": unrecognized option '--bogus'\n"},
        {"--forma", argv0 + ": option '--format' requires an argument\n"},
        {"-x", argv0 + ": invalid option -- 'x'\n"},
        {"--check=1", argv0 + ": option '--check' doesn't allow an argument\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.args[0] + " " + c.args.back());
        // A cache for each case, so that its list of connections tells of this case alone.
        ScriptedCache cache;
        ASSERT_TRUE(start_cache(cache, {OK_REPLY}));
        RunResult result = run_client(at_cache(cache, c.args));
        std::string said = c.reason.empty() ? "" : "client: " + c.reason + "\n";
        // A line of getopt_long's is looked up by every argument, since the refused option may
        // stand anywhere: in {"u", "--bogus"} it is the last. A case with neither a reason nor
        // such a line, such as -?, leaves said empty, and the usage text is then all that is
        // expected.
        for (const auto &arg : c.args)
            if (getopt_lines.count(arg) > 0)
                said = getopt_lines.at(arg);
        // With -v a check writes its reason on standard error as well, as in {"-v", "--check"},
        // where both outputs are expected to hold it.
        bool verbose = std::find(c.args.begin(), c.args.end(), "-v") != c.args.end();
        // The condition covers the whole choice: a check without -v expects nothing at all, and
        // any other case expects its reason followed by the usage text or by the pointer to
        // --help, never by both.
        EXPECT_EQ(result.err, c.status == 3 && !verbose ? "" : said + (c.usage ? usage : try_help_text()));
        EXPECT_EQ(result.status, c.status);
        // The check's line repeats the reason without "client: ", so --check -x gives "CACHE
        // UNKNOWN - -x: option refused". Where getopt_long words the refusal, its text is not
        // repeated here and the case's unknown is used.
        EXPECT_EQ(result.out, c.status == 3 ? "CACHE UNKNOWN - " + (c.reason.empty() ? c.unknown : c.reason) + "\n" : "");
        // A refusal comes before any connection is made, even where the rest of the command line
        // is good.
        EXPECT_TRUE(cache_connections(cache).empty());
    }
}

TEST(LongOptions, AcceptedValues)
{
    // A row without an interval option expects 1000, the default of one second. A time limit that
    // is not given expects 0, the same value as one given as 0: no limit.
    struct Case {
        std::vector<std::string> args;
        int32_t interval_ms;
        // 64 bits, because the longest limit accepted, 24 hours, is 86400000000 microseconds.
        int64_t timeout_us, connect_timeout_us;
    } cases[] = {
        {{"--interval=0.25", "u"}, 250, 0, 0},
        {{"--interval=0", "u"}, 0, 0, 0},
        {{"--interval", "3", "u"}, 3000, 0, 0},
        {{"--interval=0.2", "-I", "2", "u"}, 2000, 0, 0}, // the later one wins
        {{"-I", "2", "--interval=0.2", "u"}, 200, 0, 0},
        {{"--timeout=2.5", "--connect-timeout=0.000001", "u"}, 1000, 2500000, 1},
        {{"--timeout=86400", "u"}, 1000, 86400000000, 0},
        {{"--timeout=0", "u"}, 1000, 0, 0}, // no limit
        {{"--timeout=0.000001", "u"}, 1000, 1, 0},
        // A time with its unit: ms, s, m or h.
        {{"--timeout=500ms", "--connect-timeout=20ms", "u"}, 1000, 500000, 20000},
        {{"--timeout=2.5s", "--connect-timeout=0.001ms", "u"}, 1000, 2500000, 1},
        {{"--timeout=1.5m", "u"}, 1000, 90000000, 0},
        {{"--timeout=24h", "--connect-timeout=0ms", "u"}, 1000, 86400000000, 0},
        {{"--interval=1m", "u"}, 60000, 0, 0},
        {{"--interval", "250ms", "u"}, 250, 0, 0},
        {{"--interval=2s", "u"}, 2000, 0, 0},
        {{"--interval=0.5ms", "u"}, 0, 0, 0}, // to the millisecond
    };
    for (const auto &c : cases) {
        RunSettings settings = parse(c.args);
        EXPECT_EQ(settings.ping_interval_ms, c.interval_ms) << c.args[0];
        EXPECT_EQ(settings.timeout_us, c.timeout_us) << c.args[0];
        EXPECT_EQ(settings.connect_timeout_us, c.connect_timeout_us) << c.args[0];
    }
    EXPECT_EQ(parse({"--duration=30s", "u"}).duration_us, 30000000);
    EXPECT_EQ(parse({"--duration=2h", "u"}).duration_us, 7200000000);
    // --check alone brings ping mode with a count and an interval of its own, and --keep-going, so
    // that a lost request is counted in the check's result and does not end the series.
    RunSettings check = parse({"--check", "u"});
    EXPECT_TRUE(check.ping_mode && check.keep_going);
    EXPECT_EQ(check.ping_count, 5);
    EXPECT_EQ(check.ping_interval_ms, 200);
    EXPECT_EQ(check.deadline_us, 10000000) << "a check ends by 10 s";
    EXPECT_EQ(check.timeout_us, 10000000) << "and so does each of its exchanges";
    // Under --check the limit of an exchange follows the deadline unless --timeout is given:
    // --deadline=3 sets both to 3000000, while --timeout=2 sets 2000000 and leaves the deadline at
    // 10000000.
    struct Limits {
        std::vector<std::string> args;
        int64_t deadline_us, timeout_us;
    } limits[] = {
        {{"--deadline=2.5", "u"}, 2500000, 0}, // without --check the exchanges keep their own limit
        {{"--deadline=3m", "u"}, 180000000, 0},
        {{"--check", "--deadline=3", "u"}, 3000000, 3000000},
        {{"--check", "--timeout=2", "u"}, 10000000, 2000000},
        {{"--check", "--deadline=0", "u"}, 0, 0}, // no deadline, and no limit
    };
    for (const auto &l : limits) {
        RunSettings settings = parse(l.args);
        EXPECT_EQ(settings.deadline_us, l.deadline_us) << l.args[0] << " " << l.args[1];
        EXPECT_EQ(settings.timeout_us, l.timeout_us) << l.args[0] << " " << l.args[1];
    }
    // The count and the interval stand before --check here, and still win: the defaults of a check
    // must not overwrite what the command line has already set.
    RunSettings counted = parse({"-g", "2", "-I", "3", "--check", "--warning=1.5", "--critical=20", "u"});
    EXPECT_EQ(counted.ping_count, 2);
    EXPECT_EQ(counted.ping_interval_ms, 3000);
    // A plain number is the upper end of a range, and is held in a unit a thousand times smaller
    // than the one it is given in: 1.5 becomes 1500 and 20 becomes 20000.
    EXPECT_EQ(counted.check_rules.warning_rtt.high, 1500);
    EXPECT_EQ(counted.check_rules.critical_rtt.high, 20000);
    // Both lists are split at commas and read in either case: 2XX is the class 2xx, and hit is
    // HIT.
    RunSettings expecting = parse({"--expect-status=304,2XX", "--expect-verdict=hit,REVALIDATED", "u"});
    EXPECT_TRUE(expecting.statuses_expected);
    // 200 and 299 are the two ends of the class, 250 lies inside it, and 304 was given by itself.
    for (size_t status : {200, 250, 299, 304})
        EXPECT_TRUE(expecting.expected_statuses[status]) << status;
    // 199 and 300 lie just outside the class, and 305 just past the lone status, so a range that
    // is one too wide fails here.
    for (size_t status : {0, 199, 300, 305, 404})
        EXPECT_FALSE(expecting.expected_statuses[status]) << status;
    // Expected verdicts are a set of bits, each at the place of its value in Verdict. The set must
    // equal these two bits exactly, so a verdict that was not listed fails the test too.
    EXPECT_EQ(expecting.expected_verdicts,
              1U << static_cast<int>(Verdict::HIT) | 1U << static_cast<int>(Verdict::REVALIDATED));
    // NONE has a bit of its own, so a run that expects replies without a verdict differs from a
    // run that expects nothing in particular, whose set is empty.
    EXPECT_EQ(parse({"--expect-verdict=NONE", "u"}).expected_verdicts, 1U << static_cast<int>(Verdict::NONE));
    // JSON records take standard output, so the reply is not printed there. The detail lines go to
    // standard error and leave standard output to the reply.
    EXPECT_EQ(parse({"--format=json", "u"}).print_reply, false);
    EXPECT_EQ(parse({"--format=detail", "u"}).print_reply, true);
}

// A cache whose first byte comes 200 ms after the request and whose close
// 300 ms after that: the record's phases show it, each within a few ms.
TEST(Measure, PhasesOfAScriptedCache)
{
    ScriptedCache cache;
    CacheScript script{OK_REPLY};
    script.delay_ms = 200;
    // The connection stays open after the reply. As nothing in the reply gives its length, the
    // client cannot finish before the close, and total_ms must include the hold.
    script.end = ReplyEnd::HOLD;
    script.hold_ms = 300;
    ASSERT_TRUE(start_cache(cache, script));
    RunResult result = run_client(at_cache(cache, {"--format=json", "http://a/"}));
    ASSERT_EQ(result.status, 0) << result.err;
    std::vector<JsonValue> records = json_records(result.out);
    ASSERT_EQ(records.size(), 1u) << "one request: its record and no summary";
    const JsonValue &record = records[0];
    EXPECT_EQ(record["seq"].number, 1);
    EXPECT_TRUE(record["ok"].boolean);
    EXPECT_EQ(record["status"].number, 200);
    EXPECT_EQ(record["verdict"].text, "HIT");
    EXPECT_EQ(record["bytes"].number, static_cast<double>(OK_REPLY.size()));
    EXPECT_EQ(record["address"].text, "127.0.0.1");
    EXPECT_EQ(record["port"].number, cache.port);
    EXPECT_EQ(record["error"].kind, JsonValue::Kind::NULL_VALUE);
    EXPECT_LT(record["lookup_ms"].number, 50);
    EXPECT_LT(record["connect_ms"].number, 50);
    // The lower bounds are what the script makes certain: 200 ms to the first byte, and 200 + 300
    // = 500 ms to the close. The upper bounds leave 60 and 80 ms for the machine, so a much slower
    // one can fail here without a fault in the client.
    EXPECT_GE(record["first_byte_ms"].number, 200);
    EXPECT_LT(record["first_byte_ms"].number, 260);
    EXPECT_GE(record["total_ms"].number, 500);
    EXPECT_LT(record["total_ms"].number, 580);
    // The text of the number is checked, not its value: 1.5 and 1.500 are the same number, but a
    // record gives three decimals.
    for (const char *key : {"lookup_ms", "connect_ms", "first_byte_ms", "total_ms"})
        EXPECT_TRUE(std::regex_match(record[key].number_text, std::regex(R"(\d+\.\d{3})"))) << key;
    EXPECT_TRUE(std::regex_match(record["time"].text, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z)")))
        << record["time"].text;
    // Names and order are both compared, so a field that is added, renamed or moved needs its
    // change here as well.
    EXPECT_EQ(record.keys, (std::vector<std::string>{"seq", "time", "address", "port", "ok", "status", "verdict",
                                                     "bytes", "lookup_ms", "connect_ms", "tls_ms", "tls",
                                                     "first_byte_ms", "total_ms", "error", "reused", "connection",
                                                     "url", "method"}));
    EXPECT_FALSE(record["reused"].boolean);
    EXPECT_EQ(record["connection"].number, 1);
    EXPECT_EQ(record["url"].text, "http://a/");
    EXPECT_EQ(record["method"].text, "GET");
    // Without TLS both keys are still in the record, with null for their values, so a reader finds
    // the same fields in each record.
    EXPECT_EQ(record["tls"].kind, JsonValue::Kind::NULL_VALUE);
    EXPECT_EQ(record["tls_ms"].kind, JsonValue::Kind::NULL_VALUE);
}

// A series in JSON: one object per request and the summary, whatever the
// statuses and verdicts; the reply is never on standard output. A reply
// without a status line is a failed exchange there.
TEST(Measure, JsonSeriesWithItsSummary)
{
    ScriptedCache cache;
    // The scripts are used in order, one for each request, which ties records[0] to records[2] to
    // these three replies.
    ASSERT_TRUE(start_cache_sequence(cache, {{OK_REPLY},
                                             {"HTTP/1.0 404 Not Found\r\nX-Cache: MISS from c\r\n\r\nno\n"},
                                             {"not http at all\n"}}));
    // Without --keep-going the third exchange, which fails, would end the run with status 1. With
    // it the status is 0, since two requests got their replies.
    RunResult result = run_client(at_cache(cache, {"--format=json", "--keep-going", "-g", "3", "--interval=0", "http://a/"}));
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.err, "client: ERROR: read: no HTTP reply\n");
    std::vector<JsonValue> records = json_records(result.out);
    ASSERT_EQ(records.size(), 4u);
    EXPECT_EQ(records[0]["status"].number, 200);
    EXPECT_EQ(records[1]["status"].number, 404);
    EXPECT_EQ(records[1]["verdict"].text, "MISS");
    // What is missing is told in two ways: the status is null, but the verdict is the text "-".
    EXPECT_EQ(records[2]["status"].kind, JsonValue::Kind::NULL_VALUE) << "no status line";
    EXPECT_EQ(records[2]["verdict"].text, "-");
    EXPECT_FALSE(records[2]["ok"].boolean);
    EXPECT_EQ(records[2]["error"].text, "client: ERROR: read: no HTTP reply");
    EXPECT_EQ(records[1]["lookup_ms"].number, 0) << "the kept address needs no look-up";
    const JsonValue &summary = records[3];
    EXPECT_TRUE(summary["summary"].boolean);
    EXPECT_EQ(summary["requests"].number, 3);
    EXPECT_EQ(summary["replies"].number, 2);
    EXPECT_EQ(summary["failed"].number, 1);
    // One lost of three, as written: three decimals, 33.333.
    EXPECT_EQ(summary["loss_pct"].number_text, "33.333");
    EXPECT_EQ(summary["hits"].number, 1);
    EXPECT_EQ(summary["misses"].number, 1);
    // Hits over hits and misses, 1 / (1 + 1). The failed request counts in neither; over all three
    // requests the ratio would be 0.333.
    EXPECT_DOUBLE_EQ(summary["hit_ratio"].number, 0.5);
    // Only statuses that came have a key. The failed exchange had none, so it adds no entry, and
    // the counts here add up to the replies and not to the requests.
    EXPECT_EQ(summary["statuses"].keys, (std::vector<std::string>{"200", "404"}));
    EXPECT_EQ(summary["statuses"]["404"].number, 1);
    // The expected extremes come from the two records with a reply. The third has failed, and its
    // time must not enter the summary's round trips.
    double least = 1e9, most = 0;
    for (int i = 0; i < 2; i++) {
        least = std::min(least, records[i]["total_ms"].number);
        most = std::max(most, records[i]["total_ms"].number);
    }
    EXPECT_DOUBLE_EQ(summary["min_ms"].number, least);
    EXPECT_DOUBLE_EQ(summary["max_ms"].number, most);
    // The times differ from run to run, so only the order of the percentiles can be checked.
    EXPECT_LE(summary["p50_ms"].number, summary["p99_ms"].number);
}

// Any message text gives valid JSON: quotes, a backslash, a line feed and a
// byte that is no UTF-8 in the host name of a failed look-up.
TEST(Measure, JsonOfAnyMessage)
{
    // The empty label (..) has the resolver refuse the name without a query.
    const std::string host = "no..such\"\\host\n\x01\xff";
    RunResult result = run_client({"-h", host, "-p", "1", "--format=json", "http://a/"});
    EXPECT_EQ(result.status, 1);
    std::string message = "client: ERROR: Cannot connect to " + host + ":1: Host unknown.";
    // Standard error gets the bytes of the name as they are, the line feed and the 0xff included.
    // Only the JSON record escapes them.
    EXPECT_EQ(result.err, message + "\n");
    std::vector<JsonValue> records = json_records(result.out);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_FALSE(records[0]["ok"].boolean);
    // The look-up failed, so there is no address to name and no exchange to time. Both are null
    // and not an empty text or 0, which a reader could take for a measurement.
    EXPECT_EQ(records[0]["address"].kind, JsonValue::Kind::NULL_VALUE);
    EXPECT_EQ(records[0]["total_ms"].kind, JsonValue::Kind::NULL_VALUE);
    EXPECT_EQ(records[0]["error"].text,
              "client: ERROR: Cannot connect to no..such\"\\host\n\x01\xc3\xbf:1: Host unknown.")
        << "the byte that is no UTF-8 reads as its character";
}

// A lone request and a series divide the outputs differently: the lone one copies its reply to
// standard output and puts one line on standard error, while the series prints no reply and puts
// its lines and its summary on standard error.
TEST(Measure, DetailLines)
{
    ScriptedCache cache;
    ASSERT_TRUE(start_cache(cache, {OK_REPLY}));
    RunResult single = run_client(at_cache(cache, {"--format=detail", "http://a/"}));
    EXPECT_EQ(single.status, 0);
    EXPECT_EQ(single.out, OK_REPLY) << "the reply is copied as ever";
    // The byte count is that of the whole reply, its head included. The match is of all of
    // standard error, so a second line or a summary after a lone request fails the test.
    const std::regex detail_line(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d \[1\]: \d+\.\d{3} ms 200 HIT )" +
                                 std::to_string(OK_REPLY.size()) +
                                 R"( bytes \(connect \d+\.\d{3} ms, first byte \d+\.\d{3} ms\)\n)");
    EXPECT_TRUE(std::regex_match(single.err, detail_line)) << single.err;

    RunResult series = run_client(at_cache(cache, {"--format=detail", "-g", "3", "--interval=0", "http://a/"}));
    EXPECT_EQ(series.status, 0);
    EXPECT_EQ(series.out, "");
    // The parts are searched for one by one, because the times between them vary. The last, a
    // bar's first mark after the unit, shows that the histogram is there;
    // HistogramBarsOfTheDetailSummary checks its rows.
    for (const char *part : {"[3]: ", "3 requests, 3 replies, 0 failed (0% lost)\n", "round trip min/avg/max/stddev = ",
                             "percentiles p50/p90/p99 = ", "hits 3, misses 0, hit ratio 100.0%\n",
                             "  HIT         3, median ", "statuses: 200 x3\n", " ms |#"})
        EXPECT_NE(series.err.find(part), std::string::npos) << part << "\n" << series.err;
}

// --keep-going: a cache that resets, one that goes silent past --timeout
// and one that refuses are counted as failures, each with its message, and
// the series keeps its schedule; the status is 1 only when nothing replied.
TEST(Measure, KeepGoingCountsFailures)
{
    CacheScript reset{OK_REPLY};
    reset.end = ReplyEnd::RESET;
    reset.generated_bytes = 8 << 20; // the reset comes while the reply is still coming
    // The delay lies between the time limit of 200 ms and the interval of 500 ms, so the client
    // gives up first.
    CacheScript silent{OK_REPLY};
    silent.delay_ms = 400; // the cache is free again before the next request
    ScriptedCache cache;
    // One script for each request, so the second and the third fail, and the fourth shows that the
    // series goes on after them.
    ASSERT_TRUE(start_cache_sequence(cache, {{OK_REPLY}, reset, silent, {OK_REPLY}}));
    auto start = Clock::now();
    RunResult result = run_client(
        at_cache(cache, {"-g", "4", "--interval=0.5", "--timeout=0.2", "--keep-going", "http://a/"}));
    long duration = ms_since(start);
    EXPECT_EQ(result.status, 0);
    // The classic summary counts the two replies as its requests; the line after it counts what
    // was sent, with 2 of 4 as 50%. The last reply is numbered [4], so failed requests take their
    // numbers too.
    std::regex expected("\\S+ \\S+ \\[1\\]: 0\\.\\d{3} secs\n"
                        "client: ERROR: read: Connection reset by peer\n"
                        "client: ERROR: read: Connection timed out\n"
                        "\\S+ \\S+ \\[4\\]: 0\\.\\d{3} secs\n"
                        "2 requests, round-trip \\(secs\\) min/avg/max = [0-9./]+\n"
                        "4 sent, 2 failed \\(50% lost\\)\n");
    EXPECT_TRUE(std::regex_match(result.err, expected)) << result.err;
    // Four requests have three intervals between them, 1500 ms. The 200 ms that the silent cache
    // costs must fit within its interval and not be added to it.
    EXPECT_GE(duration, 3 * 500) << "every request on its schedule";
    EXPECT_LT(duration, 3 * 500 + 1000);

    const std::string refused = std::to_string(closed_port());
    RunResult none = run_client({"-h", "127.0.0.1", "-p", refused, "-g", "3", "--interval=0", "--keep-going",
                                 "--format=json", "http://a/"});
    EXPECT_EQ(none.status, 1) << "no request got a reply";
    std::string message = "client: ERROR: Cannot connect to 127.0.0.1:" + refused + ": Connection refused";
    // One message for each request, and nothing else: in JSON the summary goes to standard output
    // with the records.
    EXPECT_EQ(none.err, message + "\n" + message + "\n" + message + "\n");
    std::vector<JsonValue> records = json_records(none.out);
    ASSERT_EQ(records.size(), 4u);
    EXPECT_EQ(records[2]["error"].text, message);
    EXPECT_EQ(records[3]["requests"].number, 3);
    EXPECT_EQ(records[3]["failed"].number, 3);
    EXPECT_EQ(records[3]["loss_pct"].number, 100);
    // With no reply there is no shortest time, and a ratio would divide by zero, so both are null.
    // The loss is still a number, as three requests were sent.
    EXPECT_EQ(records[3]["min_ms"].kind, JsonValue::Kind::NULL_VALUE);
    EXPECT_EQ(records[3]["hit_ratio"].kind, JsonValue::Kind::NULL_VALUE);

    // Without --keep-going the first failure still ends the series.
    RunResult classic = run_client({"-h", "127.0.0.1", "-p", refused, "-g", "3", "http://a/"});
    // The message comes once, so the second request was never sent, and no summary follows.
    EXPECT_EQ(classic.err, message + "\n");
    EXPECT_EQ(classic.status, 1);
}

// --keep-going belongs to ping mode: a lone request that fails still ends
// with status 1, with or without it.
TEST(Measure, KeepGoingWithoutPingModeStillFails)
{
    CacheScript reset{OK_REPLY};
    reset.end = ReplyEnd::RESET;
    // 8 MiB, so that the reset cuts off a reply that is still on its way.
    reset.generated_bytes = 8 << 20;
    CacheScript silent{OK_REPLY};
    silent.delay_ms = 2000;
    struct Case {
        const char *name;
        CacheScript script;
        std::vector<std::string> args;
    } cases[] = {
        {"reset", reset, {"-s"}},
        {"silent past --timeout", silent, {"--timeout=0.2"}},
        {"json record", reset, {"--format=json"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        for (bool keep_going : {false, true}) {
            // A cache of its own for each run: the silent one is still busy with its delay of 2 s
            // when the client has given up after 0.2 s, and would hold up the next run.
            ScriptedCache cache;
            ASSERT_TRUE(start_cache(cache, c.script));
            std::vector<std::string> args = c.args;
            if (keep_going)
                args.push_back("--keep-going");
            // The URL goes in after --keep-going, as it has to be the last argument.
            args.push_back("http://a/");
            RunResult result = run_client(at_cache(cache, args));
            // The messages differ between the cases, so here it is enough that there is one.
            EXPECT_NE(result.err, "");
            EXPECT_EQ(result.status, 1) << (keep_going ? "with" : "without") << " --keep-going\n" << result.err;
        }
    }
    RunResult refused =
        run_client({"-h", "127.0.0.1", "-p", std::to_string(closed_port()), "--keep-going", "http://a/"});
    EXPECT_EQ(refused.status, 1) << refused.err;
}

// JSON records on a standard output left non-blocking are waited for, as
// the reply is: far more records than a pipe holds all arrive.
TEST(Measure, JsonRecordsWaitForANonBlockingOutput)
{
    ScriptedCache cache;
    ASSERT_TRUE(start_cache(cache, CacheScript{OK_REPLY}));
    RunOptions options;
    // A write to a full pipe in this mode fails at once with EAGAIN and does not wait. A client
    // that took this for an error, or went on without the rest, would lose records.
    options.stdout_nonblocking = true;
    ClientProcess client =
        start_client(at_cache(cache, {"-g", "600", "--interval=0", "--format=json", "http://a/"}), options);
    std::this_thread::sleep_for(std::chrono::milliseconds(1500)); // the pipe fills meanwhile
    RunResult result = finish_client(client);
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.status, 0);
    // 600 records and the summary. Each line is also parsed, so a record cut off where the pipe
    // was full fails too.
    EXPECT_EQ(json_records(result.out).size(), 601u);
}

// A time limit that passes during the upload fails the exchange there, with
// the upload's message: the reply is not waited for.
TEST(Measure, TimeLimitDuringTheUpload)
{
    std::string body = make_temp_file("");
    // 1 GiB without the disk space for it, and far more than the sockets' buffers take in, so the
    // upload must stall once the cache stops reading.
    ASSERT_EQ(truncate(body.c_str(), off_t{1} << 30), 0); // sparse
    CacheScript stalled{OK_REPLY}; // reads the head, then nothing more for 3 s
    stalled.headers_only = true;
    stalled.delay_ms = 3000;
    ScriptedCache cache;
    ASSERT_TRUE(start_cache(cache, stalled));
    auto start = Clock::now();
    RunResult result =
        run_client(at_cache(cache, {"-m", "PUT", "-P", body, "--timeout=0.5", "--format=json", "http://a/"}));
    // Between the limit of 0.5 s and the cache's pause of 3 s: an end this early can only come
    // from the client's own limit.
    EXPECT_LT(ms_since(start), 2000);
    EXPECT_EQ(result.err, "client: ERROR: Cannot send file.\n");
    EXPECT_EQ(result.status, 1);
    std::vector<JsonValue> records = json_records(result.out);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0]["error"].text, "client: ERROR: Cannot send file.");
}

// --timeout runs over the exchange as a whole, so it ends both a wait for the first byte and a
// reply that does not finish. --connect-timeout is over once the connection stands: a reply after
// 600 ms passes under its limit of 300 ms.
TEST(Measure, TimeLimitOfTheWholeExchange)
{
    struct Case {
        const char *name;
        CacheScript script;
        std::vector<std::string> args;
        // Empty where the run is to succeed; the expected status and the bounds on the duration
        // follow from it.
        std::string err;
        std::string out;
    } cases[] = {
        {"no reply", [] { CacheScript s{OK_REPLY}; s.delay_ms = 2000; return s; }(), {"--timeout=0.3"},
         "client: ERROR: read: Connection timed out\n", ""},
        {"reply that never ends", [] { CacheScript s{OK_REPLY}; s.end = ReplyEnd::HOLD; s.hold_ms = 2000; return s; }(),
         {"--timeout=0.3"}, "client: ERROR: read: Connection timed out\n", OK_REPLY},
        {"in ping mode", [] { CacheScript s{OK_REPLY}; s.delay_ms = 2000; return s; }(), {"--timeout=0.3", "-g", "1"},
         "client: ERROR: read: Connection timed out\n", ""},
        {"connect limit only", [] { CacheScript s{OK_REPLY}; s.delay_ms = 600; return s; }(),
         {"--connect-timeout=0.3"}, "", OK_REPLY},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedCache cache;
        ASSERT_TRUE(start_cache(cache, c.script));
        std::vector<std::string> args = c.args;
        args.push_back("http://a/");
        auto start = Clock::now();
        RunResult result = run_client(at_cache(cache, args));
        long duration = ms_since(start);
        EXPECT_EQ(result.err, c.err);
        // What came before the limit has already been copied: the reply that never ends is on
        // standard output in full, though its exchange fails.
        EXPECT_EQ(result.out, c.out);
        EXPECT_EQ(result.status, c.err.empty() ? 0 : 1);
        // 300 ms is the limit itself. 1200 ms is well short of the 2000 ms the scripts wait, so a
        // client that waited for the cache instead would fail.
        if (!c.err.empty()) {
            EXPECT_GE(duration, 300);
            EXPECT_LT(duration, 1200);
        }
    }
}

TEST(Measure, MonitoringCheck)
{
    // Group 1 is the state, and groups 3 and 4 are the replies and the requests. Group 2 is a
    // reason, when there is one. The round trip, the hit ratio and the phases are optional after
    // the bar, so that a line without them matches as well.
    const std::regex check_line(R"(CACHE (\w+) - ([^|]+ - )?(\d+)/(\d+) replies, rtt avg (\S+) ms, hit ratio (\S+) \| )"
                                R"((rtt=\S+ms;\d*;\d*;0 )?loss=(\d+)%;;;0;100( hit_ratio=\d+%;;;0;100)?)"
                                R"(( connect=\S+ms;;;0 first_byte=\S+ms;;;0 size=\d+B;;;0)?\n)");
    const std::string refused = std::to_string(closed_port());
    // A limit of 0 is passed by any average above it, so those cases do not depend on the
    // machine's speed; where both limits are passed, the graver state wins. One 4xx reply or one
    // loss in five makes a WARNING, one 5xx reply or the loss of all five a CRITICAL.
    struct Case {
        const char *name;
        // May be shorter than the five requests of a check: the single script of the first case
        // still has to answer 5/5.
        std::vector<CacheScript> sequence; // empty: nothing listens
        std::vector<std::string> args;
        std::string state;
        int status;
        std::string replies;
    } cases[] = {
        {"fast hits", {{OK_REPLY}}, {}, "OK", 0, "5/5"},
        {"average over the warning", {{OK_REPLY}}, {"--warning=0.000"}, "WARNING", 1, "5/5"},
        {"average over the critical", {{OK_REPLY}}, {"--warning=0", "--critical=0"}, "CRITICAL", 2, "5/5"},
        {"a client error", {{OK_REPLY}, {"HTTP/1.0 404 Not Found\r\n\r\n"}, {OK_REPLY}}, {}, "WARNING", 1, "5/5"},
        {"a server error", {{OK_REPLY}, {"HTTP/1.0 503 Busy\r\n\r\n"}, {OK_REPLY}}, {}, "CRITICAL", 2, "5/5"},
        {"a loss", {{OK_REPLY}, [] { CacheScript s{""}; s.end = ReplyEnd::RESET; return s; }(), {OK_REPLY}}, {},
         "WARNING", 1, "4/5"},
        {"every request lost", {}, {}, "CRITICAL", 2, "0/5"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedCache cache;
        RunResult result = run_check(cache, c.sequence, c.args, refused);
        std::smatch match;
        ASSERT_TRUE(std::regex_match(result.out, match, check_line)) << result.out;
        EXPECT_EQ(match[3].str() + "/" + match[4].str(), c.replies);
        EXPECT_EQ(match[1], c.state);
        EXPECT_EQ(result.status, static_cast<int>(c.state == "OK" ? 0 : c.state == "WARNING" ? 1 : 2));
    }

    // A name that cannot be looked up is UNKNOWN with status 3, while a cache that refuses every
    // connection is CRITICAL. The reason stands without "client: ERROR: ", and the port is the
    // default, as no -p is given.
    RunResult unknown = run_client({"-h", "no..such..host", "--check", "http://a/"});
    EXPECT_EQ(unknown.out, "CACHE UNKNOWN - Cannot connect to no..such..host:3128: Host unknown.\n");
    EXPECT_EQ(unknown.status, 3);
}

// What write puts on standard error, taken from a file that stands in for it.
template <typename Write>
std::string standard_error_of(Write write)
{
    std::string path = make_temp_file("");
    // Empties the buffer first, so that text written earlier goes to the real standard error and
    // not into the file.
    fflush(stderr);
    // Keeps the real standard error open under another number, for the way back.
    int saved = dup(STDERR_FILENO);
    int file = open(path.c_str(), O_WRONLY | O_TRUNC);
    EXPECT_GE(file, 0);
    // Descriptor 2 itself is replaced, so the file gets what is written through stderr and what is
    // written straight to the descriptor. It stays open as descriptor 2 after the close of file
    // below.
    dup2(file, STDERR_FILENO);
    close(file);
    write();
    // Must come before descriptor 2 is put back, or text still in the buffer would go to the real
    // standard error and be missing from the result.
    fflush(stderr);
    dup2(saved, STDERR_FILENO);
    close(saved);
    std::ifstream in(path, std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    remove_temp_file(path);
    return text;
}

// The histogram of the detail summary: each bar is as long as its count
// against the largest (40 marks), and a row with values always has a mark,
// however few they are against the largest: 1 against 59 is one '#'.
TEST(OutputText, HistogramBarsOfTheDetailSummary)
{
    auto series = std::make_unique<SeriesStats>();
    // Times in microseconds: 59 replies of 1 ms and one of 50 ms, far enough apart to fall in the
    // first and the last row with empty rows between them.
    for (int i = 0; i < 59; i++)
        series_add_reply(*series, {1000, 200, Verdict::HIT});
    series_add_reply(*series, {50000, 200, Verdict::MISS});
    RunSettings settings;
    settings.format = OutputFormat::DETAIL;
    std::string err = standard_error_of([&] { show_series_summary(settings, *series); });

    // Matches only the rows of the histogram. The other lines of the summary do not fit it and are
    // passed over below.
    const std::regex row(R"( *\d+\.\d{3} - +\d+\.\d{3} ms \|(#*) (\d+))");
    std::vector<std::pair<size_t, int>> bars; // marks, count
    std::istringstream lines(err);
    for (std::string line; std::getline(lines, line);) {
        std::smatch match;
        if (std::regex_match(line, match, row))
            bars.emplace_back(match[1].length(), std::stoi(match[2]));
    }
    // An ASSERT, because front() and back() need rows to look at, and they must be two different
    // ones.
    ASSERT_GE(bars.size(), 2u) << err;
    EXPECT_EQ(bars.front(), std::make_pair(size_t{40}, 59)) << err;
    // 1 of 59 on a scale of 40 marks is 40 / 59, less than a whole mark, and is raised to one.
    EXPECT_EQ(bars.back(), std::make_pair(size_t{1}, 1)) << err;
    // Rows without values are printed too, with no mark and the count 0, so the scale of times has
    // no gaps.
    for (size_t i = 1; i + 1 < bars.size(); i++)
        EXPECT_EQ(bars[i], std::make_pair(size_t{0}, 0)) << err;
}

// Calls the rendering functions directly, each with a buffer of the caller's.
TEST(OutputText, PureRenderings)
{
    char ms[32];
    // The time is in microseconds and the text in milliseconds with three decimals, so 1234567
    // gives 1234.567 with nothing rounded away. A negative time is one that was not measured and
    // gives the text passed for it, which lets one function serve the detail lines ("-") and JSON
    // ("null").
    EXPECT_STREQ(milliseconds_text(0, "-", ms), "0.000");
    EXPECT_STREQ(milliseconds_text(1, "-", ms), "0.001");
    EXPECT_STREQ(milliseconds_text(1234567, "-", ms), "1234.567");
    EXPECT_STREQ(milliseconds_text(-1, "null", ms), "null");

    // Whole UTF-8 characters stay as they are, while control characters, 0x7f among them, are
    // escaped. Bytes that form no valid character are escaped one by one: c3 before "(" lacks its
    // second byte, and ed a0 80 would be a surrogate, which UTF-8 does not allow.
    struct Case {
        std::string text;
        std::string escaped;
    } cases[] = {
        {"plain", "plain"},
        {"a \"quoted\" \\ word", "a \\\"quoted\\\" \\\\ word"},
        {"line\nfeed\r\ttab", "line\\nfeed\\r\\ttab"},
        {"\x01\x1f\x7f", "\\u0001\\u001f\\u007f"},
        {"\xc3\xa9t\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", "\xc3\xa9t\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80"},
        {"\xff\xc3(\xed\xa0\x80", "\\u00ff\\u00c3(\\u00ed\\u00a0\\u0080"},
    };
    for (const auto &c : cases) {
        char out[256];
        json_escape(c.text.c_str(), out, sizeof out);
        EXPECT_EQ(std::string(out), c.escaped) << c.text;
        // Put between quotes, the escaped text must also be accepted as a JSON string by the
        // tests' own parser.
        std::string quoted = "\"";
        quoted.append(out).append("\"");
        JsonValue value;
        EXPECT_TRUE(parse_json(quoted, &value, nullptr)) << c.text;
    }
    // Room for seven characters and the closing zero: abc, the two of the escaped quote, then d
    // and e. The f no longer fits.
    char small[8];
    json_escape("abc\"def", small, sizeof small);
    EXPECT_STREQ(small, "abc\\\"de") << "cut at a character, never inside an escape";

    char time[40];
    // The seconds are 64 bits wide before they are multiplied, since the time in microseconds does
    // not fit in 32. The 123456 added must come out as the six decimals, and the Z says that the
    // time is UTC whatever the local zone is.
    format_rfc3339(time, sizeof time, int64_t{1797845037} * 1000000 + 123456);
    EXPECT_STREQ(time, "2026-12-21T09:23:57.123456Z");
}

} // namespace
