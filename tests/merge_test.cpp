// SPDX-License-Identifier: MIT
// The load's summary and --merge: the JSON summary of a small series as it
// is written, the summary read back as it was counted, two halves of a set
// merged as the whole set (by the reader and by the client binary), the
// classic and detail summaries, malformed summaries refused with their
// reasons, and the progress line.
#include "client/http/head.h"
#include "client/records.h"
#include "client/report/output.h"
#include "client/report/stats.h"
#include "client/report/summary.h"
#include "tests/harness.h"
#include "tests/json.h"

#include <cmath>
#include <cstdlib>
#include <gtest/gtest.h>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace {

// One exchange of a load: a reply (failure NONE) or a failure of a kind,
// and how late it started.
struct Exchange {
    // Round trip in microseconds; series_of reads it only for a reply, so a failed exchange can
    // leave it at 0 without pulling the least time down.
    int64_t total_us = 0;
    Verdict verdict = Verdict::NONE;
    // A designated initialiser that leaves the status out means a 200; a failed exchange carries
    // this 200 too, but it is not counted among the statuses.
    int status = 200;
    int64_t bytes = 0;
    FailureKind failure = FailureKind::NONE;
    // Counted only in an open loop, that is when RunFigures asks for a rate above 0; in a closed
    // loop the value is ignored.
    int64_t late_us = 0;
    bool opened = false; // it opened a connection
};

// The load's figures that a run sets at its end.
struct RunFigures {
    // These figures are copied into the series as given and not worked out from the exchanges, so
    // a test that gives them must choose values that agree with its own set.
    int64_t elapsed_us;
    double rate_asked, rate_achieved, requests_per_s, bytes_per_s;
};

// The series of exchanges[from, to), counted as the engine counts them.
std::unique_ptr<SeriesStats> series_of(const std::vector<Exchange> &exchanges, size_t from, size_t to,
                                       const RunFigures &figures)
{
    // make_unique value-initialises the series, and the counting below adds to what is there. The
    // series carries a histogram for each verdict and two more, with 1728 counts of 8 bytes in
    // each, near 14 KB apiece, so it lives on the heap and is passed about by pointer.
    auto series = std::make_unique<SeriesStats>();
    LoadFigures &load = series->load;
    for (size_t i = from; i < to; i++) {
        const Exchange &exchange = exchanges[i];
        // Comes before the split into failures and replies, so an exchange that opened a
        // connection and then failed still counts its connection.
        series_add_connection(*series, exchange.opened, false);
        if (exchange.failure != FailureKind::NONE) {
            series_add_failure(*series);
            // The kind itself is the index into the errors. The slot of NONE stays 0, as this
            // branch is not reached for it.
            load.errors[static_cast<int>(exchange.failure)]++;
        } else {
            ReplyFigures reply;
            reply.total_us = exchange.total_us;
            // Integer division drops the part below a millisecond: 1500 us gives 1 ms and 900 us
            // gives 0 ms. The histogram and the moments need total_us for this reason.
            reply.total_ms = static_cast<int32_t>(exchange.total_us / 1000);
            reply.status = exchange.status;
            reply.verdict = exchange.verdict;
            reply.bytes = exchange.bytes;
            series_add_reply(*series, reply);
            load.bytes += exchange.bytes;
            // A status of 500 or more is both a reply and an error: the 503 of small_series is in
            // the statuses, the round trips and the bytes, and once more under "unexpected". Hence
            // the errors can add up to more than the failed requests.
            if (exchange.status >= 500)
                load.errors[static_cast<int>(FailureKind::UNEXPECTED)]++;
        }
        if (figures.rate_asked > 0) {
            // Lateness is recorded for failed exchanges as well as for replies, so in an open loop
            // this histogram holds as many values as there are requests: 5 in small_series,
            // against 4 round trips.
            histogram_record(load.lateness, exchange.late_us);
            // The bound itself is not late, only what lies above it: of 100, 200, 300, 400 and
            // 2500 us just the last one counts.
            load.late += exchange.late_us > LATE_AFTER_US ? 1 : 0;
        }
    }
    // Set after the loop because these are figures of the whole run; nothing above depends on them
    // except rate_asked, which is read from figures directly.
    load.elapsed_us = figures.elapsed_us;
    load.rate_asked = figures.rate_asked;
    load.rate_achieved = figures.rate_achieved;
    load.requests_per_s = figures.requests_per_s;
    load.bytes_per_s = figures.bytes_per_s;
    return series;
}

std::string json_summary(const SeriesStats &series)
{
    // The string starts at the full size that the formatter may write and is then cut to the
    // length it returns, so the result ends with the line feed of the summary and holds no
    // padding.
    std::string text(LOAD_SUMMARY_TEXT_SIZE, '\0');
    int length = format_json_load_summary(text.data(), text.size(), series);
    text.resize(static_cast<size_t>(length));
    return text;
}

// The series that a summary line gives; fails the test when it is refused.
std::unique_ptr<SeriesStats> read_back(const std::string &line)
{
    auto series = std::make_unique<SeriesStats>();
    TextBuffer reason{};
    // EXPECT and not ASSERT, as the function returns a value and a fatal assertion needs a void
    // one. After a refusal the caller still gets a series, and its later comparisons may fail too;
    // the reason printed here is the one to look at first.
    EXPECT_TRUE(parse_load_summary(line.data(), line.size(), *series, reason)) << reason.data() << "\n" << line;
    return series;
}

// A small series whose every figure can be told by hand: round trips of
// 1.5, 2.5 (HIT), 12 (MISS) and 0.9 ms (no verdict, a 503), a failed
// connect, an open loop with one request late by more than 1 ms.
std::unique_ptr<SeriesStats> small_series()
{
    // The mean is (1500 + 2500 + 12000 + 900) / 4 = 4225 us. The squared distances from it add up
    // to 81907500; divided by 4, not by 3, their root is 4525 us, the stddev_ms of 4.525. The hit
    // ratio is 2 of the 3 replies that have a verdict, so the 503 without one is left out of it.
    const std::vector<Exchange> exchanges = {
        {.total_us = 1500, .verdict = Verdict::HIT, .bytes = 1000, .late_us = 200, .opened = true},
        {.total_us = 2500, .verdict = Verdict::HIT, .bytes = 1000, .late_us = 300, .opened = true},
        {.total_us = 12000, .verdict = Verdict::MISS, .bytes = 1200, .late_us = 2500, .opened = true},
        {.failure = FailureKind::CONNECT, .late_us = 100},
        {.total_us = 900, .status = 503, .bytes = 300, .late_us = 400, .opened = true},
    };
    return series_of(exchanges, 0, exchanges.size(), {2000000, 2.5, 2.5, 2.5, 1750});
}

