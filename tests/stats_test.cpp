// SPDX-License-Identifier: MIT
// The statistics of a series: running figures against a two-pass
// computation, percentiles against a sorted copy, flat memory, the text
// histogram's rows, and the loss and hit figures.
#include "client/http/head.h"
#include "client/report/stats.h"
#include "tests/skip.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <gtest/gtest.h>
#include <memory>
#include <numeric>
#include <random>
#include <type_traits>
#include <vector>
#if defined(__GLIBC__)
#include <malloc.h>
#endif

#ifdef CLIENT_SANITIZE
// Declared by hand for builds with a sanitizer, whose runtime takes the place of the C library's
// allocator; heap_in_use asks it for the bytes in use.
extern "C" size_t __sanitizer_get_current_allocated_bytes();
#endif

namespace {

// The first factor is 64 bits wide so that the whole product is: 3,600,000,000 does not fit in a
// 32-bit int.
constexpr int64_t HOUR_US = int64_t{3600} * 1000 * 1000;

// The values come from a function, so each set is built when its case runs and freed at the end of
// that round, rather than several sets of a million values being held at once.
struct Series {
    const char *what;
    std::function<std::vector<int64_t>()> values;
};

std::vector<int64_t> repeated(int64_t value, size_t count)
{
    // The round brackets matter: with braces this would be a list of two elements, value and
    // count.
    return std::vector<int64_t>(count, value);
}

// count values drawn by draw from a generator with a fixed seed.
std::vector<int64_t> drawn(size_t count, const std::function<int64_t(std::mt19937_64 &)> &draw)
{
    // A new generator with the same seed for each call, so a series does not depend on which were
    // drawn before it, and a failure can be repeated.
    std::mt19937_64 generator(21);
    std::vector<int64_t> values(count);
    for (int64_t &value : values)
        value = draw(generator);
    return values;
}

// Feeds each series to running_add one value at a time and compares the result with figures
// computed from the stored values, which need two passes: one for the mean, one for the squared
// distances from it.
TEST(RunningStats, AgreeWithATwoPassComputation)
{
    const Series series[] = {
        {"one value", [] { return repeated(1234, 1); }},
        {"two values",
         [] {
             return std::vector<int64_t>{100, 300};
         }},
        {"equal values", [] { return repeated(777, 1000); }},
        {"large values near an hour",
         [] {
             // Values near 3.6e9 that differ by less than 1000. Their squares are about 1.3e19,
             // far beyond 2^53, up to which a double holds every whole number, so a deviation
             // worked out from a sum of squares would lose the small spread.
             return drawn(10000, [](std::mt19937_64 &g) { return HOUR_US - static_cast<int64_t>(g() % 1000); });
         }},
        {"a million values",
         [] { return drawn(1000000, [](std::mt19937_64 &g) { return static_cast<int64_t>(g() % 2000000); }); }},
    };
    for (const Series &s : series) {
        SCOPED_TRACE(s.what);
        std::vector<int64_t> values = s.values();
        RunningStats stats;
        for (int64_t value : values)
            running_add(stats, value);
        // The two-pass figures, in long double.
        long double sum = 0;
        for (int64_t value : values)
            sum += value;
        long double mean = sum / values.size();
        long double squares = 0;
        for (int64_t value : values)
            squares += (value - mean) * (value - mean);
        // The sum is divided by n, not n - 1. For 100 and 300 the mean is 200, the squares add up
        // to 20000, and the root of 20000 / 2 is 100. A single value has a deviation of 0.
        double stddev = values.size() < 2 ? 0 : static_cast<double>(std::sqrt(squares / values.size()));
        EXPECT_EQ(stats.count, static_cast<int64_t>(values.size()));
        EXPECT_EQ(stats.min_us, *std::min_element(values.begin(), values.end()));
        EXPECT_EQ(stats.max_us, *std::max_element(values.begin(), values.end()));
        EXPECT_NEAR(stats.mean, static_cast<double>(mean), 1e-9 * static_cast<double>(mean));
        // The fixed part of the tolerance is for series of equal values, whose deviation is 0 and
        // would otherwise leave no room for rounding.
        EXPECT_NEAR(running_stddev_us(stats), stddev, 1e-6 * stddev + 1e-6);
    }
    EXPECT_EQ(running_stddev_us(RunningStats{}), 0);
}

// The nearest-rank percentile of sorted values: the value at rank
// ceil(n * tenths / 1000), counted in whole numbers.
int64_t exact_percentile(const std::vector<int64_t> &sorted, int tenths)
{
    // Adding 999 before the division rounds up without floating point: 50 values at 140 tenths
    // give (7000 + 999) / 1000 = 7, and 21 values at 50 tenths give 2049 / 1000 = 2.
    size_t rank = (sorted.size() * static_cast<size_t>(tenths) + 999) / 1000;
    // Ranks count from 1 and indexes from 0. The maximum keeps a rank of 0, which 0 tenths would
    // give, from wrapping round to a huge index. The vector must not be empty.
    return sorted[std::max<size_t>(rank, 1) - 1];
}

TEST(LatencyHistogram, PercentilesWithinOnePercentOfASortedCopy)
{
    constexpr size_t COUNT = 1000000;
    const Series distributions[] = {
        {"uniform",
         [] { return drawn(COUNT, [](std::mt19937_64 &g) { return 1 + static_cast<int64_t>(g() % 1000000); }); }},
        {"exponential-like",
         [] {
             return drawn(COUNT, [](std::mt19937_64 &g) {
                 return 1 + static_cast<int64_t>(std::exponential_distribution<double>(1.0 / 800)(g));
             });
         }},
        {"bimodal",
         [] {
             return drawn(COUNT, [](std::mt19937_64 &g) {
                 // About half the values lie in 150 to 249 and half in 40000 to 59999, with
                 // nothing between. The median falls close to the gap, where a small error in rank
                 // can give a value hundreds of times too large or too small.
                 return g() % 2 ? 150 + static_cast<int64_t>(g() % 100) : 40000 + static_cast<int64_t>(g() % 20000);
             });
         }},
        {"all equal", [] { return repeated(4321, COUNT); }},
        {"from 1 us to an hour",
         [] {
             return drawn(COUNT, [](std::mt19937_64 &g) {
                 // The exponent is drawn evenly, so each doubling of the value is about equally
                 // likely and buckets of all widths are filled, not mainly the widest ones.
                 return static_cast<int64_t>(
                     std::exp(std::uniform_real_distribution<double>(0, std::log(HOUR_US))(g)));
             });
         }},
    };
    auto histogram = std::make_unique<LatencyHistogram>();
    for (const Series &d : distributions) {
        SCOPED_TRACE(d.what);
        *histogram = LatencyHistogram{};
        std::vector<int64_t> values = d.values();
        for (int64_t value : values)
            histogram_record(*histogram, value);
        std::sort(values.begin(), values.end());
        // Tenths of a percent as whole numbers, so that exact_percentile needs no rounding; the
        // histogram is given the same figure as a percentage, 999 as 99.9.
        for (int tenths : {500, 900, 990, 999, 1000}) {
            SCOPED_TRACE(tenths);
            int64_t exact = exact_percentile(values, tenths);
            int64_t estimate = histogram_percentile(*histogram, tenths / 10.0);
            // The bound is a whole-number division: 43 for an exact value of 4321, and 0 below
            // 100, where the estimate must match exactly.
            EXPECT_LE(std::abs(estimate - exact), exact / 100) << "exact " << exact << ", estimate " << estimate;
        }
        EXPECT_EQ(histogram->total, COUNT);
    }
}

TEST(LatencyHistogram, EdgesOfItsRange)
{
    auto histogram = std::make_unique<LatencyHistogram>();
    // An empty histogram gives 0, a value no record can produce, since the smallest value counted
    // is 1.
    EXPECT_EQ(histogram_percentile(*histogram, 50), 0);
    // Below 1 us counts as 1 us, above an hour as an hour.
    histogram_record(*histogram, 0);
    histogram_record(*histogram, -5);
    EXPECT_EQ(histogram_percentile(*histogram, 100), 1);
    histogram_record(*histogram, 10 * HOUR_US);
    EXPECT_EQ(histogram_percentile(*histogram, 100), HOUR_US);
    // Three records are held now: 1, 1 and an hour. Half of 3 is 1.5, which rounds up to rank 2,
    // still a 1.
    EXPECT_EQ(histogram_percentile(*histogram, 50), 1);
    // Small values are exact, and so is the rank: 14% of 50 is 7 although
    // 0.14 * 50 comes out a hair above 7 in binary.
    *histogram = LatencyHistogram{};
    for (int64_t value = 1; value <= 50; value++)
        histogram_record(*histogram, value);
    const struct {
        // The values 1 to 50 are recorded once each, so the value expected is the rank itself:
        // 2.1% of 50 is 1.05 and gives rank 2, while 99.9% is 49.95 and gives rank 50.
        double percent;
        int64_t value;
    } ranks[] = {{1, 1}, {2, 1}, {2.1, 2}, {14, 7}, {28, 14}, {50, 25}, {56, 28}, {99.9, 50}, {100, 50}};
    for (const auto &rank : ranks)
        EXPECT_EQ(histogram_percentile(*histogram, rank.percent), rank.value) << rank.percent;
}

// A bucket is one value wide below 128 and doubles with each doubling of
// the values above; the value that stands for a bucket lies in it, within
// the least and greatest values counted.
TEST(LatencyHistogram, BucketWidthsAndTheirValues)
{
    // From 128 on, values between 2^k and 2^(k+1) share the width 2^(k-6): 1000000 lies above
    // 2^19, so its width is 2^13 = 8192. Half a bucket is thus at most 1/128 of the values in it,
    // less than the 1% that the percentile test allows. Values out of range take the width at the
    // nearest end: ten hours counts as one, which lies above 2^31 and gives 2^25.
    const struct {
        int64_t value_us, width;
    } widths[] = {{-3, 1}, {1, 1}, {127, 1}, {128, 2}, {255, 2}, {256, 4}, {1000000, 8192}, {10 * HOUR_US, 1 << 25}};
    for (const auto &w : widths)
        EXPECT_EQ(histogram_bucket_width(w.value_us), w.width) << w.value_us;
    // A value and one four times as large, each alone in its bucket: the
    // first bucket and the last that hold a value stand for those values.
    for (int64_t value : {int64_t{7}, int64_t{129}, int64_t{1000}, int64_t{1000000}}) {
        auto histogram = std::make_unique<LatencyHistogram>();
        histogram_record(*histogram, value);
        histogram_record(*histogram, value * 4);
        // Neither search below needs a bound of its own, because two values were just recorded and
        // so a bucket that is not empty is met from either end.
        int first = 0, last = HISTOGRAM_BUCKETS - 1;
        while (histogram->counts[first] == 0)
            first++;
        while (histogram->counts[last] == 0)
            last--;
        EXPECT_LT(std::llabs(histogram_bucket_value(*histogram, first) - value), histogram_bucket_width(value));
        EXPECT_LT(std::llabs(histogram_bucket_value(*histogram, last) - value * 4), histogram_bucket_width(value * 4));
        // Together with the check of the distance this pins the result from both sides: for 129,
        // whose bucket is 2 wide, 129 and 130 alone pass.
        EXPECT_GE(histogram_bucket_value(*histogram, first), value);
        EXPECT_LE(histogram_bucket_value(*histogram, last), value * 4);
    }
}

// Bytes in use on the heap, as the allocator counts them.
bool heap_in_use(size_t *bytes)
{
#if defined(CLIENT_SANITIZE)
    *bytes = __sanitizer_get_current_allocated_bytes();
    return true;
#elif defined(__GLIBC__)
    // Two figures are needed: uordblks counts the blocks handed out from the heap proper, hblkhd
    // the large ones that malloc maps separately.
    struct mallinfo2 info = mallinfo2();
    *bytes = info.uordblks + info.hblkhd;
    return true;
#else
    (void)bytes;
    // The caller's variable is left as it was, so the result has to be checked before the number
    // is used.
    return false;
#endif
}

static_assert(sizeof(LatencyHistogram) <= 32 * 1024);
// A member such as a std::vector would make the type fail this at compile time, before the test
// below could see the heap grow.
static_assert(std::is_trivially_copyable_v<LatencyHistogram> && std::is_trivially_copyable_v<SeriesStats>,
              "the statistics own no memory elsewhere");

TEST(LatencyHistogram, FlatMemoryOverAMillionRecords)
{
    auto histogram = std::make_unique<LatencyHistogram>();
    auto series = std::make_unique<SeriesStats>();
    size_t before = 0;
    SKIP_UNLESS(heap_in_use(&before), "no way to read the heap's use with this C library");
    // The count sees an allocation of the size of 10,000 more records.
    char *volatile block = static_cast<char *>(malloc(80000));
    // The write and the volatile pointer keep the compiler from dropping an allocation that
    // nothing else uses. The 80000 bytes stand for 10,000 records of 8 bytes, and seeing them
    // proves that the measure would notice stored records.
    block[0] = 1;
    size_t with_block = 0;
    heap_in_use(&with_block);
    free(block);
    EXPECT_GE(with_block, before + 80000);

    // Read afresh once the trial block is freed, so that neither that block nor the checks above
    // count against the loop. Both statistics objects were allocated earlier and are part of this
    // figure.
    heap_in_use(&before);
    std::mt19937_64 generator(7);
    for (int i = 0; i < 1000000; i++) {
        // Values run up to two hours, so about half of them exceed the histogram's range, and the
        // clamping of large values is covered too.
        int64_t value = static_cast<int64_t>(generator() % (2 * HOUR_US));
        histogram_record(*histogram, value);
        series_add_reply(*series, {value, 200 + i % 5, static_cast<Verdict>(i % VERDICT_COUNT)});
    }
    size_t after = 0;
    heap_in_use(&after);
    EXPECT_EQ(after, before);
    EXPECT_EQ(histogram->total, 1000000u);
    EXPECT_EQ(series_replies(*series), 1000000);
}

// One call of histogram_rows and the number of rows it must give. The span from min_us to max_us
// is chosen freely and may be narrower than the values; most_rows must not exceed 12, the size of
// the array that the test passes.
struct RowsCase {
    const char *what;
    std::vector<int64_t> values;
    int64_t min_us, max_us;
    int most_rows;
    int rows; // expected
};

TEST(LatencyHistogram, RowsCoverEveryValueExactlyOnce)
{
    std::vector<int64_t> wide =
        drawn(100000, [](std::mt19937_64 &g) { return 100 + static_cast<int64_t>(g() % 900000); });
    std::vector<int64_t> small;
    // Each value is recorded as many times as its size, 1176 records in all, so neighbouring rows
    // have different counts and a value put in the wrong row changes the sums.
    for (int64_t value = 1; value <= 48; value++)
        for (int64_t times = 0; times < value; times++)
            small.push_back(value);
    // The expected numbers follow from a row width of span / most_rows, rounded up. The 48 values
    // from 1 to 48 in 10 rows need a width of 5, and the last row is 46 to 48. The 12 values from
    // 1 to 12 in 5 rows need a width of 3, which 4 rows already cover. A span of 3 values cannot
    // fill more than 3 rows.
    const RowsCase cases[] = {
        {"all equal: one row", repeated(250, 1000), 250, 250, 12, 1},
        {"exact small values, rows of four", small, 1, 48, 12, 12},
        {"a span narrower than the rows asked for", {5, 6, 7, 7}, 5, 7, 12, 3},
        {"a span that does not divide evenly", small, 1, 48, 10, 10},
        {"a span that leaves a row out", small, 1, 12, 5, 4},
        {"a wide span", wide, *std::min_element(wide.begin(), wide.end()),
         *std::max_element(wide.begin(), wide.end()), 12, 12},
        {"values outside the span count in the first or the last row", {1, 50, 60, 5000}, 50, 60, 12, 11},
        {"one row asked for", wide, 100, 1000000, 1, 1},
    };
    auto histogram = std::make_unique<LatencyHistogram>();
    for (const RowsCase &c : cases) {
        SCOPED_TRACE(c.what);
        *histogram = LatencyHistogram{};
        for (int64_t value : c.values)
            histogram_record(*histogram, value);
        HistogramRow rows[12];
        int count = histogram_rows(*histogram, c.min_us, c.max_us, rows, c.most_rows);
        // This has to stop the test on failure, since a wrong count would lead the lines below to
        // read rows that were not filled.
        ASSERT_EQ(count, c.rows);
        EXPECT_EQ(rows[0].from_us, c.min_us);
        EXPECT_EQ(rows[count - 1].to_us, c.max_us);
        int64_t width = rows[0].to_us - rows[0].from_us + 1;
        uint64_t counted = 0;
        for (int i = 0; i < count; i++) {
            SCOPED_TRACE(i);
            if (i > 0) {
                EXPECT_EQ(rows[i].from_us, rows[i - 1].to_us + 1);
            }
            if (i + 1 < count) {
                EXPECT_EQ(rows[i].to_us - rows[i].from_us + 1, width);
            } else {
                // The last row ends at max_us and may be narrower than the others: 46 to 48 is 3
                // wide where the rest are 5.
                EXPECT_LE(rows[i].to_us - rows[i].from_us + 1, width);
            }
            // The values surely inside the row (more than 1% from its
            // edges), and those that may be counted in it (within 1%).
            uint64_t surely = 0, maybe = 0;
            for (int64_t value : c.values) {
                int64_t v = std::clamp(value, c.min_us, c.max_us);
                // The division gives 0 for values below 100, so for the small series both counts
                // are the same and each row must be exact.
                int64_t slack = v / 100;
                bool first = i == 0, last = i + 1 == count;
                // The first row takes in all that lies below it and the last all that lies above.
                // For a row from 995 on, a value of 1000 has a slack of 10: 990 falls short of the
                // edge, so it is not surely inside, but it may be counted there.
                if ((first || v - slack >= rows[i].from_us) && (last || v + slack <= rows[i].to_us))
                    surely++;
                if ((first || v + slack >= rows[i].from_us) && (last || v - slack <= rows[i].to_us))
                    maybe++;
            }
            EXPECT_GE(rows[i].count, surely);
            EXPECT_LE(rows[i].count, maybe);
            counted += rows[i].count;
        }
        // The rows join without gaps, so a total equal to the number of values means that none was
        // dropped or counted twice.
        EXPECT_EQ(counted, c.values.size());
    }
    HistogramRow row;
    // Asking for no rows, or for a span whose end lies before its start, gives 0 rows.
    EXPECT_EQ(histogram_rows(*histogram, 1, 10, &row, 0), 0);
    EXPECT_EQ(histogram_rows(*histogram, 10, 1, &row, 1), 0);
}

TEST(SeriesStats, CountsOfEachReply)
{
    auto series = std::make_unique<SeriesStats>();
    const struct {
        int64_t total_us;
        int status;
        Verdict verdict;
    } replies[] = {
        {1000, 200, Verdict::MISS},       {200, 200, Verdict::HIT},     {220, 200, Verdict::HIT},
        {240, 304, Verdict::REVALIDATED}, {5000, 503, Verdict::NONE},   {900, 0, Verdict::NONE},
        {300, 99, Verdict::STALE},        {310, 1000, Verdict::BYPASS},
    };
    for (const auto &reply : replies)
        series_add_reply(*series, {reply.total_us, reply.status, reply.verdict});
    series_add_failure(*series);
    // The eight replies and the one failure are all counted as sent, while the round trips below
    // count just the replies.
    EXPECT_EQ(series->sent, 9);
    EXPECT_EQ(series->failed, 1);
    EXPECT_EQ(series_replies(*series), 8);
    EXPECT_EQ(series->round_trips.count, 8);
    EXPECT_EQ(series->round_trips.min_us, 200);
    EXPECT_EQ(series->round_trips.max_us, 5000);
    EXPECT_EQ(series->round_trip_histogram.total, 8u);
    EXPECT_EQ(series->statuses[200], 3);
    EXPECT_EQ(series->statuses[304], 1);
    EXPECT_EQ(series->statuses[503], 1);
    EXPECT_EQ(std::accumulate(series->statuses.begin(), series->statuses.end(), int64_t{0}), 5)
        << "statuses 0, 99 and 1000 are not counted";
    // Replies whose status is outside the table still count under their verdict. With two values
    // the median is the lower one, as half of 2 is rank 1: 900 of 900 and 5000, and 200 of 200 and
    // 220.
    const struct {
        Verdict verdict;
        int64_t count;
        int64_t median_us;
    } verdicts[] = {
        {Verdict::NONE, 2, 900},        {Verdict::HIT, 2, 200},   {Verdict::MISS, 1, 1000},
        {Verdict::REVALIDATED, 1, 240}, {Verdict::STALE, 1, 300}, {Verdict::BYPASS, 1, 310},
    };
    for (const auto &v : verdicts) {
        SCOPED_TRACE(verdict_name(v.verdict));
        const auto &of = series->verdicts[static_cast<int>(v.verdict)];
        EXPECT_EQ(of.count, v.count);
        EXPECT_EQ(of.round_trips.total, static_cast<uint64_t>(v.count));
        EXPECT_NEAR(histogram_percentile(of.round_trips, 50), v.median_us, v.median_us / 100);
    }
}

// The percentage is rounded down, 2 lost of 3 giving 66 and 999 of 1000 giving 99, so 100 means
// that no reply came. A loss under 1% is raised to 1, as with 1 lost of 100000, so 0 means that
// nothing was lost. A series with nothing sent gives 0.
TEST(SeriesStats, LossPercent)
{
    const struct {
        int64_t replies, failures;
        int percent;
    } cases[] = {
        {0, 0, 0},  {10, 0, 0},  {1, 1, 50},   {999, 1, 1}, {99999, 1, 1},
        {1, 2, 66}, {0, 4, 100}, {1, 999, 99}, {3, 1, 25},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << c.replies << " replies, " << c.failures << " failures");
        auto series = std::make_unique<SeriesStats>();
        for (int64_t i = 0; i < c.replies; i++)
            series_add_reply(*series, {100, 200, Verdict::NONE});
        for (int64_t i = 0; i < c.failures; i++)
            series_add_failure(*series);
        EXPECT_EQ(loss_percent(*series), c.percent);
    }
}

