// SPDX-License-Identifier: MIT
// Ping mode. The exchange loop calls finish_request after each close; the
// stamps are monotonic, so a wall clock that is set never bends a round trip.
#include "client/report/metrics.h"
#include "client/report/output.h"
#include "client/report/percentiles.h"
#include "client/run/ping.h"
#include "client/records.h"
#include "client/report/report.h"
#include "client/report/stats.h"
#include "client/net/wait.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

namespace {

PingSchedule ping_schedule;
int64_t series_begun = 0;    // passes made, the one an interrupt stopped included
SeriesStats series;          // the requests not stopped by an interrupt
TextBuffer first_failure;    // the message of the series' first failed exchange
TextBuffer first_unexpected; // a check's: that of its first reply outside the lists expected

} // namespace

ReplyFigures reply_figures(const ExchangeRecord &record)
{
    ReplyFigures reply;
    reply.total_us = record.total_us;
    reply.status = record.status;
    reply.verdict = record.verdict;
    reply.total_ms = record.total_ms;
    // A request on a kept connection made no connect: the connects'
    // figures are of the connects made.
    reply.connect_us = record.reused ? -1 : record.connect_us;
    reply.first_byte_us = record.first_byte_us;
    reply.bytes = record.bytes;
    reply.certificate_told = record.certificate_told;
    reply.certificate_left_s = record.certificate_left_s;
    return reply;
}

bool pause_due(const RunSettings &settings, int32_t index, int32_t elapsed_ms)
{
    bool more_due = settings.ping_count == 0 || index + 1 < settings.ping_count;
    return more_due && elapsed_ms < settings.ping_interval_ms;
}

namespace {

// stamp moved by offset_us, either way.
TimeStamp stamp_moved(TimeStamp stamp, int64_t offset_us)
{
    int64_t microseconds = stamp_us(stamp) + offset_us;
    return TimeStamp{static_cast<int32_t>(microseconds / 1000000), static_cast<int32_t>(microseconds % 1000000)};
}

} // namespace

TimeStamp pause_deadline(TimeStamp connect_stamp, int32_t interval_ms)
{
    return stamp_moved(connect_stamp, int64_t{interval_ms} * 1000);
}

void advance_schedule(PingSchedule &schedule, TimeStamp connect_stamp, int32_t lead_us, bool pause, int32_t interval_ms,
                      TimeStamp *deadline)
{
    // A request that began more than an interval after it was due (the
    // process was stopped, the machine slept) starts the schedule anew, as
    // one after an overrun does: the missed requests are not sent in a burst.
    if (!schedule.anchored || stamp_us(connect_stamp) - stamp_us(schedule.due) > int64_t{interval_ms} * 1000)
        schedule.due = connect_stamp;
    schedule.anchored = pause;
    if (!pause)
        return;
    schedule.due = pause_deadline(schedule.due, interval_ms);
    // A lead outside 0 to half the interval is no estimate of a socket's creation.
    if (lead_us < 0 || int64_t{lead_us} > int64_t{interval_ms} * 500)
        lead_us = 0;
    *deadline = stamp_moved(schedule.due, -lead_us);
}

int format_timing_line(char *buffer, size_t size, const struct tm &finish, int32_t index, int32_t elapsed_ms)
{
    return snprintf(buffer, size, "%d-%02d-%02d %02d:%02d:%02d [%d]: %ld.%03ld secs\n", finish.tm_year + 1900,
                    finish.tm_mon + 1, finish.tm_mday, finish.tm_hour, finish.tm_min, finish.tm_sec, index + 1,
                    long{elapsed_ms} / 1000, long{elapsed_ms} % 1000);
}

int format_ping_summary(char *buffer, size_t size, const SeriesStats &series)
{
    const WholeMillisecondStats &whole = series.whole_ms;
    long average = whole_ms_average(series);
    return snprintf(buffer, size, "%lld requests, round-trip (secs) min/avg/max = %ld.%03ld/%ld.%03ld/%ld.%03ld\n",
                    static_cast<long long>(series.round_trips.count), long{whole.min_ms} / 1000,
                    long{whole.min_ms} % 1000, average / 1000, average % 1000, long{whole.max_ms} / 1000,
                    long{whole.max_ms} % 1000);
}

