// SPDX-License-Identifier: MIT
// The statistics of a series of exchanges: exact running figures, a
// histogram of fixed size for percentiles, and the counts of a series.
// Pure: no I/O, no state of its own, no allocation.
#ifndef CLIENT_REPORT_STATS_H
#define CLIENT_REPORT_STATS_H

#include <array>
#include <cstddef>
#include <cstdint>

#include "client/http/head.h"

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
// The value that stands for the values of bucket index (0 to HISTOGRAM_BUCKETS - 1), as the
// percentiles give it: the bucket's middle, kept within the least and greatest values counted.
int64_t histogram_bucket_value(const LatencyHistogram &histogram, int index);
// The width of the bucket that holds value_us (clamped as histogram_record clamps it): a value
// that stands for it differs from it by less than that.
int64_t histogram_bucket_width(int64_t value_us);
// The greatest value that bucket index (0 to HISTOGRAM_BUCKETS - 1) holds.
int64_t histogram_bucket_highest(int index);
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

// What the statistics take of one reply.
struct ReplyFigures {
    int64_t total_us = 0; // the round trip
    int status = 0;       // of the status line; 0 when none
    Verdict verdict = Verdict::NONE;
    int32_t total_ms = 0;       // the round trip in the whole milliseconds of the classic lines
    int64_t connect_us = -1;    // -1 where not measured
    int64_t first_byte_us = -1; // -1 where no byte came
    int64_t bytes = 0;
    bool certificate_told = false;  // the cache's certificate was seen on this reply's connection
    int64_t certificate_left_s = 0; // seconds until it expires (negative: since it expired)
};

// The round trips in whole milliseconds, as the classic timing lines and
// summary have always shown them.
struct WholeMillisecondStats {
    int32_t min_ms = 0;
    int32_t max_ms = 0;
    int64_t sum_ms = 0;
};

// The kinds of failure a load run counts, indexed as FailureKind's values.
constexpr int FAILURE_KIND_COUNT = 13;
// A request of an open loop that starts later than this after it was due is late.
constexpr int64_t LATE_AFTER_US = 1000;

// Who ran a load and when: read back by a merge, which shows each run's.
// The label is kept as its summary writes it (escaped as a JSON string's
// contents); MOST_LABEL_BYTES of printable bytes take at most twice as many.
constexpr size_t MOST_LABEL_BYTES = 64;
struct RunIdentity {
    int64_t started_wall_us = 0;                        // when the first request was due; 0 when not told
    std::array<char, 2 * MOST_LABEL_BYTES + 1> label{}; // empty when not told
    int32_t shard_index = 0;                            // with shard_count: the shard I of N; 0 for none
    int32_t shard_count = 0;
};

// What a run of many exchanges at once (a load) adds to its series: the
// failures by kind, how late the requests of an open loop started, and the
// rates. The rates are set when a run ends; runs that are merged went side
// by side, so their rates add.
struct LoadFigures {
    std::array<int64_t, FAILURE_KIND_COUNT> errors{}; // by FailureKind; UNEXPECTED also counts a 5xx reply
                                                      // where no statuses are expected (a reply all the same)
    int64_t late = 0;                                 // requests that started more than LATE_AFTER_US late
    LatencyHistogram lateness;                        // how late each request of an open loop started
    int64_t bytes = 0;                                // reply bytes of every exchange
    int64_t elapsed_us = 0;                           // from the run's start to the end of its last exchange
    double rate_asked = 0;                            // requests per second asked; 0 for a closed loop
    double rate_achieved = 0;                         // requests started per second in an open loop
    double requests_per_s = 0;                        // exchanges ended per second
    int64_t connect_tries = 0;                        // connects begun, every try after a failed one too
    int64_t reached = 0;                              // exchanges that reached the cache (a connection made or kept)
    double bytes_per_s = 0;
    bool cut = false;              // the load's end or an interrupt cut it
    int64_t cut_us = 0;            // when, from the start
    bool cut_by_interrupt = false; // the interrupt cut it (else the grace after the duration ran out)
    RunIdentity identity;          // the runner's; not merged (each run has its own)
};

// Replies by status (100-999) and verdict (indexed by Verdict).
using StatusVerdicts = std::array<std::array<int64_t, VERDICT_COUNT>, 1000>;

