// SPDX-License-Identifier: MIT
// The JSON summary of a load as a merge reads it back: the names and the
// bucket layout that the summary and its reader share, the most bytes a
// summary line can take, and the reader itself (pure: fed the bytes of one
// line, no I/O, no allocation).
#ifndef CLIENT_REPORT_SUMMARY_H
#define CLIENT_REPORT_SUMMARY_H

#include <cstddef>

#include "client/http/head.h"
#include "client/records.h"
#include "client/report/stats.h"

// The bucket layout of every histogram of the summary: microseconds, 64
// buckets of one below 64, then 26 doublings of 64 buckets each (27 groups
// of 64). A summary whose histograms have another layout cannot be merged.
constexpr char HISTOGRAM_VERSION[] = "log-linear-us-64x27";
static_assert(HISTOGRAM_BUCKETS == 64 * 27);

// The summary's name of each kind of failure, by FailureKind ("none" is
// never shown: it counts nothing).
inline constexpr const char *FAILURE_KIND_NAMES[FAILURE_KIND_COUNT] = {
    "none",    "lookup",     "connect", "tls",        "send",   "read",       "timeout",
    "framing", "unexpected", "request", "unfinished", "unsent", "interrupted"};

// The most bytes of a load's summary line, line feed and terminator
// included: every histogram with every bucket full, every status counted,
// every count at its greatest (the fixed keys take far less than 8 KiB).
constexpr size_t MOST_HISTOGRAM_TEXT = 128 + size_t{HISTOGRAM_BUCKETS} * sizeof("[1727,18446744073709551615],");
constexpr size_t MOST_STATUSES_TEXT = 900 * sizeof("\"999\":9223372036854775807,");
constexpr size_t LOAD_SUMMARY_TEXT_SIZE = 8192 + MOST_STATUSES_TEXT + (VERDICT_COUNT + 2) * MOST_HISTOGRAM_TEXT;

// Reads the load summary of text (length bytes: one line, its line feed
// left out or not) into series, which it clears first: the counts, the
// least and greatest round trips, the moments, the buckets of every
// histogram, the statuses, the failures by kind and the load's figures.
// The figures that follow from those (the percentiles, the average, the
// loss, the hit ratio) are passed over, and so is any key it does not know.
// The whole-millisecond figures and the connect, first-byte and size
// averages are not in a summary: they stay 0. False, with the reason in
// reason, for a text that is no JSON object, lacks a key of a load's
// summary, has histograms of another layout, or whose figures disagree
// with each other (a histogram that does not hold the replies counted).
bool parse_load_summary(const char *text, size_t length, SeriesStats &series, TextBuffer &reason);

// Whether text (length bytes: a line, or the first bytes of one) is a
// summary line: a JSON object with the member "summary": true at its top
// level, read as JSON (white space anywhere between tokens, the members in
// any order) up to that member. False for any other line, for one whose
// bytes are no JSON before that member, and for one whose given bytes end
// before it. Only the members before it need be well formed: whatever
// follows is parse_load_summary's to judge.
bool is_summary_line(const char *text, size_t length);

#endif