namespace {

// The timing line of a request that got its reply.
void show_timing_line(const RunSettings &settings, const ExchangeRecord &record, int32_t index)
{
    if (settings.format != OutputFormat::CLASSIC || settings.check)
        return;
    time_t finish_wall_clock = time(nullptr);
    struct tm finish {};
    localtime_r(&finish_wall_clock, &finish);
    char line[128];
    format_timing_line(line, sizeof line, finish, index, record.total_ms);
    fputs(line, stderr);
}

// Waits until the next request is due on the schedule (less the time its
// socket takes to make), so the lateness of one wake-up never adds to the
// next; a failed exchange keeps the schedule from its start.
void pause_for_next(const RunSettings &settings, const ExchangeRecord &record, int32_t index)
{
    TimeStamp anchor = record.connected ? record.stamps.connect : record.started;
    int32_t lead_us = record.connected ? tv_diff_us(record.stamps.socket, record.stamps.connect) : 0;
    TimeStamp deadline{};
    bool pause = pause_due(settings, index, tv_diff_ms(anchor, record.finished));
    advance_schedule(ping_schedule, anchor, lead_us, pause, settings.ping_interval_ms, &deadline);
    if (pause) {
        // Ends when the next request is due, or when an interrupt cuts it; a
        // failed wait merely shortens the pause.
        wait_for(nullptr, 0, stamp_us(deadline));
    }
}

} // namespace

void account_exchange(const RunSettings &settings, const ExchangeRecord &record)
{
    series_add_connection(series, !record.reused && record.connection > 0, record.resent);
    series.load.bytes += record.bytes;
    if (settings.check && record.failure == FailureKind::UNEXPECTED) {
        // A check judges such a reply by the lists, as a reply.
        series_add_unexpected_reply(series, reply_figures(record));
    } else if (exchange_failed(record)) {
        series_add_failure(series);
        series.load.errors[static_cast<size_t>(record.failure)]++;
    } else {
        series_add_reply(series, reply_figures(record));
    }
}

void save_series_metrics(const RunSettings &settings)
{
    save_run_metrics(settings, series);
}

bool finish_request(const RunSettings &settings, const ExchangeRecord &record, int32_t index)
{
    // The pause begins here: an interrupt from now on cuts it, and one that
    // came before stops the series.
    begin_step();
    series_begun++;
    if (stop_requested)
        return false;
    account_exchange(settings, record);
    if (settings.check && record.failure == FailureKind::UNEXPECTED) {
        if (first_unexpected[0] == '\0')
            memcpy(first_unexpected.data(), record.error.data(), first_unexpected.size());
    } else if (exchange_failed(record)) {
        if (first_failure[0] == '\0')
            memcpy(first_failure.data(), record.error.data(), first_failure.size());
        if (settings.check && record.failure == FailureKind::LOOKUP) {
            // A check that cannot even find the cache cannot tell its state.
            show_unknown_check_line(record.error.data());
            save_run_metrics(settings, series, true);
            if (fflush(stdout) != 0)
                fail_standard_output();
            exit(static_cast<int>(CheckState::UNKNOWN));
        }
    } else {
        show_timing_line(settings, record, index);
    }
    show_record(settings, record);
    pause_for_next(settings, record, index);
    return true;
}

void print_ping_summary(const RunSettings &settings)
{
    if (!settings.ping_mode)
        return;
    if (settings.check) {
        char line[2 * TEXT_BUF_SIZE];
        format_check_line(line, sizeof line, settings, series, {first_failure.data(), first_unexpected.data()});
        fputs(line, stdout);
        return;
    }
    if (settings.format != OutputFormat::CLASSIC) {
        show_series_summary(settings, series);
    } else {
        char line[160];
        if (series_replies(series) > 0) {
            format_ping_summary(line, sizeof line, series);
            fputs(line, stderr);
        }
        // Without --keep-going only the deadline leaves a failure counted.
        if ((settings.keep_going || series.failed > 0) && series.sent > 0) {
            format_loss_line(line, sizeof line, series);
            fputs(line, stderr);
        }
    }
    if (settings.percentiles_hdr)
        show_percentile_table(series);
}

int format_loss_line(char *buffer, size_t size, const SeriesStats &stats)
{
    return snprintf(buffer, size, "%lld sent, %lld failed (%d%% lost)\n", static_cast<long long>(stats.sent),
                    static_cast<long long>(stats.failed), loss_percent(stats));
}

int series_exit_status(const RunSettings &settings)
{
    if (settings.check)
        return static_cast<int>(check_state(settings.check_rules, series).state);
    // With --keep-going, or a deadline that may cut the series, the series
    // fails only when no request got a reply.
    bool judged_whole = settings.keep_going || settings.deadline_us > 0;
    return judged_whole && series_begun > 0 && series_replies(series) == 0 ? 1 : 0;
}
