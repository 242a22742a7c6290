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
// Signals: the threads run with SIGINT and SIGPIPE blocked; the main thread
// alone takes the interrupt, in the one waiting routine, and tells every
// loop at once through a pipe that each of them watches.
#include "client/client.h"
#include "client/framing.h"
#include "client/metrics.h"
#include "client/output.h"
#include "client/ping.h"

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
constexpr int64_t STOP_LOOK_US = int64_t{100} * 1000; // how often the main thread looks for an interrupt
// A due request that its own loop cannot start (all its connections busy)
// is taken by another loop with a free connection after this long.
constexpr int64_t STEAL_AFTER_US = 200;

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
    bool opened = false;  // a connection was opened for it
    bool in_tail = false; // bytes came after the reply's end: the connection is not kept
    size_t sent = 0;
    const char *request = nullptr;
    size_t request_length = 0;
    const char *url = nullptr;
    TextBuffer *list_url = nullptr; // with --urls: this connection's URL and request
    TextBuffer *list_request = nullptr;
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
    sockaddr_storage address{};
    socklen_t address_length = 0;
    sockaddr_storage local{};
    socklen_t local_length = 0;
    TextBuffer address_text{};
    TextBuffer shown_host{};
    TextBuffer connect_message{}; // "client: ERROR: Cannot connect to HOST:PORT"
    int64_t start_us = 0;
    int64_t wall_offset_us = 0; // wall clock minus the monotonic one
    int64_t starts_end_us = 0;  // --duration: no request starts after it; NO_DEADLINE for none
    int64_t run_end_us = 0;     // --deadline: every exchange is cut at it; NO_DEADLINE for none
    int64_t count = 0;          // -g: requests over all loops; 0 for no count
    int32_t loops = 0;
    std::atomic<int64_t> next_request{0}; // of a closed loop
    std::atomic<int32_t> connections_made{0};
    std::atomic<bool> cut{false}; // an interrupt: the exchanges under way are dropped
    std::atomic<bool> list_ended{false};
    int stop_pipe[2] = {};
    int done_pipe[2] = {};
    pthread_mutex_t output_lock; // made by run_load
    pthread_mutex_t list_lock;
    bool failure_told[FAILURE_KIND_COUNT] = {};
    bool progress_shown = false; // with the output lock: the progress line is on standard error
    TextBuffer first_failure{};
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
    pollfd *polled = nullptr; // [0] the stop pipe, [1 + i] connection i
#endif
    SeriesStats stats;
    pthread_mutex_t stats_lock = PTHREAD_MUTEX_INITIALIZER;
    ExchangeRecord record;
    std::array<char, READ_SIZE> reply;
    std::array<char, OUTPUT_SIZE> output;
    size_t output_length = 0;
    std::array<char, OUTPUT_SIZE> errors;
    size_t errors_length = 0;
    std::array<char, size_t{4} * TEXT_BUF_SIZE> text; // one record's line
    int64_t last_begin_us = 0;                        // of the loop's last exchange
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
    loop.polled[slot + 1].fd = events == 0 ? -1 : connection.sock;
    loop.polled[slot + 1].events = static_cast<short>(events);
#endif
    connection.watched = events;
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

// Writes what a loop holds for standard output and standard error.
void flush_output(LoadLoop &loop, int64_t now_us)
{
    loop.flushed_us = now_us;
    if (loop.output_length == 0 && loop.errors_length == 0)
        return;
    pthread_mutex_lock(&run.output_lock);
    // A message goes on a line of its own, not after the progress line.
    if (loop.errors_length > 0 && run.progress_shown) {
        fputs("\r\033[K", stderr);
        fflush(stderr);
    }
    if (loop.errors_length > 0 && write_fully(STDERR_FILENO, loop.errors.data(), loop.errors_length) <= 0) {
        // Standard error gone: nothing more to tell there.
    }
    if (loop.output_length > 0 && write_fully(STDOUT_FILENO, loop.output.data(), loop.output_length) <= 0)
        fail_standard_output();
    pthread_mutex_unlock(&run.output_lock);
    loop.output_length = 0;
    loop.errors_length = 0;
}