// Percentiles come from buckets: 1500 us falls in bucket 349, which covers 1488 to 1503 us, and
// its middle gives the p50 of 1.496 ms. The same bucket gives 1.500 under HIT, because the result
// is held between the least and the greatest value recorded there. The text stops at mean_us,
// since the doubles after it are compared as numbers.
const std::string SMALL_SUMMARY_START =
    R"({"summary":true,"requests":5,"replies":4,"failed":1,"loss_pct":20.000,"min_ms":0.900,"avg_ms":4.225,)"
    R"("max_ms":12.000,"stddev_ms":4.525,"p50_ms":1.496,"p90_ms":11.968,"p99_ms":11.968,"hits":2,"misses":1,)"
    R"("hit_ratio":0.6667,"statuses":{"200":3,"503":1},"connections":4,"resent":0,"requests_per_s":2.5,)"
    R"("bytes_per_s":1750,"bytes":3500,"duration_s":2.000000,"rate_asked":2.5,"rate_achieved":2.5,"late":1,)"
    R"("late_p99_ms":2.500,"verdicts":{"HIT":{"count":2,"p50_ms":1.500,"p90_ms":2.500,"p99_ms":2.500},)"
    R"("MISS":{"count":1,"p50_ms":12.000,"p90_ms":12.000,"p99_ms":12.000},)"
    R"("-":{"count":1,"p50_ms":0.900,"p90_ms":0.900,"p99_ms":0.900}},"errors":{"connect":1,"unexpected":1},)"
    R"("histogram":{"version":"log-linear-us-64x27","min_us":900,"max_us":12000,)"
    R"("buckets":[[304,1],[349,1],[398,1],[541,1]],)"
    R"("verdicts":{"HIT":{"min_us":1500,"max_us":2500,"buckets":[[349,1],[398,1]]},)"
    R"("MISS":{"min_us":12000,"max_us":12000,"buckets":[[541,1]]},"-":{"min_us":900,"max_us":900,"buckets":[[304,1]]}},)"
    R"("lateness":{"min_us":100,"max_us":2500,"buckets":[[100,1],[164,1],[203,1],[228,1],[398,1]]}},)"
    R"("moments":{"count":4,"mean_us":)";

TEST(LoadSummary, JsonOfASmallSeries)
{
    auto series = small_series();
    std::string line = json_summary(*series);
    // Only the start is compared as text, byte for byte, so the order of the members and their
    // count of decimals are part of what is tested. A failure stops the test here, before a broken
    // line is parsed.
    ASSERT_EQ(line.substr(0, SMALL_SUMMARY_START.size()), SMALL_SUMMARY_START);
    // The moments as the doubles themselves: read back, they are the same.
    JsonValue value;
    std::string error;
    ASSERT_TRUE(parse_json(line, &value, &error)) << error;
    const JsonValue &moments = value["moments"];
    EXPECT_EQ(moments.keys, (std::vector<std::string>{"count", "mean_us", "m2_us2"}));
    // Exact equality on purpose: the digits written must be enough for strtod to find the very
    // same double. With fewer digits, halves read back from files would no longer merge as they
    // were counted.
    EXPECT_EQ(strtod(moments["mean_us"].number_text.c_str(), nullptr), series->round_trips.mean);
    EXPECT_EQ(strtod(moments["m2_us2"].number_text.c_str(), nullptr), series->round_trips.m2);
    // The last member of the line is an object, so two braces close together before the line feed.
    EXPECT_EQ(line.substr(line.size() - 3), "}}\n");

    // A closed loop has no rates asked or achieved, and no lateness to tell.
    series->load.rate_asked = 0;
    series->load.rate_achieved = 0;
    // A rate of 0 alone would leave the five recorded values in place; with an empty histogram
    // there is no least value and no percentile, which the summary must show as null and not as 0.
    series->load.lateness = LatencyHistogram{};
    ASSERT_TRUE(parse_json(json_summary(*series), &value, &error)) << error;
    for (const char *key : {"rate_asked", "rate_achieved", "late_p99_ms"})
        EXPECT_EQ(value[key].kind, JsonValue::Kind::NULL_VALUE) << key;
    EXPECT_EQ(value["histogram"]["lateness"]["min_us"].kind, JsonValue::Kind::NULL_VALUE);
    // The empty histogram keeps its "buckets" member, as an empty array.
    EXPECT_TRUE(value["histogram"]["lateness"]["buckets"].items.empty());
}

// Every histogram full, every status and failure counted at its greatest:
// the line still fits its buffer whole.
TEST(LoadSummary, TheLargestSummaryFitsItsBuffer)
{
    auto series = std::make_unique<SeriesStats>();
    auto fill = [](LatencyHistogram &histogram) {
        // No bucket is zero, so none can be left out of the list of pairs, and each count has the
        // 20 digits of the greatest 64-bit value.
        histogram.counts.fill(UINT64_MAX);
        histogram.total = UINT64_MAX;
        // The highest value that the histogram takes has the most digits, so it serves as the
        // least value too, although a real series would have smaller ones.
        histogram.min_us = HISTOGRAM_HIGHEST_US;
        histogram.max_us = HISTOGRAM_HIGHEST_US;
    };
    fill(series->round_trip_histogram);
    fill(series->load.lateness);
    for (auto &verdict : series->verdicts) {
        verdict.count = INT64_MAX / VERDICT_COUNT; // as many digits, and the hits add up
        fill(verdict.round_trips);
    }
    // Every status gets a count, so each one that the summary can name appears as a member with a
    // count of 19 digits.
    series->statuses.fill(INT64_MAX);
    series->load.errors.fill(INT64_MAX);
    series->sent = series->connections = series->resent = series->load.bytes = INT64_MAX;
    // In order: count, mean, m2, least and greatest. The two doubles have 17 significant digits
    // and exponents of three digits, and INT64_MIN adds a sign to its 19 digits. The values make
    // no sense as moments; only the length of their text matters.
    series->round_trips = {INT64_MAX, -1.2345678901234567e-300, 1.2345678901234567e+300, INT64_MIN, INT64_MAX};
    series->load.elapsed_us = series->load.cut_us = INT64_MAX;
    // Without this flag the series would count as not cut, and the length of the cut's members
    // would go untested.
    series->load.cut = true;
    // Written without an exponent, -1e308 takes a sign and 309 digits before the point, far more
    // than any rate a run could reach.
    series->load.rate_asked = series->load.rate_achieved = -1e308;
    series->load.requests_per_s = series->load.bytes_per_s = -1e308;
    std::vector<char> buffer(LOAD_SUMMARY_TEXT_SIZE);
    int length = format_json_load_summary(buffer.data(), buffer.size(), *series);
    // A text that fills the buffer up to its terminator has length size - 1, just as one that was
    // cut there would, so the length must stay below that. If this fails after a new member is
    // added to the summary, LOAD_SUMMARY_TEXT_SIZE has to grow with it.
    ASSERT_LT(static_cast<size_t>(length), buffer.size() - 1);
    std::string line(buffer.data(), static_cast<size_t>(length));
    EXPECT_EQ(line.substr(line.size() - 3), "}}\n");
    JsonValue value;
    std::string error;
    EXPECT_TRUE(parse_json(line, &value, &error)) << error;
}

