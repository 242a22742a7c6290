// SPDX-License-Identifier: MIT
// The statistics of a series of exchanges: exact running figures, a
// histogram of fixed size for percentiles, and the counts of a series.
// Pure: no I/O, no state of its own, no allocation.
#ifndef CLIENT_STATS_H
#define CLIENT_STATS_H

#include <array>
#include <cstdint>

#include "client/head.h"

// Exact count, min, max, mean and population standard deviation (Welford's method), in us.
struct RunningStats {
    int64_t count = 0;
    double mean = 0;
    double m2 = 0; // sum of the squared differences from the mean
    int64_t min_us = 0;
    int64_t max_us = 0;
};
void running_add(RunningStats &stats, int64_t value_us);
double running_stddev_us(const RunningStats &stats); // 0 for fewer than two values

// Log-linear buckets in a fixed array (HdrHistogram's idea): values below 64
// us have a bucket each; each doubling above splits into 64 buckets of equal
// width, so a bucket is at most 1/64 of its values wide and its middle is
// within 1/128 of any of them. Any value from 1 us to one hour is kept with a
// relative error of at most 1%; values below 1 us count as 1 us, above an
// hour as an hour.
constexpr int64_t HISTOGRAM_LOWEST_US = 1;
constexpr int64_t HISTOGRAM_HIGHEST_US = int64_t{3600} * 1000 * 1000;
constexpr int HISTOGRAM_BUCKETS = 64 + 26 * 64; // below 64, then the doublings from 2^6 to 2^31
struct LatencyHistogram {
    std::array<uint64_t, HISTOGRAM_BUCKETS> counts{};
    uint64_t total = 0;
    int64_t min_us = 0; // of the values as counted, when total > 0
    int64_t max_us = 0;
};
void histogram_record(LatencyHistogram &histogram, int64_t value_us);
// The nearest-rank percentile (0 < percent <= 100): the smallest value v such that at least
// percent% of the values are <= v, within 1% of the exact one; 0 when empty.
int64_t histogram_percentile(const LatencyHistogram &histogram, double percent);
// Up to most_rows rows of equal width spanning [min_us, max_us] (one row when they are
// equal), each with the count of values that fall into it; returns the number of rows.
// A row holds from_us to to_us, both included; the next row begins at to_us + 1, and the
// last one, which may be narrower, ends at max_us. Every value counts in exactly one row
// (one outside the span in the first or the last). Returns 0 when most_rows < 1 or
// max_us < min_us.
struct HistogramRow {
    int64_t from_us;
    int64_t to_us;
    uint64_t count;
};
int histogram_rows(const LatencyHistogram &histogram, int64_t min_us, int64_t max_us, HistogramRow *rows,
                   int most_rows);

// The accounting of a whole series.
struct SeriesStats {
    int64_t sent = 0, failed = 0; // exchanges made; of them failed
    RunningStats round_trips;     // of the replies
    LatencyHistogram round_trip_histogram;
    struct {
        int64_t count = 0;
        LatencyHistogram round_trips;
    } verdicts[VERDICT_COUNT];            // indexed by Verdict
    std::array<int64_t, 1000> statuses{}; // replies by status 100-999 (others not counted)
    int64_t connections = 0;              // connections opened
    int64_t resent = 0;                   // requests sent again after a kept connection had gone
};
void series_add_reply(SeriesStats &series, int64_t total_us, int status, Verdict verdict);
void series_add_failure(SeriesStats &series);
// Counts what an exchange did with connections: a new one opened for it, a
// request sent again.
void series_add_connection(SeriesStats &series, bool opened, bool resent);
int64_t series_replies(const SeriesStats &series);
int loss_percent(const SeriesStats &series);        // whole percent, 0-100; a loss above 0 never shows as 0
int64_t series_hits(const SeriesStats &series);     // HIT, STALE and REVALIDATED: served from the cache's store
int64_t series_misses(const SeriesStats &series);   // MISS and BYPASS
double series_hit_ratio(const SeriesStats &series); // hits / (hits + misses); negative when both are 0

#endif
