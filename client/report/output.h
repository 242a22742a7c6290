// SPDX-License-Identifier: MIT
// Renderings of what the exchanges did: each reads the records and the
// statistics of the series, and nothing else learns a format.
#ifndef CLIENT_REPORT_OUTPUT_H
#define CLIENT_REPORT_OUTPUT_H

#include <cstddef>
#include <cstdint>

#include "client/records.h"
#include "client/report/stats.h"

// The record of one request in the format of the run: the detail line on
// standard error or a JSON object on standard output (the timing line of
// the classic format is ping mode's own); nothing in the classic format.
void show_record(const RunSettings &settings, const ExchangeRecord &record);

// The closing lines of a series in the detail and JSON formats.
void show_series_summary(const RunSettings &settings, const SeriesStats &series);

// The messages a check's line may give as its cause: that of the series'
// first failed exchange, and that of its first reply outside the statuses
// or verdicts expected (each empty for none).
struct CheckMessages {
    const char *first_failure;
    const char *first_unexpected;
};
// The line of --check, as check_state judges the series: the state, its
// cause (of a state that is not OK), the figures, then the performance
// data.
int format_check_line(char *buffer, size_t size, const RunSettings &settings, const SeriesStats &series,
                      const CheckMessages &messages);
// The line of a check that cannot tell, with the message of what stopped it
// as its cause, and the same written to standard output.
int format_unknown_check_line(char *buffer, size_t size, const char *message);
void show_unknown_check_line(const char *message);
// Most bytes of a check's cause; a longer one is cut, ending in "...".
constexpr size_t MOST_CHECK_CAUSE = 120;

// Pure parts, called directly by the tests.
// Appends formatted text at *length, bounded by size; the text is cut when
// it does not fit, and *length stops at the end of the buffer.
__attribute__((format(printf, 4, 5))) void append(char *buffer, size_t size, size_t *length, const char *format, ...);
// Microseconds as milliseconds with three decimals ("12.345"); "-" or
// "null" (none_text) for a negative value.
const char *milliseconds_text(int64_t us, const char *none_text, char (&buffer)[32]);
// text as the contents of a JSON string, escaped: quotes, backslashes,
// control characters and bytes that are not UTF-8. Returns the length
// written (the output is cut at a character when it does not fit).
size_t json_escape(const char *text, char *out, size_t size);
// A wall-clock time in microseconds as RFC 3339 UTC with microseconds.
int format_rfc3339(char *buffer, size_t size, int64_t wall_us);
// The same with milliseconds.
int format_rfc3339_ms(char *buffer, size_t size, int64_t wall_us);
// The room of one record's line: an escaped text takes at most six bytes
// for each of its own (\u00XX), so a record with a URL or a message of
// TEXT_BUF_SIZE always fits, whole with its line end.
constexpr size_t RECORD_TEXT_SIZE = size_t{8} * TEXT_BUF_SIZE;
// with_url: the line ends with the request's URL (a series over a list).
int format_detail_line(char *buffer, size_t size, const ExchangeRecord &record, bool with_url = false);
int format_json_record(char *buffer, size_t size, const RunSettings &settings, const ExchangeRecord &record);
int format_json_summary(char *buffer, size_t size, const SeriesStats &series);
// The JSON summary of a load: the keys of format_json_summary, then the
// load's figures and what a merge needs to give every figure again (the
// buckets of every histogram, their least and greatest values, the moments
// in full precision). A buffer of LOAD_SUMMARY_TEXT_SIZE (summary.h) holds
// any series whole.
int format_json_load_summary(char *buffer, size_t size, const SeriesStats &series);

// The summaries of a load (output.cpp): beside the series' summary in the
// form the format asks, the rates, the counts and percentiles by verdict,
// the failures by kind, and in JSON what a merge needs (the histograms'
// buckets, the moments).
void show_load_summary(const RunSettings &settings, const SeriesStats &series);
// The progress line of a load so far, without its line end (it is redrawn
// in place): requests, rate, p50 and p99, hit ratio, errors.
int format_progress_line(char *buffer, size_t size, const SeriesStats &series, int64_t elapsed_us);

#endif
