// SPDX-License-Identifier: MIT
// The figures of a run in the Prometheus text format (version 0.0.4), as
// the node exporter's textfile collector and the Pushgateway read them: a
// rendering of the run's statistics record, written at the run's end.
#ifndef CLIENT_REPORT_METRICS_H
#define CLIENT_REPORT_METRICS_H

#include <cstdint>
#include <cstdio>

#include "client/records.h"
#include "client/report/stats.h"

// The upper bounds of the round trip's histogram buckets, in microseconds:
// the same for every run, so that the buckets of runs add up.
constexpr int METRICS_BUCKET_COUNT = 19;
inline constexpr int64_t METRICS_BUCKET_BOUNDS_US[METRICS_BUCKET_COUNT] = {
    100,    200,    500,     1000,    2000,    5000,     10000,    20000,    50000,   100000,
    200000, 500000, 1000000, 2000000, 5000000, 10000000, 20000000, 30000000, 60000000};

// What the rendering reads beside the statistics.
struct MetricsFigures {
    const SeriesStats *series = nullptr;
    const char *url = nullptr; // the value of the url label; none without
    int64_t run_us = 0;        // how long the run took
    int check_state = -1;      // with --check: 0 to 3; negative without
};

// Writes the figures to out, one family after the other, each with its HELP
// and TYPE lines; false when a write fails.
bool write_metrics(FILE *out, const MetricsFigures &figures);

// Before the run: refuses (ending the run) a --metrics file whose directory
// cannot take the temporary file that the figures are written through, and
// notes when the run begins. Nothing without --metrics.
void prepare_metrics(const RunSettings &settings);
// At the run's end: the figures of series to the --metrics file, through a
// temporary file in its directory renamed over it, or to standard output.
// check_unknown: a check that could not tell (state 3 whatever the series).
// Nothing without --metrics; a file that cannot be written ends the run.
void save_run_metrics(const RunSettings &settings, const SeriesStats &series, bool check_unknown = false);

#endif
