// SPDX-License-Identifier: MIT
// The statistics of a series: Welford's running mean and variance, a
// log-linear histogram in a fixed array for the percentiles and the text
// histogram, and the loss and hit counts of a series.
#include "client/stats.h"

#include <algorithm>
#include <bit>
#include <cmath>

void running_add(RunningStats &stats, int64_t value_us)
{
    if (stats.count == 0 || value_us < stats.min_us)
        stats.min_us = value_us;
    if (stats.count == 0 || value_us > stats.max_us)
        stats.max_us = value_us;
    stats.count++;
    double value = static_cast<double>(value_us);
    double delta = value - stats.mean;
    stats.mean += delta / static_cast<double>(stats.count);
    stats.m2 += delta * (value - stats.mean);
}

double running_stddev_us(const RunningStats &stats)
{
    if (stats.count < 2)
        return 0;
    // Rounding can leave the sum of squares a hair below 0 for equal values.
    return std::sqrt(std::max(0.0, stats.m2 / static_cast<double>(stats.count)));
}

namespace {

constexpr int SUB_BITS = 6; // 64 buckets to each doubling
constexpr int64_t SUB_COUNT = 1 << SUB_BITS;

// The bucket of value, which is within the histogram's range. Above 64,
// the value's top SUB_BITS + 1 bits (64 to 127) pick the bucket within its
// doubling.
constexpr int bucket_of(int64_t value)
{
    if (value < SUB_COUNT)
        return static_cast<int>(value);
    int shift = std::bit_width(static_cast<uint64_t>(value)) - 1 - SUB_BITS;
    return static_cast<int>(shift * SUB_COUNT + (value >> shift));
}

// The least value of bucket index, and its width.
int64_t bucket_low(int index, int64_t *width)
{
    int shift = index < SUB_COUNT ? 0 : static_cast<int>(index / SUB_COUNT) - 1;
    *width = int64_t{1} << shift;
    return (index - shift * SUB_COUNT) << shift;
}

// The last bucket ends at 2^32 - 1, beyond an hour.
static_assert(bucket_of((int64_t{1} << 32) - 1) == HISTOGRAM_BUCKETS - 1);
static_assert(bucket_of(HISTOGRAM_HIGHEST_US) < HISTOGRAM_BUCKETS);

// The value that stands for the values of bucket index: its middle, kept
// within the least and greatest values counted, which makes it only nearer
// to each of them.
int64_t bucket_value(const LatencyHistogram &histogram, int index)
{
    int64_t width = 0;
    int64_t low = bucket_low(index, &width);
    return std::clamp(low + width / 2, histogram.min_us, histogram.max_us);
}

} // namespace

void histogram_record(LatencyHistogram &histogram, int64_t value_us)
{
    int64_t value = std::clamp(value_us, HISTOGRAM_LOWEST_US, HISTOGRAM_HIGHEST_US);
    if (histogram.total == 0 || value < histogram.min_us)
        histogram.min_us = value;
    if (histogram.total == 0 || value > histogram.max_us)
        histogram.max_us = value;
    histogram.counts[bucket_of(value)]++;
    histogram.total++;
}

int64_t histogram_percentile(const LatencyHistogram &histogram, double percent)
{
    if (histogram.total == 0)
        return 0;
    // The rank of the value wanted, from 1. A percentage such as 99.9 is not
    // exact in binary: a product that should be whole may come out a hair
    // above, which must not raise the rank by one.
    double total = static_cast<double>(histogram.total);
    double wanted = std::min(percent, 100.0) / 100.0 * total;
    uint64_t rank = 1;
    if (wanted > 1)
        rank = static_cast<uint64_t>(std::ceil(wanted * (1 - 1e-12)));
    rank = std::min(rank, histogram.total);
    uint64_t seen = 0;
    for (int index = 0; index < HISTOGRAM_BUCKETS; index++) {
        seen += histogram.counts[index];
        if (seen >= rank)
            return bucket_value(histogram, index);
    }
    return histogram.max_us;
}

int histogram_rows(const LatencyHistogram &histogram, int64_t min_us, int64_t max_us, HistogramRow *rows, int most_rows)
{
    if (rows == nullptr || most_rows < 1 || max_us < min_us)
        return 0;
    // In unsigned arithmetic, so that any span fits.
    uint64_t span = static_cast<uint64_t>(max_us) - static_cast<uint64_t>(min_us);
    uint64_t count = std::min(static_cast<uint64_t>(most_rows), span + 1 == 0 ? span : span + 1);
    // The least width with which count rows cover the span + 1 values, and
    // the rows of that width needed (no more than count).
    uint64_t width = span / count + 1;
    count = span / width + 1;
    for (uint64_t i = 0; i < count; i++) {
        rows[i].from_us = static_cast<int64_t>(static_cast<uint64_t>(min_us) + i * width);
        rows[i].to_us =
            i + 1 == count ? max_us : static_cast<int64_t>(static_cast<uint64_t>(rows[i].from_us) + width - 1);
        rows[i].count = 0;
    }
    for (int index = 0; index < HISTOGRAM_BUCKETS; index++) {
        if (histogram.counts[index] == 0)
            continue;
        // value - min_us <= span, so the row is at most span / width = count - 1.
        int64_t value = std::clamp(bucket_value(histogram, index), min_us, max_us);
        rows[(static_cast<uint64_t>(value) - static_cast<uint64_t>(min_us)) / width].count += histogram.counts[index];
    }
    return static_cast<int>(count);
}

void series_add_reply(SeriesStats &series, int64_t total_us, int status, Verdict verdict)
{
    series.sent++;
    running_add(series.round_trips, total_us);
    histogram_record(series.round_trip_histogram, total_us);
    int index = static_cast<int>(verdict);
    if (index < 0 || index >= VERDICT_COUNT)
        index = static_cast<int>(Verdict::NONE);
    series.verdicts[index].count++;
    histogram_record(series.verdicts[index].round_trips, total_us);
    if (status >= 100 && status < static_cast<int>(series.statuses.size()))
        series.statuses[status]++;
}

void series_add_failure(SeriesStats &series)
{
    series.sent++;
    series.failed++;
}

void series_add_connection(SeriesStats &series, bool opened, bool resent)
{
    series.connections += opened ? 1 : 0;
    series.resent += resent ? 1 : 0;
}

int64_t series_replies(const SeriesStats &series)
{
    return series.sent - series.failed;
}

// Rounded down, so that 100 means every exchange failed; a loss below 1%
// shows as 1.
int loss_percent(const SeriesStats &series)
{
    if (series.sent <= 0 || series.failed <= 0)
        return 0;
    int64_t percent = series.failed * 100 / series.sent;
    return static_cast<int>(std::clamp<int64_t>(percent, 1, 100));
}

namespace {

int64_t verdict_count(const SeriesStats &series, Verdict verdict)
{
    return series.verdicts[static_cast<int>(verdict)].count;
}

} // namespace

int64_t series_hits(const SeriesStats &series)
{
    return verdict_count(series, Verdict::HIT) + verdict_count(series, Verdict::STALE) +
           verdict_count(series, Verdict::REVALIDATED);
}

int64_t series_misses(const SeriesStats &series)
{
    return verdict_count(series, Verdict::MISS) + verdict_count(series, Verdict::BYPASS);
}

double series_hit_ratio(const SeriesStats &series)
{
    int64_t hits = series_hits(series);
    int64_t told = hits + series_misses(series);
    if (told == 0)
        return -1;
    return static_cast<double>(hits) / static_cast<double>(told);
}