// A set of exchanges drawn with a fixed seed: round trips from 20 us to
// 20 s, four verdicts, three statuses, failures of three kinds, lateness.
std::vector<Exchange> drawn_exchanges(size_t count)
{
    // The generator is made anew in every call, so two calls with the same count give the same
    // exchanges within one build. The numbers of mt19937_64 are fixed by the standard but those of
    // uniform_real_distribution are not, so tests must compare two views of one draw and not
    // expect literal values.
    std::mt19937_64 generator(29);
    // Drawn evenly in the logarithm, so 20 to 200 us is as likely as 2 to 20 s. A plain uniform
    // draw would put nearly all values above 1 s and leave the low buckets empty.
    std::uniform_real_distribution<double> exponent(std::log(20.0), std::log(20e6));
    const Verdict verdicts[] = {Verdict::HIT, Verdict::MISS, Verdict::STALE, Verdict::NONE};
    const int statuses[] = {200, 304, 503};
    const FailureKind failures[] = {FailureKind::CONNECT, FailureKind::TIMEOUT, FailureKind::READ};
    std::vector<Exchange> exchanges(count);
    for (Exchange &exchange : exchanges) {
        exchange.total_us = static_cast<int64_t>(std::exp(exponent(generator)));
        // The order of the draws matters: adding, removing or moving one changes every later
        // exchange of the set.
        exchange.verdict = verdicts[generator() % 4];
        exchange.status = statuses[generator() % 3];
        exchange.bytes = static_cast<int64_t>(generator() % 100000);
        // About one in 50 fails, near 400 of 20000. The second draw happens only for a failure.
        // Such an exchange keeps the time, status and bytes drawn above, which series_of then
        // ignores.
        exchange.failure = generator() % 50 == 0 ? failures[generator() % 3] : FailureKind::NONE;
        // From 0 to 4999 us, so that values fall on both sides of the 1 ms after which a request
        // counts as late.
        exchange.late_us = static_cast<int64_t>(generator() % 5000);
        exchange.opened = generator() % 10 == 0;
    }
    return exchanges;
}

// A run cut into parts that went side by side, each of its own size, and
// the whole run: its rates the sum of theirs, its time the longest one.
struct Runs {
    // In the order in which the parts cut the set; each owns its series, so a test may change one
    // without touching the whole.
    std::vector<std::unique_ptr<SeriesStats>> parts;
    // Counted in one pass over the full set and not merged from the parts, which makes it an
    // independent answer to compare a merge with.
    std::unique_ptr<SeriesStats> whole;
};

Runs drawn_runs(double rate_asked, int parts)
{
    std::vector<Exchange> exchanges = drawn_exchanges(20000);
    // A closed loop asks for no rate and achieves none, so both stay 0 in the parts and in their
    // sums.
    double achieved = rate_asked > 0 ? 49.5 : 0;
    Runs runs;
    RunFigures whole{0, 0, 0, 0, 0};
    size_t from = 0;
    for (int part = 0; part < parts; part++) {
        // Each part but the last takes 9/20 of what is left, and the last takes the rest, so no
        // exchange is lost to rounding. Of 20000, two parts get 9000 and 11000; three get 9000,
        // 4950 and 6050. Unequal sizes matter: with equal ones a merge that ignored the counts
        // when it averages the means would still pass.
        size_t to = part + 1 == parts ? exchanges.size() : from + (exchanges.size() - from) * 9 / 20;
        // Rates of a few binary digits: their sums are exact.
        RunFigures figures{5000000 + int64_t{part} * 1000001, rate_asked, achieved, 100.5 * (part + 1),
                           1000.25 * (part + 1)};
        runs.parts.push_back(series_of(exchanges, from, to, figures));
        // Each part runs 1.000001 s longer than the one before, so taking the latest time leaves
        // the longest at the end: 6000001 us for two parts. The rates are added to the sums so
        // far, which are read before whole is assigned.
        whole = {figures.elapsed_us, whole.rate_asked + rate_asked, whole.rate_achieved + achieved,
                 whole.requests_per_s + figures.requests_per_s, whole.bytes_per_s + figures.bytes_per_s};
        from = to;
    }
    // The exchanges are added here one after another, while a merge joins finished moments. The
    // two ways round differently, so the means agree closely but not always to the last bit.
    runs.whole = series_of(exchanges, 0, exchanges.size(), whole);
    return runs;
}

void expect_same_histogram(const LatencyHistogram &a, const LatencyHistogram &b, const char *what)
{
    // Names the histogram in the message of any failure below, since the same checks run for round
    // trips, lateness and each verdict.
    SCOPED_TRACE(what);
    EXPECT_EQ(a.counts, b.counts);
    EXPECT_EQ(a.total, b.total);
    EXPECT_EQ(a.min_us, b.min_us);
    EXPECT_EQ(a.max_us, b.max_us);
    // Follows from the four fields above, but checks as well that a percentile can be had from a
    // series that was read back or merged, also when its histogram is empty.
    for (double percent : {50.0, 90.0, 99.0, 99.9})
        EXPECT_EQ(histogram_percentile(a, percent), histogram_percentile(b, percent)) << percent;
}

double relative(double a, double b)
{
    // b is the wanted value. When it is 0 there is nothing to divide by and the plain distance is
    // used. A NaN on either side gives NaN, which is not below any bound, so the callers' checks
    // fail as they should.
    return b == 0 ? std::fabs(a) : std::fabs(a - b) / std::fabs(b);
}

// Every figure that a load's summary shows, equal (the mean and the
// variance within rounding).
void expect_same_series(const SeriesStats &got, const SeriesStats &want, bool exact)
{
    EXPECT_EQ(got.sent, want.sent);
    EXPECT_EQ(got.failed, want.failed);
    EXPECT_EQ(got.round_trips.count, want.round_trips.count);
    EXPECT_EQ(got.round_trips.min_us, want.round_trips.min_us);
    EXPECT_EQ(got.round_trips.max_us, want.round_trips.max_us);
    // Exact holds for a series that was written and read back, as its doubles survive the text. It
    // does not hold for a merged one, where rounding differs from a single pass.
    if (exact) {
        EXPECT_EQ(got.round_trips.mean, want.round_trips.mean);
        EXPECT_EQ(got.round_trips.m2, want.round_trips.m2);
    }
    EXPECT_LT(relative(got.round_trips.mean, want.round_trips.mean), 1e-9);
    // Compared as the deviation and not as m2, so that the bound applies to the figure that is
    // shown.
    EXPECT_LT(relative(running_stddev_us(got.round_trips), running_stddev_us(want.round_trips)), 1e-9);
    expect_same_histogram(got.round_trip_histogram, want.round_trip_histogram, "round trips");
    // Goes over every verdict, also those with no replies, so a count that lands under the wrong
    // verdict is seen from both sides.
    for (int verdict = 0; verdict < VERDICT_COUNT; verdict++) {
        EXPECT_EQ(got.verdicts[verdict].count, want.verdicts[verdict].count) << verdict;
        expect_same_histogram(got.verdicts[verdict].round_trips, want.verdicts[verdict].round_trips,
                              verdict_name(static_cast<Verdict>(verdict)));
    }
    EXPECT_EQ(got.statuses, want.statuses);
    EXPECT_EQ(got.connections, want.connections);
    EXPECT_EQ(got.resent, want.resent);
    const LoadFigures &a = got.load, &b = want.load;
    EXPECT_EQ(a.errors, b.errors);
    EXPECT_EQ(a.late, b.late);
    expect_same_histogram(a.lateness, b.lateness, "lateness");
    EXPECT_EQ(a.bytes, b.bytes);
    EXPECT_EQ(a.elapsed_us, b.elapsed_us);
    // Plain equality on doubles works for merged series because drawn_runs uses rates such as
    // 49.5, 100.5 and 1000.25, whose sums have no rounding. Rates such as 0.1 would make these
    // four lines fail for no real reason.
    EXPECT_EQ(a.rate_asked, b.rate_asked);
    EXPECT_EQ(a.rate_achieved, b.rate_achieved);
    EXPECT_EQ(a.requests_per_s, b.requests_per_s);
    EXPECT_EQ(a.bytes_per_s, b.bytes_per_s);
    EXPECT_EQ(a.cut, b.cut);
    EXPECT_EQ(a.cut_us, b.cut_us);
    EXPECT_EQ(a.cut_by_interrupt, b.cut_by_interrupt);
}

