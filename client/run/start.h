// SPDX-License-Identifier: MIT
// Runs that start together and share the work: the wall-clock time a run
// waits for before its first request, the runner's label, and its shard of
// a list of URLs. The readers of the option values are pure; the wait goes
// through the one waiting routine.
#ifndef CLIENT_RUN_START_H
#define CLIENT_RUN_START_H

#include <cstddef>
#include <cstdint>

#include "client/records.h"
#include "client/report/stats.h"

// How far from now a start time may lie, ahead or past.
constexpr int64_t MOST_START_DISTANCE_US = int64_t{24} * 3600 * 1000000;

// Reads a wall-clock time, RFC 3339 (2027-01-05T12:00:00Z, fractions and an
// offset such as +01:00 allowed) or "@" and seconds since the epoch
// (@1799150400.25), into *wall_us (microseconds since the epoch, digits
// beyond the microsecond dropped). False for any other text.
bool parse_start_time(const char *text, int64_t *wall_us);
// Whether text can name a runner: 1 to MOST_LABEL_BYTES printable ASCII
// bytes. False with the reason in reason otherwise.
bool label_acceptable(const char *text, TextBuffer &reason);
// Reads "I/N" (1 <= I <= N <= MOST_SHARDS, whole numbers) into *index and
// *count; false for anything else.
bool parse_shard(const char *text, int32_t *index, int32_t *count);
constexpr int32_t MOST_SHARDS = 1000;
// Whether the shard index of count takes the URL line url_line (1, 2, ...
// counting the list's URL lines alone): every count-th line starting with
// the index-th. A count of 0 (no shard) takes every line.
inline bool shard_takes_line(int64_t url_line, int32_t index, int32_t count)
{
    return count == 0 || (url_line - 1) % count == index - 1;
}

// The current wall-clock time in microseconds since the epoch.
int64_t wall_clock_us();
// Waits until settings.start_at_wall_us, if one is given, through the one
// waiting routine; the run's --deadline counts from the end of the wait.
// False when an interrupt (or SIGTERM) cut it: the run then ends before
// any request.
bool wait_for_start(const RunSettings &settings);
// Fills the runner's identity of a load's summary: when its first request
// was due (wall clock), its label (settings.label, or the host name) and
// its shard.
void note_run_identity(const RunSettings &settings, int64_t started_wall_us, RunIdentity &identity);

#endif
