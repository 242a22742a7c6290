// SPDX-License-Identifier: MIT
// The exchange loop: one pass per request, each on a connection of its own,
// and each measured into a record of its own.
#include "client/http/body.h"
#include "client/net/connect.h"
#include "client/net/connection.h"
#include "client/run/exchange.h"
#include "client/http/head.h"
#include "client/report/output.h"
#include "client/run/ping.h"
#include "client/records.h"
#include "client/http/relay.h"
#include "client/report/report.h"
#include "client/http/request.h"
#include "client/run/settings.h"
#include "client/net/tls.h"
#include "client/run/urls.h"
#include "client/net/wait.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <unistd.h>

namespace {

// How a try of the exchange came out.
enum class TryEnd {
    DONE,   // the reply came
    FAILED, // a step failed, reported as such
    GONE,   // the kept connection had gone before any reply byte came: nothing reported
};
struct TryOutcome {
    TryEnd end = TryEnd::DONE;
    int error = 0;        // with GONE: errno, 0 for a close
    bool writing = false; // with GONE: the request's write found it gone
};

// The request in one write. Where the socket does not block, a write that
// finds no room (which a new connection never lacks) waits for it and is
// made again. On a kept connection the cache may have gone: that is told,
// not reported.
TryOutcome send_request(int sock, bool reused, const RunSettings &settings, const char *url,
                        const TextBuffer &request_text, size_t length, ExchangeRecord &record)
{
    const char *text = request_text.data();
    ssize_t sent;
    while (
        call_again(sent = reused ? connection_send_quietly(sock, text, length) : connection_send(sock, text, length))) {
        WaitOutcome outcome = wait_for_descriptor(sock, POLLOUT);
        if (outcome != WaitOutcome::READY) {
            set_errno_of(outcome);
            break;
        }
    }
    if (sent < 0 && reused && (errno == EPIPE || errno == ECONNRESET))
        return {TryEnd::GONE, errno, true};
    if (sent < 0) {
        report_failure(record, failure_of_step(FailureKind::SEND), "client: ERROR: write: %s\n",
                       connection_error_text());
        return {TryEnd::FAILED};
    }
    if (static_cast<size_t>(sent) != length) {
        TextBuffer shown;
        report_failure(record, FailureKind::SEND, "client: ERROR: Cannot send request?: %s\n",
                       request_as_shown(settings, url, request_text, shown));
        return {TryEnd::FAILED};
    }
    return {};
}

// Whether the reply is one that --expect-status and --expect-verdict allow;
// one that is not fails the exchange, reported as such.
bool reply_expected(const RunSettings &settings, ExchangeRecord &record)
{
    if (note_if_unexpected(settings, record))
        return true;
    fputs(record.error.data(), stderr);
    return false;
}

void start_record(ExchangeRecord &record, int32_t index, const char *url, const char *method)
{
    record = ExchangeRecord{};
    record.seq = index + 1;
    record.url = url;
    record.method = method;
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

// A reply without a status line fails where the run is measured or counted;
// the classic form takes it as a reply, as it always has.
bool no_reply_fails(const RunSettings &settings)
{
    return settings.format != OutputFormat::CLASSIC || settings.check || settings.keep_going;
}

// One try: on the kept connection, or on one opened for it; request, body,
// reply; the connection closed unless it is kept for the next request.
TryOutcome try_exchange(const RunSettings &settings, const char *url, const TextBuffer &request_text,
                        size_t request_length, TextBuffer &line_buf, ExchangeRecord &record,
                        ConnectionToCache &connection)
{
    // Each step begins where the one before ends, so that an interrupt
    // cuts only the step under way when it comes.
    int64_t start_us = stamp_us(record.started);
    bool reused = connection.sock >= 0;
    if (reused) {
        connection_reuse(connection, settings, record);
    } else {
        limit_waits(connect_limit(settings, start_us));
        begin_step();
        if (!connection_open(connection, settings, record)) {
            stamp_time(&record.finished);
            return {TryEnd::FAILED};
        }
    }
    limit_waits(settings.timeout_us > 0 ? start_us + settings.timeout_us : NO_DEADLINE);
    begin_step();
    connection.requests++;
    connection.keep = false;
    TryOutcome outcome = send_request(connection.sock, reused, settings, url, request_text, request_length, record);
    if (outcome.end == TryEnd::GONE)
        return outcome;
    bool done = outcome.end == TryEnd::DONE;
    if (done && body_file != nullptr) {
        begin_step();
        if (reused)
            hold_broken_pipe(true);
        UploadEnd upload = upload_body(connection.sock, line_buf, record, reused);
        if (reused)
            hold_broken_pipe(false);
        if (upload == UploadEnd::GONE)
            return {TryEnd::GONE, errno, true};
        done = upload == UploadEnd::SENT;
    }
    if (done) {
        begin_step();
        ReplyRules rules{connection.sock, replies_end_at_framing(settings), strcmp(settings.method, "HEAD") == 0,
                         reused};
        RelayEnding ending = relay_reply(rules, record);
        if (ending.end == RelayEnd::GONE)
            return {TryEnd::GONE, ending.error, false};
        done = ending.end != RelayEnd::FAILED;
        connection.keep = settings.persistent && ending.end == RelayEnd::WHOLE && ending.keep;
        if (ending.end == RelayEnd::WHOLE && !ending.http_reply && no_reply_fails(settings)) {
            report_failure(record, FailureKind::READ, "client: ERROR: read: no HTTP reply\n");
            done = false;
        }
    }
    if (!connection.keep)
        connection_close(connection);
    stamp_time(&record.finished);
    // The span of the pass, in microseconds and in the whole milliseconds of
    // the classic lines (the truncating difference of the two stamps).
    record.total_us = stamp_us(record.finished) - stamp_us(record.stamps.connect);
    record.total_ms = tv_diff_ms(record.stamps.connect, record.finished);
    return {done && reply_expected(settings, record) ? TryEnd::DONE : TryEnd::FAILED};
}

// The failure of a request that cannot be sent again after its kept
// connection had gone.
void report_gone(ExchangeRecord &record, const TryOutcome &outcome)
{
    if (outcome.writing)
        report_failure(record, FailureKind::SEND, "client: ERROR: write: %s\n", strerror(outcome.error));
    else if (outcome.error != 0)
        report_failure(record, FailureKind::READ, "client: ERROR: read: %s\n", strerror(outcome.error));
    else
        report_failure(record, FailureKind::READ, "client: ERROR: read: connection closed before any reply byte\n");
}

// One pass: the exchange on the kept connection, or on a new one when the
// cache has closed it meanwhile; a request that finds it gone before any
// reply byte is sent once more on a new connection when it may be sent
// twice. False when a step failed (reported as such, and kept in the record).
bool exchange_once(const RunSettings &settings, const char *url, const TextBuffer &request_text, size_t request_length,
                   TextBuffer &line_buf, ExchangeRecord &record, ConnectionToCache &connection)
{
    if (connection.sock >= 0 && !connection_usable(connection))
        connection_close(connection);
    TryOutcome outcome = try_exchange(settings, url, request_text, request_length, line_buf, record, connection);
    if (outcome.end != TryEnd::GONE)
        return outcome.end == TryEnd::DONE;
    connection_close(connection);
    if (!idempotent(settings.method)) {
        report_gone(record, outcome);
        stamp_time(&record.finished);
        record.total_us = stamp_us(record.finished) - stamp_us(record.stamps.connect);
        return false;
    }
    int32_t seq = record.seq;
    start_record(record, seq - 1, record.url, record.method);
    record.resent = true;
    // A new connection: a second try cannot find it gone.
    return try_exchange(settings, url, request_text, request_length, line_buf, record, connection).end == TryEnd::DONE;
}

// The request of the next line of the list into request_text; false with
// the record failed when the line cannot be sent.
bool take_list_url(const RunSettings &settings, UrlRead read, int64_t line, TextBuffer &url, TextBuffer &message,
                   TextBuffer &request_text, ExchangeRecord &record)
{
    if (compose_list_request(settings, read, url, message, request_text)) {
        echo_request(settings, url.data(), request_text);
        return true;
    }
    record.url = nullptr;
    record.lookup_us = -1; // nothing was looked up
    report_failure(record, FailureKind::REQUEST, "client: ERROR: %s:%lld: %s\n", url_list_name(),
                   static_cast<long long>(line), message.data());
    stamp_time(&record.finished);
    return false;
}

} // namespace

bool idempotent(const char *method)
{
    for (const char *name : {"GET", "HEAD", "OPTIONS", "TRACE", "PUT", "DELETE"})
        if (strcmp(method, name) == 0)
            return true;
    return false;
}

bool note_if_unexpected(const RunSettings &settings, ExchangeRecord &record)
{
    if (settings.statuses_expected && !settings.expected_statuses[static_cast<size_t>(record.status)]) {
        char status[8] = "-";
        if (record.status != 0)
            snprintf(status, sizeof status, "%d", record.status);
        note_failure(record, FailureKind::UNEXPECTED, "client: ERROR: unexpected status %s\n", status);
        return false;
    }
    unsigned verdict_bit = 1U << static_cast<unsigned>(record.verdict);
    if (settings.expected_verdicts != 0 && (settings.expected_verdicts & verdict_bit) == 0) {
        note_failure(record, FailureKind::UNEXPECTED, "client: ERROR: unexpected verdict %s\n",
                     verdict_name(record.verdict));
        return false;
    }
    return true;
}

bool compose_list_request(const RunSettings &settings, UrlRead read, TextBuffer &url, TextBuffer &message,
                          TextBuffer &request_text)
{
    if (read == UrlRead::URL && !rewrite_manager_url_in(settings, url))
        snprintf(message.data(), message.size(), "URL is longer than %d characters", TEXT_BUF_SIZE - 1);
    else if (read == UrlRead::URL && !compose_request_for(settings, url.data(), request_text))
        snprintf(message.data(), message.size(), "request is longer than %d characters", TEXT_BUF_SIZE - 1);
    else
        return read == UrlRead::URL;
    return false;
}

void run_exchange_loop(const RunSettings &settings, const TextBuffer &request_text)
{
    TextBuffer line_buf;
    TextBuffer list_url;
    TextBuffer list_request;
    TextBuffer message;
    int32_t limit = settings.ping_mode ? settings.ping_count : 1;
    choose_reply_sink(settings.print_reply);
    open_url_list(settings);

    ConnectionToCache connection;
    ExchangeRecord record;
    for (int32_t index = 0; limit == 0 || index < limit; index++) {
        const TextBuffer *text = &request_text;
        const char *url = settings.url.data();
        bool sendable = true;
        if (settings.urls_file != nullptr) {
            // The wait for the next line is a step of its own: an interrupt cuts it.
            begin_step();
            int64_t line = 0;
            UrlRead read = next_url(list_url, message, &line);
            if (read == UrlRead::END && settings.urls_cycle && restart_url_list())
                read = next_url(list_url, message, &line);
            if (read == UrlRead::END || read == UrlRead::INTERRUPTED)
                break;
            url = list_url.data();
            start_record(record, index, url, settings.method);
            sendable = take_list_url(settings, read, line, list_url, message, list_request, record);
            text = &list_request;
        } else {
            start_record(record, index, url, settings.method);
        }
        bool done = sendable && exchange_once(settings, url, *text, strlen(text->data()), line_buf, record, connection);
        limit_waits(NO_DEADLINE);
        // --keep-going goes on with a series, and the run's deadline ends
        // one with the exchange it cut counted as failed; a lone request
        // that failed ends the run as ever.
        bool cut = !done && run_deadline_passed();
        if (!done && !((settings.keep_going || cut) && settings.ping_mode)) {
            show_record(settings, record);
            account_exchange(settings, record);
            save_series_metrics(settings);
            exit(1);
        }
        if (!settings.ping_mode) {
            show_record(settings, record);
            account_exchange(settings, record);
            break;
        }
        if (!finish_request(settings, record, index) || run_deadline_passed())
            break;
    }
    connection_close(connection);
}