// HIT, REVALIDATED and STALE count as hits, MISS and BYPASS as misses. Replies with NONE and
// failures count as neither, so they leave the ratio alone: three hits beside one NONE and two
// failures still give 1.
TEST(SeriesStats, HitsMissesAndTheirRatio)
{
    const struct {
        std::vector<Verdict> verdicts;
        int failures;
        int64_t hits, misses;
        double ratio; // negative: none
    } cases[] = {
        {{}, 0, 0, 0, -1},
        {{Verdict::NONE, Verdict::NONE}, 3, 0, 0, -1},
        {{Verdict::HIT, Verdict::MISS}, 0, 1, 1, 0.5},
        {{Verdict::HIT, Verdict::HIT, Verdict::HIT, Verdict::NONE}, 2, 3, 0, 1},
        {{Verdict::MISS, Verdict::BYPASS}, 0, 0, 2, 0},
        {{Verdict::STALE, Verdict::REVALIDATED, Verdict::BYPASS, Verdict::MISS, Verdict::NONE}, 1, 2, 2, 0.5},
        {{Verdict::HIT, Verdict::REVALIDATED, Verdict::MISS}, 0, 2, 1, 2.0 / 3},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << c.hits << " hits, " << c.misses << " misses");
        auto series = std::make_unique<SeriesStats>();
        for (Verdict verdict : c.verdicts)
            series_add_reply(*series, {100, 200, verdict});
        for (int i = 0; i < c.failures; i++)
            series_add_failure(*series);
        EXPECT_EQ(series_hits(*series), c.hits);
        EXPECT_EQ(series_misses(*series), c.misses);
        // With neither hits nor misses there is no ratio, which a negative result marks. It cannot
        // be 0, the true ratio of a series that has misses and no hits.
        if (c.ratio < 0) {
            EXPECT_LT(series_hit_ratio(*series), 0);
        } else {
            EXPECT_DOUBLE_EQ(series_hit_ratio(*series), c.ratio);
        }
    }
}

} // namespace
