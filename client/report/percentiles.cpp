// SPDX-License-Identifier: MIT
// The percentile distribution of a series' round trips in HdrHistogram's
// text form: its levels stepped as HdrHistogram's percentile iterator steps
// them, each row the value that stands for the first bucket whose values
// reach the level, then the moments and the bucket layout.
#include "client/report/output.h"
#include "client/report/percentiles.h"
#include "client/report/stats.h"

#include <array>
#include <cstdint>
#include <cstdio>

namespace {

constexpr int TICKS_PER_HALF = 5; // rows in each half of the distance to 100%
constexpr int MOST_HALVES = 58;   // TICKS_PER_HALF << (MOST_HALVES + 1) fits 64 bits

// The histogram's layout in HdrHistogram's terms: buckets of 128
// sub-buckets, the first holding the values below 128 one each, each later
// one twice as wide as the one before and holding only its upper half (its
// lower half is the one before), so that the counts are 64 for each bucket
// and 64 more for the first.
constexpr int HALF_SUB_BUCKETS = 64;
static_assert(HISTOGRAM_BUCKETS % HALF_SUB_BUCKETS == 0);
constexpr int HDR_BUCKETS = HISTOGRAM_BUCKETS / HALF_SUB_BUCKETS - 1;
constexpr int HDR_SUB_BUCKETS = 2 * HALF_SUB_BUCKETS;

// The percentile level after level. The distance to 100% is walked in
// halves, each in TICKS_PER_HALF equal steps: 10% steps to 50%, 5% steps to
// 75%, 2.5% to 87.5%, and so on. The halves passed are counted in exact
// doublings of the distance left, which gives the whole logarithm that
// HdrHistogram takes of 100 / (100 - level).
double next_level(double level)
{
    double distance = 100.0 - level;
    int halves = 0;
    while (halves < MOST_HALVES && distance * 2 <= 100.0) {
        distance *= 2;
        halves++;
    }
    int64_t ticks = int64_t{TICKS_PER_HALF} << (halves + 1);
    return level + 100.0 / static_cast<double>(ticks);
}

// One row: the value in milliseconds, the level as a fraction, the values
// counted up to the value's bucket and 1/(1 - fraction), which the row at
// 100% leaves out.
void append_row(char *buffer, size_t size, size_t *length, int64_t value_us, double level, uint64_t counted)
{
    char ms[32];
    double fraction = level / 100.0;
    if (level < 100.0)
        append(buffer, size, length, "%12s %2.12f %10llu %14.2f\n", milliseconds_text(value_us, "-", ms), fraction,
               static_cast<unsigned long long>(counted), 1 / (1 - fraction));
    else
        append(buffer, size, length, "%12s %2.12f %10llu\n", milliseconds_text(value_us, "-", ms), fraction,
               static_cast<unsigned long long>(counted));
}

// The row of each level up to the one that the greatest value's bucket
// reaches, then the row at 100%, of the greatest value itself. A level is
// reached at the first bucket whose values, with all below them, make at
// least that percentage of the total; one bucket may reach several levels.
// The levels end early (the row at 100% still written) where a double no
// longer tells the next level from the last, or when the rows run out.
void append_rows(char *buffer, size_t size, size_t *length, const LatencyHistogram &histogram)
{
    auto total = static_cast<double>(histogram.total);
    uint64_t counted = 0;
    double level = 0;
    int rows = 0;
    bool done = false;
    for (int index = 0; index < HISTOGRAM_BUCKETS && !done; index++) {
        if (histogram.counts[index] == 0)
            continue;
        counted += histogram.counts[index];
        while (!done && 100.0 * static_cast<double>(counted) / total >= level) {
            append_row(buffer, size, length, histogram_bucket_value(histogram, index), level, counted);
            rows++;
            double next = next_level(level);
            done = counted == histogram.total || next <= level || rows + 1 >= MOST_PERCENTILE_ROWS;
            level = next;
        }
    }
    append_row(buffer, size, length, histogram.max_us, 100.0, histogram.total);
}

} // namespace

int format_percentile_table(char *buffer, size_t size, const LatencyHistogram &histogram, const RunningStats &moments)
{
    size_t length = 0;
    if (size == 0)
        return 0;
    buffer[0] = '\0';
    append(buffer, size, &length, "%12s %14s %10s %14s\n\n", "Value", "Percentile", "TotalCount", "1/(1-Percentile)");
    if (histogram.total > 0)
        append_rows(buffer, size, &length, histogram);
    char ms[32];
    append(buffer, size, &length, "#[Mean    = %12.3f, StdDeviation   = %12.3f]\n", moments.mean / 1000,
           running_stddev_us(moments) / 1000);
    append(buffer, size, &length, "#[Max     = %12s, Total count    = %12llu]\n",
           milliseconds_text(moments.count > 0 ? moments.max_us : 0, "-", ms),
           static_cast<unsigned long long>(histogram.total));
    append(buffer, size, &length, "#[Buckets = %12d, SubBuckets     = %12d]\n", HDR_BUCKETS, HDR_SUB_BUCKETS);
    return static_cast<int>(length);
}

void show_percentile_table(const SeriesStats &series)
{
    static std::array<char, PERCENTILE_TABLE_TEXT_SIZE> text;
    int length = format_percentile_table(text.data(), text.size(), series.round_trip_histogram, series.round_trips);
    fwrite(text.data(), 1, static_cast<size_t>(length), stderr);
}
