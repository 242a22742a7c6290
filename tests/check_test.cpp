// SPDX-License-Identifier: MIT
// The monitoring check: thresholds in the range syntax of monitoring
// plugins, the rules that judge a series, the cause and the performance data
// in its line, the statuses and verdicts expected, and the deadline of a run.
#include "client/http/head.h"
#include "client/records.h"
#include "client/report/output.h"
#include "client/report/stats.h"
#include "client/run/ping.h"
#include "tests/harness.h"
#include "tests/json.h"
#include "tests/parse_settings.h"
#include "tests/skip.h"

#include <cstdlib>
#include <fstream>
#include <gtest/gtest.h>
#include <memory>
#include <regex>
#include <sstream>

namespace {

// Exercises the check at two levels. In-process tests turn option lists into settings with parse,
// build a SeriesStats from hand-written exchanges through series_of, and compare what check_state
// and format_check_line make of them. The other tests start a scripted cache, run the client
// program against it and compare standard output, standard error, exit status and, for deadlines,
// elapsed time. The Perl test joins both: it collects lines from either source and has a second
// parser read them back. Scripts are played in order, so a cache is started afresh for each run
// whose replies depend on their position.
const std::string HIT_REPLY = "HTTP/1.0 200 OK\r\nX-Cache: HIT from cache.test\r\n\r\nhello\n";
// Differs from HIT_REPLY in the verdict word alone, so a changed hit ratio can come only from that
// header. One test compares the client's whole standard output with this constant, which makes the
// header lines and the body bytes count as well.
const std::string MISS_REPLY = "HTTP/1.0 200 OK\r\nX-Cache: MISS from cache.test\r\n\r\nhello\n";

long ms_since(Clock::time_point start)
{
    // The cast cuts toward zero, so 500.9 ms gives 500 and 499.9 ms gives 499: a lower bound of
    // 500 therefore asks for 500 full milliseconds.
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// The check rules of a command line, as --check and the threshold options give them.
CheckRules rules_of(std::vector<std::string> args)
{
    // args is a copy, so the caller's table row stays as it was. The option goes in front and the
    // operand "u" at the end, where the command lines run below have their URL.
    args.insert(args.begin(), "--check");
    args.push_back("u");
    return parse(args).check_rules;
}

// Bounds are compared in thousandths, so "0.5" is 500. Digits past the third decimal are dropped
// rather than rounded up: "1.2345" is 1234. A lone number is an upper bound with an implied low of
// 0, while "10:" has a low bound only and "~:10" a high bound only.
TEST(CheckRange, ReadsTheRangeSyntax)
{
    // The value cannot be mistaken for a real bound, since a negative number such as "-3" is among
    // the refused texts below.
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
        // A new range for each text keeps a bound or flag set by the previous case from making
        // this one pass.
        ThresholdRange range;
        ASSERT_TRUE(parse_threshold_range(c.text, &range));
        EXPECT_TRUE(range.given);
        EXPECT_STREQ(range.text.data(), c.text) << "kept as given, for the cause";
        EXPECT_EQ(range.alert_inside, c.inside);
        // The flag decides whether the number is looked at. The value left in low or high when
        // there is no such bound is not part of what is tested.
        EXPECT_EQ(range.has_low ? range.low : NONE, c.low);
        EXPECT_EQ(range.has_high ? range.high : NONE, c.high);
    }
    // "~" stands for no low bound alone: "~5:10" is no range, and taking it as
    // "~:10" would drop the 5 unseen.
    for (const char *text : {"~5:10", "@~5:10", "~0:10", "", ":", "@", "~", "~10", ":10", "abc", "-3", "+3", "10:5", "1e3", "10:20:30", "1.2.3",
                             "@@1", " 10", "10 ", "10:abc", "0x10", "99999999999999999999",
                             "0.00000000000000000000000000000000000000000000001"}) {
        ThresholdRange range;
        // Equal bounds are a range ("5:5" is accepted above) but a low bound above the high one,
        // as in "10:5", is not. Blanks at either end, exponents, signs and hexadecimal are refused
        // rather than read up to the first odd character.
        EXPECT_FALSE(parse_threshold_range(text, &range)) << "'" << text << "'";
        EXPECT_FALSE(range.given) << "left alone";
    }
}

// Both bounds belong to the range. "10" is quiet at 10000 and alerts at 10001, and "@10:20" alerts
// at 10000 and at 20000 but not at 9999 or 20001. The value is a double, so an average just past a
// bound counts too: "~:10" alerts at 10000.5.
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
    // This differs from the "~:" case above, which is given but has no bounds. Here the range is
    // in its initial state, as when the option is missing from the command line.
    EXPECT_FALSE(range_alerts(ThresholdRange{}, 1e12)) << "a range not given never alerts";
}