// The first place where two JSON values differ ("" when none); the moments'
// doubles may differ within 1e-9.
std::string json_difference(const JsonValue &got, const JsonValue &want, const std::string &path)
{
    // Must come before the comparison of number_text, in which two means that differ in the last
    // digit would already count as different.
    if (path == "/moments/mean_us" || path == "/moments/m2_us2")
        return relative(got.number, want.number) < 1e-9 ? "" : path + ": " + got.number_text + " " + want.number_text;
    // Numbers are compared as they are written, so 2.5 and 2.50 differ. Keys are compared as a
    // list, so their order counts too. Since the sizes and keys match once this is passed, the
    // loops below can index both values alike.
    if (got.kind != want.kind || got.number_text != want.number_text || got.text != want.text ||
        got.boolean != want.boolean || got.keys != want.keys || got.items.size() != want.items.size())
        return path + ": " + got.number_text + got.text + " against " + want.number_text + want.text;
    for (size_t i = 0; i < got.items.size(); i++) {
        // The path grows by the index or the key at every level, for instance
        // /histogram/buckets/0/1 for the count in the first bucket.
        std::string difference = json_difference(got.items[i], want.items[i], path + "/" + std::to_string(i));
        if (!difference.empty())
            return difference;
    }
    for (const std::string &key : got.keys) {
        std::string difference = json_difference(got[key], want[key], path + "/" + key);
        if (!difference.empty())
            return difference;
    }
    return "";
}

void expect_same_summary(const std::string &got, const std::string &want)
{
    JsonValue got_value, want_value;
    std::string error;
    // A fatal failure here leaves this function only; the test that called it goes on to its next
    // check.
    ASSERT_TRUE(parse_json(got, &got_value, &error)) << error << "\n" << got;
    ASSERT_TRUE(parse_json(want, &want_value, &error)) << error;
    EXPECT_EQ(json_difference(got_value, want_value, ""), "");
}

// When each half of a run was cut (-1: not cut), by an interrupt or by the
// grace after the duration, and when and by what the whole was.
struct Cuts {
    const char *what;
    // In microseconds from the start, as in cut_us. The -1 exists only in this table: the test
    // turns it into cut = false and cut_us = 0.
    int64_t first_us;
    bool first_by_interrupt;
    int64_t second_us;
    bool second_by_interrupt;
    // The later of the two cuts, together with the cause of that same cut.
    int64_t whole_us;
    bool whole_by_interrupt;
};
// The last two rows set the halves' causes against each other in both orders: 7000001 beats
// 2000000 and 6500000 beats 3000000, and each time the cause is that of the later cut. A merge
// that took the cause of its first or last input, or let an interrupt win, would fail one of the
// rows.
constexpr Cuts CUTS[] = {
    {"neither half cut", -1, false, -1, false, -1, false},
    {"the first half interrupted", 2000000, true, -1, false, 2000000, true},
    {"the second cut later, by the grace", 2000000, true, 7000001, false, 7000001, false},
    {"the first cut later, by the grace", 6500000, false, 3000000, true, 6500000, false},
};

TEST(Merge, HalvesReadBackAndMergedAreTheWhole)
{
    for (double rate_asked : {0.0, 50.0})
        for (const Cuts &cuts : CUTS) {
            SCOPED_TRACE(rate_asked > 0 ? "open loop" : "closed loop");
            SCOPED_TRACE(cuts.what);
            // Made again for each row, because the cuts are written into the series and the row
            // before must not show through.
            Runs halves = drawn_runs(rate_asked, 2);
            halves.parts[0]->load.cut = cuts.first_us >= 0;
            // An uncut half has to hold 0 here, the value that a summary without a cut gives when
            // read, or the exact comparison below would fail on cut_us.
            halves.parts[0]->load.cut_us = cuts.first_us >= 0 ? cuts.first_us : 0;
            halves.parts[0]->load.cut_by_interrupt = cuts.first_by_interrupt;
            halves.parts[1]->load.cut = cuts.second_us >= 0;
            halves.parts[1]->load.cut_us = cuts.second_us >= 0 ? cuts.second_us : 0;
            halves.parts[1]->load.cut_by_interrupt = cuts.second_by_interrupt;
            halves.whole->load.cut = cuts.whole_us >= 0;
            halves.whole->load.cut_us = cuts.whole_us >= 0 ? cuts.whole_us : 0;
            halves.whole->load.cut_by_interrupt = cuts.whole_by_interrupt;
            std::string first_line = json_summary(*halves.parts[0]);
            std::string second_line = json_summary(*halves.parts[1]);
            auto first = read_back(first_line);
            auto second = read_back(second_line);
            {
                SCOPED_TRACE("read back as counted");
                // Has to run before the merge, which adds the second half into *first and so
                // destroys the first half as it was read.
                expect_same_series(*first, *halves.parts[0], true);
                expect_same_series(*second, *halves.parts[1], true);
            }
            // The null pointer means that no sum overflowed; otherwise the name of the figure
            // comes back.
            EXPECT_EQ(series_merge(*first, *second), nullptr);
            expect_same_series(*first, *halves.whole, false);
            // The same once more through the text, which also covers what the writer derives from
            // the series, such as percentiles and ratios.
            expect_same_summary(json_summary(*first), json_summary(*halves.whole));
        }
}

// The connects' tries are read back and add up in a merge; the summary of
// an older run, without them, reads as one of no tries.
TEST(Merge, ConnectTriesReadBackAndAddUp)
{
    auto series = small_series();
    series->load.connect_tries = 7;
    const std::string line = json_summary(*series);
    const std::string tail = R"(,"connects":{"tries":7}})"
                             "\n";
    // Without this a line shorter than the tail would wrap the unsigned subtraction below, and
    // substr would throw out_of_range instead of failing the test with a message.
    ASSERT_GE(line.size(), tail.size());
    ASSERT_EQ(line.substr(line.size() - tail.size()), tail);
    auto read = read_back(line);
    EXPECT_EQ(read->load.connect_tries, 7);
    // The tail also holds the brace that closes the whole object, so one brace and the line feed
    // are put back after the cut.
    EXPECT_EQ(read_back(line.substr(0, line.size() - tail.size()) + "}\n")->load.connect_tries, 0);
    // The line is read a second time as the other input, so 7 and 7 make 14.
    series_merge(*read, *read_back(line));
    EXPECT_EQ(read->load.connect_tries, 14);
}

