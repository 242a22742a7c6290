// SPDX-License-Identifier: MIT
// The statistics of a series: Welford's running mean and variance, a
// log-linear histogram in a fixed array for the percentiles and the text
// histogram, and the loss and hit counts of a series.
#include "client/http/head.h"
#include "client/report/stats.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>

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

int64_t histogram_bucket_value(const LatencyHistogram &histogram, int index)
{
    return bucket_value(histogram, index);
}

int64_t histogram_bucket_width(int64_t value_us)
{
    int64_t width = 0;
    bucket_low(bucket_of(std::clamp(value_us, HISTOGRAM_LOWEST_US, HISTOGRAM_HIGHEST_US)), &width);
    return width;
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

int64_t histogram_bucket_highest(int index)
{
    int64_t width = 0;
    int64_t low = bucket_low(index, &width);
    return low + width - 1;
}

void series_add_reply(SeriesStats &series, const ReplyFigures &reply)
{
    WholeMillisecondStats &whole = series.whole_ms;
    // Strict comparisons, the first reply setting both, as the classic
    // summary has always kept them.
    if (series.round_trips.count == 0 || reply.total_ms < whole.min_ms)
        whole.min_ms = reply.total_ms;
    if (series.round_trips.count == 0 || reply.total_ms > whole.max_ms)
        whole.max_ms = reply.total_ms;
    whole.sum_ms += reply.total_ms;
    series.sent++;
    running_add(series.round_trips, reply.total_us);
    histogram_record(series.round_trip_histogram, reply.total_us);
    if (reply.connect_us >= 0)
        running_add(series.connects, reply.connect_us);
    if (reply.first_byte_us >= 0)
        running_add(series.first_bytes, reply.first_byte_us);
    running_add(series.sizes, reply.bytes);
    int index = static_cast<int>(reply.verdict);
    if (index < 0 || index >= VERDICT_COUNT)
        index = static_cast<int>(Verdict::NONE);
    series.verdicts[index].count++;
    histogram_record(series.verdicts[index].round_trips, reply.total_us);
    if (reply.status >= 100 && reply.status < static_cast<int>(series.statuses.size())) {
        series.statuses[reply.status]++;
        series.status_verdicts[reply.status][index]++;
    }
    if (reply.certificate_told && (!series.certificate_told || reply.certificate_left_s < series.certificate_left_s)) {
        series.certificate_told = true;
        series.certificate_left_s = reply.certificate_left_s;
    }
}

void series_add_unexpected_reply(SeriesStats &series, const ReplyFigures &reply)
{
    series_add_reply(series, reply);
    series.unexpected++;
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

namespace {

// Adds from to into when the sum fits its type; false, into unchanged, when
// it would not.
template <typename Count>
bool add_within(Count &into, Count from)
{
    Count sum = 0;
    if (__builtin_add_overflow(into, from, &sum))
        return false;
    into = sum;
    return true;
}

// The same for a figure of the doubles, which must stay finite.
bool add_finite(double &into, double from)
{
    double sum = into + from;
    if (!std::isfinite(sum))
        return false;
    into = sum;
    return true;
}

// Adds every count of from to into; false at the first one that would
// overflow (the ones before it added).
template <typename Count, size_t N>
bool add_each_within(std::array<Count, N> &into, const std::array<Count, N> &from)
{
    for (size_t index = 0; index < N; index++)
        if (!add_within(into[index], from[index]))
            return false;
    return true;
}

} // namespace

bool running_merge(RunningStats &into, const RunningStats &from)
{
    if (from.count == 0)
        return true;
    if (into.count == 0) {
        into = from;
        return true;
    }
    int64_t count = into.count;
    if (!add_within(count, from.count))
        return false;
    double count_into = static_cast<double>(into.count);
    double count_from = static_cast<double>(from.count);
    double total = count_into + count_from;
    double delta = from.mean - into.mean;
    double mean = into.mean + delta * count_from / total;
    double m2 = into.m2 + from.m2 + delta * delta * count_into * count_from / total;
    if (!std::isfinite(mean) || !std::isfinite(m2))
        return false;
    into.mean = mean;
    into.m2 = m2;
    into.count = count;
    into.min_us = std::min(into.min_us, from.min_us);
    into.max_us = std::max(into.max_us, from.max_us);
    return true;
}

bool histogram_merge(LatencyHistogram &into, const LatencyHistogram &from)
{
    if (from.total == 0)
        return true;
    uint64_t total = into.total;
    if (!add_within(total, from.total))
        return false;
    // The buckets hold the total between them, so none of them can pass it.
    for (int index = 0; index < HISTOGRAM_BUCKETS; index++)
        into.counts[index] += from.counts[index];
    if (into.total == 0 || from.min_us < into.min_us)
        into.min_us = from.min_us;
    if (into.total == 0 || from.max_us > into.max_us)
        into.max_us = from.max_us;
    into.total = total;
    return true;
}

namespace {

// A figure of a record that merges on its own, by the summary's name.
template <typename Record, typename Figure>
struct NamedFigure {
    Figure Record::*figure;
    const char *name;
};
constexpr NamedFigure<SeriesStats, int64_t> SERIES_COUNTS[] = {{&SeriesStats::sent, "requests"},
                                                               {&SeriesStats::failed, "failed"},
                                                               {&SeriesStats::connections, "connections"},
                                                               {&SeriesStats::resent, "resent"},
                                                               {&SeriesStats::unexpected, "unexpected"}};
constexpr NamedFigure<SeriesStats, RunningStats> SERIES_MOMENTS[] = {{&SeriesStats::round_trips, "moments"},
                                                                     {&SeriesStats::connects, "connect times"},
                                                                     {&SeriesStats::first_bytes, "first-byte times"},
                                                                     {&SeriesStats::sizes, "sizes"}};
constexpr NamedFigure<LoadFigures, int64_t> LOAD_COUNTS[] = {{&LoadFigures::late, "late"},
                                                             {&LoadFigures::bytes, "bytes"},
                                                             {&LoadFigures::connect_tries, "connects"},
                                                             {&LoadFigures::reached, "reached"}};
// The rates add: runs that are merged went side by side.
constexpr NamedFigure<LoadFigures, double> LOAD_RATES[] = {{&LoadFigures::rate_asked, "rate_asked"},
                                                           {&LoadFigures::rate_achieved, "rate_achieved"},
                                                           {&LoadFigures::requests_per_s, "requests_per_s"},
                                                           {&LoadFigures::bytes_per_s, "bytes_per_s"}};

} // namespace

const char *series_merge(SeriesStats &into, const SeriesStats &from)
{
    WholeMillisecondStats &whole = into.whole_ms;
    if (from.round_trips.count > 0) {
        if (into.round_trips.count == 0 || from.whole_ms.min_ms < whole.min_ms)
            whole.min_ms = from.whole_ms.min_ms;
        if (into.round_trips.count == 0 || from.whole_ms.max_ms > whole.max_ms)
            whole.max_ms = from.whole_ms.max_ms;
        if (!add_within(whole.sum_ms, from.whole_ms.sum_ms))
            return "whole milliseconds";
    }
    for (const auto &count : SERIES_COUNTS)
        if (!add_within(into.*count.figure, from.*count.figure))
            return count.name;
    for (const auto &moments : SERIES_MOMENTS)
        if (!running_merge(into.*moments.figure, from.*moments.figure))
            return moments.name;
    if (!histogram_merge(into.round_trip_histogram, from.round_trip_histogram))
        return "histogram";
    for (int index = 0; index < VERDICT_COUNT; index++)
        if (!add_within(into.verdicts[index].count, from.verdicts[index].count) ||
            !histogram_merge(into.verdicts[index].round_trips, from.verdicts[index].round_trips))
            return "verdicts";
    if (!add_each_within(into.statuses, from.statuses))
        return "statuses";
    for (size_t status = 0; status < into.status_verdicts.size(); status++)
        if (!add_each_within(into.status_verdicts[status], from.status_verdicts[status]))
            return "statuses";
    if (from.certificate_told && (!into.certificate_told || from.certificate_left_s < into.certificate_left_s)) {
        into.certificate_told = true;
        into.certificate_left_s = from.certificate_left_s;
    }
    LoadFigures &load = into.load;
    if (!add_each_within(load.errors, from.load.errors))
        return "errors";
    for (const auto &count : LOAD_COUNTS)
        if (!add_within(load.*count.figure, from.load.*count.figure))
            return count.name;
    if (!histogram_merge(load.lateness, from.load.lateness))
        return "lateness";
    load.elapsed_us = std::max(load.elapsed_us, from.load.elapsed_us);
    // The runs went side by side: the whole was cut when any of them was,
    // as late as the last of their cuts, by what cut that one.
    if (from.load.cut && (!load.cut || from.load.cut_us > load.cut_us)) {
        load.cut = true;
        load.cut_us = from.load.cut_us;
        load.cut_by_interrupt = from.load.cut_by_interrupt;
    }
    for (const auto &rate : LOAD_RATES)
        if (!add_finite(load.*rate.figure, from.load.*rate.figure))
            return rate.name;
    return nullptr;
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

int32_t whole_ms_average(const SeriesStats &series)
{
    int64_t replies = series.round_trips.count;
    return replies > 0 ? static_cast<int32_t>(series.whole_ms.sum_ms / replies) : 0;
}

namespace {

// Reads a bound: digits with at most one point, in thousandths, from text
// up to end; false for anything else or a bound past most.
bool read_bound(const char *text, const char *end, int64_t *thousandths)
{
    constexpr int64_t MOST = int64_t{1} << 52; // exact as a double
    int64_t whole = 0;
    int64_t fraction = 0;
    int64_t fraction_unit = 1000;
    bool digits = false;
    const char *at = text;
    for (; at < end && *at >= '0' && *at <= '9'; at++, digits = true) {
        whole = whole * 10 + (*at - '0');
        if (whole > MOST / 1000)
            return false;
    }
    if (at < end && *at == '.') {
        for (at++; at < end && *at >= '0' && *at <= '9'; at++, digits = true) {
            fraction_unit /= 10;
            fraction += (*at - '0') * fraction_unit;
        }
    }
    if (!digits || at != end)
        return false;
    *thousandths = whole * 1000 + fraction;
    return true;
}

} // namespace

bool parse_threshold_range(const char *text, ThresholdRange *range)
{
    ThresholdRange parsed;
    parsed.given = true;
    size_t text_length = strlen(text);
    if (text_length >= parsed.text.size())
        return false;
    memcpy(parsed.text.data(), text, text_length + 1);
    const char *at = text;
    if (*at == '@') {
        parsed.alert_inside = true;
        at++;
    }
    const char *end = at + strlen(at);
    const char *colon = strchr(at, ':');
    if (colon == nullptr) {
        // "10": from 0 to 10.
        parsed.has_high = true;
        if (!read_bound(at, end, &parsed.high))
            return false;
    } else {
        if (colon - at == 1 && *at == '~')
            parsed.has_low = false;
        else if (!read_bound(at, colon, &parsed.low))
            return false;
        parsed.has_high = colon + 1 != end;
        if (parsed.has_high && !read_bound(colon + 1, end, &parsed.high))
            return false;
    }
    if (parsed.has_low && parsed.has_high && parsed.low > parsed.high)
        return false;
    *range = parsed;
    return true;
}

bool range_alerts(const ThresholdRange &range, double value)
{
    if (!range.given)
        return false;
    bool inside = (!range.has_low || value >= static_cast<double>(range.low)) &&
                  (!range.has_high || value <= static_cast<double>(range.high));
    return inside == range.alert_inside;
}

double check_round_trip(const SeriesStats &series)
{
    return series_replies(series) > 0 ? static_cast<double>(std::llround(series.round_trips.mean)) : -1;
}

double check_loss(const SeriesStats &series)
{
    if (series.sent <= 0)
        return -1;
    return 100000.0 * static_cast<double>(series.failed) / static_cast<double>(series.sent);
}

double check_hit_ratio(const SeriesStats &series)
{
    double ratio = series_hit_ratio(series);
    return ratio >= 0 ? ratio * 100000.0 : -1;
}

namespace {

constexpr int64_t SECONDS_PER_DAY = 86400;

// The least status from low to high (exclusive) that a reply had; 0 for none.
int least_status(const SeriesStats &series, int low, int high)
{
    for (int status = low; status < high; status++)
        if (series.statuses[static_cast<size_t>(status)] > 0)
            return status;
    return 0;
}

// The rules of one state, each against that state's thresholds.
struct StateRules {
    CheckState state;
    const ThresholdRange &rtt, &loss, &hit_ratio;
    bool loss_rule;           // what the loss gives without its threshold
    int status_class;         // a hundred (400, 500); 0 where the lists expected replace the status rules
    bool unexpected_rule;     // what the replies outside the lists give
    int32_t certificate_days; // the certificate must last longer; -1 for no such rule
};

// The judgement of one state: the loss, the statuses, the replies outside
// the lists, the round trip, the hit ratio and the certificate, in this
// order; OK when none holds.
CheckJudgement judge(const StateRules &rules, const SeriesStats &series)
{
    CheckJudgement judgement;
    judgement.state = rules.state;
    double lost = check_loss(series);
    if (rules.loss.given ? lost >= 0 && range_alerts(rules.loss, lost) : rules.loss_rule) {
        judgement.cause = CheckCause::LOSS;
        judgement.range = rules.loss.given ? &rules.loss : nullptr;
        return judgement;
    }
    if (rules.status_class > 0 &&
        (judgement.status = least_status(series, rules.status_class, rules.status_class + 100)) != 0) {
        judgement.cause = CheckCause::STATUS;
        return judgement;
    }
    if (rules.unexpected_rule) {
        judgement.cause = CheckCause::UNEXPECTED;
        return judgement;
    }
    double round_trip = check_round_trip(series);
    if (round_trip >= 0 && range_alerts(rules.rtt, round_trip)) {
        judgement.cause = CheckCause::ROUND_TRIP;
        judgement.range = &rules.rtt;
        return judgement;
    }
    double ratio = check_hit_ratio(series);
    if (ratio >= 0 && range_alerts(rules.hit_ratio, ratio)) {
        judgement.cause = CheckCause::HIT_RATIO;
        judgement.range = &rules.hit_ratio;
        return judgement;
    }
    // Expiring within N days: less than N days of seconds left.
    if (rules.certificate_days >= 0 && series.certificate_told &&
        series.certificate_left_s < int64_t{rules.certificate_days} * SECONDS_PER_DAY) {
        judgement.cause = CheckCause::CERTIFICATE;
        return judgement;
    }
    return CheckJudgement{};
}

} // namespace

CheckJudgement check_state(const CheckRules &rules, const SeriesStats &series)
{
    bool every_request_lost = series_replies(series) <= 0;
    bool any_unexpected = series.unexpected > 0;
    CheckJudgement critical =
        judge({CheckState::CRITICAL, rules.critical_rtt, rules.critical_loss, rules.critical_hit_ratio,
               every_request_lost, rules.status_rules ? 500 : 0,
               any_unexpected && series.unexpected == series_replies(series), rules.critical_certificate_days},
              series);
    if (critical.state != CheckState::OK)
        return critical;
    return judge({CheckState::WARNING, rules.warning_rtt, rules.warning_loss, rules.warning_hit_ratio,
                  series.failed > 0, rules.status_rules ? 400 : 0, any_unexpected, rules.warning_certificate_days},
                 series);
}

int64_t certificate_days_left(const SeriesStats &series)
{
    int64_t left = series.certificate_left_s;
    // Rounded down also below 0: an hour past the expiry is day -1.
    return left >= 0 ? left / SECONDS_PER_DAY : -((-left + SECONDS_PER_DAY - 1) / SECONDS_PER_DAY);
}