// A series of replies and failures, as the statistics take them.
constexpr int64_t DAY_S = 86400;
// Zero or -1 would not do as the mark, because negative seconds are real input: they stand for a
// certificate that has already expired.
constexpr int64_t NO_CERTIFICATE = INT64_MIN;
// The sign of total_us selects how series_of records the entry; for a negative one the status,
// verdict and certificate have no effect on the series. The two defaulted members let most rows be
// written with three values.
struct Exchange {
    int64_t total_us; // negative: a failed exchange
    int status;
    Verdict verdict;
    bool unexpected = false;                      // outside the lists expected
    int64_t certificate_left_s = NO_CERTIFICATE; // the certificate its connection showed
};
// The caller owns the result. Callers that write *series_of(...) as an argument rely on the
// temporary living until the end of the full expression, which outlasts the call that reads it. An
// empty list gives a series to which nothing was added, the "nothing sent" case.
std::unique_ptr<SeriesStats> series_of(const std::vector<Exchange> &exchanges)
{
    auto series = std::make_unique<SeriesStats>();
    for (const Exchange &exchange : exchanges) {
        // The values are positional and must follow the member order of ReplyFigures. The fixed
        // 1000, 2000 and 43 come back in the expected lines as connect=1.000ms, first_byte=2.000ms
        // and size=43B, and 150000 microseconds give 150 milliseconds.
        ReplyFigures reply{exchange.total_us, exchange.status, exchange.verdict,
                           static_cast<int32_t>(exchange.total_us / 1000), 1000, 2000, 43};
        // The flag, not the number, tells whether a certificate was seen. Without it the INT64_MIN
        // copied on the next line would be judged as a certificate long expired.
        reply.certificate_told = exchange.certificate_left_s != NO_CERTIFICATE;
        reply.certificate_left_s = exchange.certificate_left_s;
        if (exchange.total_us < 0)
            series_add_failure(*series);
        else if (exchange.unexpected)
            series_add_unexpected_reply(*series, reply);
        else
            series_add_reply(*series, reply);
    }
    return series;
}

const Exchange LOST{-1, 0, Verdict::NONE};
// The reply constants and hit_with_certificate all take 150000 microseconds, so any mix of them
// averages exactly 150.000 ms. Thresholds of 100 and 200 then fall clearly on either side.
const Exchange HIT{150000, 200, Verdict::HIT};
const Exchange MISS{150000, 200, Verdict::MISS};
// The last member is set by hand, because series_of does not see the options. A case that uses
// this entry has to pass a matching --expect-status itself, or its series and its settings
// disagree.
const Exchange NOT_FOUND{150000, 404, Verdict::MISS, true}; // outside --expect-status
// A negative left_s is a certificate past its end; 30 * DAY_S - 1 is one second short of thirty
// days.
Exchange hit_with_certificate(int64_t left_s)
{
    return {150000, 200, Verdict::HIT, false, left_s};
}

// The line of a check with the series' messages and the settings of args.
std::string check_line(const std::vector<Exchange> &exchanges, const std::vector<std::string> &args,
                       const CheckMessages &messages = {"", ""})
{
    std::vector<std::string> all = {"--check"};
    all.insert(all.end(), args.begin(), args.end());
    all.push_back("u");
    RunSettings settings = parse(all);
    char line[2 * TEXT_BUF_SIZE];
    // The first message belongs to the first failure and the second to the first reply outside the
    // lists. The line comes back with its newline, and returning it as a string copies it out of
    // the local buffer.
    format_check_line(line, sizeof line, settings, *series_of(exchanges), messages);
    return line;
}