// A run's JSON Lines: records, then its summary line.
std::string run_output(const std::string &summary)
{
    // Nothing is put after the summary: it brings its own line feed, or lacks one when a test
    // wants that. An empty summary gives a run with records alone.
    return R"({"seq":1,"time":"2026-12-21T10:00:00.000000Z","ok":true})"
           "\n"
           R"({"seq":2,"time":"2026-12-21T10:00:00.100000Z","ok":false})"
           "\n" +
           summary;
}

// The line as Python's json module writes it: a blank after every colon
// and comma between tokens.
std::string with_blanks(const std::string &line)
{
    std::string spaced;
    bool in_string = false, escaped = false;
    for (char byte : line) {
        // The byte is copied first, so the blank added below comes after the colon or comma:
        // "hits":2, turns into "hits": 2, with a blank at the end.
        spaced += byte;
        if (in_string) {
            escaped = !escaped && byte == '\\';
            in_string = escaped || byte != '"';
        } else if (byte == '"') {
            in_string = true;
        } else if (byte == ':' || byte == ',') {
            spaced += ' ';
        }
    }
    return spaced;
}

// The line with its "summary" member last, where a writer that sorts its
// keys puts it.
std::string summary_member_last(const std::string &line)
{
    const std::string member = R"("summary":true)";
    std::string moved = line;
    // One more than the member's length, to take the comma after it as well. The member must be
    // there in exactly this spelling and have another one behind it; if it were missing, erase
    // would throw on the position npos.
    moved.erase(moved.find(member), member.size() + 1);
    // The last brace closes the outer object, so {"summary":true,"a":1} becomes
    // {"a":1,"summary":true}. The line feed behind it stays where it is.
    moved.insert(moved.rfind('}'), "," + member);
    return moved;
}

std::string without_line_feed(const std::string &line)
{
    // Takes off the last byte whatever it is, so it must be given a line as json_summary returns
    // it.
    return line.substr(0, line.size() - 1);
}

TEST(Merge, EverySummaryLineOfEveryInputIsARun)
{
    // Three parts, so that a merge has to go on from a result that is itself merged.
    Runs runs = drawn_runs(50, 3);
    std::vector<std::string> lines;
    for (const auto &part : runs.parts)
        lines.push_back(json_summary(*part));
    std::string whole = json_summary(*runs.whole);
    // A record longer than any summary passes by.
    std::string long_record = R"({"seq":3,"url":")" + std::string(LOAD_SUMMARY_TEXT_SIZE + 100, 'u') + "\"}\n";
    // Takes a plain function pointer, so that with_blanks and summary_member_last can be passed as
    // they are; the lambda below fits too because it captures nothing. The form is applied to the
    // summaries alone, not to the records.
    auto stream = [&](std::string (*form)(const std::string &)) {
        return run_output(form(lines[0])) + long_record + run_output(form(lines[1])) + run_output(form(lines[2]));
    };
    auto as_written = [](const std::string &line) { return line; };
    struct Case {
        const char *what;
        std::vector<std::string> files; // the contents of each file named
        std::string input;              // then standard input, when not empty
    } cases[] = {
        {"a file of each run", {run_output(lines[0]), run_output(lines[1]) + long_record, run_output(lines[2])}, ""},
        {"two runs in one file, then one without its line feed",
         {run_output(lines[0]) + long_record + run_output(lines[1]), run_output(without_line_feed(lines[2]))},
         ""},
        {"every run on standard input", {}, stream(as_written)},
        {"a file, then two runs on standard input",
         {run_output(lines[0])},
         run_output(lines[1]) + run_output(lines[2])},
        {"blanks after colons and commas", {stream(with_blanks)}, ""},
        {"the summary member last", {}, stream(summary_member_last)},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::string> args = {"--merge", "--format=json"};
        for (const std::string &content : c.files)
            args.push_back(make_temp_file(content));
        RunOptions options;
        // Standard input is a pipe in every case, also when it is empty and not named, so that the
        // client does not depend on the input of the test run itself.
        options.stdin_pipe = true;
        options.stdin_data = c.input;
        // A dash names standard input among the files. It goes last, after the files, which is the
        // order that the cases describe.
        if (!c.input.empty())
            args.emplace_back("-");
        RunResult merged = run_client(args, options);
        EXPECT_EQ(merged.status, 0) << merged.err;
        EXPECT_EQ(merged.err, "");
        // One expected result serves every case: how the runs are spread over files and input, and
        // how their lines are spaced, must not show in the merge.
        expect_same_summary(merged.out, whole);
        // The merge of three runs is a single summary line, and none of the records of the inputs
        // is passed on.
        EXPECT_EQ(std::count(merged.out.begin(), merged.out.end(), '\n'), 1);
    }
    // One run alone is that run's summary again.
    RunResult alone = run_client({"--merge", "--format=json", make_temp_file(run_output(lines[2]))});
    // Byte for byte, unlike the comparison above: with nothing to add, reading a summary and
    // writing it again must not change a digit, the doubles included.
    EXPECT_EQ(alone.out, lines[2]);
}

