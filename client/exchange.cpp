// SPDX-License-Identifier: MIT
// The exchange loop: one pass per request, each on a connection of its own,
// and each measured into a record of its own.
#include "client/client.h"
#include "client/output.h"
#include "client/ping.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <unistd.h>

namespace {

// The request in one write. Where the socket does not block, a write that
// finds no room (which a new connection never lacks) waits for it and is
// made again. False when it failed, reported as such.
bool send_request(int sock, const RunSettings &settings, const TextBuffer &request_text, size_t length,
                  ExchangeRecord &record)
{
    const char *text = request_text.data();
    ssize_t sent;
    while (call_again(sent = connection_send(sock, text, length))) {
        WaitOutcome outcome = wait_for_descriptor(sock, POLLOUT);
        if (outcome != WaitOutcome::READY) {
            set_errno_of(outcome);
            break;
        }
    }
    if (sent < 0) {
        report_failure(record, failure_of_step(FailureKind::SEND), "client: ERROR: write: %s\n",
                       connection_error_text());
        return false;
    }
    if (static_cast<size_t>(sent) != length) {
        TextBuffer shown;
        report_failure(record, FailureKind::SEND, "client: ERROR: Cannot send request?: %s\n",
                       request_as_shown(settings, request_text, shown));
        return false;
    }
    return true;
}

// Whether the reply is one that --expect-status and --expect-verdict allow;
// one that is not fails the exchange, reported as such.
bool reply_expected(const RunSettings &settings, ExchangeRecord &record)
{
    if (settings.statuses_expected && !settings.expected_statuses[static_cast<size_t>(record.status)]) {
        char status[8] = "-";
        if (record.status != 0)
            snprintf(status, sizeof status, "%d", record.status);
        report_failure(record, FailureKind::UNEXPECTED, "client: ERROR: unexpected status %s\n", status);
        return false;
    }
    unsigned verdict_bit = 1U << static_cast<unsigned>(record.verdict);
    if (settings.expected_verdicts != 0 && (settings.expected_verdicts & verdict_bit) == 0) {
        report_failure(record, FailureKind::UNEXPECTED, "client: ERROR: unexpected verdict %s\n",
                       verdict_name(record.verdict));
        return false;
    }
    return true;
}

void start_record(ExchangeRecord &record, int32_t index)
{
    record = ExchangeRecord{};
    record.seq = index + 1;
    struct timespec wall {};
    clock_gettime(CLOCK_REALTIME, &wall);
    record.started_wall_us = int64_t{wall.tv_sec} * 1000000 + wall.tv_nsec / 1000;
    stamp_time(&record.started);
}

// The limit of the look-ups and connect: the nearer of the two time limits.
int64_t connect_limit(const RunSettings &settings, int64_t start_us)
{
    int64_t limit = settings.timeout_us > 0 ? start_us + settings.timeout_us : NO_DEADLINE;
    if (settings.connect_timeout_us > 0 && (limit == NO_DEADLINE || start_us + settings.connect_timeout_us < limit))
        limit = start_us + settings.connect_timeout_us;
    return limit;
}

// One pass: connect, request, body, reply, close. False when a step failed
// (reported as such, and kept in the record).
bool exchange_once(const RunSettings &settings, const TextBuffer &request_text, size_t request_length,
                   TextBuffer &line_buf, ExchangeRecord &record)
{
    // Each step begins where the one before ends, so that an interrupt
    // cuts only the step under way when it comes.
    int64_t start_us = stamp_us(record.started);
    limit_waits(connect_limit(settings, start_us));
    begin_step();
    int sock = open_cache_connection(settings, record);
    if (sock >= 0 && !tls_handshake(sock, settings, record)) {
        close(sock);
        sock = -1;
    }
    if (sock < 0) {
        stamp_time(&record.finished);
        return false;
    }
    limit_waits(settings.timeout_us > 0 ? start_us + settings.timeout_us : NO_DEADLINE);
    begin_step();
    bool done = send_request(sock, settings, request_text, request_length, record);
    if (done && body_file != nullptr) {
        begin_step();
        done = upload_body(sock, line_buf, record);
    }
    if (done) {
        begin_step();
        done = relay_reply(sock, record);
    }
    tls_finish();
    close(sock);
    stamp_time(&record.finished);
    // The span of the pass, in microseconds and in the whole milliseconds of
    // the classic lines (the truncating difference of the two stamps).
    record.total_us = stamp_us(record.finished) - stamp_us(record.stamps.connect);
    record.total_ms = tv_diff_ms(record.stamps.connect, record.finished);
    return done && reply_expected(settings, record);
}

} // namespace

void run_exchange_loop(const RunSettings &settings, const TextBuffer &request_text)
{
    TextBuffer line_buf;
    size_t request_length = strlen(request_text.data());
    int32_t limit = settings.ping_mode ? settings.ping_count : 1;
    choose_reply_sink(settings.print_reply);

    ExchangeRecord record;
    for (int32_t index = 0; limit == 0 || index < limit; index++) {
        start_record(record, index);
        bool done = exchange_once(settings, request_text, request_length, line_buf, record);
        limit_waits(NO_DEADLINE);
        // --keep-going goes on with a series, and the run's deadline ends
        // one with the exchange it cut counted as failed; a lone request
        // that failed ends the run as ever.
        bool cut = !done && run_deadline_passed();
        if (!done && !((settings.keep_going || cut) && settings.ping_mode)) {
            show_record(settings, record);
            exit(1);
        }
        if (!settings.ping_mode) {
            show_record(settings, record);
            break;
        }
        if (!finish_request(settings, record, index) || run_deadline_passed())
            break;
    }
}