// Each rule, and where two hold, the first in the rules' order (CRITICAL's
// before WARNING's): the loss, the statuses, the replies outside the lists,
// the round trip, the hit ratio, the certificate; the line then begins with
// that cause.
TEST(CheckState, JudgesTheSeries)
{
    struct Case {
        const char *name;
        // Loss is a share of all exchanges: one LOST in five is 20%, still within
        // --warning-loss=20, and two are 40%, above 30. Without loss thresholds any loss warns and
        // a total loss is critical. The hit ratio counts only replies with a verdict, so two HIT
        // and three MISS are 40%. Of several certificates the one with the least time left
        // decides, as the pair of 1 and 40 days shows.
        std::vector<Exchange> series;
        // Giving one loss threshold replaces the built-in loss rule only in part: with
        // --critical-loss=100 alone, a series that lost everything is still a WARNING. The case
        // that shows the round trip is not judged without replies has to set both loss thresholds
        // to 100, otherwise the loss would be reported and hide the result.
        std::vector<std::string> args;
        CheckState state;
        CheckCause cause;
        // Set only where the cause is a status. For a reply outside the lists the judgement keeps
        // 0 even though its line names the 404.
        int status = 0;
        // The texts run up to and including the " - " in front of the reply count, so a prefix
        // match also proves that nothing else follows the cause.
        std::string text = ""; // where given, the line up to its figures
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
        {"a reply outside the lists", {HIT, NOT_FOUND}, {"--expect-status=200"}, CheckState::WARNING,
         CheckCause::UNEXPECTED},
        {"every reply outside the lists", {NOT_FOUND, NOT_FOUND}, {"--expect-status=200"}, CheckState::CRITICAL,
         CheckCause::UNEXPECTED},
        {"a reply outside the lists is no loss", {HIT, NOT_FOUND, LOST}, {"--expect-status=200", "--warning-loss=60"},
         CheckState::WARNING, CheckCause::UNEXPECTED},
        {"certificate within its days", {hit_with_certificate(40 * DAY_S)}, {"--tls", "--cert-days=30,7"},
         CheckState::OK, CheckCause::NONE},
        {"certificate past its warning", {hit_with_certificate(30 * DAY_S - 1)}, {"--tls", "--cert-days=30,7"},
         CheckState::WARNING, CheckCause::CERTIFICATE},
        {"certificate past its critical", {hit_with_certificate(DAY_S), hit_with_certificate(40 * DAY_S)},
         {"--tls", "--cert-days=30,7"}, CheckState::CRITICAL, CheckCause::CERTIFICATE},
        {"certificate expired", {hit_with_certificate(-1)}, {"--tls", "--cert-days=0"}, CheckState::WARNING,
         CheckCause::CERTIFICATE},
        {"no certificate seen is not judged", {HIT}, {"--tls", "--cert-days=30,7"}, CheckState::OK,
         CheckCause::NONE},
        {"loss before the round trip", {HIT, LOST}, {"--warning=100"}, CheckState::WARNING, CheckCause::LOSS, 0,
         "CACHE WARNING - refused - "},
        {"a status before a verdict not expected", {HIT, {150000, 404, Verdict::MISS, true}},
         {"--expect-verdict=HIT"}, CheckState::WARNING, CheckCause::STATUS, 404, "CACHE WARNING - status 404 - "},
        {"a reply not expected before the round trip", {NOT_FOUND, HIT}, {"--expect-status=200", "--warning=100"},
         CheckState::WARNING, CheckCause::UNEXPECTED, 0, "CACHE WARNING - unexpected status 404 - "},
        {"the round trip before the hit ratio", {HIT, MISS, MISS}, {"--warning=100", "--warning-hit-ratio=50:"},
         CheckState::WARNING, CheckCause::ROUND_TRIP, 0, "CACHE WARNING - rtt avg 150.000 ms above 100 ms - "},
        {"the hit ratio before the certificate", {hit_with_certificate(DAY_S), MISS, MISS},
         {"--warning-hit-ratio=50:", "--tls", "--cert-days=30"}, CheckState::WARNING, CheckCause::HIT_RATIO, 0,
         "CACHE WARNING - hit ratio 33% below 50% - "},
        {"a critical cause before a warning one", {HIT, MISS, MISS}, {"--warning=100", "--critical-hit-ratio=50:"},
         CheckState::CRITICAL, CheckCause::HIT_RATIO, 0, "CACHE CRITICAL - hit ratio 33% below 50% - "},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        CheckRules rules = rules_of(c.args);
        CheckJudgement judgement = check_state(rules, *series_of(c.series));
        // Compared as int so that a mismatch is reported as plain numbers.
        EXPECT_EQ(static_cast<int>(judgement.state), static_cast<int>(c.state));
        EXPECT_EQ(static_cast<int>(judgement.cause), static_cast<int>(c.cause));
        EXPECT_EQ(judgement.status, c.status);
        // Both messages are passed to every case, although at most one fits. The judged cause has
        // to pick the right one: "refused" for a loss, "unexpected status 404" for a reply outside
        // the lists, and neither for a threshold on the round trip.
        std::string line =
            check_line(c.series, c.args, {"client: ERROR: refused\n", "client: ERROR: unexpected status 404\n"});
        if (!c.text.empty()) {
            EXPECT_EQ(line.substr(0, c.text.size()), c.text) << line;
        }
    }
}

