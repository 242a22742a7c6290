// SPDX-License-Identifier: MIT
// The monitoring check: thresholds in the range syntax of monitoring
// plugins, the rules that judge a series, the cause and the performance data
// in its line, the statuses and verdicts expected, and the deadline of a run.
#include "client/client.h"
#include "client/output.h"
#include "client/ping.h"
#include "client/stats.h"
#include "tests/harness.h"
#include "tests/parse_settings.h"
#include "tests/json.h"

#include <gtest/gtest.h>
#include <memory>
#include <regex>

namespace {

const std::string HIT_REPLY = "HTTP/1.0 200 OK\r\nX-Cache: HIT from cache.test\r\n\r\nhello\n";
const std::string MISS_REPLY = "HTTP/1.0 200 OK\r\nX-Cache: MISS from cache.test\r\n\r\nhello\n";

long ms_since(Clock::time_point start)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// The check rules of a command line, as --check and the threshold options give them.
CheckRules rules_of(std::vector<std::string> args)
{
    args.insert(args.begin(), "--check");
    args.push_back("u");
    return parse(args).check_rules;
}

TEST(CheckRange, ReadsTheRangeSyntax)
{
    constexpr int64_t NONE = -1; // no such bound
    struct Case {
        const char *text;
        bool inside;
        int64_t low, high; // thousandths
    } accepted[] = {
        {"10", false, 0, 10000},        {"10:", false, 10000, NONE},  {"~:10", false, NONE, 10000},
        {"10:20", false, 10000, 20000}, {"@10:20", true, 10000, 20000}, {"@~:5", true, NONE, 5000},
        {"0", false, 0, 0},             {"5:5", false, 5000, 5000},   {"0.5", false, 0, 500},
        {"1.2345", false, 0, 1234},     {".5:", false, 500, NONE},    {"~:", false, NONE, NONE},
    };
    for (const auto &c : accepted) {
        SCOPED_TRACE(c.text);
        ThresholdRange range;
        ASSERT_TRUE(parse_threshold_range(c.text, &range));
        EXPECT_TRUE(range.given);
        EXPECT_STREQ(range.text.data(), c.text) << "kept as given, for the perfdata";
        EXPECT_EQ(range.alert_inside, c.inside);
        EXPECT_EQ(range.has_low ? range.low : NONE, c.low);
        EXPECT_EQ(range.has_high ? range.high : NONE, c.high);
    }
    for (const char *text : {"", ":", "@", "~", "~10", ":10", "abc", "-3", "+3", "10:5", "1e3", "10:20:30", "1.2.3",
                             "@@1", " 10", "10 ", "10:abc", "0x10", "99999999999999999999",
                             "0.00000000000000000000000000000000000000000000001"}) {
        ThresholdRange range;
        EXPECT_FALSE(parse_threshold_range(text, &range)) << "'" << text << "'";
        EXPECT_FALSE(range.given) << "left alone";
    }
}

TEST(CheckRange, AlertsOutsideOrInside)
{
    struct Case {
        const char *text;
        double value; // thousandths
        bool alerts;
    } cases[] = {
        {"10", 0, false},         {"10", 10000, false},     {"10", 10001, true},
        {"10:", 9999, true},      {"10:", 10000, false},    {"10:", 1e12, false},
        {"~:10", 10000, false},   {"~:10", 10000.5, true},  {"10:20", 9999, true},
        {"10:20", 15000, false},  {"10:20", 20001, true},   {"@10:20", 10000, true},
        {"@10:20", 20000, true},  {"@10:20", 9999, false},  {"@10:20", 20001, false},
        {"~:", 1e12, false},      {"@~:", 0, true},
    };
    for (const auto &c : cases) {
        ThresholdRange range;
        ASSERT_TRUE(parse_threshold_range(c.text, &range));
        EXPECT_EQ(range_alerts(range, c.value), c.alerts) << c.text << " at " << c.value;
    }
    EXPECT_FALSE(range_alerts(ThresholdRange{}, 1e12)) << "a range not given never alerts";
}

// A series of replies and failures, as the statistics take them.
struct Exchange {
    int64_t total_us; // negative: a failed exchange
    int status;
    Verdict verdict;
};
std::unique_ptr<SeriesStats> series_of(const std::vector<Exchange> &exchanges)
{
    auto series = std::make_unique<SeriesStats>();
    for (const Exchange &exchange : exchanges) {
        if (exchange.total_us < 0)
            series_add_failure(*series);
        else
            series_add_reply(*series, {exchange.total_us, exchange.status, exchange.verdict,
                                       static_cast<int32_t>(exchange.total_us / 1000), 1000, 2000, 43});
    }
    return series;
}

const Exchange LOST{-1, 0, Verdict::NONE};
const Exchange HIT{150000, 200, Verdict::HIT};
const Exchange MISS{150000, 200, Verdict::MISS};

TEST(CheckState, JudgesTheSeries)
{
    struct Case {
        const char *name;
        std::vector<Exchange> series;
        std::vector<std::string> args;
        CheckState state;
        CheckCause cause;
        int status = 0;
    } cases[] = {
        {"all well", {HIT, HIT, HIT}, {}, CheckState::OK, CheckCause::NONE},
        {"any loss", {HIT, LOST, HIT}, {}, CheckState::WARNING, CheckCause::LOSS},
        {"every request lost", {LOST, LOST}, {}, CheckState::CRITICAL, CheckCause::LOSS},
        {"nothing sent", {}, {}, CheckState::CRITICAL, CheckCause::LOSS},
        {"loss within its warning", {HIT, LOST, HIT, HIT, HIT}, {"--warning-loss=20"}, CheckState::OK,
         CheckCause::NONE},
        {"loss over its warning", {HIT, LOST, LOST, HIT, HIT}, {"--warning-loss=20"}, CheckState::WARNING,
         CheckCause::LOSS},
        {"loss over its critical", {HIT, LOST, LOST, HIT, HIT}, {"--warning-loss=10", "--critical-loss=30"},
         CheckState::CRITICAL, CheckCause::LOSS},
        {"every request lost within the critical loss", {LOST, LOST}, {"--critical-loss=100"}, CheckState::WARNING,
         CheckCause::LOSS},
        {"a 4xx", {HIT, {150000, 404, Verdict::MISS}}, {}, CheckState::WARNING, CheckCause::STATUS, 404},
        {"a 5xx before a loss", {LOST, {150000, 503, Verdict::NONE}, {150000, 502, Verdict::NONE}}, {},
         CheckState::CRITICAL, CheckCause::STATUS, 502},
        {"a 5xx expected", {{150000, 503, Verdict::NONE}}, {"--expect-status=503"}, CheckState::OK,
         CheckCause::NONE},
        {"rtt within", {HIT, HIT}, {"--warning=200", "--critical=300"}, CheckState::OK, CheckCause::NONE},
        {"rtt over the warning", {HIT, HIT}, {"--warning=100", "--critical=200"}, CheckState::WARNING,
         CheckCause::ROUND_TRIP},
        {"rtt over the critical", {HIT, HIT}, {"--warning=50", "--critical=100"}, CheckState::CRITICAL,
         CheckCause::ROUND_TRIP},
        {"rtt inside an @ range", {HIT}, {"--warning=@100:200"}, CheckState::WARNING, CheckCause::ROUND_TRIP},
        {"rtt below a lower bound", {HIT}, {"--critical=200:"}, CheckState::CRITICAL, CheckCause::ROUND_TRIP},
        {"rtt of no reply is not judged", {LOST}, {"--critical-loss=100", "--warning-loss=100", "--warning=0"},
         CheckState::OK, CheckCause::NONE},
        {"a 4xx before the rtt's warning", {{150000, 404, Verdict::NONE}}, {"--warning=1"}, CheckState::WARNING,
         CheckCause::STATUS, 404},
        {"the rtt's critical before a 4xx", {{150000, 404, Verdict::NONE}}, {"--critical=1"}, CheckState::CRITICAL,
         CheckCause::ROUND_TRIP},
        {"hit ratio below its critical", {HIT, HIT, MISS, MISS, MISS}, {"--critical-hit-ratio=50:"},
         CheckState::CRITICAL, CheckCause::HIT_RATIO},
        {"hit ratio above its warning", {HIT, HIT, MISS, MISS, MISS}, {"--warning-hit-ratio=30:"}, CheckState::OK,
         CheckCause::NONE},
        {"hit ratio of no verdict is not judged", {{150000, 200, Verdict::NONE}}, {"--critical-hit-ratio=50:"},
         CheckState::OK, CheckCause::NONE},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        CheckRules rules = rules_of(c.args);
        CheckJudgement judgement = check_state(rules, *series_of(c.series));
        EXPECT_EQ(static_cast<int>(judgement.state), static_cast<int>(c.state));
        EXPECT_EQ(static_cast<int>(judgement.cause), static_cast<int>(c.cause));
        EXPECT_EQ(judgement.status, c.status);
    }
}

// The line of a check: its cause after "; " and each threshold echoed as
// given in the perfdata, warning before critical.
TEST(CheckLine, CauseAndPerformanceData)
{
    const std::string perfdata_tail = " connect=1.000ms;;;0 first_byte=2.000ms;;;0 size=43B;;;0\n";
    struct Case {
        const char *name;
        std::vector<Exchange> series;
        std::vector<std::string> args;
        std::string first_failure;
        std::string line;
    } cases[] = {
        {"OK, thresholds of two values each",
         {HIT, HIT, MISS, MISS},
         {"--warning=100:300", "--critical=400", "--warning-loss=10", "--critical-loss=20", "--warning-hit-ratio=40:",
          "--critical-hit-ratio=@0:30"},
         "",
         "CACHE OK - 4/4 replies, rtt avg 150.000 ms, hit ratio 50% | rtt=150.000ms;100:300;400;0 "
         "loss=0%;10;20;0;100 hit_ratio=50%;40:;@0:30;0;100" +
             perfdata_tail},
        {"the first failure's message",
         {HIT, LOST, LOST},
         {},
         "client: ERROR: Cannot connect to 127.0.0.1:1: Connection refused\n",
         "CACHE WARNING - 1/3 replies, rtt avg 150.000 ms, hit ratio 100%; Cannot connect to 127.0.0.1:1: Connection "
         "refused | rtt=150.000ms;;;0 loss=66%;;;0;100 hit_ratio=100%;;;0;100" +
             perfdata_tail},
        {"a message that would begin the perfdata",
         {LOST},
         {},
         "client: ERROR: Cannot connect to a|b:1: Host unknown.\n",
         "CACHE CRITICAL - 0/1 replies, rtt avg - ms, hit ratio -; Cannot connect to a/b:1: Host unknown. | "
         "rtt=U;;;0 loss=100%;;;0;100 hit_ratio=U;;;0;100 connect=U;;;0 first_byte=U;;;0 size=U;;;0\n"},
        {"a status",
         {HIT, {150000, 503, Verdict::NONE}},
         {"--critical=1000"},
         "",
         "CACHE CRITICAL - 2/2 replies, rtt avg 150.000 ms, hit ratio 100%; status 503 | rtt=150.000ms;;1000;0 "
         "loss=0%;;;0;100 hit_ratio=100%;;;0;100" +
             perfdata_tail},
        {"the hit ratio below its bound",
         {HIT, HIT, MISS, MISS, MISS},
         {"--critical-hit-ratio=50:"},
         "",
         "CACHE CRITICAL - 5/5 replies, rtt avg 150.000 ms, hit ratio 40%; hit ratio 40% below 50% | "
         "rtt=150.000ms;;;0 loss=0%;;;0;100 hit_ratio=40%;;50:;0;100" +
             perfdata_tail},
        {"the round trip above its bound",
         {HIT},
         {"--warning=99.5"},
         "",
         "CACHE WARNING - 1/1 replies, rtt avg 150.000 ms, hit ratio 100%; rtt avg 150.000 ms above 99.5 ms | "
         "rtt=150.000ms;99.5;;0 loss=0%;;;0;100 hit_ratio=100%;;;0;100" +
             perfdata_tail},
        {"the round trip inside an @ range",
         {HIT},
         {"--critical=@100:200"},
         "",
         "CACHE CRITICAL - 1/1 replies, rtt avg 150.000 ms, hit ratio 100%; rtt avg 150.000 ms inside @100:200 ms | "
         "rtt=150.000ms;;@100:200;0 loss=0%;;;0;100 hit_ratio=100%;;;0;100" +
             perfdata_tail},
        {"a loss over its threshold without a message",
         {HIT, LOST},
         {"--warning-loss=10"},
         "",
         "CACHE WARNING - 1/2 replies, rtt avg 150.000 ms, hit ratio 100%; loss 50% above 10% | "
         "rtt=150.000ms;;;0 loss=50%;10;;0;100 hit_ratio=100%;;;0;100" +
             perfdata_tail},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> args = {"--check"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        args.push_back("u");
        RunSettings settings = parse(args);
        char line[2 * TEXT_BUF_SIZE];
        format_check_line(line, sizeof line, settings, *series_of(c.series), c.first_failure.c_str());
        EXPECT_EQ(std::string(line), c.line);
    }
}

// connect= averages the connects made: a request on a kept connection (a
// persistent series, a load) made none, and its 0 is not counted in. One
// connect of 3 ms, then four requests on its connection, of the series and
// of a load alike (the record as either fills it).
TEST(CheckLine, ConnectOfTheConnectsMade)
{
    auto series = std::make_unique<SeriesStats>();
    for (int request = 0; request < 5; request++) {
        auto record = std::make_unique<ExchangeRecord>();
        record->total_us = 150000;
        record->total_ms = 150;
        record->status = 200;
        record->verdict = Verdict::HIT;
        record->reused = request > 0;
        record->connect_us = record->reused ? 0 : 3000;
        record->first_byte_us = 2000;
        record->bytes = 43;
        series_add_reply(*series, reply_figures(*record));
    }
    RunSettings settings = parse({"--check", "u"});
    char line[2 * TEXT_BUF_SIZE];
    format_check_line(line, sizeof line, settings, *series, "");
    EXPECT_NE(std::string(line).find(" connect=3.000ms;;;0 first_byte=2.000ms;;;0 "), std::string::npos) << line;
}

// Scripted caches: what a scheduler sees, the cause in the line included.
TEST(Check, CauseOfEachState)
{
    CacheScript not_found{"HTTP/1.0 404 Not Found\r\nX-Cache: MISS from c\r\n\r\n"};
    CacheScript busy{"HTTP/1.0 503 Busy\r\n\r\n"};
    const std::string refused = std::to_string(closed_port());
    struct Case {
        const char *name;
        std::vector<CacheScript> sequence; // empty: nothing listens
        std::vector<std::string> args;
        std::string text; // the line before its perfdata
        int status;
    } cases[] = {
        {"refused", {}, {}, "CACHE CRITICAL - 0/5 replies, rtt avg - ms, hit ratio -; Cannot connect to 127.0.0.1:" +
                                refused + ": Connection refused",
         2},
        {"a 503", {{HIT_REPLY}, busy, {HIT_REPLY}}, {}, "CACHE CRITICAL - 5/5 replies, rtt avg \\S+ ms, hit ratio 100%; status 503", 2},
        {"hit ratio", {{HIT_REPLY}, {MISS_REPLY}}, {"--critical-hit-ratio=50:"},
         "CACHE CRITICAL - 5/5 replies, rtt avg \\S+ ms, hit ratio 20%; hit ratio 20% below 50%", 2},
        {"one status not expected", {{HIT_REPLY}, not_found, {HIT_REPLY}}, {"--expect-status=2xx,304"},
         "CACHE WARNING - 4/5 replies, rtt avg \\S+ ms, hit ratio 100%; unexpected status 404", 1},
        {"no status expected", {not_found}, {"--expect-status=200"},
         "CACHE CRITICAL - 0/5 replies, rtt avg - ms, hit ratio -; unexpected status 404", 2},
        {"a 404 expected", {not_found}, {"--expect-status=404"},
         "CACHE OK - 5/5 replies, rtt avg \\S+ ms, hit ratio 0%", 0},
        {"a verdict not expected", {{HIT_REPLY}, {MISS_REPLY}, {HIT_REPLY}}, {"--expect-verdict=HIT,REVALIDATED"},
         "CACHE WARNING - 4/5 replies, rtt avg \\S+ ms, hit ratio 100%; unexpected verdict MISS", 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedCache cache;
        RunResult result = run_check(cache, c.sequence, c.args, refused);
        EXPECT_TRUE(std::regex_match(result.out, std::regex(c.text + " \\| rtt=[^\n]*\n"))) << result.out;
        EXPECT_EQ(result.status, c.status);
    }
}

// A reply outside --expect-status or --expect-verdict is a failed exchange
// in every format, with its message.
TEST(Check, UnexpectedRepliesFailInEveryFormat)
{
    ScriptedCache cache;
    ASSERT_TRUE(start_cache(cache, {MISS_REPLY}));
    RunResult classic = run_client(at_cache(cache, {"--expect-verdict=HIT", "http://a/"}));
    EXPECT_EQ(classic.out, MISS_REPLY) << "the reply is copied as ever";
    EXPECT_EQ(classic.err, "client: ERROR: unexpected verdict MISS\n");
    EXPECT_EQ(classic.status, 1);

    RunResult json = run_client(at_cache(cache, {"--expect-status=304", "--format=json", "http://a/"}));
    EXPECT_EQ(json.status, 1);
    std::string error;
    std::vector<JsonValue> records = parse_json_lines(json.out, &error);
    ASSERT_EQ(records.size(), 1u) << error;
    EXPECT_FALSE(records[0]["ok"].boolean);
    EXPECT_EQ(records[0]["status"].number, 200) << "what the reply was stays in the record";
    EXPECT_EQ(records[0]["error"].text, "client: ERROR: unexpected status 200");

    RunResult series = run_client(at_cache(cache, {"--expect-status=2xx", "--expect-verdict=MISS", "-g", "2",
                                                   "--interval=0", "http://a/"}));
    EXPECT_EQ(series.status, 0) << series.err;
    EXPECT_TRUE(std::regex_match(series.err, std::regex("(\\S+ \\S+ \\[\\d\\]: \\d+\\.\\d{3} secs\n){2}2 requests, "
                                                        "round-trip \\(secs\\) min/avg/max = \\S+\n")))
        << series.err;
}

// The deadline ends a check against a cache that never answers, the
// exchange under way counted as timed out.
TEST(Check, DeadlineAgainstASilentCache)
{
    CacheScript silent{HIT_REPLY};
    silent.delay_ms = 5000;
    ScriptedCache cache;
    ASSERT_TRUE(start_cache(cache, silent));
    auto start = Clock::now();
    RunResult result = run_client(at_cache(cache, {"--check", "--deadline=0.5", "http://a/"}));
    long duration = ms_since(start);
    EXPECT_EQ(result.out, "CACHE CRITICAL - 0/1 replies, rtt avg - ms, hit ratio -; read: Connection timed out | "
                          "rtt=U;;;0 loss=100%;;;0;100 hit_ratio=U;;;0;100 connect=U;;;0 first_byte=U;;;0 size=U;;;0\n");
    EXPECT_EQ(result.err, "client: ERROR: read: Connection timed out\n");
    EXPECT_EQ(result.status, 2);
    EXPECT_GE(duration, 500);
    EXPECT_LT(duration, 1500);
}

// In a series the deadline cuts the exchange under way (counted as failed)
// or the pause, and no request follows; the series is judged as
// --keep-going judges it: it fails only when nothing replied.
TEST(Check, DeadlineOfASeries)
{
    CacheScript silent{HIT_REPLY};
    silent.delay_ms = 1200; // past each deadline, and soon done for the count of connections
    struct Case {
        const char *name;
        std::vector<CacheScript> sequence;
        std::vector<std::string> args;
        std::string err; // a regular expression
        int status;
        size_t requests;
    } cases[] = {
        {"the pause cut", {{HIT_REPLY}}, {"-g", "0", "--interval=0.6", "--deadline=0.9"},
         "(\\S+ \\S+ \\[\\d\\]: 0\\.\\d{3} secs\n){2}2 requests, round-trip \\(secs\\) min/avg/max = \\S+\n", 0, 2},
        {"an exchange cut", {{HIT_REPLY}, {HIT_REPLY}, silent}, {"-g", "5", "--interval=0", "--deadline=0.6"},
         "(\\S+ \\S+ \\[\\d\\]: 0\\.\\d{3} secs\n){2}client: ERROR: read: Connection timed out\n2 requests, "
         "round-trip \\(secs\\) min/avg/max = \\S+\n3 sent, 1 failed \\(33% lost\\)\n",
         0, 3},
        {"the first exchange cut", {silent}, {"-g", "5", "--deadline=0.6"},
         "client: ERROR: read: Connection timed out\n1 sent, 1 failed \\(100% lost\\)\n", 1, 1},
        {"a lone request cut", {silent}, {"--deadline=0.6", "-s"}, "client: ERROR: read: Connection timed out\n", 1,
         1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedCache cache;
        ASSERT_TRUE(start_cache_sequence(cache, c.sequence));
        std::vector<std::string> args = c.args;
        args.push_back("http://a/");
        auto start = Clock::now();
        RunResult result = run_client(at_cache(cache, args));
        long duration = ms_since(start);
        EXPECT_TRUE(std::regex_match(result.err, std::regex(c.err))) << result.err;
        EXPECT_EQ(result.status, c.status);
        EXPECT_LT(duration, 1800) << "ended by its deadline";
        EXPECT_EQ(cache_connections(cache).size(), c.requests) << "no request after the deadline";
    }
}

// A check that cannot start says why on standard output, as its one line;
// the messages stay on standard error.
TEST(Check, ThatCannotStartSaysWhy)
{
    struct Case {
        const char *name;
        std::vector<std::string> args;
        std::string err;
        std::string out;
    } cases[] = {
        {"trust store missing",
         {"--check", "--tls", "--cacert=/nonexistent/ca.pem", "http://a/"},
         "client: ERROR: TLS is not available: ",
         "CACHE UNKNOWN - TLS is not available: "},
        {"body file missing",
         {"--check", "-m", "PUT", "-P", "/nonexistent/body", "http://a/"},
         std::string(CLIENT_BINARY) + ": can't open file ((2) No such file or directory)\n",
         "CACHE UNKNOWN - can't open file /nonexistent/body ((2) No such file or directory)\n"},
        {"URL with a line break",
         {"--check", "http://a/\r\nX-Injected: 1"},
         "client: ERROR: URL contains a line break\n",
         "CACHE UNKNOWN - URL contains a line break\n"},
        {"a refused value",
         {"--check", "--deadline=abc", "http://a/"},
         "client: --deadline: 'abc' is not a number of seconds\n" + usage_text(),
         "CACHE UNKNOWN - --deadline: 'abc' is not a number of seconds\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        RunResult result = run_client(c.args);
        EXPECT_EQ(result.err.substr(0, c.err.size()), c.err);
        EXPECT_EQ(result.out.substr(0, c.out.size()), c.out);
        EXPECT_EQ(std::count(result.out.begin(), result.out.end(), '\n'), 1) << result.out;
        EXPECT_EQ(result.status, 3);
    }
}

} // namespace