// The accounting of a whole series: the one record that every summary and
// the check read.
struct SeriesStats {
    int64_t sent = 0, failed = 0; // exchanges made; of them failed
    RunningStats round_trips;     // of the replies
    LatencyHistogram round_trip_histogram;
    WholeMillisecondStats whole_ms; // the same round trips as the classic lines show them
    RunningStats connects;          // of the replies
    RunningStats first_bytes;       // of the replies that brought a byte
    RunningStats sizes;             // bytes of the replies
    struct {
        int64_t count = 0;
        LatencyHistogram round_trips;
    } verdicts[VERDICT_COUNT];            // indexed by Verdict
    std::array<int64_t, 1000> statuses{}; // replies by status 100-999 (others not counted)
    StatusVerdicts status_verdicts{};     // the same replies, by status and by Verdict
    int64_t connections = 0;              // connections opened
    int64_t resent = 0;                   // requests sent again after a kept connection had gone
    int64_t unexpected = 0;               // replies outside --expect-status or --expect-verdict that a
                                          // check counts as replies (elsewhere they are failures)
    bool certificate_told = false;        // a reply's connection showed the cache's certificate
    int64_t certificate_left_s = 0;       // the least time any of them had left, in seconds
    LoadFigures load;                     // of a load run
};
void series_add_reply(SeriesStats &series, const ReplyFigures &reply);
void series_add_failure(SeriesStats &series);
// A reply that --expect-status or --expect-verdict does not allow, as a
// check counts it: a reply, judged by the lists instead of lost.
void series_add_unexpected_reply(SeriesStats &series, const ReplyFigures &reply);
// Counts what an exchange did with connections: a new one opened for it, a
// request sent again.
void series_add_connection(SeriesStats &series, bool opened, bool resent);
// Adds from to into, as if the exchanges of both had been one series (one
// that went side by side: the rates add, the time is the longest, a cut is
// the last of theirs). Exact for every count, bucket, least and greatest
// value; the means and variances combine exactly
// (Chan's pairwise formula), up to the rounding of doubles. Every sum is
// checked: running_merge and histogram_merge return false, into unchanged,
// when a count would pass its type's greatest value (or a moment would no
// longer be finite); series_merge returns null when every figure fits, else
// the name of the first that would not (the summary's key: "requests",
// "histogram", "statuses", ...), into then partly merged. The threads of
// one run cannot come near those bounds; summaries read from files can.
bool running_merge(RunningStats &into, const RunningStats &from);
bool histogram_merge(LatencyHistogram &into, const LatencyHistogram &from);
const char *series_merge(SeriesStats &into, const SeriesStats &from);
int64_t series_replies(const SeriesStats &series);
int loss_percent(const SeriesStats &series);        // whole percent, 0-100; a loss above 0 never shows as 0
int64_t series_hits(const SeriesStats &series);     // HIT, STALE and REVALIDATED: served from the cache's store
int64_t series_misses(const SeriesStats &series);   // MISS and BYPASS
double series_hit_ratio(const SeriesStats &series); // hits / (hits + misses); negative when both are 0
// The classic summary's average: the sum of whole milliseconds over the
// replies, truncated; 0 without replies.
int32_t whole_ms_average(const SeriesStats &series);

// A threshold in the range syntax of monitoring plugins: "10" (0 to 10),
// "10:" (10 and above), "~:10" (10 and below), "10:20", and "@10:20" (alert
// inside instead of outside). Bounds are kept in thousandths of the unit
// (a millisecond, a percent), as given.
struct ThresholdRange {
    bool given = false;
    bool alert_inside = false; // "@"
    bool has_low = true;       // false for "~"
    bool has_high = false;     // false for "10:"
    int64_t low = 0;           // thousandths
    int64_t high = 0;
    std::array<char, 48> text{}; // as given, for the cause of an "@" range
};
// Reads text (digits with at most one point, no sign) into *range; false
// for anything else, a low bound above the high one, or a text too long
// to keep.
bool parse_threshold_range(const char *text, ThresholdRange *range);
// Whether value (in thousandths of the range's unit) gives an alert:
// outside the range, or inside it with "@". A range not given never alerts.
bool range_alerts(const ThresholdRange &range, double value);

// What a monitoring check judges: thresholds on the average round trip
// (ms), the loss and the hit ratio (percent), and whether the status rules
// hold (4xx WARNING, 5xx CRITICAL; off when the statuses expected are given).
struct CheckRules {
    ThresholdRange warning_rtt, critical_rtt;
    ThresholdRange warning_loss, critical_loss;
    ThresholdRange warning_hit_ratio, critical_hit_ratio;
    bool status_rules = true;
    // --cert-days: a certificate that expires within this many days; -1 for no such rule.
    int32_t warning_certificate_days = -1, critical_certificate_days = -1;
};

enum class CheckState { OK = 0, WARNING = 1, CRITICAL = 2, UNKNOWN = 3 };
// The first cause of a state that is not OK, in the order the rules are tried.
enum class CheckCause { NONE, LOSS, STATUS, UNEXPECTED, ROUND_TRIP, HIT_RATIO, CERTIFICATE };
struct CheckJudgement {
    CheckState state = CheckState::OK;
    CheckCause cause = CheckCause::NONE;
    int status = 0;                        // with STATUS: the least status of its class
    const ThresholdRange *range = nullptr; // the threshold crossed, none for a rule of its own
};
// The state of a series: CRITICAL before WARNING, and within each the loss,
// the statuses, the replies outside the lists expected, the round trip, the
// hit ratio, then the certificate's expiry. Without loss thresholds any loss
// is WARNING and every request lost CRITICAL; a reply outside the lists is
// WARNING, and every reply outside them CRITICAL. A value that cannot be
// told (no reply, no verdict, no certificate) is not judged against its
// thresholds.
CheckJudgement check_state(const CheckRules &rules, const SeriesStats &series);
// The figures the rules judge, in thousandths: of a millisecond (the
// average round trip, rounded to the microsecond) and of a percent (the
// loss, the hit ratio); negative where they cannot be told.
double check_round_trip(const SeriesStats &series);
double check_loss(const SeriesStats &series);
double check_hit_ratio(const SeriesStats &series);
// The whole days until the certificate expires, rounded down (negative once
// it has expired).
int64_t certificate_days_left(const SeriesStats &series);

#endif