// The line of a check: the state, its cause, the figures, and in the
// performance data each figure that can be told, each threshold a plain
// number where its range is an upper bound alone, warning before critical.
TEST(CheckLine, CauseAndPerformanceData)
{
    // After the value come warning, critical, minimum and maximum, separated by semicolons. These
    // three figures have no thresholds and no maximum, hence ";;;0".
    const std::string perfdata_tail = " connect=1.000ms;;;0 first_byte=2.000ms;;;0 size=43B;;;0\n";
    // The 150 letters make the message longer than a cause may be. Its first 15 characters,
    // "client: ERROR: ", are left out of the line, which is why the expected text starts at
    // substr(15). The three dots count toward MOST_CHECK_CAUSE, so only that many less three
    // characters of the message remain.
    const std::string long_message = "client: ERROR: Cannot connect to " + std::string(150, 'h') + ":1: Host unknown.\n";
    struct Case {
        const char *name;
        // Percentages are cut, not rounded: two lost of three is 66%. A reply without a verdict
        // leaves the hit ratio alone, so a HIT and a 503 without one give 100%. Certificate days
        // go down to the whole day below: 9 days and an hour is 9, and an hour past the end is -1
        // rather than 0.
        std::vector<Exchange> series;
        // A threshold is written only if a single upper number says the same as the range. "~:10"
        // becomes 10, "0:20" becomes 20 and "400" stays, while "100:300", "40:" and "@0:30" leave
        // their field empty because a bare number would change their meaning.
        std::vector<std::string> args;
        // A bar would open the performance data early and a semicolon is its field separator, so
        // in the cause "a|b:1; Host" turns into "a/b:1, Host".
        std::string first_failure;
        // Compared in full, newline included. With no reply, only loss remains in the performance
        // data; with nothing sent there is no share to tell either, and the bar itself is left
        // out.
        std::string line;
    } cases[] = {
        {"OK, thresholds of every form",
         {HIT, HIT, MISS, MISS},
         {"--warning=100:300", "--critical=400", "--warning-loss=~:10", "--critical-loss=0:20",
          "--warning-hit-ratio=40:", "--critical-hit-ratio=@0:30"},
         "",
         "CACHE OK - 4/4 replies, rtt avg 150.000 ms, hit ratio 50% | rtt=150.000ms;;400;0 "
         "loss=0%;10;20;0;100 hit_ratio=50%;;;0;100" +
             perfdata_tail},
        {"the first failure's message",
         {HIT, LOST, LOST},
         {},
         "client: ERROR: Cannot connect to 127.0.0.1:1: Connection refused\n",
         "CACHE WARNING - Cannot connect to 127.0.0.1:1: Connection refused - 1/3 replies, rtt avg 150.000 ms, hit "
         "ratio 100% | rtt=150.000ms;;;0 loss=66%;;;0;100 hit_ratio=100%;;;0;100" +
             perfdata_tail},
        {"no reply: the figures not told left out",
         {LOST},
         {"--warning=100"},
         "client: ERROR: Cannot connect to a|b:1; Host unknown.\n",
         "CACHE CRITICAL - Cannot connect to a/b:1, Host unknown. - 0/1 replies, rtt avg - ms, hit ratio - | "
         "loss=100%;;;0;100\n"},
        {"a cause cut at its most",
         {LOST},
         {},
         long_message,
         "CACHE CRITICAL - " + long_message.substr(15, MOST_CHECK_CAUSE - 3) + "... - 0/1 replies, rtt avg - ms, "
         "hit ratio - | loss=100%;;;0;100\n"},
        {"nothing sent", {}, {}, "", "CACHE CRITICAL - no reply - 0/0 replies, rtt avg - ms, hit ratio -\n"},
        {"a status",
         {HIT, {150000, 503, Verdict::NONE}},
         {"--critical=1000"},
         "",
         "CACHE CRITICAL - status 503 - 2/2 replies, rtt avg 150.000 ms, hit ratio 100% | rtt=150.000ms;;1000;0 "
         "loss=0%;;;0;100 hit_ratio=100%;;;0;100" +
             perfdata_tail},
        {"the hit ratio below its bound",
         {HIT, HIT, MISS, MISS, MISS},
         {"--critical-hit-ratio=50:"},
         "",
         "CACHE CRITICAL - hit ratio 40% below 50% - 5/5 replies, rtt avg 150.000 ms, hit ratio 40% | "
         "rtt=150.000ms;;;0 loss=0%;;;0;100 hit_ratio=40%;;;0;100" +
             perfdata_tail},
        {"the round trip above its bound",
         {HIT},
         {"-w", "99.5"},
         "",
         "CACHE WARNING - rtt avg 150.000 ms above 99.5 ms - 1/1 replies, rtt avg 150.000 ms, hit ratio 100% | "
         "rtt=150.000ms;99.5;;0 loss=0%;;;0;100 hit_ratio=100%;;;0;100" +
             perfdata_tail},
        {"the round trip inside an @ range",
         {HIT},
         {"-c", "@100:200"},
         "",
         "CACHE CRITICAL - rtt avg 150.000 ms inside @100:200 ms - 1/1 replies, rtt avg 150.000 ms, hit ratio 100% | "
         "rtt=150.000ms;;;0 loss=0%;;;0;100 hit_ratio=100%;;;0;100" +
             perfdata_tail},
        {"a loss over its threshold without a message",
         {HIT, LOST},
         {"--warning-loss=10"},
         "",
         "CACHE WARNING - loss 50% above 10% - 1/2 replies, rtt avg 150.000 ms, hit ratio 100% | "
         "rtt=150.000ms;;;0 loss=50%;10;;0;100 hit_ratio=100%;;;0;100" +
             perfdata_tail},
        {"every reply outside the lists: no loss",
         {NOT_FOUND, NOT_FOUND},
         {"--expect-status=200"},
         "",
         "CACHE CRITICAL - unexpected status 404 - 2/2 replies, rtt avg 150.000 ms, hit ratio 0% | "
         "rtt=150.000ms;;;0 loss=0%;;;0;100 hit_ratio=0%;;;0;100" +
             perfdata_tail},
        {"the certificate's days",
         {hit_with_certificate(9 * DAY_S + 3600), hit_with_certificate(20 * DAY_S)},
         {"--tls", "--cert-days=30,10"},
         "",
         "CACHE CRITICAL - certificate expires in 9 days - 2/2 replies, rtt avg 150.000 ms, hit ratio 100% | "
         "rtt=150.000ms;;;0 loss=0%;;;0;100 hit_ratio=100%;;;0;100" +
             perfdata_tail.substr(0, perfdata_tail.size() - 1) + " cert_days=9\n"},
        {"a certificate that expired",
         {hit_with_certificate(-3600)},
         {"--insecure", "--tls", "--cert-days=1"},
         "",
         "CACHE WARNING - certificate expired - 1/1 replies, rtt avg 150.000 ms, hit ratio 100% | "
         "rtt=150.000ms;;;0 loss=0%;;;0;100 hit_ratio=100%;;;0;100" +
             perfdata_tail.substr(0, perfdata_tail.size() - 1) + " cert_days=-1\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // The structure holds plain pointers. The strings behind them live in the table and as
        // literals, so they outlast the call.
        EXPECT_EQ(check_line(c.series, c.args, {c.first_failure.c_str(), "client: ERROR: unexpected status 404\n"}),
                  c.line);
    }
}

// The Perl parser of the Monitoring Plugins' performance data
// (Monitoring::Plugin::Performance): for each line on standard input, the
// count of figures it took from the line's performance data, then each as
// label|value|unit|warning|critical|min|max; any warning it gives too.
constexpr const char *PERL_PARSER = R"(
use strict;
use warnings;
use Monitoring::Plugin::Performance;
$SIG{__WARN__} = sub { print "warning: $_[0]" };
while (my $line = <STDIN>) {
    chomp $line;
    my (undef, $data) = split /\|/, $line, 2;
    my @figures = Monitoring::Plugin::Performance->parse_perfstring($data // '');
    print scalar(@figures), "\n";
    for my $figure (@figures) {
        my $threshold = $figure->threshold;
        print join('|', $figure->label, $figure->value, $figure->uom // '',
                   $threshold->warning->is_set ? $threshold->warning : '',
                   $threshold->critical->is_set ? $threshold->critical : '',
                   $figure->min // '', $figure->max // ''), "\n";
    }
}
)";

// The figures of a line's performance data as it writes them, in the
// parser's form (the value as a number).
std::string figures_written(const std::string &line)
{
    // The separator is looked for with its blanks, and three characters are skipped. A line
    // without performance data gives no items and the text "0\n", which is what the Perl script
    // prints for it.
    size_t bar = line.find(" | ");
    std::istringstream items(bar == std::string::npos ? "" : line.substr(bar + 3));
    std::vector<std::string> figures;
    for (std::string item; items >> item;) {
        std::vector<std::string> fields;
        std::istringstream parts(item.substr(item.find('=') + 1));
        for (std::string field; std::getline(parts, field, ';');)
            fields.push_back(field);
        // getline gives no field for a missing tail: "connect=1.000ms;;;0" yields four and
        // "cert_days=9" one. Padding to five makes the indices below valid and stands for the
        // empty fields Perl prints.
        fields.resize(5);
        char *unit = nullptr;
        // strtod stops at the unit and leaves unit pointing to it, so "150.000ms" becomes 150 and
        // "ms". The pointer refers into fields[0], which must not change before it is printed.
        double value = strtod(fields[0].c_str(), &unit);
        std::ostringstream figure;
        figure.precision(15); // as Perl prints a number
        figure << item.substr(0, item.find('=')) << '|';
        if (unit == fields[0].c_str())
            figure << "not a number: " << fields[0]; // no parser takes it
        else
            figure << value << '|' << unit;
        // Seven columns in the order of the script's join. For example "rtt=150.000ms;;400;0"
        // becomes "rtt|150|ms||400|0|", with an empty warning and an empty maximum.
        figure << '|' << fields[1] << '|' << fields[2] << '|' << fields[3] << '|' << fields[4];
        figures.push_back(figure.str());
    }
    std::string text = std::to_string(figures.size()) + "\n";
    for (const std::string &figure : figures)
        text += figure + "\n";
    return text;
}

// Every line the check writes, of each state, is read whole by the Perl
// parser of the Monitoring Plugins: each figure with its unit and
// thresholds, none dropped, no warning.
TEST(CheckLine, ReadWholeByThePerlParser)
{
    // Perl exits with 0 here only if it can load the module; the program "1" itself does nothing.
    SKIP_UNLESS(system("perl -MMonitoring::Plugin::Performance -e 1 2>/dev/null") == 0,
                "no Monitoring::Plugin::Performance (Debian package libmonitoring-plugin-perl)");
    CacheScript not_found{"HTTP/1.0 404 Not Found\r\nX-Cache: MISS from c\r\n\r\n"};
    // A port on which nothing listens, for the runs with an empty sequence.
    const std::string refused = std::to_string(closed_port());
    struct Case {
        const char *name;
        std::vector<CacheScript> sequence; // empty: nothing listens
        std::vector<std::string> args;
    } runs[] = {
        {"OK, thresholds of every form",
         {{HIT_REPLY}},
         {"-w", "~:100", "-c", "500", "--warning-loss=10:20", "--critical-loss=@0:5", "--warning-hit-ratio=50:",
          "--critical-hit-ratio=0:100"}},
        {"WARNING", {{HIT_REPLY}, not_found}, {"--expect-status=200"}},
        {"CRITICAL, no reply", {}, {"-w", "100"}},
        {"UNKNOWN", {}, {"-w", "abc"}},
    };
    std::string lines;
    for (const auto &run : runs) {
        ScriptedCache cache;
        lines += run_check(cache, run.sequence, run.args, refused).out;
    }
    // Adds the cert_days figure, which the plain HTTP runs above do not produce. The average of
    // 150 ms is above the critical 1 ms, so this is also a CRITICAL line that has replies.
    lines += check_line({hit_with_certificate(9 * DAY_S), MISS}, {"--tls", "--cert-days=30,7", "-c", "1"});
    std::string expected;
    // Takes the lines one at a time without their newline. The order must stay that of the input,
    // because the Perl output is compared as one text.
    for (size_t start = 0, end; (end = lines.find('\n', start)) != std::string::npos; start = end + 1)
        expected += figures_written(lines.substr(start, end - start));
    // Four runs and the line made in-process. The expected text is derived from these same lines,
    // so one that was missing would be missing on both sides and the comparison below could not
    // notice it.
    ASSERT_EQ(std::count(lines.begin(), lines.end(), '\n'), 5) << lines;
    RunOptions options;
    options.stdin_pipe = true;
    options.stdin_data = lines;
    RunResult parsed = run_program("/usr/bin/perl", {"-e", PERL_PARSER}, options);
    EXPECT_EQ(parsed.status, 0) << parsed.err;
    EXPECT_EQ(parsed.out, expected) << lines;
}

// connect= averages the connects made: a request on a kept connection (a
// persistent series, a load) made none, and its 0 is not counted in. One
// connect of 3 ms, then four requests on its connection, of the series and
// of a load alike (the record as either fills it).
TEST(CheckLine, ConnectOfTheConnectsMade)
{
    // Averaged over all five requests the figure would be 3000 / 5 = 600 microseconds, shown as
    // 0.600ms; over the single connect made it is 3.000ms.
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
        // The figures come from reply_figures here, not from a hand-filled ReplyFigures, so the
        // step that turns reused into "no connect to count" is part of the test.
        series_add_reply(*series, reply_figures(*record));
    }
    RunSettings settings = parse({"--check", "u"});
    char line[2 * TEXT_BUF_SIZE];
    format_check_line(line, sizeof line, settings, *series, {"", ""});
    // The leading blank ties the match to a whole label, and the next label fixes where the figure
    // ends.
    EXPECT_NE(std::string(line).find(" connect=3.000ms;;;0 first_byte=2.000ms;;;0 "), std::string::npos) << line;
}

// Scripted caches: what a scheduler sees, the cause in the line included,
// and nothing on standard error; with -v the messages go there as ever.
TEST(Check, CauseOfEachState)
{
    CacheScript not_found{"HTTP/1.0 404 Not Found\r\nX-Cache: MISS from c\r\n\r\n"};
    CacheScript busy{"HTTP/1.0 503 Busy\r\n\r\n"};
    const std::string refused = std::to_string(closed_port());
    // A real round trip varies, so the average is matched as any run of non-blank characters. This
    // makes the texts below regular expressions, matched against the whole output.
    const std::string figures = " - 5/5 replies, rtt avg \\S+ ms, hit ratio ";
    struct Case {
        const char *name;
        // Five requests are made, and the last script answers those left over. HIT then MISS is
        // thus one hit in five, 20%, and HIT, 404, HIT gives four in five, 80%.
        std::vector<CacheScript> sequence; // empty: nothing listens
        std::vector<std::string> args;
        std::string text; // the line before its perfdata
        // The exit status follows the state: 0 for OK, 1 for WARNING, 2 for CRITICAL, and 3 for
        // the UNKNOWN of a check that cannot start, tested further down.
        int status;
        // A series reports each failed exchange, hence the repeat of five. The load case expects
        // none of these messages, and neither does a 503 without --expect-status, since that reply
        // is judged but is not a failed exchange.
        std::string err; // with -v
    } cases[] = {
        {"refused", {}, {}, "CACHE CRITICAL - Cannot connect to 127.0.0.1:" + refused +
                                ": Connection refused - 0/5 replies, rtt avg - ms, hit ratio -",
         2, "(client: ERROR: Cannot connect to 127.0.0.1:" + refused + ": Connection refused\n){5}"},
        {"a 503", {{HIT_REPLY}, busy, {HIT_REPLY}}, {}, "CACHE CRITICAL - status 503" + figures + "100%", 2, ""},
        {"hit ratio", {{HIT_REPLY}, {MISS_REPLY}}, {"--critical-hit-ratio=50:"},
         "CACHE CRITICAL - hit ratio 20% below 50%" + figures + "20%", 2, ""},
        {"one status not expected", {{HIT_REPLY}, not_found, {HIT_REPLY}}, {"--expect-status=2xx,304"},
         "CACHE WARNING - unexpected status 404" + figures + "80%", 1, "client: ERROR: unexpected status 404\n"},
        {"no status expected", {not_found}, {"--expect-status=200"},
         "CACHE CRITICAL - unexpected status 404" + figures + "0%", 2, "(client: ERROR: unexpected status 404\n){5}"},
        {"a 404 expected", {not_found}, {"--expect-status=404"}, "CACHE OK - 5/5 replies, rtt avg \\S+ ms, hit ratio 0%",
         0, ""},
        {"a load, no status expected", {not_found}, {"--expect-status=200", "--concurrency=2", "-g", "5"},
         "CACHE CRITICAL - unexpected status 404" + figures + "0%", 2, ""},
        {"a verdict not expected", {{HIT_REPLY}, {MISS_REPLY}, {HIT_REPLY}}, {"--expect-verdict=HIT,REVALIDATED"},
         "CACHE WARNING - unexpected verdict MISS" + figures + "80%", 1, "client: ERROR: unexpected verdict MISS\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        for (bool verbose : {false, true}) {
            // Started anew for the quiet and the verbose run, so that both begin with the first
            // script of the sequence.
            ScriptedCache cache;
            std::vector<std::string> args = c.args;
            if (verbose)
                args.push_back("-v");
            RunResult result = run_check(cache, c.sequence, args, refused);
            EXPECT_TRUE(std::regex_match(result.out, std::regex(c.text + " \\| [^\n]*\n"))) << result.out;
            EXPECT_EQ(result.status, c.status);
            // With -v the "headers:" line comes first and the case's messages must be all that
            // follows it, because the expression has to match the entire text.
            if (verbose)
                EXPECT_TRUE(std::regex_match(result.err, std::regex("headers: '[^']*'\n" + c.err))) << result.err;
            else
                EXPECT_EQ(result.err, "") << "nothing on standard error without -v";
        }
    }
    // Replies outside the list are replies: no loss, and their round trip told.
    ScriptedCache cache;
    // The loop accepts any performance data, so the figures of a run with nothing but unexpected
    // replies are looked at separately here.
    RunResult result = run_check(cache, {not_found}, {"--expect-status=200"}, refused);
    EXPECT_NE(result.out.find(" | rtt="), std::string::npos) << result.out;
    EXPECT_NE(result.out.find(" loss=0%;"), std::string::npos) << result.out;
}

// The text of a file of the source tree.
std::string source_file(const std::string &path)
{
    std::ifstream in(std::string(SOURCE_DIR) + "/" + path, std::ios::binary);
    // A file that cannot be opened reads as the empty text. The test below therefore asserts that
    // each example is not empty before it searches README for it.
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The definitions for Nagios and Icinga 2 that the packages install are
// README's, word for word; Nagios's command, run as Nagios runs it with the
// service's arguments, gives one clean line.
TEST(CheckExamples, AsReadmeShowsThemAndTheNagiosCommandRuns)
{
    std::string readme = source_file("README.md");
    for (const char *example : {"doc/examples/icinga2-cache.conf", "doc/examples/nagios-cache.cfg"}) {
        std::string text = source_file(example);
        ASSERT_FALSE(text.empty()) << example;
        // The fences on both sides make the match cover a whole code block: extra lines at its
        // start or end in README would be found, not only changed ones.
        EXPECT_NE(readme.find("```\n" + text + "```\n"), std::string::npos) << example << " is not in README.md";
    }
    std::string nagios = source_file("doc/examples/nagios-cache.cfg");
    std::smatch command, service;
    // The definition must have command_line directly below command_name. The group takes the rest
    // of that line, which is then edited and run.
    ASSERT_TRUE(std::regex_search(nagios, command, std::regex("command_name check_cache\n +command_line ([^\n]+)")));
    ASSERT_TRUE(std::regex_search(nagios, service, std::regex("check_command +check_cache!([^\n]+)")));
    std::vector<std::string> arguments;
    std::istringstream bang_separated(service[1].str());
    for (std::string argument; std::getline(bang_separated, argument, '!');)
        arguments.push_back(argument);
    ScriptedCache cache;
    ASSERT_TRUE(start_cache(cache, {HIT_REPLY}));
    // The first service argument is the port, replaced by that of the scripted cache. The pattern
    // asks for at least one character after the "!", so a first element exists.
    arguments[0] = std::to_string(cache.port);
    std::string line = command[1].str();
    // Replaces the first occurrence only. A failed assertion leaves just this function, so the
    // test goes on with the line unchanged but is marked as failed.
    auto substitute = [&line](const std::string &macro, const std::string &value) {
        size_t at = line.find(macro);
        ASSERT_NE(at, std::string::npos) << macro << " in " << line;
        line.replace(at, macro.size(), value);
    };
    substitute("/usr/bin/client", CLIENT_BINARY);
    substitute("$HOSTADDRESS$", "127.0.0.1");
    // Macros count from 1 and the vector from 0. The closing "$" belongs to the name, which keeps
    // $ARG1$ from matching the start of $ARG10$.
    for (size_t n = 0; n < arguments.size(); n++)
        substitute("$ARG" + std::to_string(n + 1) + "$", arguments[n]);
    // The shell splits the words and removes the quotes of the finished command line, so quoting
    // mistakes in the example would show here.
    RunResult result = run_program("/bin/sh", {"-c", line});
    // Exactly one bar is allowed on the line, and nothing may follow its newline.
    EXPECT_TRUE(std::regex_match(result.out, std::regex("CACHE OK - 5/5 replies, [^|\n]* \\| [^|\n]*\n"))) << result.out;
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.status, 0);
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
    // Stops the test when the output did not parse to one record, since records[0] is read below.
    ASSERT_EQ(records.size(), 1u) << error;
    EXPECT_FALSE(records[0]["ok"].boolean);
    EXPECT_EQ(records[0]["status"].number, 200) << "what the reply was stays in the record";
    EXPECT_EQ(records[0]["error"].text, "client: ERROR: unexpected status 200");

    // The counterpart with expectations that hold: "2xx" covers the 200 and the verdict is MISS,
    // so both requests count as good and no line about failures follows the summary.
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
    // Ten times the deadline, so an answer cannot arrive before the check has to give up.
    silent.delay_ms = 5000;
    ScriptedCache cache;
    ASSERT_TRUE(start_cache(cache, silent));
    auto start = Clock::now();
    RunResult result = run_client(at_cache(cache, {"--check", "--deadline=0.5", "http://a/"}));
    long duration = ms_since(start);
    EXPECT_EQ(result.out,
              "CACHE CRITICAL - read: Connection timed out - 0/1 replies, rtt avg - ms, hit ratio - | loss=100%;;;0;100\n");
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.status, 2);
    // The lower bound shows that the client waited for its deadline instead of failing at once.
    // The upper one leaves a second for starting the program and is still far below the 5 seconds
    // of the cache.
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
    // With a pause of 0.6 s the requests start at about 0 and 0.6 s; the third would be due at 1.2
    // s, past the deadline of 0.9 s, so two are made. In the next case two quick replies are
    // followed by a silent third that is cut at 0.6 s: three sent, one failed, 33%, and status 0
    // because something replied.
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
        // Taken before cache_connections is called, so that whatever time this needs does not
        // count against the limit.
        long duration = ms_since(start);
        EXPECT_TRUE(std::regex_match(result.err, std::regex(c.err))) << result.err;
        EXPECT_EQ(result.status, c.status);
        EXPECT_LT(duration, 1800) << "ended by its deadline";
        // The count of connections stands for the count of requests, as each request here opens
        // its own. It is also what proves that a request was not sent late without being reported.
        EXPECT_EQ(cache_connections(cache).size(), c.requests) << "no request after the deadline";
    }
}

