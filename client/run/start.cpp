// SPDX-License-Identifier: MIT
// Runs that start together and share the work: the wait for --start-at's
// time, and the runner's identity in a load's summary.
#include "client/records.h"
#include "client/run/start.h"
#include "client/report/stats.h"
#include "client/net/wait.h"

#include <cstdio>
#include <cstring>
#include <ctime>
#include <unistd.h>

int64_t wall_clock_us()
{
    struct timespec now {};
    clock_gettime(CLOCK_REALTIME, &now);
    return int64_t{now.tv_sec} * 1000000 + now.tv_nsec / 1000;
}

bool wait_for_start(const RunSettings &settings)
{
    if (settings.start_at_wall_us < 0)
        return true;
    // The wall clock's distance to the time, waited for on the monotonic
    // clock, as every other wait is.
    int64_t left_us = settings.start_at_wall_us - wall_clock_us();
    if (left_us <= 0)
        return true;
    limit_run(NO_DEADLINE);
    begin_step();
    int64_t until_us = monotonic_us() + left_us;
    WaitOutcome outcome = WaitOutcome::FAILED;
    while (outcome == WaitOutcome::FAILED && monotonic_us() < until_us)
        outcome = wait_for(nullptr, 0, until_us);
    if (outcome == WaitOutcome::INTERRUPTED)
        return false;
    if (settings.deadline_us > 0)
        limit_run(monotonic_us() + settings.deadline_us);
    return true;
}

void note_run_identity(const RunSettings &settings, int64_t started_wall_us, RunIdentity &identity)
{
    identity.started_wall_us = started_wall_us;
    const char *label = settings.label;
    TextBuffer host{};
    if (label == nullptr) {
        // A host name longer than a label may be, or unprintable, is cut
        // or left out, so that the summary always holds a label.
        if (gethostname(host.data(), host.size() - 1) != 0)
            host[0] = '\0';
        host[MOST_LABEL_BYTES] = '\0';
        TextBuffer reason;
        label = label_acceptable(host.data(), reason) ? host.data() : "-";
    }
    size_t length = 0;
    for (const char *at = label; *at != '\0' && length + 2 < identity.label.size(); at++) {
        if (*at == '"' || *at == '\\')
            identity.label[length++] = '\\';
        identity.label[length++] = *at;
    }
    identity.label[length] = '\0';
    identity.shard_index = settings.shard_index;
    identity.shard_count = settings.shard_count;
}
