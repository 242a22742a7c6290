// SPDX-License-Identifier: MIT
// A load: many exchanges at once. Each thread runs one event loop over its
// share of the connections (epoll on Linux, poll elsewhere); each
// connection carries one exchange at a time through its steps (connect,
// TLS, send, reply read by its framing) without ever blocking, and keeps
// the connection for the next request where the cache allows. The requests
// come in a closed loop (a connection sends its next request as soon as
// its reply has ended) or at a constant rate, request k due at start +
// k / rate and timed from when it was due, so that a reply that stalls
// counts for every request that waited behind it. Each loop keeps its own
// statistics; they merge at the end as the results of separate runs do.
//
// The end: no request starts after the duration; an open loop still sends
// the requests that were due before it. The exchanges under way then have
// a grace (the rest of their --timeout, else GRACE_US) and are cut at its
// end, counted as unfinished; the due requests still waiting, and those
// taken that had sent nothing, are counted as unsent, so that a cache that
// stalls at the end never shows as a healthy run.
//
// Signals: the threads run with SIGINT, SIGTERM and SIGPIPE blocked; the
// main thread alone takes the interrupt, in the one waiting routine, and
// tells every loop at once through a pipe that each of them watches. The
// exchanges under way then are counted as interrupted.
#include "client/http/body.h"
#include "client/net/connect.h"
#include "client/net/connection.h"
#include "client/run/engine.h"
#include "client/run/exchange.h"
#include "client/http/framing.h"
#include "client/http/head.h"
#include "client/net/lookup.h"
#include "client/report/metrics.h"
#include "client/report/output.h"
#include "client/run/ping.h"
#include "client/run/record_writer.h"
#include "client/records.h"
#include "client/http/relay.h"
#include "client/report/report.h"
#include "client/run/start.h"
#include "client/report/stats.h"
#include "client/net/tls.h"
#include "client/run/urls.h"
#include "client/net/wait.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>
#if CLIENT_HAVE_EPOLL
#include <sys/epoll.h>
#endif