// A check that cannot start says why on standard output, as its one line;
// the messages (and the usage text) go to standard error only with -v,
// wherever it stands.
TEST(Check, ThatCannotStartSaysWhy)
{
    struct Case {
        const char *name;
        std::vector<std::string> args;
        // Standard error and the check's line may word the same trouble differently: for the
        // missing body file only the line names the path, and for '1;2' only the line changes the
        // semicolon to a comma.
        std::string err; // with -v: a part of standard error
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
         "client: --deadline: 'abc' is not a time (such as 2.5, 500ms, 30s, 1m or 2h)\n" + try_help_text(),
         "CACHE UNKNOWN - --deadline: 'abc' is not a time (such as 2.5, 500ms, 30s, 1m or 2h)\n"},
        {"a refused short option",
         {"--check", "-x", "http://a/"},
         std::string(CLIENT_BINARY) + ": invalid option -- 'x'\n" + usage_text(),
         "CACHE UNKNOWN - -x: option refused\n"},
        {"a value of its own ending in ;",
         {"--check", "--warning=1;2", "http://a/"},
         "client: --warning: '1;2' is not a range",
         "CACHE UNKNOWN - --warning: '1,2' is not a range"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        for (bool verbose : {false, true}) {
            // -v goes in just before the URL and so after the option that is refused. It must take
            // effect although reading the options fails earlier on the command line.
            std::vector<std::string> args = c.args;
            if (verbose)
                args.insert(args.end() - 1, "-v");
            RunResult result = run_client(args);
            if (verbose)
                EXPECT_NE(result.err.find(c.err), std::string::npos) << result.err;
            else
                EXPECT_EQ(result.err, "");
            // Only the beginning is compared, because some texts go on with details such as the
            // TLS library's reason. The newline count below still holds the output to one line.
            EXPECT_EQ(result.out.substr(0, c.out.size()), c.out);
            EXPECT_EQ(std::count(result.out.begin(), result.out.end(), '\n'), 1) << result.out;
            EXPECT_EQ(result.status, 3);
        }
    }
    // -v among other letters counts; the value of an option is no -v.
    struct Verbose {
        // In "-sv" the v is a letter of its own. After --deadline, its abbreviation --dead, or -I,
        // the "-v" is taken as the value, in "-I-v" it is attached as one, and after "--" it is an
        // operand. None of those may switch the messages on.
        std::vector<std::string> args;
        bool verbose;
    } verbosity[] = {
        {{"--check", "-sv", "--deadline=abc", "http://a/"}, true},
        {{"--check", "--deadline", "-v", "http://a/"}, false},
        {{"--check", "--dead", "-v", "http://a/"}, false},
        {{"--check", "-I", "-v", "http://a/"}, false},
        {{"--check", "-I-v", "http://a/"}, false},
        {{"--check", "--deadline=abc", "--", "-v", "http://a/"}, false},
    };
    for (const auto &v : verbosity) {
        // Every row has at least three arguments, which these two indices depend on.
        SCOPED_TRACE(v.args[1] + " " + v.args[2]);
        RunResult result = run_client(v.args);
        EXPECT_EQ(result.err.empty(), !v.verbose) << result.err;
        EXPECT_EQ(result.out.rfind("CACHE UNKNOWN - ", 0), 0u) << result.out;
        EXPECT_EQ(result.status, 3);
    }
}

} // namespace