TEST(Merge, SumsThatOverflowAndFilesGivenTwiceAreRefused)
{
    // Half the greatest count of requests, every one failed: two of them
    // pass the greatest count.
    auto half = std::make_unique<SeriesStats>();
    // INT64_MAX / 2 + 1 is 2 to the power 62; twice that is one more than INT64_MAX. As many
    // failed as were sent, so there are 0 replies and the reader's check of requests less failed
    // holds with empty histograms.
    half->sent = half->failed = INT64_MAX / 2 + 1;
    std::string half_line = json_summary(*half);
    // Shows that one such line is accepted by itself, so the refusals below come from the sum and
    // not from a malformed line. The series it returns is not needed.
    read_back(half_line);
    std::string small = make_temp_file(run_output(json_summary(*small_series())));
    // Two files with equal content: they must not count as one file given twice, and so reach the
    // overflow.
    std::string halves[] = {make_temp_file(half_line), make_temp_file(half_line)};
    // The same file under another spelling, as /tmp/a becomes /tmp/./a. Comparing the arguments as
    // text would miss it.
    std::string small_again = small.substr(0, small.rfind('/')) + "/." + small.substr(small.rfind('/'));
    struct Case {
        std::vector<std::string> files;
        // With the small file here and also among the arguments, the case checks that a redirected
        // input is recognised as a file already named.
        std::string input_file; // standard input reads this file; else a pipe gives input
        std::string input;
        std::string err;
    } cases[] = {
        {{small, small}, "", "", "client: --merge: " + small + " is given twice\n"},
        {{small, halves[0], small_again}, "", "", "client: --merge: " + small_again + " is given twice\n"},
        {{small, "-"}, small, "", "client: --merge: standard input is given twice\n"},
        {{"-", "-"}, "", "", "client: --merge: standard input is given twice\n"},
        {{halves[0], halves[1]}, "", "", "client: ERROR: " + halves[1] + ": the merged \"requests\" overflows\n"},
        {{small, "-"}, "", half_line + half_line, "client: ERROR: standard input: the merged \"requests\" overflows\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.err);
        std::vector<std::string> args = {"--merge", "--format=json"};
        args.insert(args.end(), c.files.begin(), c.files.end());
        RunOptions options;
        options.stdin_file = c.input_file;
        options.stdin_pipe = c.input_file.empty();
        options.stdin_data = c.input;
        RunResult result = run_client(args, options);
        EXPECT_EQ(result.status, 1);
        // The first input is good in these cases, so this shows that no partial result is written
        // before the refusal.
        EXPECT_EQ(result.out, "") << "nothing on standard output";
        EXPECT_EQ(result.err, c.err);
    }
}

// Each sum of a merge at the greatest value its type holds still fits; one
// more of the same overflows, and the merge names the figure.
TEST(Merge, EverySumIsCheckedForOverflow)
{
    using Fill = void (*)(SeriesStats &);
    struct Case {
        // The name that series_merge must return. Two cases may share one, where a figure has more
        // than one sum that can overflow.
        const char *figure;
        Fill fill;
    } cases[] = {
        {"requests", [](SeriesStats &s) { s.sent = INT64_MAX; }},
        {"failed", [](SeriesStats &s) { s.failed = INT64_MAX; }},
        {"moments", [](SeriesStats &s) { s.round_trips.count = INT64_MAX; }},
        {"moments",
         [](SeriesStats &s) {
             // A count of 1, a mean of 0 and an m2 of 1e308: the counts add up to 2 without
             // trouble, but 2e308 is above the greatest double, about 1.8e308, and becomes
             // infinite.
             s.round_trips = {1, 0, 1e308, 5, 5};
         }},
        {"whole milliseconds",
         [](SeriesStats &s) {
             // The moments are kept small so that their own sums fit and the sum of whole
             // milliseconds is the one to overflow.
             s.round_trips = {1, 5, 0, 5, 5};
             s.whole_ms.sum_ms = INT64_MAX;
         }},
        {"histogram",
         [](SeriesStats &s) {
             // A single bucket at its greatest together with a total that matches it, so the
             // histogram is consistent and still fits once.
             s.round_trip_histogram.counts[7] = UINT64_MAX;
             s.round_trip_histogram.total = UINT64_MAX;
         }},
        {"verdicts", [](SeriesStats &s) { s.verdicts[static_cast<int>(Verdict::HIT)].count = INT64_MAX; }},
        {"verdicts",
         [](SeriesStats &s) { s.verdicts[static_cast<int>(Verdict::MISS)].round_trips.total = UINT64_MAX; }},
        {"statuses", [](SeriesStats &s) { s.statuses[599] = INT64_MAX; }},
        {"connections", [](SeriesStats &s) { s.connections = INT64_MAX; }},
        {"resent", [](SeriesStats &s) { s.resent = INT64_MAX; }},
        {"errors", [](SeriesStats &s) { s.load.errors[FAILURE_KIND_COUNT - 1] = INT64_MAX; }},
        {"late", [](SeriesStats &s) { s.load.late = INT64_MAX; }},
        {"lateness", [](SeriesStats &s) { s.load.lateness.total = UINT64_MAX; }},
        {"bytes", [](SeriesStats &s) { s.load.bytes = INT64_MAX; }},
        {"rate_asked", [](SeriesStats &s) { s.load.rate_asked = 1e308; }},
        {"rate_achieved", [](SeriesStats &s) { s.load.rate_achieved = 1e308; }},
        {"requests_per_s", [](SeriesStats &s) { s.load.requests_per_s = 1e308; }},
        {"bytes_per_s", [](SeriesStats &s) { s.load.bytes_per_s = 1e308; }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.figure);
        auto full = std::make_unique<SeriesStats>();
        c.fill(*full);
        auto merged = std::make_unique<SeriesStats>();
        // The first merge goes into an empty series, which makes it equal to full; the second adds
        // the same again. For a count that is 0 + INT64_MAX, which fits, and then twice INT64_MAX,
        // which does not.
        EXPECT_EQ(series_merge(*merged, *full), nullptr) << "the greatest value fits";
        const char *overflowed = series_merge(*merged, *full);
        // A merge that wrongly passes shows up as "none" in the message beside the name that was
        // wanted.
        EXPECT_STREQ(overflowed != nullptr ? overflowed : "none", c.figure);
    }
}

// A summary line is told by reading JSON up to its "summary" member, not by
// its first bytes.
TEST(Merge, SummaryLinesAreToldByTheirJson)
{
    struct Case {
        // What counts is a member of the outermost object whose value is true. The same words
        // nested in "x", inside a string or as elements of an array do not make a summary, nor
        // does a value cut short at "tr". A line that breaks off after the member does count, so
        // that it is refused with a reason and not passed over as a record.
        const char *text;
        bool summary;
    } cases[] = {
        {R"({"summary":true})", true},
        {R"(  { "summary" : true , "requests": 5})", true},
        {R"({"seq":1,"url":"x","summary":true})", true},
        {R"({"summary":true,"requests":)", true}, // the rest is the reader's to judge
        {R"({"summary":false})", false},
        {R"({"seq":1,"ok":true})", false},
        {R"({"x":{"summary":true}})", false},
        {R"(["summary",true])", false},
        {R"({"url":"{\"summary\":true}"})", false},
        {R"({"summary":tr)", false},
        {R"({"seq":1,"url":"uuu)", false},
        {R"(x{"summary":true})", false},
        {"", false},
    };
    for (const Case &c : cases)
        EXPECT_EQ(is_summary_line(c.text, strlen(c.text)), c.summary) << c.text;
}

TEST(Merge, ClassicAndDetailSummaries)
{
    std::string file = make_temp_file(json_summary(*small_series()));
    // No --format is given, so this is the format that the client falls back to.
    RunResult classic = run_client({"--merge", file});
    EXPECT_EQ(classic.status, 0);
    EXPECT_EQ(classic.out, "");
    // The label, the shard and the start show a dash because the summary carries none of them. The
    // overall p50 of 1.496 and the 1.500 of HIT stand for the same 1500 us, as explained by the
    // buckets in SMALL_SUMMARY_START.
    EXPECT_EQ(classic.err, "run 1: label -, shard -, started at -, 5 requests\n"
                           "5 requests in 2.000 s, 1 failed, 3500 bytes; 2.5 requests/s, 1750 bytes/s, 4 connections\n"
                           "round trip min/avg/max/stddev = 0.900/4.225/12.000/4.525 ms, "
                           "p50/p90/p99 = 1.496/11.968/11.968 ms\n"
                           "HIT                  2, p50/p90/p99 = 1.500/2.500/2.500 ms\n"
                           "MISS                 1, p50/p90/p99 = 12.000/12.000/12.000 ms\n"
                           "-                    1, p50/p90/p99 = 0.900/0.900/0.900 ms\n"
                           "errors: connect 1, unexpected 1\n"
                           "rate asked 2.5/s, achieved 2.5/s; 1 late by more than 1 ms, lateness p99 2.500 ms\n");

    RunResult detail = run_client({"--merge", "--format=detail", file});
    EXPECT_EQ(detail.status, 0);
    EXPECT_EQ(detail.out, "");
    // Today's detail summary (its histogram rows included), then the load's lines.
    EXPECT_EQ(detail.err.rfind("run 1: label -, shard -, started at -, 5 requests\n"
                               "5 requests, 4 replies, 1 failed (20% lost)\n"
                               "round trip min/avg/max/stddev = 0.900/4.225/12.000/4.525 ms\n",
                               0),
              0u)
        << detail.err;
    // Only the beginning and the end of the detail text are pinned down; the histogram rows
    // between them may change without touching this test.
    const std::string load_lines = "2.5 requests/s, 1750 bytes/s, 3500 bytes in 2.000 s\n"
                                   "verdict          count     p50 ms     p90 ms     p99 ms\n"
                                   "HIT                  2      1.500      2.500      2.500\n"
                                   "MISS                 1     12.000     12.000     12.000\n"
                                   "-                    1      0.900      0.900      0.900\n"
                                   "errors: connect 1, unexpected 1\n"
                                   "rate asked 2.5/s, achieved 2.5/s; 1 late by more than 1 ms, "
                                   "lateness p99 2.500 ms\n";
    // Keeps the unsigned subtraction below from wrapping when the text is too short.
    ASSERT_GE(detail.err.size(), load_lines.size());
    EXPECT_EQ(detail.err.substr(detail.err.size() - load_lines.size()), load_lines) << detail.err;
}

TEST(Merge, FilesThatCannotBeMergedAreRefused)
{
    std::string good = make_temp_file(json_summary(*small_series()));
    std::string summary = json_summary(*small_series());
    std::string other_version = summary;
    // Only the version's name changes; the buckets stay valid, so nothing but the check of the
    // version can refuse the line.
    other_version.replace(other_version.find(HISTOGRAM_VERSION), strlen(HISTOGRAM_VERSION), "log-linear-us-32x20");
    SeriesStats plain{};
    std::string plain_summary(size_t{2} * TEXT_BUF_SIZE, '\0');
    // The summary of a plain run: it has the "summary" member, so it is taken for a summary line,
    // and is then refused because it has no histogram to merge.
    plain_summary.resize(static_cast<size_t>(format_json_summary(plain_summary.data(), plain_summary.size(), plain)));
    struct Case {
        // Cut after 100 bytes, the summary ends on the comma behind avg_ms, so a key is due at
        // byte 101: positions count from 1 and name the first byte that does not fit. The overlong
        // case differs from the long record in the test above, which passes by because it is no
        // summary.
        std::string content; // of the second file
        std::string reason;  // after "client: ERROR: FILE: "
    } cases[] = {
        {run_output(other_version), "histogram version 'log-linear-us-32x20' is not 'log-linear-us-64x27'"},
        {run_output(""), "no summary line (a JSON object with \"summary\": true)"},
        {"", "no summary line (a JSON object with \"summary\": true)"},
        {run_output(plain_summary), "no \"histogram\" in the summary: not the summary of a load run"},
        {run_output(summary.substr(0, 100)), "not JSON at byte 101: a string expected"},
        {run_output(summary) + R"({"summary":true)" + std::string(LOAD_SUMMARY_TEXT_SIZE, ' ') + "}\n",
         "a summary line is longer than " + std::to_string(LOAD_SUMMARY_TEXT_SIZE - 1) + " bytes"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.reason);
        std::string bad = make_temp_file(c.content);
        // The good file comes first, so it has been read by the time the bad one is refused; the
        // message must still name the bad one.
        RunResult result = run_client({"--merge", "--format=json", good, bad});
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(result.out, "") << "nothing on standard output";
        EXPECT_EQ(result.err, "client: ERROR: " + bad + ": " + c.reason + "\n");
    }
    RunResult missing = run_client({"--merge", good, "/nonexistent/run.json"});
    EXPECT_EQ(missing.status, 1);
    EXPECT_EQ(missing.err, "client: ERROR: /nonexistent/run.json: No such file or directory\n");
    // An input that is open but holds no bytes is refused like a file without a summary, and is
    // not taken for a run of 0 requests.
    RunOptions empty_input;
    empty_input.stdin_pipe = true;
    RunResult piped = run_client({"--merge", "-"}, empty_input);
    EXPECT_EQ(piped.status, 1);
    EXPECT_EQ(piped.err, "client: ERROR: standard input: no summary line (a JSON object with \"summary\": true)\n");
}

// line with the first occurrence of from replaced by to; from must be there.
std::string edited(const std::string &line, const std::string &from, const std::string &to)
{
    size_t at = line.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    // EXPECT_NE does not leave the function. Returning the line unchanged keeps replace from
    // throwing on npos, and the failure above already names the text that was not found.
    if (at == std::string::npos)
        return line;
    std::string result = line;
    result.replace(at, from.size(), to);
    return result;
}

TEST(Merge, MalformedSummariesAreRefusedWithTheirReasons)
{
    const std::string line = json_summary(*small_series());
    const std::string start = R"({"summary":true,)";
    // Closed properly and 40 levels deep, past the limit of 32, so the depth is the only thing
    // wrong with it.
    std::string nested = "0";
    for (int i = 0; i < 40; i++)
        nested = "[" + nested + "]";
    struct Case {
        // Each edited line has one thing wrong, so the reason names one check. With "requests" at
        // 6, less 1 failed, 5 replies are due against 4; with status 200 at 9, the one 503 makes
        // 10. A min_ms of 0.9004 would be 900.4 us, and 2e3 is refused although it is whole,
        // because of how it is written.
        std::string text;
        // Compared in full, so a reworded message has to be changed here too. Byte positions in it
        // depend on the members before that point in the summary: a new one near the start would
        // shift them.
        std::string reason;
    } cases[] = {
        {"", "not JSON at byte 1: an object expected"},
        {"[]", "not JSON at byte 1: an object expected"},
        {line.substr(0, 40), "not JSON at byte 41: ',' or '}' expected"},
        {line.substr(0, line.size() - 1) + "x",
         "not JSON at byte " + std::to_string(line.size()) + ": the end of the line expected"},
        {edited(line, start, R"({"summary":false,)"), "\"summary\" is not true"},
        {edited(line, start, start + R"("late":0,)"), "\"late\" is given twice"},
        {edited(line, R"({"tries":0})", R"({"tries":0,"tries":0})"), "\"connects\": \"tries\" is given twice"},
        {edited(line, R"({"tries":0})", R"({"tries":-1})"), "\"connects\": -1 is not a count"},
        {edited(line, R"("requests":5,)", R"("requests":-5,)"), "\"requests\": -5 is not a count"},
        {edited(line, R"("requests":5,)", R"("requests":5.0,)"), "\"requests\": 5.0 is not a count"},
        {edited(line, R"("requests":5,)", R"("requests":99999999999999999999,)"),
         "\"requests\": 99999999999999999999 is not a count"},
        {edited(line, R"("requests":5,)", R"("requests":"5",)"), "not JSON at byte 28: a number expected"},
        {edited(line, R"("requests":5,)", R"("requests":6,)"),
         "the replies (4) are not the requests (6) less the failed (1)"},
        {edited(line, R"("min_ms":0.900,)", R"("min_ms":0.9004,)"),
         "\"min_ms\": 0.9004 is not a whole number of microseconds"},
        {edited(line, R"("min_ms":0.900,)", R"("min_ms":null,)"),
         "min_ms and max_ms are null when, and only when, there is no reply"},
        {edited(line, R"("duration_s":2.000000,)", R"("duration_s":2e3,)"),
         "\"duration_s\": 2e3 is not a whole number of microseconds"},
        {edited(line, R"("bytes_per_s":1750,)", R"("bytes_per_s":-1,)"),
         "\"bytes_per_s\": -1 is not a number of 0 or more"},
        {edited(line, R"("statuses":{"200":3,)", R"("statuses":{"099":3,)"),
         "\"statuses\": '099' is no status from 100 to 999"},
        {edited(line, R"("statuses":{"200":3,)", R"("statuses":{"200":9,)"),
         "the statuses count 10 replies, more than 4"},
        {edited(line, R"("verdicts":{"HIT":{"count":2,)", R"("verdicts":{"HOT":{"count":2,)"),
         "\"verdicts\": 'HOT' is no verdict"},
        {edited(line, R"("verdicts":{"HIT":{"count":2,)", R"("verdicts":{"HIT":{"count":3,)"),
         "verdict HIT: the histogram holds 2 values, not its count 3"},
        {edited(line, R"("errors":{"connect":1,)", R"("errors":{"refused":1,)"),
         "\"errors\": 'refused' is no kind of failure"},
        {edited(line, R"("errors":{"connect":1,)", R"("errors":{"none":1,)"),
         "\"errors\": 'none' is no kind of failure"},
        {edited(line, R"("min_ms":0.900,)", R"("min_ms":12.001,)"), "min_ms is above max_ms"},
        {edited(line, R"("buckets":[[304,1],)", R"("buckets":[[1728,1],)"),
         "\"histogram\": bucket 1728 is not from 0 to 1727"},
        {edited(line, R"("buckets":[[304,1],)", R"("buckets":[[304,2],)"),
         "the histogram holds 5 values, not the 4 replies"},
        {edited(line, R"("buckets":[[304,1],)", R"("buckets":[[304,18446744073709551615],)"),
         "\"histogram\": the counts add up past 18446744073709551615"},
        {edited(line, R"("min_us":1500,"max_us":2500)", R"("min_us":2600,"max_us":2500)"),
         "\"histogram of HIT\": min_us 2600 and max_us 2500 are not in order from 1 to 3600000000"},
        {edited(line, R"("min_us":100,"max_us":2500,)", R"("max_us":2500,)"),
         "\"histogram of the lateness\": no \"min_us\""},
        {edited(line, R"(,"lateness":{)", R"(,"late_ness":{)"), "\"histogram\": no \"lateness\""},
        {edited(line, R"("moments":{"count":4,)", R"("moments":{"count":3,)"),
         "the moments count 3 values, not the 4 replies"},
        {edited(line, R"("moments":{"count":4,)", R"("moments":{)"), "\"moments\": no \"count\""},
        {edited(line, R"(,"moments":{)", R"(,"moment":{)"), "no \"moments\" in the summary"},
        {edited(line, start, start + R"("cut_s":1.500000,)"), "\"cut_s\" and \"cut_by\" come together"},
        {edited(line, start, start + R"("cut_by":"grace",)"), "\"cut_s\" and \"cut_by\" come together"},
        {edited(line, start, start + R"("cut_s":1.5,"cut_by":"deadline",)"),
         "\"cut_by\": 'deadline' is neither \"interrupt\" nor \"grace\""},
        {edited(line, start, start + R"("cut_s":-1,"cut_by":"grace",)"),
         "\"cut_s\": -1 is not a whole number of microseconds"},
        {edited(line, start, start + R"("x":)" + nested + ","), "not JSON at byte 54: nested deeper than 32"},
        {edited(line, start, start + R"("x":"a\q",)"), "not JSON at byte 23: an escape expected"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        // A new series for every case, so nothing that a refused line may have left behind reaches
        // the next one.
        auto series = std::make_unique<SeriesStats>();
        TextBuffer reason{};
        EXPECT_FALSE(parse_load_summary(c.text.data(), c.text.size(), *series, reason));
        EXPECT_EQ(std::string(reason.data()), c.reason);
    }
    // What the reader passes over: keys it does not know, white space, a
    // line feed at the end, the figures that follow from the others.
    std::string tolerated = edited(line, start, "{ \"summary\" : true , \"host\":{\"name\":[1,\"a\\u0041\"]},");
    // The percentile can go because it is worked out again from the histogram, which is the part
    // that a merge needs.
    tolerated = edited(tolerated, R"("p50_ms":1.496,)", "");
    auto series = read_back(tolerated + "\r\n");
    // Exact, as only the text around the figures was changed and not one of the figures
    // themselves.
    expect_same_series(*series, *small_series(), true);
    // Every kind of failure that a run counts is one that a merge reads.
    for (int kind = 1; kind < FAILURE_KIND_COUNT; kind++) {
        // Starts at kind 1, as 0 is NONE, whose name "none" is refused in the cases above.
        std::string errors = std::string(R"("errors":{")") + FAILURE_KIND_NAMES[kind] + R"(":7})";
        auto read = read_back(edited(line, R"("errors":{"connect":1,"unexpected":1})", errors));
        // The 7 is more than the 5 requests of the line and is still accepted: errors are not
        // weighed against the requests or the failed ones.
        EXPECT_EQ(read->load.errors[static_cast<size_t>(kind)], 7) << FAILURE_KIND_NAMES[kind];
    }
}

TEST(LoadProgress, TheLineSoFar)
{
    auto with_errors = small_series();
    auto no_reply = std::make_unique<SeriesStats>();
    series_add_failure(*no_reply);
    // series_add_failure counts the request as sent and failed but knows nothing of the kind, so
    // the error is set by hand, as series_of does it.
    no_reply->load.errors[static_cast<int>(FailureKind::TIMEOUT)] = 1;
    struct Case {
        // Borrowed from the unique_ptrs above, which outlive the table.
        const SeriesStats *series;
        int64_t elapsed_us;
        // The first series has 1 failed request but 2 errors, since its 503 counts as one. An
        // elapsed time of 0 must give a rate of 0.0 and not a division by zero; 1 request in 3 s
        // gives 0.3. Without a reply there are dashes and not zeros.
        const char *line;
    } cases[] = {
        {with_errors.get(), 2000000, "5 requests, 2.5/s, p50 1.496 ms, p99 11.968 ms, hits 66.7%, 2 errors"},
        {with_errors.get(), 0, "5 requests, 0.0/s, p50 1.496 ms, p99 11.968 ms, hits 66.7%, 2 errors"},
        {no_reply.get(), 3000000, "1 requests, 0.3/s, p50 -, p99 -, hits -, 1 errors"},
    };
    for (const Case &c : cases) {
        char line[256];
        int length = format_progress_line(line, sizeof line, *c.series, c.elapsed_us);
        EXPECT_EQ(std::string(line, static_cast<size_t>(length)), c.line);
    }
    // Room for 11 characters and the terminator. The line is cut there, still ends with its
    // terminator, and the length returned is that of the text kept, not of the full line, so a
    // caller can write that many bytes straight from the buffer.
    char cut[12];
    EXPECT_EQ(format_progress_line(cut, sizeof cut, *with_errors, 1000000), 11);
    EXPECT_STREQ(cut, "5 requests,");
}

} // namespace
