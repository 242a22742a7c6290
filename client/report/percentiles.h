// SPDX-License-Identifier: MIT
// The percentile distribution of a series' round trips in HdrHistogram's
// text form (the table of its outputPercentileDistribution, with 5 ticks to
// each half of the distance to 100%, in milliseconds), which HdrHistogram's
// plotter and hdr-plot read. A rendering of the series' histogram and
// moments alone.
#ifndef CLIENT_REPORT_PERCENTILES_H
#define CLIENT_REPORT_PERCENTILES_H

#include <cstddef>

#include "client/report/stats.h"

// The percentile levels halve their distance to 100% every 5 rows, and
// stop where a double no longer tells the next level from the last (after
// 256 of them), so that a table of any count has at most this many rows,
// the row at 100% included.
constexpr int MOST_PERCENTILE_ROWS = 400;
// The most bytes of a table, terminator included: the header, every row at
// its widest and the three closing lines.
constexpr size_t PERCENTILE_TABLE_TEXT_SIZE = 512 + size_t{MOST_PERCENTILE_ROWS} * 96;

// Writes the table of histogram into buffer (the header, a row at each
// percentile level up to the one that reaches the greatest value's bucket,
// a row at 100% of the greatest value itself, then the mean, standard
// deviation and greatest value of moments, the count and the bucket
// layout); a histogram without values gives the header and the closing
// lines alone. Returns the length written, cut short
// only in a buffer below PERCENTILE_TABLE_TEXT_SIZE.
int format_percentile_table(char *buffer, size_t size, const LatencyHistogram &histogram, const RunningStats &moments);

// The table of the series' round trips on standard error, after its summary.
void show_percentile_table(const SeriesStats &series);

#endif