void hold_text(LoadLoop &loop, std::array<char, OUTPUT_SIZE> &buffer, size_t &length, const char *text,
               size_t text_length)
{
    if (length + text_length > buffer.size())
        flush_output(loop, loop.flushed_us);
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

// What comes of taking the next request for a free connection.
enum class Taken { REQUEST, NOT_YET, NONE };

// The next request of the run, where one is due: its number and when it
// was due, and with a list its URL composed into the connection's request.
Taken take_request(LoadLoop &loop, LoadConnection &connection, int64_t now_us, int64_t *due_us, int64_t *wake_us)
{
    const RunSettings &settings = *run.settings;
    if (run.cut.load(std::memory_order_relaxed) || (run.starts_end_us != NO_DEADLINE && now_us >= run.starts_end_us) ||
        (run.run_end_us != NO_DEADLINE && now_us >= run.run_end_us) || run.list_ended.load(std::memory_order_relaxed))
        return Taken::NONE;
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
    if (connection.list_url == nullptr) {
        connection.list_url = static_cast<TextBuffer *>(xmalloc(sizeof(TextBuffer)));
        connection.list_request = static_cast<TextBuffer *>(xmalloc(sizeof(TextBuffer)));
    }
    TextBuffer message;
    int64_t line = 0;
    pthread_mutex_lock(&run.list_lock);
    UrlRead read = next_url(*connection.list_url, message, &line);
    if (read == UrlRead::END && settings.urls_cycle && restart_url_list())
        read = next_url(*connection.list_url, message, &line);
    if (read == UrlRead::END || read == UrlRead::INTERRUPTED)
        run.list_ended.store(true, std::memory_order_relaxed);
    pthread_mutex_unlock(&run.list_lock);
    if (read == UrlRead::END || read == UrlRead::INTERRUPTED)
        return Taken::NONE;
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
    record.status = 0;
    record.verdict = Verdict::NONE;
    if (framing_saw_reply(connection.framing) &&
        (connection.framing.state != FramingState::HEAD || connection.framing.head.ended)) {
        HeadFacts facts = connection.framing.state == FramingState::HEAD ? head_facts(connection.framing.head)
                                                                         : connection.framing.facts;
        record.status = facts.status;
        record.verdict = facts.verdict;
    }
    if (connection.connected_us >= 0 || connection.reused)
        memcpy(record.address.data(), run.address_text.data(), strlen(run.address_text.data()) + 1);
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
    if (settings.rate > 0) {
        int64_t late_us = connection.begin_us - connection.due_us;
        histogram_record(stats.load.lateness, late_us);
        stats.load.late += late_us > LATE_AFTER_US ? 1 : 0;
    }
    if (failed) {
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
        if (run.first_failure[0] == '\0')
            memcpy(run.first_failure.data(), record.error.data(), run.first_failure.size());
        pthread_mutex_unlock(&run.output_lock);
        if (first_of_kind && settings.format != OutputFormat::DETAIL && !settings.check)
            hold_text(loop, loop.errors, loop.errors_length, record.error.data(), strlen(record.error.data()));
    }
    std::array<char, size_t{4} *TEXT_BUF_SIZE> &text = loop.text;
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
    bool keep =
        !failed && settings.persistent && connection.framing.keep_alive && !connection.in_tail && connection.sock >= 0;
    if (!keep)
        close_connection(loop, slot);
    loop.busy--;
    if (connection.begin_us > loop.last_begin_us)
        loop.last_begin_us = connection.begin_us;
    clear_record(record);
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

// Opens a new connection for the exchange of connection: its connect is
// under way, or failed (then so has the exchange).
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
    connection.sock = socket(run.address.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (connection.sock < 0) {
        note_failure_errno(loop.record, FailureKind::CONNECT, "client: socket", errno);
        fail_exchange(loop, slot, now_us);
        return;
    }
    int on = 1;
    setsockopt(connection.sock, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    if (run.local_length > 0 &&
        bind(connection.sock, reinterpret_cast<const sockaddr *>(&run.local), run.local_length) != 0) {
        note_failure_errno(loop.record, FailureKind::CONNECT, "client: bind", errno);
        fail_exchange(loop, slot, now_us);
        return;
    }
    if (connect(connection.sock, reinterpret_cast<const sockaddr *>(&run.address), run.address_length) != 0 &&
        errno != EINPROGRESS) {
        note_failure_errno(loop.record, FailureKind::CONNECT, run.connect_message.data(), errno);
        fail_exchange(loop, slot, now_us);
        return;
    }
    connection.step = Step::CONNECTING;
    watch(loop, slot, POLLOUT);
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
// the bytes it must see and passing over the body's bulk.
void read_reply(LoadLoop &loop, int32_t slot, int64_t now_us)
{
    LoadConnection &connection = loop.connections[slot];
    ReplyFraming &framing = connection.framing;
    TextBuffer reason;
    for (;;) {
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

void finish_connect(LoadLoop &loop, int32_t slot, int64_t now_us)
{
    LoadConnection &connection = loop.connections[slot];
    int error = 0;
    socklen_t length = sizeof error;
    if (getsockopt(connection.sock, SOL_SOCKET, SO_ERROR, &error, &length) != 0)
        error = errno;
    if (error != 0) {
        note_failure_errno(loop.record, FailureKind::CONNECT, run.connect_message.data(), error);
        fail_exchange(loop, slot, now_us);
        return;
    }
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

// Cuts the exchange of a connection whose time limit, or the run's end, has
// passed: it fails as timed out.
void cut_exchange(LoadLoop &loop, int32_t slot, int64_t now_us)
{
    LoadConnection &connection = loop.connections[slot];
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
        limit = nearer(limit, run.run_end_us);
        if (limit != NO_DEADLINE && limit <= now_us)
            cut_exchange(loop, slot, now_us);
        else
            nearest = nearer(nearest, limit);
    }
    return nearest;
}

// Starts the requests that are due on the connections that are free.
int64_t start_due_requests(LoadLoop &loop, int64_t now_us)
{
    while (loop.idle_count > 0 && !loop.no_more) {
        int32_t slot = loop.idle[loop.idle_count - 1];
        int64_t due_us = 0;
        int64_t wake_us = NO_DEADLINE;
        Taken taken = take_request(loop, loop.connections[slot], now_us, &due_us, &wake_us);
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

#if CLIENT_HAVE_EPOLL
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
        if (connection.sock >= 0 && connection.generation == data >> 32)
            step_connection(loop, slot, now_us);
    }
#else
#if CLIENT_HAVE_PPOLL
    timespec timeout = timeout_in_timespec(timeout_us);
    int ready = ppoll(loop.polled, static_cast<nfds_t>(loop.count) + 1, timeout_us < 0 ? nullptr : &timeout, nullptr);
#else
    // poll waits in whole milliseconds: the whole ones are waited for
    // there, the rest of a due time (less than one) slept before a last
    // look that does not wait.
    int ready = poll(loop.polled, static_cast<nfds_t>(loop.count) + 1,
                     timeout_us < 0 ? -1 : static_cast<int>(timeout_us / 1000));
    if (ready == 0 && timeout_us % 1000 != 0) {
        int64_t rest_us = timeout_us % 1000;
        timespec rest{0, static_cast<long>(rest_us * 1000)};
        nanosleep(&rest, nullptr);
        ready = poll(loop.polled, static_cast<nfds_t>(loop.count) + 1, 0);
    }
#endif
    if (ready < 0 && errno != EINTR)
        fail_with_errno("client: ERROR: poll");
    int64_t now_us = monotonic_us();
    if (ready > 0 && loop.polled[0].revents != 0)
        return false;
    for (int32_t slot = 0; ready > 0 && slot < loop.count; slot++) {
        if (loop.polled[slot + 1].fd < 0 || loop.polled[slot + 1].revents == 0)
            continue;
        loop.polled[slot + 1].revents = 0;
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
    int64_t starts_end_us = nearer(run.starts_end_us, run.run_end_us);
    for (;;) {
        int64_t now_us = monotonic_us();
        if (starts_end_us != NO_DEADLINE && now_us >= starts_end_us)
            loop.no_more = true;
        int64_t wake_us = start_due_requests(loop, now_us);
        if (loop.timers || run.run_end_us != NO_DEADLINE)
            wake_us = nearer(wake_us, look_at_timers(loop, now_us));
        // A request freed by a cut may start at once.
        if (loop.idle_count > 0 && !loop.no_more && wake_us == NO_DEADLINE)
            wake_us = nearer(wake_us, start_due_requests(loop, now_us));
        if (!loop.no_more && starts_end_us != NO_DEADLINE)
            wake_us = nearer(wake_us, starts_end_us);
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
    // The exchanges that an interrupt cut are dropped, uncounted.
    for (int32_t slot = 0; slot < loop.count; slot++)
        close_connection(loop, slot);
    flush_output(loop, monotonic_us());
    char done = 1;
    if (write(run.done_pipe[1], &done, 1) != 1) {
        // The main thread counts the loops that are done: it cannot miss one.
    }
    return nullptr;
}

// The cache's address, looked up once for the run, and the local one of -l.
void find_addresses(const RunSettings &settings)
{
    TextBuffer shown;
    snprintf(run.shown_host.data(), run.shown_host.size(), "%s", shown_host(settings.cache_host, shown));
    snprintf(run.connect_message.data(), run.connect_message.size(), "client: ERROR: Cannot connect to %.*s:%d",
             TEXT_BUF_SIZE / 2, run.shown_host.data(), settings.port);
    int failure = 0;
    const addrinfo *found = look_up_host(settings.cache_host, false, &failure);
    if (found == nullptr) {
        if (settings.check) {
            TextBuffer message;
            snprintf(message.data(), message.size(), "%.*s: Host unknown.", TEXT_BUF_SIZE / 2,
                     run.connect_message.data() + strlen("client: ERROR: "));
            show_unknown_check_line(message.data());
            if (fflush(stdout) != 0)
                fail_standard_output();
            exit(static_cast<int>(CheckState::UNKNOWN));
        }
        fail("client: ERROR: Cannot connect to %s:%d: Host unknown.\n", run.shown_host.data(), settings.port);
    }
    memcpy(&run.address, found->ai_addr, found->ai_addrlen);
    run.address_length = found->ai_addrlen;
    uint16_t port = htons(static_cast<uint16_t>(settings.port));
    if (run.address.ss_family == AF_INET6)
        reinterpret_cast<sockaddr_in6 *>(&run.address)->sin6_port = port;
    else
        reinterpret_cast<sockaddr_in *>(&run.address)->sin_port = port;
    format_address(run.address, run.address_text);
    if (settings.bind_host == nullptr)
        return;
    const addrinfo *local = look_up_host(settings.bind_host, true, &failure);
    for (; local != nullptr; local = local->ai_next) {
        if (local->ai_family == run.address.ss_family) {
            memcpy(&run.local, local->ai_addr, local->ai_addrlen);
            run.local_length = local->ai_addrlen;
            return;
        }
    }
    fail("client: bind: Host unknown.\n");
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
        for (int32_t slot = 0; slot < loop->count; slot++) {
            LoadConnection &connection = loop->connections[slot];
            connection.sock = -1;
            connection.wake_us = NO_DEADLINE;
            connection.limit_us = NO_DEADLINE;
            connection.connect_limit_us = NO_DEADLINE;
            connection.connected_us = -1;
            connection.tls_us = -1;
            connection.first_byte_us = -1;
        }
        loop->idle = static_cast<int32_t *>(xcalloc(loop->count, sizeof(int32_t)));
        loop->timers = settings.timeout_us > 0 || settings.connect_timeout_us > 0 ||
                       (settings.ping_interval_ms > 0 && settings.rate <= 0);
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
        loop->polled = static_cast<pollfd *>(xcalloc(loop->count + 1, sizeof(pollfd)));
        loop->polled[0] = {run.stop_pipe[0], POLLIN, 0};
        for (int32_t slot = 0; slot < loop->count; slot++)
            loop->polled[slot + 1] = {-1, 0, 0};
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
    pthread_mutex_init(&run.list_lock, nullptr);
    if (pipe2(run.stop_pipe, O_CLOEXEC) != 0 || pipe2(run.done_pipe, O_CLOEXEC) != 0)
        fail_with_errno("client: ERROR: pipe");
    if (settings.urls_file != nullptr) {
        open_url_list(settings);
        stop_url_list_with(run.stop_pipe[0]);
    }
    keep_blocked_in_waits(SIGPIPE);
    LoadLoop *loops = make_loops(settings);

    struct timespec wall {};
    clock_gettime(CLOCK_REALTIME, &wall);
    run.start_us = monotonic_us();
    run.wall_offset_us = int64_t{wall.tv_sec} * 1000000 + wall.tv_nsec / 1000 - run.start_us;
    run.starts_end_us = settings.duration_us > 0 ? run.start_us + settings.duration_us : NO_DEADLINE;
    run.run_end_us = settings.deadline_us > 0 ? run.start_us + settings.deadline_us : NO_DEADLINE;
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

    SeriesStats &series = snapshot();
    merge_loops(loops, series);
    int64_t elapsed_us = monotonic_us() - run.start_us;
    LoadFigures &load = series.load;
    load.elapsed_us = elapsed_us;
    double seconds = static_cast<double>(elapsed_us > 0 ? elapsed_us : 1) / 1e6;
    load.requests_per_s = static_cast<double>(series.sent) / seconds;
    load.bytes_per_s = static_cast<double>(load.bytes) / seconds;
    if (settings.rate > 0) {
        // Over the span in which the requests started: n requests on time
        // start over (n - 1) / rate seconds.
        int64_t last_begin_us = run.start_us;
        for (int32_t index = 0; index < run.loops; index++)
            last_begin_us = loops[index].last_begin_us > last_begin_us ? loops[index].last_begin_us : last_begin_us;
        double span = static_cast<double>(last_begin_us - run.start_us) / 1e6 + 1 / settings.rate;
        load.rate_asked = settings.rate;
        load.rate_achieved = static_cast<double>(series.sent) / span;
    }

    int status = series_replies(series) > 0 ? 0 : 1;
    if (settings.check) {
        char line[2 * TEXT_BUF_SIZE];
        format_check_line(line, sizeof line, settings, series, run.first_failure.data());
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