namespace {

constexpr size_t READ_SIZE = size_t{64} * 1024;             // one read of a reply, shared by a loop's connections
constexpr size_t OUTPUT_SIZE = size_t{64} * 1024;           // records written out together
constexpr int64_t OUTPUT_FLUSH_US = int64_t{200} * 1000;    // records wait at most this long to be written
constexpr int64_t PROGRESS_EVERY_US = int64_t{1000} * 1000; // the progress line is redrawn this often
constexpr rlim_t DESCRIPTORS_BESIDE = 64;                   // the descriptors a run needs beside its connections
constexpr int EVENTS_AT_ONCE = 256;
constexpr int READS_AT_ONCE = 64;                       // of one connection, before the loop looks at anything else
constexpr int64_t RECORDS_LOOK_US = int64_t{10} * 1000; // a loop whose records wait looks again this often
constexpr int64_t STOP_LOOK_US = int64_t{100} * 1000;   // how often the main thread looks for an interrupt
// A due request that its own loop cannot start (all its connections busy)
// is taken by another loop with a free connection after this long.
constexpr int64_t STEAL_AFTER_US = 200;
// The grace after the duration of the exchanges under way, without --timeout.
constexpr int64_t GRACE_US = int64_t{2} * 1000 * 1000;
// A connection whose connect failed waits before its next try, at first
// this long, twice as long after each failure that follows, at most the
// longest: a cache that refuses at once (or local ports that have run out)
// never has a load spin.
constexpr int64_t FIRST_BACK_OFF_US = 1000;
constexpr int64_t LONGEST_BACK_OFF_US = int64_t{1000} * 1000;

// Where a connection stands.
enum class Step {
    IDLE,       // no exchange under way: waiting for a request
    CONNECTING, // its connect is under way
    HANDSHAKE,  // its TLS handshake is under way
    SENDING,    // its request is going out
    READING,    // its reply is coming in
    PAUSED,     // waiting for the interval to pass before its next request
};

struct LoadConnection {
    int sock = -1;
    TlsSession *tls = nullptr;
    int32_t number = 0;   // of the run's connections, from 1
    int32_t requests = 0; // sent on this socket
    Step step = Step::IDLE;
    uint32_t watched = 0;          // the events waited for (POLLIN, POLLOUT)
    uint32_t generation = 0;       // of its socket: an event for a socket closed since is stale
    int64_t wake_us = NO_DEADLINE; // the pause's end, or the exchange's limit
    int64_t back_off_us = 0;       // the wait after its last failed connect; 0 after one that connected
    bool backing_off = false;      // its exchange failed to connect: it waits back_off_us before the next
    // The exchange under way.
    int32_t seq = 0;
    int64_t due_us = 0;        // when its request was due: its span begins here
    int64_t begin_us = 0;      // just before its connect, or its write on a kept connection
    int64_t connected_us = -1; // its connect, when it made one
    int64_t tls_begin_us = -1;
    int64_t tls_us = -1;
    int64_t first_byte_us = -1;
    int64_t limit_us = NO_DEADLINE;         // the exchange's time limit
    int64_t connect_limit_us = NO_DEADLINE; // the connect's and handshake's
    int64_t bytes = 0;
    bool reused = false;
    bool resent = false;
    bool opened = false;     // a connection was opened for it
    bool in_tail = false;    // bytes came after the reply's end: the connection is not kept
    bool asks_close = false; // its request said Connection: close: the connection is not kept
    size_t sent = 0;
    const char *request = nullptr;
    size_t request_length = 0;
    const char *url = nullptr;
    TextBuffer *list_url = nullptr; // with --urls: this connection's URL and request
    TextBuffer *list_request = nullptr;
    bool number_held = false; // its request is numbered, its line of the list not come yet
    int64_t held_due_us = 0;  // when that request was due
    ConnectRace race;         // of its connect; its winner's address is the connection's
    ReplyFraming framing;
};

// What every loop shares: the settings, the cache's address, the schedule,
// the counts that span the loops, and the locks of what they write. All
// zero until run_load sets it up, so that it takes no page of the
// program's initialised data in a run without a load.
struct LoadRun {
    const RunSettings *settings = nullptr;
    const TextBuffer *request_text = nullptr;
    size_t request_length = 0;
    const addrinfo *candidates = nullptr; // the cache's addresses, raced by every connect
    int32_t attempts_at_once = 1;         // the most attempts one connect may have pending
    TextBuffer shown_host{};
    TextBuffer connect_message{}; // "client: ERROR: Cannot connect to HOST:PORT"
    int64_t start_us = 0;
    int64_t wall_offset_us = 0; // wall clock minus the monotonic one
    int64_t starts_end_us = 0;  // --duration: no request starts after it; NO_DEADLINE for none
    int64_t run_end_us = 0;     // --deadline: every exchange is cut at it; NO_DEADLINE for none
    int64_t grace_end_us = 0;   // the duration's end and its grace: every exchange is cut at it
    int64_t count = 0;          // -g: requests over all loops; 0 for no count
    int32_t loops = 0;
    std::atomic<int64_t> next_request{0}; // of a closed loop
    std::atomic<int32_t> connections_made{0};
    std::atomic<bool> cut{false};       // an interrupt: the exchanges under way are interrupted
    std::atomic<int64_t> cut_at_us{0};  // when the interrupt came
    std::atomic<bool> grace_cut{false}; // the grace's end cut an exchange
    std::atomic<bool> list_ended{false};
    int stop_pipe[2] = {};
    int done_pipe[2] = {};
    pthread_mutex_t output_lock; // made by run_load
    bool failure_told[FAILURE_KIND_COUNT] = {};
    bool progress_shown = false; // with the output lock: the progress line is on standard error
    TextBuffer first_failure{};
    TextBuffer first_unexpected{}; // of a check: its first reply outside the lists expected
};

LoadRun run;

// One event loop and the connections it drives.
struct LoadLoop {
    int32_t index = 0;
    LoadConnection *connections = nullptr;
    int32_t count = 0;
    int32_t *idle = nullptr; // the connections without an exchange, as a stack
    int32_t idle_count = 0;
    int32_t busy = 0;     // exchanges under way
    bool no_more = false; // no request will start again
    bool timers = false;  // pauses or time limits: the connections' wake times are looked at
#if CLIENT_HAVE_EPOLL
    int epoll_fd = -1;
#else
    // [0] the stop pipe, then run.attempts_at_once for each connection: its
    // socket, or while it connects its pending attempts.
    pollfd *polled = nullptr;
#endif
    SeriesStats stats;
    pthread_mutex_t stats_lock = PTHREAD_MUTEX_INITIALIZER;
    ExchangeRecord record;
    std::array<char, READ_SIZE> reply;
    std::array<char, OUTPUT_SIZE> output;
    size_t output_length = 0;
    std::array<char, OUTPUT_SIZE> errors;
    size_t errors_length = 0;
    std::array<char, RECORD_TEXT_SIZE> text; // one record's line, as the series has it
    int64_t last_begin_us = 0;               // of the loop's last exchange
    int64_t flushed_us = 0;
    pthread_t thread{};
};

// The events of a loop: which connection waits for what.
void watch(LoadLoop &loop, int32_t slot, uint32_t events)
{
    LoadConnection &connection = loop.connections[slot];
    if (connection.watched == events)
        return;
#if CLIENT_HAVE_EPOLL
    epoll_event event{};
    event.data.u64 = (uint64_t{connection.generation} << 32) | (static_cast<uint32_t>(slot) + 1);
    event.events = (events & POLLIN ? EPOLLIN : 0U) | (events & POLLOUT ? EPOLLOUT : 0U);
    int operation = connection.watched == 0 ? EPOLL_CTL_ADD : events == 0 ? EPOLL_CTL_DEL : EPOLL_CTL_MOD;
    if (epoll_ctl(loop.epoll_fd, operation, connection.sock, &event) != 0)
        fail_with_errno("client: ERROR: epoll_ctl");
#else
    pollfd &entry = loop.polled[1 + slot * run.attempts_at_once];
    entry.fd = events == 0 ? -1 : connection.sock;
    entry.events = static_cast<short>(events);
#endif
    connection.watched = events;
}

// While a connection connects, its pending attempts are waited for, each
// until it connects or fails.
void watch_attempts(LoadLoop &loop, int32_t slot)
{
    LoadConnection &connection = loop.connections[slot];
    ConnectRace &race = connection.race;
#if CLIENT_HAVE_EPOLL
    for (int i = 0; i < race.count; i++) {
        ConnectAttempt &attempt = race.pending[i];
        if (attempt.watched)
            continue;
        epoll_event event{};
        event.data.u64 = (uint64_t{connection.generation} << 32) | (static_cast<uint32_t>(slot) + 1);
        event.events = EPOLLOUT;
        if (epoll_ctl(loop.epoll_fd, EPOLL_CTL_ADD, attempt.fd, &event) != 0)
            fail_with_errno("client: ERROR: epoll_ctl");
        attempt.watched = true;
    }
#else
    pollfd *entries = &loop.polled[1 + slot * run.attempts_at_once];
    for (int i = 0; i < run.attempts_at_once; i++)
        entries[i] = {i < race.count ? race.pending[i].fd : -1, POLLOUT, 0};
#endif
}

// The winner of a connection's race becomes its socket, waited for as the
// attempt was (a closed attempt is waited for no more).
void watch_winner(LoadLoop &loop, int32_t slot)
{
    LoadConnection &connection = loop.connections[slot];
    connection.sock = connection.race.winner.fd;
#if CLIENT_HAVE_EPOLL
    connection.watched = connection.race.winner.watched ? POLLOUT : 0;
#else
    pollfd *entries = &loop.polled[1 + slot * run.attempts_at_once];
    for (int i = 0; i < run.attempts_at_once; i++)
        entries[i] = {-1, 0, 0};
    connection.watched = 0;
#endif
}

void unwatch(LoadLoop &loop, int32_t slot)
{
    watch(loop, slot, 0);
}

int64_t nearer(int64_t a, int64_t b)
{
    if (a == NO_DEADLINE)
        return b;
    if (b == NO_DEADLINE)
        return a;
    return a < b ? a : b;
}

// Writes what a loop holds for standard error, and hands what it holds
// for standard output to the records' writer; while the writer's queue
// lacks the room, the records stay with the loop.
void flush_output(LoadLoop &loop, int64_t now_us)
{
    loop.flushed_us = now_us;
    if (loop.errors_length > 0) {
        pthread_mutex_lock(&run.output_lock);
        // A message goes on a line of its own, not after the progress line.
        if (run.progress_shown) {
            fputs("\r\033[K", stderr);
            fflush(stderr);
        }
        if (write_fully(STDERR_FILENO, loop.errors.data(), loop.errors_length) <= 0) {
            // Standard error gone: nothing more to tell there.
        }
        pthread_mutex_unlock(&run.output_lock);
        loop.errors_length = 0;
    }
    if (loop.output_length > 0 && queue_records(loop.output.data(), loop.output_length))
        loop.output_length = 0;
}

// The same at the loop's end: the records wait for the queue's room.
void flush_all_output(LoadLoop &loop)
{
    flush_output(loop, monotonic_us());
    while (loop.output_length > 0) {
        if (!wait_for_record_room(loop.output_length))
            loop.output_length = 0; // the output is given up: nothing more goes there
        flush_output(loop, monotonic_us());
    }
}

// Whether the loop holds records that the writer's queue has had no room
// for: it then takes no new request (its exchanges under way go on).
bool records_held_back(const LoadLoop &loop)
{
    return loop.output_length > OUTPUT_SIZE / 2;
}

void hold_text(LoadLoop &loop, std::array<char, OUTPUT_SIZE> &buffer, size_t &length, const char *text,
               size_t text_length)
{
    if (length + text_length > buffer.size())
        flush_output(loop, loop.flushed_us);
    // Only where more exchanges were under way than the loop's buffer
    // holds the records of does the loop wait for the writer.
    while (&buffer == &loop.output && length + text_length > buffer.size() && text_length <= buffer.size()) {
        if (!wait_for_record_room(length))
            length = 0; // the output is given up: nothing more goes there
        flush_output(loop, loop.flushed_us);
    }
    if (text_length > buffer.size()) {
        pthread_mutex_lock(&run.output_lock);
        bool to_output = &buffer == &loop.output;
        if (write_fully(to_output ? STDOUT_FILENO : STDERR_FILENO, text, text_length) <= 0 && to_output)
            fail_standard_output();
        pthread_mutex_unlock(&run.output_lock);
        return;
    }
    memcpy(buffer.data() + length, text, text_length);
    length += text_length;
}

void close_connection(LoadLoop &loop, int32_t slot)
{
    LoadConnection &connection = loop.connections[slot];
    if (connection.race.count > 0) {
        // Its connect was under way: the attempts' sockets are closed, and
        // with them what was waited for.
        race_give_up(connection.race);
        watch_attempts(loop, slot);
    }
    if (connection.sock < 0)
        return;
    unwatch(loop, slot);
    if (connection.tls != nullptr) {
        tls_session_end(connection.tls);
        connection.tls = nullptr;
    }
    close(connection.sock);
    connection.sock = -1;
    connection.requests = 0;
}

// When request number (from 0) of an open loop is due.
int64_t due_of(int64_t number)
{
    return run.start_us + static_cast<int64_t>(std::floor(static_cast<double>(number) * 1e6 / run.settings->rate));
}

constexpr char UNSENT_MESSAGE[] = "client: ERROR: request not sent before the load ended\n";

// When the loops stop taking requests: the duration's end, or in an open
// loop the end of its grace (the requests due before the duration's end
// are still sent, late), or the run's deadline.
int64_t starts_end_of_loop()
{
    return nearer(run.settings->rate > 0 ? run.grace_end_us : run.starts_end_us, run.run_end_us);
}

bool reached(int64_t deadline_us, int64_t now_us)
{
    return deadline_us != NO_DEADLINE && now_us >= deadline_us;
}

// What comes of taking the next request for a free connection.
enum class Taken { REQUEST, NOT_YET, NONE };

// With a list, the line for the request just numbered, from what the
// list's reader has read ahead: NOT_YET (with *wake_us) while no line has
// come, the number then kept for the connection's next try; NONE once the
// list has ended. A list slower than the run delays no reply: a closed
// loop's request is timed from when its line came, an open loop's from
// when it was due (its wait for the list is lateness).
Taken take_list_line(LoadConnection &connection, int64_t now_us, int64_t *due_us, int64_t *wake_us)
{
    const RunSettings &settings = *run.settings;
    if (connection.list_url == nullptr) {
        connection.list_url = static_cast<TextBuffer *>(xmalloc(sizeof(TextBuffer)));
        connection.list_request = static_cast<TextBuffer *>(xmalloc(sizeof(TextBuffer)));
    }
    TextBuffer message;
    int64_t line = 0;
    UrlRead read = take_url_read_ahead(*connection.list_url, message, &line, now_us, wake_us);
    if (read == UrlRead::NOT_YET) {
        if (!connection.number_held)
            connection.held_due_us = *due_us;
        connection.number_held = true;
        return Taken::NOT_YET;
    }
    if (connection.number_held)
        *due_us = settings.rate > 0 ? connection.held_due_us : now_us;
    connection.number_held = false;
    if (read != UrlRead::URL && read != UrlRead::BAD) {
        run.list_ended.store(true, std::memory_order_relaxed);
        return Taken::NONE;
    }
    connection.url = connection.list_url->data();
    if (compose_list_request(settings, read, *connection.list_url, message, *connection.list_request)) {
        connection.request = connection.list_request->data();
        connection.request_length = strlen(connection.request);
        return Taken::REQUEST;
    }
    // A line that cannot be sent is an exchange that failed at once.
    connection.url = nullptr;
    snprintf(connection.list_request->data(), connection.list_request->size(), "client: ERROR: %s:%lld: %.*s\n",
             url_list_name(), static_cast<long long>(line), TEXT_BUF_SIZE / 2, message.data());
    connection.request = nullptr;
    return Taken::REQUEST;
}

// The next request of the run, where one is due: its number and when it
// was due, and with a list its URL composed into the connection's request.
Taken take_request(LoadLoop &loop, LoadConnection &connection, int64_t now_us, int64_t *due_us, int64_t *wake_us)
{
    const RunSettings &settings = *run.settings;
    if (run.cut.load(std::memory_order_relaxed) || reached(starts_end_of_loop(), now_us) ||
        run.list_ended.load(std::memory_order_relaxed))
        return Taken::NONE;
    if (records_held_back(loop)) {
        *wake_us = now_us + RECORDS_LOOK_US;
        return Taken::NOT_YET;
    }
    if (connection.number_held)
        return take_list_line(connection, now_us, due_us, wake_us);
    int64_t number = 0;
    if (settings.rate > 0) {
        // The requests are taken in their order. Each has a loop of its own
        // (by its number), which takes it when it is due; where that loop
        // has no free connection, another one takes it a little later.
        number = run.next_request.load(std::memory_order_relaxed);
        for (;;) {
            if (run.count > 0 && number >= run.count)
                return Taken::NONE;
            int64_t due = due_of(number);
            if (reached(run.starts_end_us, due))
                return Taken::NONE; // due after the duration's end
            bool own = number % run.loops == loop.index;
            int64_t takes_at = own ? due : due + STEAL_AFTER_US;
            if (takes_at > now_us) {
                int64_t own_number = number + (loop.index - number % run.loops + run.loops) % run.loops;
                // Its own next request, when that is due later: one due
                // already waits behind this one.
                int64_t own_due = due_of(own_number);
                *wake_us = own_due > now_us ? nearer(takes_at, own_due) : takes_at;
                return Taken::NOT_YET;
            }
            if (run.next_request.compare_exchange_weak(number, number + 1, std::memory_order_relaxed)) {
                *due_us = due;
                break;
            }
        }
    } else {
        number = run.next_request.fetch_add(1, std::memory_order_relaxed);
        if (run.count > 0 && number >= run.count)
            return Taken::NONE;
        *due_us = now_us;
    }
    connection.seq = static_cast<int32_t>(number + 1);
    connection.url = settings.url.data();
    connection.request = run.request_text->data();
    connection.request_length = run.request_length;
    if (settings.urls_file == nullptr)
        return Taken::REQUEST;

    // The list is read in order by whichever connection is free first.
    return take_list_line(connection, now_us, due_us, wake_us);
}

// The record of the exchange that has ended on connection, as the blocking
// series fills it.
void fill_record(LoadLoop &loop, const LoadConnection &connection, int64_t now_us)
{
    ExchangeRecord &record = loop.record;
    FailureKind failure = record.failure;
    record.seq = connection.seq;
    record.started_wall_us = connection.due_us + run.wall_offset_us;
    record.url = connection.url;
    record.method = run.settings->method;
    record.reused = connection.reused;
    record.connection = connection.connected_us >= 0 || connection.reused ? connection.number : 0;
    record.resent = connection.resent;
    record.lookup_us = connection.url == nullptr ? -1 : 0;
    record.connect_us = connection.reused              ? 0
                        : connection.connected_us >= 0 ? connection.connected_us - connection.begin_us
                                                       : -1;
    record.tls_us = run.settings->tls ? (connection.reused ? 0 : connection.tls_us) : -1;
    record.first_byte_us = connection.first_byte_us >= 0 ? connection.first_byte_us - connection.due_us : -1;
    record.total_us = now_us - connection.due_us;
    record.total_ms = static_cast<int32_t>(record.total_us / 1000);
    record.bytes = connection.bytes;
    // As the series has them: a reply cut inside its head keeps its status.
    HeadFacts facts = framing_reply_facts(connection.framing);
    record.status = facts.status;
    record.verdict = facts.verdict;
    if (connection.connected_us >= 0 || connection.reused)
        format_address(connection.race.winner.address, record.address);
    else
        record.address[0] = '\0';
    record.failure = failure;
    if (connection.tls != nullptr)
        tls_session_protocol(connection.tls, record.tls);
}

// Makes the loop's record ready for the next exchange: only what the last
// one may have left is cleared (the record is large, its texts mostly unused).
void clear_record(ExchangeRecord &record)
{
    record.failure = FailureKind::NONE;
    record.error[0] = '\0';
    record.tls[0] = '\0';
}

// After a failed connect the connection pauses for its back-off (or its
// interval, where that ends later) before it takes its next request.
bool back_off(LoadLoop &loop, LoadConnection &connection, int64_t now_us)
{
    if (!connection.backing_off)
        return false;
    connection.backing_off = false;
    connection.step = Step::PAUSED;
    connection.wake_us = now_us + connection.back_off_us;
    const RunSettings &settings = *run.settings;
    if (settings.ping_interval_ms > 0 && settings.rate <= 0) {
        int64_t interval_end_us = connection.due_us + int64_t{settings.ping_interval_ms} * 1000;
        connection.wake_us = interval_end_us > connection.wake_us ? interval_end_us : connection.wake_us;
    }
    loop.timers = true; // the pause's end is looked at
    return true;
}

// Counts the exchange that ended and shows its record; its connection is
// kept for the next request where the reply and the settings allow.
void end_exchange(LoadLoop &loop, int32_t slot, int64_t now_us)
{
    LoadConnection &connection = loop.connections[slot];
    const RunSettings &settings = *run.settings;
    ExchangeRecord &record = loop.record;
    fill_record(loop, connection, now_us);
    bool failed = exchange_failed(record);
    // What --expect-status and --expect-verdict allow; without a list of
    // statuses, a 5xx is an error of the cache's, counted, yet a reply.
    if (!failed)
        failed = !note_if_unexpected(settings, record);

    pthread_mutex_lock(&loop.stats_lock);
    SeriesStats &stats = loop.stats;
    // Its connection was counted when it connected.
    series_add_connection(stats, false, connection.resent);
    stats.load.bytes += record.bytes;
    stats.load.reached += record.connection != 0 ? 1 : 0;
    if (settings.rate > 0) {
        int64_t late_us = connection.begin_us - connection.due_us;
        histogram_record(stats.load.lateness, late_us);
        stats.load.late += late_us > LATE_AFTER_US ? 1 : 0;
    }
    // A check judges a reply outside the lists expected by the lists, as a reply.
    bool unexpected_reply = failed && settings.check && record.failure == FailureKind::UNEXPECTED;
    if (unexpected_reply) {
        series_add_unexpected_reply(stats, reply_figures(record));
        stats.load.errors[static_cast<size_t>(record.failure)]++;
    } else if (failed) {
        series_add_failure(stats);
        stats.load.errors[static_cast<size_t>(record.failure)]++;
    } else {
        series_add_reply(stats, reply_figures(record));
        if (!settings.statuses_expected && record.status >= 500 && record.status <= 599)
            stats.load.errors[static_cast<size_t>(FailureKind::UNEXPECTED)]++;
    }
    pthread_mutex_unlock(&loop.stats_lock);

    if (failed) {
        size_t kind = static_cast<size_t>(record.failure);
        pthread_mutex_lock(&run.output_lock);
        bool first_of_kind = !run.failure_told[kind];
        run.failure_told[kind] = true;
        TextBuffer &first = unexpected_reply ? run.first_unexpected : run.first_failure;
        if (first[0] == '\0')
            memcpy(first.data(), record.error.data(), first.size());
        pthread_mutex_unlock(&run.output_lock);
        if (first_of_kind && settings.format != OutputFormat::DETAIL && !settings.check)
            hold_text(loop, loop.errors, loop.errors_length, record.error.data(), strlen(record.error.data()));
    }
    std::array<char, RECORD_TEXT_SIZE> &text = loop.text;
    if (settings.format == OutputFormat::DETAIL) {
        int length = format_detail_line(text.data(), text.size(), record, settings.urls_file != nullptr);
        hold_text(loop, loop.errors, loop.errors_length, text.data(), static_cast<size_t>(length));
    } else if (settings.format == OutputFormat::JSON && settings.records) {
        int length = format_json_record(text.data(), text.size(), settings, record);
        hold_text(loop, loop.output, loop.output_length, text.data(), static_cast<size_t>(length));
    }

    // A kept connection stays watched for reading: a close by the cache
    // between two requests is seen, and the next request's reply needs no
    // change of what is waited for.
    bool keep = !failed && settings.persistent && connection.framing.keep_alive && !connection.in_tail &&
                !connection.asks_close && connection.sock >= 0;
    if (!keep)
        close_connection(loop, slot);
    loop.busy--;
    if (connection.begin_us > loop.last_begin_us)
        loop.last_begin_us = connection.begin_us;
    clear_record(record);
    if (back_off(loop, connection, now_us))
        return;
    if (settings.ping_interval_ms > 0 && settings.rate <= 0) {
        connection.step = Step::PAUSED;
        connection.wake_us = connection.due_us + int64_t{settings.ping_interval_ms} * 1000;
        if (connection.wake_us < now_us)
            connection.wake_us = now_us;
        return;
    }
    connection.step = Step::IDLE;
    connection.wake_us = NO_DEADLINE;
    loop.idle[loop.idle_count++] = slot;
}

void fail_exchange(LoadLoop &loop, int32_t slot, int64_t now_us)
{
    close_connection(loop, slot);
    end_exchange(loop, slot, now_us);
}

void connection_made(LoadLoop &loop, int32_t slot, int64_t now_us);

// Where the race of a connection's connect stands after a step: connected,
// failed (then so has the exchange), or still waiting for its attempts.
void race_moved(LoadLoop &loop, int32_t slot, RaceState state, int64_t now_us)
{
    LoadConnection &connection = loop.connections[slot];
    if (state == RaceState::CONNECTED) {
        watch_winner(loop, slot);
        connection_made(loop, slot, now_us);
        return;
    }
    // What is waited for follows the attempts: each new one, none that ended.
    watch_attempts(loop, slot);
    if (state == RaceState::FAILED) {
        int64_t doubled_us = 2 * connection.back_off_us;
        connection.back_off_us = connection.back_off_us == 0        ? FIRST_BACK_OFF_US
                                 : doubled_us > LONGEST_BACK_OFF_US ? LONGEST_BACK_OFF_US
                                                                    : doubled_us;
        connection.backing_off = true;
        fail_exchange(loop, slot, now_us);
        return;
    }
    connection.step = Step::CONNECTING;
}

// Opens a new connection for the exchange of connection: its connect
// races the cache's addresses as every connect of the run does.
void open_connection(LoadLoop &loop, int32_t slot, int64_t now_us)
{
    LoadConnection &connection = loop.connections[slot];
    const RunSettings &settings = *run.settings;
    connection.opened = true;
    connection.reused = false;
    connection.begin_us = now_us;
    connection.connected_us = -1;
    connection.tls_us = -1;
    connection.requests = 0;
    connection.number = run.connections_made.fetch_add(1, std::memory_order_relaxed) + 1;
    int64_t connect_limit = settings.connect_timeout_us > 0 ? now_us + settings.connect_timeout_us : NO_DEADLINE;
    connection.connect_limit_us = connect_limit;
    connection.generation++;
    pthread_mutex_lock(&loop.stats_lock);
    loop.stats.load.connect_tries++;
    pthread_mutex_unlock(&loop.stats_lock);
    ConnectRace &race = connection.race;
    race.blocking = false;
    race.tells = false; // the loop tells the first failure of each kind
    race_moved(loop, slot, race_start(settings, race, run.candidates, loop.record), now_us);
}

void begin_sending(LoadLoop &loop, int32_t slot, int64_t now_us);

// Starts the exchange of a request taken for connection.
void begin_exchange(LoadLoop &loop, int32_t slot, int64_t due_us, int64_t now_us)
{
    LoadConnection &connection = loop.connections[slot];
    const RunSettings &settings = *run.settings;
    loop.busy++;
    connection.due_us = due_us;
    connection.first_byte_us = -1;
    connection.bytes = 0;
    connection.sent = 0;
    connection.resent = false;
    connection.opened = false;
    connection.in_tail = false;
    connection.limit_us = settings.timeout_us > 0 ? now_us + settings.timeout_us : NO_DEADLINE;
    connection.wake_us = NO_DEADLINE;
    framing_start(connection.framing, strcmp(settings.method, "HEAD") == 0, replies_end_at_framing(settings));
    if (connection.request == nullptr) {
        // A line of the list that cannot be sent.
        connection.begin_us = now_us;
        note_failure(loop.record, FailureKind::REQUEST, "%s", connection.list_request->data());
        end_exchange(loop, slot, now_us);
        return;
    }
    connection.asks_close = request_asks_close(connection.request, connection.request_length);
    // A kept connection is checked as the series checks it: one that the
    // cache has closed, or that holds bytes nobody asked for, is not used.
    if (connection.sock >= 0 &&
        ((connection.tls != nullptr && tls_session_pending(connection.tls)) || !kept_socket_quiet(connection.sock)))
        close_connection(loop, slot);
    if (connection.sock >= 0) {
        connection.reused = true;
        connection.begin_us = now_us;
        connection.connected_us = -1;
        begin_sending(loop, slot, now_us);
        return;
    }
    open_connection(loop, slot, now_us);
}

// A kept connection that the cache had closed before any byte of the reply
// came: the request goes once more on a new connection where it may be
// sent twice, else the exchange fails.
void connection_gone(LoadLoop &loop, int32_t slot, int64_t now_us, bool writing, int error)
{
    LoadConnection &connection = loop.connections[slot];
    close_connection(loop, slot);
    if (!connection.resent && idempotent(run.settings->method)) {
        connection.resent = true;
        connection.sent = 0;
        connection.bytes = 0;
        connection.in_tail = false;
        framing_start(connection.framing, strcmp(run.settings->method, "HEAD") == 0,
                      replies_end_at_framing(*run.settings));
        bool resent = connection.resent;
        open_connection(loop, slot, now_us);
        connection.resent = resent;
        return;
    }
    if (writing)
        note_failure_errno(loop.record, FailureKind::SEND, "client: ERROR: write", error);
    else if (error != 0)
        note_failure_errno(loop.record, FailureKind::READ, "client: ERROR: read", error);
    else
        note_failure(loop.record, FailureKind::READ, "client: ERROR: read: connection closed before any reply byte\n");
    end_exchange(loop, slot, now_us);
}

void read_reply(LoadLoop &loop, int32_t slot, int64_t now_us);

void send_request(LoadLoop &loop, int32_t slot, int64_t now_us)
{
    LoadConnection &connection = loop.connections[slot];
    TextBuffer reason;
    // The body of -P follows the request's head, read from its file at the
    // offset reached: a send that took only part of it reads the rest again.
    size_t whole = connection.request_length + static_cast<size_t>(body_file != nullptr ? body_size : 0);
    while (connection.sent < whole) {
        const char *data = connection.request + connection.sent;
        size_t length = connection.request_length - connection.sent;
        if (connection.sent >= connection.request_length) {
            off_t offset = static_cast<off_t>(connection.sent - connection.request_length);
            size_t wanted = whole - connection.sent < loop.reply.size() ? whole - connection.sent : loop.reply.size();
            ssize_t count = pread(body_fd, loop.reply.data(), wanted, offset);
            if (count <= 0) {
                note_failure(loop.record, FailureKind::SEND, "client: ERROR: %s: %s\n", body_file,
                             count < 0 ? strerror(errno) : "the file is shorter than it was");
                fail_exchange(loop, slot, now_us);
                return;
            }
            data = loop.reply.data();
            length = static_cast<size_t>(count);
        }
        ssize_t count = connection.tls != nullptr ? tls_session_send(connection.tls, data, length, reason)
                                                  : send(connection.sock, data, length, MSG_NOSIGNAL);
        if (count > 0) {
            connection.sent += static_cast<size_t>(count);
            continue;
        }
        if (count < 0 && errno == EINTR)
            continue;
        if (count < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            watch(loop, slot, POLLOUT);
            return;
        }
        int error = count < 0 ? errno : EPIPE;
        if (connection.reused && (error == EPIPE || error == ECONNRESET)) {
            connection_gone(loop, slot, now_us, true, error);
            return;
        }
        if (error == EPROTO && reason[0] != '\0')
            note_failure(loop.record, FailureKind::SEND, "client: ERROR: write: %s\n", reason.data());
        else
            note_failure_errno(loop.record, FailureKind::SEND, "client: ERROR: write", error);
        fail_exchange(loop, slot, now_us);
        return;
    }
    connection.requests++;
    connection.step = Step::READING;
    watch(loop, slot, POLLIN);
}

void begin_sending(LoadLoop &loop, int32_t slot, int64_t now_us)
{
    LoadConnection &connection = loop.connections[slot];
    connection.step = Step::SENDING;
    send_request(loop, slot, now_us);
}

// The close of the connection, or its failure, while the reply was read.
void reply_ended_by_close(LoadLoop &loop, int32_t slot, int64_t now_us, int error)
{
    LoadConnection &connection = loop.connections[slot];
    ReplyFraming &framing = connection.framing;
    if (connection.reused && connection.bytes == 0 && (error == 0 || error == ECONNRESET)) {
        connection_gone(loop, slot, now_us, false, error);
        return;
    }
    ExchangeRecord &record = loop.record;
    if (error != 0) {
        note_failure_errno(record, FailureKind::READ, "client: ERROR: read", error);
    } else if (connection.bytes == 0 || !framing_saw_reply(framing)) {
        note_failure(record, FailureKind::READ, "client: ERROR: read: no HTTP reply\n");
    } else if (framing_cut_by_close(framing)) {
        note_reply_cut(framing, record);
    }
    connection.framing.keep_alive = false;
    close_connection(loop, slot);
    end_exchange(loop, slot, now_us);
}

// Reads what the connection holds of its reply, feeding the framing reader
// the bytes it must see and passing over the body's bulk. A cache that
// sends faster than the loop reads would keep it here for good: after
// READS_AT_ONCE reads the loop looks at its limits, its stop pipe and its
// other connections, and the socket, still readable, is read again on the
// loop's next turn (TLS first gives what it holds of its record, which the
// socket no longer shows).
void read_reply(LoadLoop &loop, int32_t slot, int64_t now_us)
{
    LoadConnection &connection = loop.connections[slot];
    ReplyFraming &framing = connection.framing;
    TextBuffer reason;
    for (int reads = 0;; reads++) {
        if (reads >= READS_AT_ONCE && (connection.tls == nullptr || !tls_session_pending(connection.tls)))
            return;
        ssize_t count = connection.tls != nullptr
                            ? tls_session_receive(connection.tls, loop.reply.data(), loop.reply.size(), reason)
                            : recv(connection.sock, loop.reply.data(), loop.reply.size(), 0);
        if (count < 0 && errno == EINTR)
            continue;
        if (count < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            return;
        if (count < 0 && errno == EPROTO && reason[0] != '\0') {
            note_failure(loop.record, FailureKind::READ, "client: ERROR: read: %s\n", reason.data());
            close_connection(loop, slot);
            end_exchange(loop, slot, now_us);
            return;
        }
        if (count <= 0) {
            reply_ended_by_close(loop, slot, now_us, count < 0 ? errno : 0);
            return;
        }
        if (connection.first_byte_us < 0)
            connection.first_byte_us = now_us;
        size_t length = static_cast<size_t>(count);
        size_t at = 0;
        while (at < length && !framing_done(framing) && framing.state != FramingState::BAD) {
            int64_t allowance = framing_allowance(framing);
            if (allowance > 0) {
                size_t passed =
                    static_cast<size_t>(allowance) < length - at ? static_cast<size_t>(allowance) : length - at;
                framing_skip(framing, static_cast<int64_t>(passed));
                at += passed;
            } else {
                at += framing_feed(framing, loop.reply.data() + at, length - at);
            }
        }
        connection.bytes += static_cast<int64_t>(at);
        if (framing.state == FramingState::BAD) {
            note_failure(loop.record, FailureKind::FRAMING, "client: ERROR: read: bad reply framing: %s\n",
                         framing.error);
            close_connection(loop, slot);
            end_exchange(loop, slot, now_us);
            return;
        }
        if (framing_done(framing)) {
            connection.in_tail = at < length;
            end_exchange(loop, slot, now_us);
            return;
        }
    }
}

// An attempt of the connection's race is done, or the next one due.
void finish_connect(LoadLoop &loop, int32_t slot, int64_t now_us)
{
    race_moved(loop, slot, race_step(*run.settings, loop.connections[slot].race, nullptr, loop.record), now_us);
}

// The connect is made: the exchange goes on to TLS or to its request.
void connection_made(LoadLoop &loop, int32_t slot, int64_t now_us)
{
    LoadConnection &connection = loop.connections[slot];
    connection.back_off_us = 0;
    int on = 1;
    setsockopt(connection.sock, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    connection.connected_us = now_us;
    // Counted as it is made: a connection whose exchange an interrupt cuts
    // was opened all the same.
    pthread_mutex_lock(&loop.stats_lock);
    series_add_connection(loop.stats, true, false);
    pthread_mutex_unlock(&loop.stats_lock);
    if (!run.settings->tls) {
        begin_sending(loop, slot, now_us);
        return;
    }
    TextBuffer reason;
    connection.tls_begin_us = now_us;
    connection.tls = tls_session_start(connection.sock, *run.settings, reason);
    if (connection.tls == nullptr) {
        note_failure(loop.record, FailureKind::TLS, "client: ERROR: TLS with %s:%d: %s\n", run.shown_host.data(),
                     run.settings->port, reason.data());
        fail_exchange(loop, slot, now_us);
        return;
    }
    connection.step = Step::HANDSHAKE;
    watch(loop, slot, POLLOUT);
}

void drive_handshake(LoadLoop &loop, int32_t slot, int64_t now_us)
{
    LoadConnection &connection = loop.connections[slot];
    TextBuffer reason;
    int wanted = tls_session_handshake(connection.tls, reason);
    if (wanted > 0) {
        watch(loop, slot, static_cast<uint32_t>(wanted));
        return;
    }
    if (wanted < 0) {
        note_failure(loop.record, FailureKind::TLS, "client: ERROR: TLS with %s:%d: %s\n", run.shown_host.data(),
                     run.settings->port, reason.data());
        fail_exchange(loop, slot, now_us);
        return;
    }
    connection.tls_us = now_us - connection.tls_begin_us;
    begin_sending(loop, slot, now_us);
}

// A connection is ready for what its step waits for.
void step_connection(LoadLoop &loop, int32_t slot, int64_t now_us)
{
    switch (loop.connections[slot].step) {
    case Step::CONNECTING: finish_connect(loop, slot, now_us); break;
    case Step::HANDSHAKE: drive_handshake(loop, slot, now_us); break;
    case Step::SENDING: send_request(loop, slot, now_us); break;
    case Step::READING: read_reply(loop, slot, now_us); break;
    case Step::IDLE:
    case Step::PAUSED:
        // A kept connection that the cache closes between requests: closed
        // here, opened again for the next request.
        close_connection(loop, slot);
        break;
    }
}

// Whether the request of a connection's exchange has not begun to go out.
bool nothing_sent(const LoadConnection &connection)
{
    return connection.step == Step::CONNECTING || connection.step == Step::HANDSHAKE ||
           (connection.step == Step::SENDING && connection.sent == 0);
}

// Ends the exchange of a connection that the load's end (kind UNFINISHED)
// or an interrupt (INTERRUPTED) cuts; one whose request had sent nothing
// yet is a request unsent.
void abandon_exchange(LoadLoop &loop, int32_t slot, int64_t now_us, FailureKind kind)
{
    LoadConnection &connection = loop.connections[slot];
    const char *what = connection.step == Step::SENDING ? "client: ERROR: write" : "client: ERROR: read";
    if (nothing_sent(connection))
        note_failure(loop.record, FailureKind::UNSENT, "%s", UNSENT_MESSAGE);
    else if (kind == FailureKind::INTERRUPTED)
        note_failure_errno(loop.record, kind, what, EINTR);
    else
        note_failure(loop.record, kind, "%s: unfinished when the load ended\n", what);
    fail_exchange(loop, slot, now_us);
}

// Cuts the exchange of a connection whose time limit, or the run's end, has
// passed: it fails as timed out, or after the duration as unfinished.
void cut_exchange(LoadLoop &loop, int32_t slot, int64_t now_us)
{
    LoadConnection &connection = loop.connections[slot];
    if (reached(run.starts_end_us, now_us) && !reached(run.run_end_us, now_us)) {
        run.grace_cut.store(true, std::memory_order_relaxed);
        abandon_exchange(loop, slot, now_us, FailureKind::UNFINISHED);
        return;
    }
    const char *what = connection.step == Step::CONNECTING || connection.step == Step::HANDSHAKE ? "connect" : "read";
    if (connection.step == Step::SENDING)
        what = "write";
    if (connection.step == Step::CONNECTING || connection.step == Step::HANDSHAKE) {
        note_failure_errno(loop.record, FailureKind::TIMEOUT, run.connect_message.data(), ETIMEDOUT);
    } else {
        note_failure(loop.record, FailureKind::TIMEOUT, "client: ERROR: %s: %s\n", what, strerror(ETIMEDOUT));
    }
    fail_exchange(loop, slot, now_us);
}

bool under_way(Step step)
{
    return step != Step::IDLE && step != Step::PAUSED;
}

// The pauses that have ended, the limits that have passed; returns the
// nearest wake time left.
int64_t look_at_timers(LoadLoop &loop, int64_t now_us)
{
    int64_t nearest = NO_DEADLINE;
    for (int32_t slot = 0; slot < loop.count; slot++) {
        LoadConnection &connection = loop.connections[slot];
        if (connection.step == Step::PAUSED) {
            if (connection.wake_us <= now_us) {
                connection.step = Step::IDLE;
                connection.wake_us = NO_DEADLINE;
                loop.idle[loop.idle_count++] = slot;
            } else {
                nearest = nearer(nearest, connection.wake_us);
            }
            continue;
        }
        if (!under_way(connection.step))
            continue;
        int64_t limit = connection.limit_us;
        if (connection.step == Step::CONNECTING || connection.step == Step::HANDSHAKE)
            limit = nearer(limit, connection.connect_limit_us);
        limit = nearer(nearer(limit, run.run_end_us), run.grace_end_us);
        if (limit != NO_DEADLINE && limit <= now_us) {
            cut_exchange(loop, slot, now_us);
            // The pause that follows the cut is waited for as any other.
            if (connection.step == Step::PAUSED)
                nearest = nearer(nearest, connection.wake_us);
            continue;
        }
        nearest = nearer(nearest, limit);
        if (connection.step != Step::CONNECTING)
            continue;
        // The race's next attempt, when it is due.
        int64_t next_start_us = race_next_start_us(connection.race);
        if (next_start_us != NO_DEADLINE && next_start_us <= now_us)
            finish_connect(loop, slot, now_us);
        if (connection.step == Step::CONNECTING)
            nearest = nearer(nearest, race_next_start_us(connection.race));
    }
    return nearest;
}

// Brings a free connection that holds a numbered request (its line of the
// list not come yet) to the top of the free ones, where the next take looks;
// false when the top one holds it already, or none does.
bool held_request_to_top(LoadLoop &loop)
{
    int32_t top = loop.idle_count - 1;
    if (loop.connections[loop.idle[top]].number_held)
        return false;
    for (int32_t at = 0; at < top; at++) {
        if (loop.connections[loop.idle[at]].number_held) {
            std::swap(loop.idle[at], loop.idle[top]);
            return true;
        }
    }
    return false;
}

// Starts the requests that are due on the connections that are free.
int64_t start_due_requests(LoadLoop &loop, int64_t now_us)
{
    while (loop.idle_count > 0 && !loop.no_more) {
        int32_t slot = loop.idle[loop.idle_count - 1];
        int64_t due_us = 0;
        int64_t wake_us = NO_DEADLINE;
        Taken taken = take_request(loop, loop.connections[slot], now_us, &due_us, &wake_us);
        // The run's count may be reached while a request numbered before
        // still waits for its line: that one is sent before the loop ends.
        if (taken == Taken::NONE && held_request_to_top(loop))
            continue;
        if (taken == Taken::NONE) {
            loop.no_more = true;
            break;
        }
        if (taken == Taken::NOT_YET)
            return wake_us;
        loop.idle_count--;
        begin_exchange(loop, slot, due_us, now_us);
    }
    return NO_DEADLINE;
}

// How long a loop may wait, in microseconds: -1 for as long as it takes.
int64_t wait_timeout_us(int64_t wake_us, int64_t now_us)
{
    if (wake_us == NO_DEADLINE)
        return -1;
    if (wake_us <= now_us)
        return 0;
    int64_t us = wake_us - now_us;
    constexpr int64_t LONGEST_WAIT_US = int64_t{60} * 1000000;
    return us > LONGEST_WAIT_US ? LONGEST_WAIT_US : us;
}

#if CLIENT_HAVE_EPOLL || !CLIENT_HAVE_PPOLL
// The same in whole milliseconds, rounded up, for the waits that take no finer one.
int timeout_in_ms(int64_t timeout_us)
{
    return timeout_us < 0 ? -1 : static_cast<int>((timeout_us + 999) / 1000);
}
#endif

#if CLIENT_HAVE_PPOLL || CLIENT_HAVE_EPOLL
timespec timeout_in_timespec(int64_t timeout_us)
{
    timespec timeout{};
    timeout.tv_sec = static_cast<time_t>(timeout_us / 1000000);
    timeout.tv_nsec = static_cast<long>(timeout_us % 1000000 * 1000);
    return timeout;
}
#endif

// Waits for the loop's descriptors; calls step_connection for each that is
// ready. False once the stop pipe tells of an interrupt.
bool wait_and_step(LoadLoop &loop, int64_t timeout_us)
{
#if CLIENT_HAVE_EPOLL
    // The due time of an open loop's request is waited for to the
    // microsecond where the kernel can (epoll_pwait2, Linux 5.11).
    epoll_event events[EVENTS_AT_ONCE];
    static std::atomic<bool> fine_waits{true};
    int ready = -1;
    if (timeout_us > 0 && fine_waits.load(std::memory_order_relaxed)) {
        timespec timeout = timeout_in_timespec(timeout_us);
        ready = epoll_pwait2(loop.epoll_fd, events, EVENTS_AT_ONCE, &timeout, nullptr);
        if (ready < 0 && errno == ENOSYS)
            fine_waits.store(false, std::memory_order_relaxed);
    }
    if (timeout_us <= 0 || !fine_waits.load(std::memory_order_relaxed))
        ready = epoll_wait(loop.epoll_fd, events, EVENTS_AT_ONCE, timeout_in_ms(timeout_us));
    if (ready < 0 && errno != EINTR)
        fail_with_errno("client: ERROR: epoll_wait");
    int64_t now_us = monotonic_us();
    for (int i = 0; i < ready; i++) {
        uint64_t data = events[i].data.u64;
        if (data == 0)
            return false;
        int32_t slot = static_cast<int32_t>((data & UINT32_MAX) - 1);
        LoadConnection &connection = loop.connections[slot];
        if ((connection.sock >= 0 || connection.step == Step::CONNECTING) && connection.generation == data >> 32)
            step_connection(loop, slot, now_us);
    }
#else
    auto polled_count = static_cast<nfds_t>(1 + loop.count * run.attempts_at_once);
#if CLIENT_HAVE_PPOLL
    timespec timeout = timeout_in_timespec(timeout_us);
    int ready = ppoll(loop.polled, polled_count, timeout_us < 0 ? nullptr : &timeout, nullptr);
#else
    // poll waits in whole milliseconds: a due time is rounded up to the
    // next one, so that the wait never ends before it and a reply that
    // comes meanwhile is taken at once (a sleep for the rest would not see it).
    int ready = poll(loop.polled, polled_count, timeout_in_ms(timeout_us));
#endif
    if (ready < 0 && errno != EINTR)
        fail_with_errno("client: ERROR: poll");
    int64_t now_us = monotonic_us();
    if (ready > 0 && loop.polled[0].revents != 0)
        return false;
    for (int32_t slot = 0; ready > 0 && slot < loop.count; slot++) {
        // A connection's entries: its socket, or its pending attempts.
        pollfd *entries = &loop.polled[1 + slot * run.attempts_at_once];
        bool stirred = false;
        for (int32_t i = 0; i < run.attempts_at_once; i++) {
            stirred = stirred || (entries[i].fd >= 0 && entries[i].revents != 0);
            entries[i].revents = 0;
        }
        if (stirred)
            step_connection(loop, slot, now_us);
    }
#endif
    return true;
}

void *run_loop(void *argument)
{
    LoadLoop &loop = *static_cast<LoadLoop *>(argument);
    for (int32_t slot = loop.count; slot-- > 0;)
        loop.idle[loop.idle_count++] = slot;
    loop.flushed_us = monotonic_us();
    // No request starts after the duration or the run's end: a loop whose
    // connections all pause, or whose next request is due later, ends then.
    int64_t starts_end_us = starts_end_of_loop();
    for (;;) {
        int64_t now_us = monotonic_us();
        if (reached(starts_end_us, now_us))
            loop.no_more = true;
        int64_t wake_us = start_due_requests(loop, now_us);
        // After the duration the exchanges under way have their grace.
        if (loop.timers || run.run_end_us != NO_DEADLINE || reached(run.starts_end_us, now_us))
            wake_us = nearer(wake_us, look_at_timers(loop, now_us));
        // A request freed by a cut may start at once.
        if (loop.idle_count > 0 && !loop.no_more && wake_us == NO_DEADLINE) {
            wake_us = nearer(wake_us, start_due_requests(loop, now_us));
            // One that failed to connect at once pauses for its back-off.
            if (loop.timers)
                wake_us = nearer(wake_us, look_at_timers(loop, now_us));
        }
        if (!loop.no_more && starts_end_us != NO_DEADLINE)
            wake_us = nearer(wake_us, starts_end_us);
        if (loop.busy > 0)
            wake_us = nearer(wake_us, run.grace_end_us);
        if (loop.no_more && loop.busy == 0)
            break;
        if (loop.output_length + loop.errors_length > 0) {
            if (now_us - loop.flushed_us >= OUTPUT_FLUSH_US || loop.output_length > OUTPUT_SIZE / 2 ||
                loop.errors_length > OUTPUT_SIZE / 2)
                flush_output(loop, now_us);
            else
                wake_us = nearer(wake_us, loop.flushed_us + OUTPUT_FLUSH_US);
        }
        if (!wait_and_step(loop, wait_timeout_us(wake_us, now_us)))
            break;
    }
    // The exchanges that an interrupt cut are counted as such.
    int64_t now_us = monotonic_us();
    bool interrupted = run.cut.load();
    for (int32_t slot = 0; slot < loop.count; slot++) {
        if (interrupted && under_way(loop.connections[slot].step))
            abandon_exchange(loop, slot, now_us, FailureKind::INTERRUPTED);
        close_connection(loop, slot);
    }
    flush_all_output(loop);
    char done = 1;
    if (write(run.done_pipe[1], &done, 1) != 1) {
        // The main thread counts the loops that are done: it cannot miss one.
    }
    return nullptr;
}

// The cache's addresses, looked up once for the run (and the local ones
// of -l), which every connect races.
void find_addresses(const RunSettings &settings)
{
    TextBuffer shown;
    snprintf(run.shown_host.data(), run.shown_host.size(), "%s", shown_host(settings.cache_host, shown));
    snprintf(run.connect_message.data(), run.connect_message.size(), "client: ERROR: Cannot connect to %.*s:%d",
             TEXT_BUF_SIZE / 2, run.shown_host.data(), settings.port);
    ExchangeRecord failed;
    run.candidates = cache_candidates(settings, failed, false);
    if (run.candidates == nullptr) {
        const char *prefix = "client: ERROR: ";
        if (settings.check && strncmp(failed.error.data(), prefix, strlen(prefix)) == 0) {
            TextBuffer message;
            snprintf(message.data(), message.size(), "%.*s",
                     static_cast<int>(strcspn(failed.error.data(), "\n")) - static_cast<int>(strlen(prefix)),
                     failed.error.data() + strlen(prefix));
            show_unknown_check_line(message.data());
            if (fflush(stdout) != 0)
                fail_standard_output();
            exit(static_cast<int>(CheckState::UNKNOWN));
        }
        fail("%s", failed.error.data());
    }
    int32_t addresses = 0;
    for (const addrinfo *address = run.candidates; address != nullptr; address = address->ai_next)
        addresses++;
    run.attempts_at_once = addresses < MAX_PENDING_ATTEMPTS ? addresses : MAX_PENDING_ATTEMPTS;
}

// The descriptors the connections need: the soft limit is raised as far as
// the hard one where it is short; beyond that the run cannot start.
void make_room_for_connections(const RunSettings &settings)
{
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0)
        return;
    rlim_t needed =
        static_cast<rlim_t>(settings.concurrency) + DESCRIPTORS_BESIDE + static_cast<rlim_t>(settings.threads) * 2;
    if (limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur >= needed)
        return;
    if (limit.rlim_cur == RLIM_INFINITY)
        return;
    if (limit.rlim_max != RLIM_INFINITY && limit.rlim_max < needed)
        fail("client: ERROR: --concurrency=%d needs %llu file descriptors, and the limit is %llu (ulimit -n)\n",
             settings.concurrency, static_cast<unsigned long long>(needed),
             static_cast<unsigned long long>(limit.rlim_max));
    limit.rlim_cur = limit.rlim_max == RLIM_INFINITY ? needed : limit.rlim_max;
    if (setrlimit(RLIMIT_NOFILE, &limit) != 0)
        fail("client: ERROR: --concurrency=%d needs %llu file descriptors: %s\n", settings.concurrency,
             static_cast<unsigned long long>(needed), strerror(errno));
}

LoadLoop *make_loops(const RunSettings &settings)
{
    int32_t loops = settings.threads < 1 ? 1 : settings.threads;
    run.loops = loops;
    // Zeroed memory is each loop and connection as it starts out but for the
    // few fields set here; its pages stay untouched until a loop or a
    // connection uses them (a head buffer costs only the pages its heads
    // fill, the statistics only the buckets that count).
    auto *made = static_cast<LoadLoop *>(xcalloc(loops, sizeof(LoadLoop)));
    for (int32_t index = 0; index < loops; index++) {
        LoadLoop *loop = &made[index];
        pthread_mutex_init(&loop->stats_lock, nullptr);
        loop->index = index;
        loop->count = settings.concurrency / loops + (index < settings.concurrency % loops ? 1 : 0);
        loop->connections = static_cast<LoadConnection *>(xcalloc(loop->count, sizeof(LoadConnection)));
        // Room for the pending attempts of each connection's race.
        auto *attempts = static_cast<ConnectAttempt *>(xcalloc(
            static_cast<size_t>(loop->count) * static_cast<size_t>(run.attempts_at_once), sizeof(ConnectAttempt)));
        for (int32_t slot = 0; slot < loop->count; slot++) {
            LoadConnection &connection = loop->connections[slot];
            connection.race.capacity = run.attempts_at_once;
            connection.race.pending = attempts + static_cast<ptrdiff_t>(slot) * run.attempts_at_once;
            connection.sock = -1;
            connection.wake_us = NO_DEADLINE;
            connection.limit_us = NO_DEADLINE;
            connection.connect_limit_us = NO_DEADLINE;
            connection.connected_us = -1;
            connection.tls_us = -1;
            connection.first_byte_us = -1;
        }
        loop->idle = static_cast<int32_t *>(xcalloc(loop->count, sizeof(int32_t)));
        // A race of more than one address starts its later attempts on time.
        loop->timers = settings.timeout_us > 0 || settings.connect_timeout_us > 0 ||
                       (settings.ping_interval_ms > 0 && settings.rate <= 0) || run.attempts_at_once > 1;
#if CLIENT_HAVE_EPOLL
        loop->epoll_fd = epoll_create1(EPOLL_CLOEXEC);
        if (loop->epoll_fd < 0)
            fail_with_errno("client: ERROR: epoll_create1");
        epoll_event stop{};
        stop.events = EPOLLIN;
        stop.data.u64 = 0;
        if (epoll_ctl(loop->epoll_fd, EPOLL_CTL_ADD, run.stop_pipe[0], &stop) != 0)
            fail_with_errno("client: ERROR: epoll_ctl");
#else
        int32_t entries = 1 + loop->count * run.attempts_at_once;
        loop->polled = static_cast<pollfd *>(xcalloc(entries, sizeof(pollfd)));
        loop->polled[0] = {run.stop_pipe[0], POLLIN, 0};
        for (int32_t entry = 1; entry < entries; entry++)
            loop->polled[entry] = {-1, 0, 0};
#endif
    }
    return made;
}

SeriesStats &snapshot()
{
    static SeriesStats merged;
    return merged;
}

// The statistics of every loop so far, merged.
void merge_loops(LoadLoop *loops, SeriesStats &merged)
{
    merged = SeriesStats{};
    for (int32_t index = 0; index < run.loops; index++) {
        pthread_mutex_lock(&loops[index].stats_lock);
        series_merge(merged, loops[index].stats);
        pthread_mutex_unlock(&loops[index].stats_lock);
    }
}

void draw_progress(LoadLoop *loops, int64_t now_us)
{
    SeriesStats &merged = snapshot();
    merge_loops(loops, merged);
    char line[512];
    int length = format_progress_line(line, sizeof line, merged, now_us - run.start_us);
    if (length <= 0)
        return;
    pthread_mutex_lock(&run.output_lock);
    fprintf(stderr, "\r%.*s\033[K", length, line);
    fflush(stderr);
    run.progress_shown = true;
    pthread_mutex_unlock(&run.output_lock);
}

// The main thread's part while the loops run: the interrupt, the run's
// deadline and the progress line, in the one waiting routine.
void wait_for_loops(LoadLoop *loops, bool progress)
{
    int32_t done = 0;
    bool drawn = false;
    int64_t next_draw = run.start_us + PROGRESS_EVERY_US;
    while (done < run.loops) {
        pollfd finished{run.done_pipe[0], POLLIN, 0};
        begin_step();
        // An interrupt that came while this thread was outside its wait
        // (starting the loops, drawing the progress line) is let in by
        // begin_step, and the wait would not see it: it stops the run all
        // the same.
        // So is one that a loop's thread took in a wait of its own (for room
        // on standard output, for a line of the list): it is looked for
        // this often.
        int64_t look_again = monotonic_us() + STOP_LOOK_US;
        WaitOutcome outcome = stop_requested != 0 && !run.cut.load()
                                  ? WaitOutcome::INTERRUPTED
                                  : wait_for(&finished, 1, progress ? nearer(next_draw, look_again) : look_again);
        if (outcome == WaitOutcome::INTERRUPTED) {
            run.cut_at_us.store(monotonic_us());
            run.cut.store(true);
            char stop = 1;
            if (write(run.stop_pipe[1], &stop, 1) != 1)
                fail_with_errno("client: ERROR: write");
            progress = false;
            continue;
        }
        if (outcome == WaitOutcome::TIMED_OUT) {
            int64_t now_us = monotonic_us();
            if (progress && now_us >= next_draw) {
                draw_progress(loops, now_us);
                drawn = true;
                next_draw += PROGRESS_EVERY_US;
            }
            continue;
        }
        if (outcome == WaitOutcome::READY) {
            char byte[64];
            ssize_t count = read(run.done_pipe[0], byte, sizeof byte);
            done += count > 0 ? static_cast<int32_t>(count) : 0;
        }
        // LIMIT_PASSED: the loops cut their own exchanges at the deadline.
    }
    if (drawn) {
        fputs("\r\033[K", stderr);
        fflush(stderr);
    }
}

// The end of the window the load was asked to fill: the duration's end,
// the interrupt, the deadline, or the due time of the request after the
// last of a count; NO_DEADLINE where none of them came, or where a list
// ended first (its requests fill the window they took).
int64_t window_end_us()
{
    if (run.list_ended.load() && !run.cut.load())
        return NO_DEADLINE;
    int64_t end = nearer(run.starts_end_us, run.run_end_us);
    if (run.cut.load())
        end = nearer(end, run.cut_at_us.load());
    if (run.settings->rate > 0 && run.count > 0)
        end = nearer(end, due_of(run.count));
    return end;
}

// The requests of an open loop that were due within its window and never
// taken: each is a request failed as unsent, and as late as it waited
// until the loops stopped taking requests (the grace's end, the interrupt
// or the deadline).
void count_unsent_requests(SeriesStats &series)
{
    const RunSettings &settings = *run.settings;
    int64_t window_end = window_end_us();
    if (settings.rate <= 0 || settings.urls_file != nullptr || window_end == NO_DEADLINE)
        return;
    int64_t given_up_us = starts_end_of_loop();
    if (run.cut.load())
        given_up_us = nearer(given_up_us, run.cut_at_us.load());
    // The first request due at or after the window's end: the floor of the
    // due times may put it one either side of the plain quotient.
    auto due = static_cast<int64_t>(static_cast<double>(window_end - run.start_us) * settings.rate / 1e6);
    while (due > 0 && due_of(due - 1) >= window_end)
        due--;
    while (due_of(due) < window_end)
        due++;
    if (run.count > 0 && due > run.count)
        due = run.count;
    LoadFigures &load = series.load;
    int64_t unsent = 0;
    for (int64_t number = run.next_request.load(); number < due; number++, unsent++) {
        int64_t late_us = given_up_us - due_of(number);
        histogram_record(load.lateness, late_us);
        load.late += late_us > LATE_AFTER_US ? 1 : 0;
    }
    if (unsent == 0)
        return;
    series.sent += unsent;
    series.failed += unsent;
    load.errors[static_cast<size_t>(FailureKind::UNSENT)] += unsent;
    if (run.first_failure[0] == '\0')
        snprintf(run.first_failure.data(), run.first_failure.size(), "%s", UNSENT_MESSAGE);
    if (!run.failure_told[static_cast<size_t>(FailureKind::UNSENT)] && settings.format != OutputFormat::DETAIL &&
        !settings.check)
        fputs(UNSENT_MESSAGE, stderr);
}

// The rates, over the requests that went out: exchanges ended per second
// of the run, and in an open loop the requests sent per second of the
// window it was asked to fill.
void set_rates(SeriesStats &series, const LoadLoop *loops)
{
    LoadFigures &load = series.load;
    const RunSettings &settings = *run.settings;
    auto sent = static_cast<double>(series.sent - load.errors[static_cast<size_t>(FailureKind::UNSENT)]);
    double seconds = static_cast<double>(load.elapsed_us > 0 ? load.elapsed_us : 1) / 1e6;
    // Of the exchanges that reached the cache: a refused connect is an
    // error, not a request served.
    load.requests_per_s = static_cast<double>(load.reached) / seconds;
    load.bytes_per_s = static_cast<double>(load.bytes) / seconds;
    if (settings.rate <= 0)
        return;
    load.rate_asked = settings.rate;
    int64_t window_end = window_end_us();
    double window = 0;
    if (window_end != NO_DEADLINE) {
        window = static_cast<double>(window_end - run.start_us) / 1e6;
    } else {
        // The span in which the requests started (a list that ended), n of
        // them on time starting over (n - 1) / rate seconds.
        int64_t last_begin_us = run.start_us;
        for (int32_t index = 0; index < run.loops; index++)
            last_begin_us = std::max(last_begin_us, loops[index].last_begin_us);
        window = static_cast<double>(last_begin_us - run.start_us) / 1e6 + 1 / settings.rate;
    }
    load.rate_achieved = window > 0 ? sent / window : 0;
}

} // namespace

void run_load(const RunSettings &settings, const TextBuffer &request_text)
{
    make_room_for_connections(settings);
    find_addresses(settings);
    run.settings = &settings;
    run.request_text = &request_text;
    run.request_length = strlen(request_text.data());
    run.count = settings.ping_count > 0 ? settings.ping_count : 0;
    pthread_mutex_init(&run.output_lock, nullptr);
    if (pipe2(run.stop_pipe, O_CLOEXEC) != 0 || pipe2(run.done_pipe, O_CLOEXEC) != 0)
        fail_with_errno("client: ERROR: pipe");
    if (settings.urls_file != nullptr) {
        open_url_list(settings);
        read_url_list_ahead(settings.urls_cycle, run.stop_pipe[0]);
    }
    keep_blocked_in_waits(SIGPIPE);
    bool records_out = settings.format == OutputFormat::JSON && settings.records;
    LoadLoop *loops = make_loops(settings);

    struct timespec wall {};
    clock_gettime(CLOCK_REALTIME, &wall);
    run.start_us = monotonic_us();
    run.wall_offset_us = int64_t{wall.tv_sec} * 1000000 + wall.tv_nsec / 1000 - run.start_us;
    run.starts_end_us = settings.duration_us > 0 ? run.start_us + settings.duration_us : NO_DEADLINE;
    run.run_end_us = settings.deadline_us > 0 ? run.start_us + settings.deadline_us : NO_DEADLINE;
    if (records_out)
        start_record_writer(run.stop_pipe[0], run.run_end_us);
    int64_t grace_us = settings.timeout_us > 0 ? settings.timeout_us : GRACE_US;
    run.grace_end_us = run.starts_end_us != NO_DEADLINE ? run.starts_end_us + grace_us : NO_DEADLINE;
    // The loops end at the run's end themselves: the main thread's wait for
    // them would otherwise end at once, again and again, from then on.
    limit_run(NO_DEADLINE);

    // The loops start with the signals blocked that the main thread alone takes.
    for (int32_t index = 0; index < run.loops; index++)
        if (pthread_create(&loops[index].thread, nullptr, run_loop, &loops[index]) != 0)
            fail("client: ERROR: a thread for the connections could not be started\n");
    bool progress = isatty(STDERR_FILENO) == 1 && settings.format != OutputFormat::DETAIL && !settings.check;
    wait_for_loops(loops, progress);
    for (int32_t index = 0; index < run.loops; index++)
        pthread_join(loops[index].thread, nullptr);
    if (records_out)
        finish_record_writer();

    SeriesStats &series = snapshot();
    merge_loops(loops, series);
    int64_t elapsed_us = monotonic_us() - run.start_us;
    LoadFigures &load = series.load;
    load.elapsed_us = elapsed_us;
    note_run_identity(settings, run.start_us + run.wall_offset_us, load.identity);
    count_unsent_requests(series);
    if (run.cut.load()) {
        load.cut = true;
        load.cut_us = run.cut_at_us.load() - run.start_us;
        load.cut_by_interrupt = true;
    } else if (run.grace_cut.load() || load.errors[static_cast<size_t>(FailureKind::UNSENT)] > 0) {
        load.cut = true;
        load.cut_us = elapsed_us;
    }
    set_rates(series, loops);

    // As a series kept going: it fails only when no request got a reply.
    int status = series.sent > 0 && series_replies(series) == 0 ? 1 : 0;
    if (settings.check) {
        char line[2 * TEXT_BUF_SIZE];
        format_check_line(line, sizeof line, settings, series, {run.first_failure.data(), run.first_unexpected.data()});
        fputs(line, stdout);
        status = static_cast<int>(check_state(settings.check_rules, series).state);
    } else {
        show_load_summary(settings, series);
    }
    save_run_metrics(settings, series);
    if (fflush(stdout) != 0)
        fail_standard_output();
    exit(status);
}
