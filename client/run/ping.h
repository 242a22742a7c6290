// SPDX-License-Identifier: MIT
// Ping mode: the SIGINT handler, per-request timing, pacing and the summary.
#ifndef CLIENT_RUN_PING_H
#define CLIENT_RUN_PING_H

#include <cstddef>
#include <cstdint>
#include <ctime>

#include "client/records.h"
#include "client/report/stats.h"

// After the close of request number index (from 0): begins the pause as a
// step of its own, and unless an interrupt has stopped the series writes the
// timing line, counts the request and pauses until the next one is due.
// Returns whether the series goes on.
bool finish_request(const RunSettings &settings, const ExchangeRecord &record, int32_t index);

// Counts what an exchange did in the series: its connection, its bytes, and
// its reply or its failure by kind. finish_request does it for each request
// of a series; the one request of a run without -g, and the failure that
// ends a series, are counted by the exchange loop.
void account_exchange(const RunSettings &settings, const ExchangeRecord &record);
// The --metrics figures of the series (nothing without --metrics).
void save_series_metrics(const RunSettings &settings);

// The min/avg/max line, when at least one request was timed, and with
// --keep-going (or a failure that the deadline cut) the loss line.
void print_ping_summary(const RunSettings &settings);
// The exit status of a run that went to its end: 0, or with --keep-going
// or --deadline 1 when no request got a reply (with --deadline a series
// that the deadline cut is judged as --keep-going judges it).
int series_exit_status(const RunSettings &settings);

// When requests are due: request k+1 one interval after request k was due,
// anchored at the first request's connect, and again at the start of the
// request after one that overran its interval or that began more than an
// interval late.
struct PingSchedule {
    TimeStamp due{};       // when the request being accounted was due
    bool anchored = false; // false: it is due at its own connect
};

// Pure parts, called directly by the tests.
// What the statistics take of a record of a reply.
ReplyFigures reply_figures(const ExchangeRecord &record);
bool pause_due(const RunSettings &settings, int32_t index, int32_t elapsed_ms);
TimeStamp pause_deadline(TimeStamp connect_stamp, int32_t interval_ms);
// Moves the schedule past the request that connected at connect_stamp. With
// a pause, *deadline is lead_us before the next request is due, so that its
// connect, which follows the socket's creation by about that much, comes on
// time; without one (the request overran, or was the last) the next is due
// at its own start.
void advance_schedule(PingSchedule &schedule, TimeStamp connect_stamp, int32_t lead_us, bool pause, int32_t interval_ms,
                      TimeStamp *deadline);
int format_timing_line(char *buffer, size_t size, const struct tm &finish, int32_t index, int32_t elapsed_ms);
// The min/avg/max line of the replies, in the whole milliseconds of the
// timing lines (the average truncated).
int format_ping_summary(char *buffer, size_t size, const SeriesStats &series);
// "N sent, F failed (L% lost)", L a whole percentage that is never 0 for a loss.
int format_loss_line(char *buffer, size_t size, const SeriesStats &stats);

#endif
