// SPDX-License-Identifier: MIT
// Declarations shared by the files of the cache client.
#ifndef CLIENT_CLIENT_H
#define CLIENT_CLIENT_H

#include <array>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/types.h>

#include "client/head.h"
#include "client/stats.h"
#include "support/support.h"

constexpr int TEXT_BUF_SIZE = 5120;      // every text and I/O buffer, terminator included
constexpr int DEFAULT_CACHE_PORT = 3128; // also the number the usage text shows

using TextBuffer = std::array<char, TEXT_BUF_SIZE>;

// How the exchanges are shown: today's lines, a detailed line each, or JSON Lines.
enum class OutputFormat { CLASSIC, DETAIL, JSON };

// The settings of one run: filled once from the command line, then only read.
struct RunSettings {
    TextBuffer url{};                     // URL of the request line
    const char *method = "GET";           // request method, verbatim
    const char *cache_host = "localhost"; // host name or address of the cache
    const char *bind_host = nullptr;      // local address to bind to, or none
    int32_t port = DEFAULT_CACHE_PORT;    // TCP port of the cache
    bool force_reload = false;            // -r: Pragma: no-cache
    bool omit_accept = false;             // -a: no Accept line
    bool send_keep_alive = false;         // -k: keep-alive line
    int verbose = 0;                      // -v count: echo the request
    bool print_reply = true;              // copy the reply to standard output
    int32_t if_modified_since = 0;        // -i: 0 means no If-Modified-Since line
    int32_t hop_limit = -1;               // -t: negative means no Max-Forwards line
    bool ping_mode = false;               // -g
    int32_t ping_count = 0;               // -g: 0 means until interrupted
    int32_t ping_interval_ms = 1000;      // -I seconds times 1000
    TextBuffer extra_headers{};           // -H text, inserted verbatim
    // Long options: behaviour beside the short ones, off unless given.
    int64_t timeout_us = 0;                      // --timeout: the limit of one whole exchange; 0 for none
    int64_t connect_timeout_us = 0;              // --connect-timeout: of its look-ups and connect; 0 for none
    bool keep_going = false;                     // --keep-going: a failed exchange is counted, the series goes on
    OutputFormat format = OutputFormat::CLASSIC; // --format
    bool check = false;                          // --check: a monitoring check over a series
    bool tls = false;                            // --tls: TLS to the cache
    const char *ca_file = nullptr;               // --cacert: the bundle that replaces the system's store
    bool insecure = false;                       // --insecure: the cache's certificate is not verified
    TextBuffer proxy_credentials{};              // --proxy-user: base64 of USER:PASSWORD; empty for none
    bool http11 = false;                         // --http1.1: HTTP/1.1 with a Host line
    bool persistent = false;                     // --persistent: one connection for the series, where the cache allows
    const char *urls_file = nullptr;             // --urls: the list of URLs ("-": standard input); none without
    bool urls_cycle = false;                     // with -g: the list is gone through again until the count is reached
    int64_t deadline_us = 0;                     // --deadline: the end of the whole run; 0 for none
    CheckRules check_rules;                      // --warning, --critical and the rest: what --check judges
    std::array<bool, 1000> expected_statuses{};  // --expect-status: by status; none given: any
    bool statuses_expected = false;              // --expect-status was given
    unsigned expected_verdicts = 0;              // --expect-verdict: a bit per Verdict; 0 for any
    // A load: many exchanges at once, or at a rate, for a time.
    bool load = false;            // --concurrency, --rate or --duration: the load's engine and summary
    int32_t concurrency = 1;      // --concurrency: connections at once
    double rate = 0;              // --rate: requests per second over all connections; 0 for a closed loop
    int64_t duration_us = 0;      // --duration: no request starts after this long; 0 for no such end
    int32_t threads = 0;          // --threads: event loops; 0 for the smaller of concurrency and the cores
    bool records = true;          // --records=none: JSON without a record per exchange
    bool merge = false;           // --merge: the summaries of earlier runs' JSON merged, no request sent
    char **merge_files = nullptr; // with --merge: the files named ("-": standard input)
    int merge_file_count = 0;
    bool percentiles_hdr = false; // --percentiles=hdr: HdrHistogram's percentile table after the summary
    // Runs started together on many machines, sharing the work.
    int64_t start_at_wall_us = -1; // --start-at: the wall clock (us since the epoch) of the first request; -1 for now
    const char *label = nullptr;   // --label: the runner's name in the summary; none for the host name
    int32_t shard_index = 0;       // --shard=I/N: I, from 1; 0 for none
    int32_t shard_count = 0;       // N; 0 for none
    const char *metrics_file = nullptr; // --metrics: the run's figures for Prometheus ("-": standard output)
};

// Whether a reply ends at its framed end rather than at the close.
inline bool replies_end_at_framing(const RunSettings &settings)
{
    return settings.send_keep_alive || settings.persistent;
}

// The body file of -P: its name (none without -P), descriptor and size.
extern const char *body_file;
extern int body_fd;
extern off_t body_size;

// Set only by the SIGINT handler of ping mode; read once per pass.
extern volatile std::sig_atomic_t stop_requested;

// Whether a call that returned result was cut short by a caught signal and
// should be made again. The interrupt of ping mode never cuts a call: it is
// let in only by wait_for.
inline bool resume_after(long result)
{
    return result < 0 && errno == EINTR;
}

// Whether a call on a descriptor that may not block should be made again:
// it was cut short by a caught signal, or found nothing to do yet (the
// caller waits for the descriptor before the next try).
inline bool call_again(long result)
{
    return result < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK);
}

// A monotonic stamp in microseconds, wide enough for any stamp.
inline int64_t stamp_us(TimeStamp stamp)
{
    return int64_t{stamp.seconds} * 1000000 + stamp.microseconds;
}

// The stamps of one pass on the monotonic clock: just before the socket of
// the attempt that connected was made, and just before its connect.
struct ConnectStamps {
    TimeStamp socket;
    TimeStamp connect;
};

// Why an exchange failed: the step that failed, or TIMEOUT where a time
// limit (the exchange's or the run's) cut it.
// REQUEST: the request could not be made (a bad line of a list of URLs).
// The end of a load: UNFINISHED, an exchange still under way when the
// grace after the duration ran out; UNSENT, a request due (or taken) that
// had sent nothing when the load ended; INTERRUPTED, an exchange under way
// when an interrupt (or SIGTERM) stopped the load.
enum class FailureKind {
    NONE,
    LOOKUP,
    CONNECT,
    TLS,
    SEND,
    READ,
    TIMEOUT,
    FRAMING,
    UNEXPECTED,
    REQUEST,
    UNFINISHED,
    UNSENT,
    INTERRUPTED
};
static_assert(static_cast<int>(FailureKind::INTERRUPTED) + 1 == FAILURE_KIND_COUNT);

// What one exchange did, filled as its pass runs and only read afterwards:
// by the timing line, the statistics and every other rendering. Durations
// are in microseconds, -1 where the exchange never got that far.
struct ExchangeRecord {
    int32_t seq = 0;                 // 1, 2, ... in the series
    int64_t started_wall_us = 0;     // wall clock when the pass began
    TimeStamp started{};             // monotonic, when the pass began
    ConnectStamps stamps{};          // of the attempt that connected
    bool connected = false;          // stamps hold a connect
    TimeStamp finished{};            // just after the close
    int64_t lookup_us = 0;           // this pass's look-ups; 0 when none was made
    int64_t connect_us = -1;         // from just before the first connect attempt to connected
    int64_t tls_us = -1;             // the TLS handshake alone; -1 without TLS
    TextBuffer tls{};                // its protocol version and cipher; empty without TLS
    bool certificate_told = false;   // --cert-days: the handshake showed the cache's certificate
    int64_t certificate_left_s = 0;  // seconds until it expires (negative: since it expired)
    int64_t first_byte_us = -1;      // from just before the connect to the first reply byte
    int64_t total_us = -1;           // from just before the connect to just after the close
    int32_t total_ms = -1;           // the same in the whole milliseconds of the classic lines
    int status = 0;                  // of the reply's status line; 0 when it has none
    Verdict verdict = Verdict::NONE; // what the cache says it did
    int64_t bytes = 0;               // reply bytes received
    TextBuffer address{};            // the numeric address that answered; empty when none did
    TextBuffer error{};              // the message of a failed exchange; empty when it did not fail
    bool reused = false;             // it went on a connection that an earlier request used
    int32_t connection = 0;          // the number of its connection from 1; 0 when none was made
    bool resent = false;             // sent again on a new connection after a kept one had gone
    const char *url = nullptr;       // the URL as requested; none for a bad line of a list
    const char *method = nullptr;    // the request's method
    // Why the exchange failed; NONE when it did not.
    FailureKind failure = FailureKind::NONE;
};

inline bool exchange_failed(const ExchangeRecord &record)
{
    return record.failure != FailureKind::NONE;
}

// Interrupts and waiting (wait.cpp). A keyboard interrupt cuts short the step
// under way when it arrives (look-up and connect, upload, reply, pause),
// whether the step is blocked at that moment or between two calls; it never
// cuts a later step. Every blocking call of a step goes through wait_for.
enum class WaitOutcome {
    READY,        // a descriptor is ready
    INTERRUPTED,  // an interrupt came since the step began
    TIMED_OUT,    // the caller's deadline passed
    LIMIT_PASSED, // the time limit of the exchange, or the run's end, passed
    FAILED,       // the wait itself failed; errno tells why
};
constexpr int64_t NO_DEADLINE = -1;

// Prepares the waits of the run: in ping mode installs on_interrupt over a
// default SIGINT action, keeping SIGINT blocked outside the waits, and asks
// for precise timer wake-ups; notes whether exchanges have time limits.
void prepare_waits(const RunSettings &settings);
// Blocks signal_number for good, in the waits too.
void keep_blocked_in_waits(int signal_number);
// Starts a step: an interrupt that is pending now belongs to what came before.
void begin_step();
// Whether an interrupt came since the step began.
bool step_interrupted();
// Lets interrupts in (true), or holds them back again (false), around a call
// that cannot wait through wait_for (a look-up that blocks): an interrupt is
// then delivered as it comes, and counted for the step.
void let_interrupts_in(bool let_in);
// The time limit (of monotonic_us) that every wait of the exchange ends at,
// as LIMIT_PASSED; NO_DEADLINE for none.
void limit_waits(int64_t limit_us);
// Waits until one of the descriptors is ready, the deadline (of monotonic_us)
// passes, the exchange's limit passes, or an interrupt cuts the step. Other
// signals are waited through.
WaitOutcome wait_for(pollfd *descriptors, nfds_t count, int64_t deadline_us);
WaitOutcome wait_for_descriptor(int fd, short events);
// What wait_for reports for a descriptor known to be ready without a wait
// (bytes that TLS holds already): INTERRUPTED or LIMIT_PASSED where the
// step is cut, else READY.
WaitOutcome ready_unless_cut();
// Waits until an output (standard output) takes more: only the exchange's
// limit ends it early, never an interrupt, since what is written must be
// written whole.
WaitOutcome wait_for_room(int fd);
// The end of the whole run (of monotonic_us), which every wait honours as
// it honours the exchange's limit, the pause included; NO_DEADLINE for none.
void limit_run(int64_t deadline_us);
// Whether the exchange's limit, or the run's end, has passed.
bool limit_passed();
// Whether the run's end has passed.
bool run_deadline_passed();
// The kind of a failure of step: TIMEOUT where a time limit has passed.
inline FailureKind failure_of_step(FailureKind step)
{
    return limit_passed() ? FailureKind::TIMEOUT : step;
}
int64_t monotonic_us();
// Whether every call on the connection waits first: where SIGINT or SIGTERM
// is caught (ping mode) or exchanges have time limits. The connection's socket
// then does not block, and every call on it is made after a
// wait_before_call, so that an interrupt or a limit between two calls is
// seen. Elsewhere the socket blocks, and wait_before_call returns READY at
// once.
bool calls_wait_first();
WaitOutcome wait_before_call(int fd, short events);
// The errno that stands for a wait that did not end READY: EINTR for an
// interrupt, ETIMEDOUT for a passed limit (a failed wait has set its own).
void set_errno_of(WaitOutcome outcome);

// Messages (report.cpp). Each fatal helper writes to standard error and exits.
[[noreturn]] __attribute__((format(printf, 1, 2))) void fail(const char *format, ...);
[[noreturn]] void fail_with_errno(const char *text);
[[noreturn]] void fail_standard_output();
[[noreturn]] void usage(const char *argv0);
// A refused command line. A long option's reason is said on standard error
// as "client: REASON", followed by a line that points to --help (refuse); a
// short option's refusal is the usage text alone (refuse_unsaid); where
// getopt_long has said why, the pointer comes alone (point_to_help). The
// reason is the UNKNOWN line of a check that cannot start in every case.
[[noreturn]] __attribute__((format(printf, 2, 3))) void refuse(const char *argv0, const char *format, ...);
[[noreturn]] __attribute__((format(printf, 2, 3))) void refuse_unsaid(const char *argv0, const char *format, ...);
[[noreturn]] __attribute__((format(printf, 1, 2))) void point_to_help(const char *format, ...);
// Where the run is a check that cannot start, its UNKNOWN line, with the
// message that says why (its "client: " part and line feed left out).
__attribute__((format(printf, 1, 2))) void tell_check_unknown(const char *format, ...);
// From now on a run that cannot start (the usage text, a refused value, a
// body file that cannot be opened, TLS that cannot be had) ends as a
// monitoring check that cannot tell does: failure_status gives 3 then, and
// status otherwise. Unless verbose, nothing goes to standard error from now
// on: a scheduler that takes it with the check's line would show it as the
// state's text; the line's cause sums it up.
void fail_as_check(bool verbose);
int failure_status(int status);
[[noreturn]] void print_help();
[[noreturn]] void print_version();
// A failure of the exchange under way: its message goes to standard error as
// always and into the record, and the caller gives the exchange up. The
// exchange loop then ends the run, or goes on with the next request.
__attribute__((format(printf, 3, 4))) void report_failure(ExchangeRecord &record, FailureKind kind, const char *format,
                                                          ...);
// The same in the perror form: text, a colon, a blank and errno's text.
void report_failure_errno(ExchangeRecord &record, FailureKind kind, const char *text);
// The failure in the record alone, for the caller to tell (a load tells the
// first of each kind); with _errno in the perror form, with error's text.
__attribute__((format(printf, 3, 4))) void note_failure(ExchangeRecord &record, FailureKind kind, const char *format,
                                                        ...);
void note_failure_errno(ExchangeRecord &record, FailureKind kind, const char *text, int error);

// Command line (settings.cpp).
void parse_command_line(int argc, char **argv, RunSettings &settings);
void rewrite_manager_url(RunSettings &settings);
// The same rewrite of a URL of a list; false when the result does not fit.
bool rewrite_manager_url_in(const RunSettings &settings, TextBuffer &url);
void check_request_fields(const RunSettings &settings);

// Proxy credentials (credentials.cpp). Takes --proxy-user's USER[:PASSWORD]
// text into settings.proxy_credentials, wiping a password given there from
// text; without one the password comes from CLIENT_PROXY_PASSWORD, else from
// a prompt on the terminal. Ends the run where there is none, or where the
// credentials cannot be sent.
void set_proxy_user(char *text, const char *argv0, RunSettings &settings);

// Body file (body.cpp). prepare_body_file opens it, or ends the run; a body
// that cannot be read twice is stored first, so its length is known.
void prepare_body_file(const char *argv0);
// Sends exactly body_size bytes from the first; a failure is reported, and
// the pass goes on with the reply. False when the exchange's time limit
// passed during the upload: the exchange then fails with the upload's message.
// With gone_is_told, a connection that the cache has closed or reset (EPIPE,
// ECONNRESET) is told (GONE), not reported.
enum class UploadEnd { SENT, FAILED, GONE };
UploadEnd upload_body(int sock, TextBuffer &line_buf, ExchangeRecord &record, bool gone_is_told = false);
// Writes all of data, resuming after a partial or interrupted write. Returns
// the last count: positive when all went out, 0 or negative where it stopped.
ssize_t write_fully(int fd, const char *data, size_t length);

// Request text (request.cpp): fails the run when it would not fit.
// With hide_credentials the Proxy-Authorization value reads <hidden>.
void compose_request(const RunSettings &settings, TextBuffer &request_text, bool hide_credentials = false);
// The same for another URL than the settings' (one of a list); false when
// the request does not fit.
bool compose_request_for(const RunSettings &settings, const char *url, TextBuffer &request_text,
                         bool hide_credentials = false);
void echo_request(const RunSettings &settings, const char *url, const TextBuffer &request_text);
// The request as messages show it: the credentials never (composed into
// shown where there are any).
const char *request_as_shown(const RunSettings &settings, const char *url, const TextBuffer &request_text,
                             TextBuffer &shown);
// The Host of a URL: its authority as the URL writes it, without user
// information; empty for a URL without one.
void url_host(const char *url, TextBuffer &host);

// Name look-ups (lookup.cpp). The addresses of host for stream sockets, the
// local (passive) ones for -l; null when it does not resolve, with *failure
// the system error behind it (EINTR when an interrupt cut the wait for the
// answer, ETIMEDOUT when the exchange's limit passed), or 0 when the name is
// unknown. errno is left as it was.
const addrinfo *look_up_host(const char *host, bool local, int *failure);
// Reads an IPv4 address in the one form inet_pton takes (four decimal
// parts of 0 to 255, no leading zero) into address; false for any other text.
bool parse_dotted_quad(const char *text, in_addr &address);
// The numeric text of an IPv4 or IPv6 address, as inet_ntop gives it; empty
// for another family.
void format_address(const sockaddr_storage &address, TextBuffer &text);

// Connections (connect.cpp). The look-ups are made once per run and leave
// errno as they found it; a name that does not resolve gives -1.
void stamp_time(TimeStamp *stamp);
// Binds socket to the first address of host in the given family.
int client_bind_local(int socket, const char *host, int family = AF_INET);
// Connects socket to the address kept from an earlier pass, else to the
// first address of host in the given family; stamps just before the connect.
int client_connect(int socket, const char *host, uint16_t port, TimeStamp *stamp, int family = AF_INET);
// A socket connected to the cache for one pass, with the look-up time, the
// connect time, the stamps and the address in the record; -1 when the pass
// failed, reported as such.
int open_cache_connection(const RunSettings &settings, ExchangeRecord &record);

// The race of the cache's addresses for one connection, as a plain record
// that a caller drives without blocking: race_start makes the first
// attempt, and race_step moves the race on whenever a pending attempt's
// socket is writable or the next attempt is due (race_next_start_us). The
// blocking series drives it through wait_for; the load engine from its event
// loop. The address that connected is kept for the run's later connections:
// it is tried first, and the others follow when it fails.
constexpr int MAX_PENDING_ATTEMPTS = 16; // then the oldest is given up for a new one

// One attempt: its socket, its own copy of the address (with the cache's
// port), and the stamps taken on its way.
struct ConnectAttempt {
    int fd = -1;
    sockaddr_storage address{};
    socklen_t length = 0;
    ConnectStamps stamps{};
    bool watched = false; // a caller's note: its event loop waits for the socket
};

// The cache addresses in the order they are tried: the kept one first, then
// the resolver's first, the first of the other family, the second of the
// first family, and so on in turn, skipping what the local address cannot
// reach.
struct CandidateOrder {
    const addrinfo *kept = nullptr; // tried first, and left out among the others
    bool kept_taken = false;
    const addrinfo *same = nullptr;  // the next of the first address's family
    const addrinfo *other = nullptr; // the next of any other family
    int first_family = AF_UNSPEC;
    bool other_turn = false;
    bool binds = false;
    uint16_t port = 0;
};

enum class RaceFailedStep { NONE, SOCKET, BIND, CONNECT };

// The record of a race. It points into itself (the kept address): it is
// made in place and never copied while it runs.
struct ConnectRace {
    bool blocking = false; // a lone address whose connect may simply block
    bool tells = true;     // a failure is told on standard error as it is noted
    CandidateOrder order;
    addrinfo kept{};
    sockaddr_storage kept_storage{};
    int count = 0;         // of pending
    ConnectAttempt next{}; // the next to start, when has_next
    bool has_next = false;
    RaceFailedStep failed_step = RaceFailedStep::NONE; // of the last failed attempt
    int failed_error = 0;
    int64_t last_start_us = 0;
    int64_t first_connect_us = -1; // just before the first connect call
    bool start_at_once = true;     // at the first attempt, and after a failure
    ConnectAttempt winner{};       // the attempt that connected
    // Under way, oldest first: room for capacity (at most
    // MAX_PENDING_ATTEMPTS), the caller's, so that a connection of a load to
    // a name of one address holds room for one.
    ConnectAttempt *pending = nullptr;
    int capacity = 0;
};

enum class RaceState {
    WAITING,   // attempts are pending: wait for their sockets, or the next start
    CONNECTED, // race.winner.fd is connected; nothing else is left open
    FAILED,    // every attempt failed: the last failure is in the record
};

// The cache's addresses for the run's connections: looked up once per run
// (timed into the record when it looks up), null when the name does not
// resolve or no address is of a family the local name has, with the
// failure noted in the record (and told, with tell).
const addrinfo *cache_candidates(const RunSettings &settings, ExchangeRecord &record, bool tell);
// Starts a race over candidates (those of cache_candidates); race.blocking,
// race.tells and the room for its pending attempts are the caller's to set
// before.
RaceState race_start(const RunSettings &settings, ConnectRace &race, const addrinfo *candidates,
                     ExchangeRecord &record);
// Moves the race on: the pending attempts whose sockets are ready end
// (ready: their revents from a wait, in the order of race.pending; null to
// look at them without waiting), then the attempts due start. On
// CONNECTED the winner's address is kept for the run.
RaceState race_step(const RunSettings &settings, ConnectRace &race, const pollfd *ready, ExchangeRecord &record);
// When the next attempt is due (of monotonic_us); NO_DEADLINE for none.
int64_t race_next_start_us(const ConnectRace &race);
// The pending attempts' sockets as waits for writing; returns their number.
int race_waits(const ConnectRace &race, pollfd *waits);
// Closes every pending attempt: the race is given up.
void race_give_up(ConnectRace &race);

// The host as messages show it: an IPv6 literal in brackets, all else as given.
const char *shown_host(const char *host, TextBuffer &shown);

// TLS to the cache (tls.cpp). tls_prepare loads the library and makes the
// context once per run (or ends the run when TLS cannot be had); each pass
// makes its session on the connected socket with tls_handshake (false when
// it failed, reported as such) and ends it with tls_finish.
void tls_prepare(const RunSettings &settings);
bool tls_handshake(int sock, const RunSettings &settings, ExchangeRecord &record);
void tls_finish();
bool tls_active();
// The pass's connection, in TLS or not: calls as write and recv make them
// (-1 with EAGAIN when the call must wait for the socket), and the text of
// the last failure, the TLS library's own reason where it failed.
ssize_t connection_send(int sock, const char *data, size_t length);
ssize_t connection_receive(int sock, char *buffer, size_t size, int flags);
// Whether the connection holds received bytes that no wait would see.
bool connection_pending();
const char *connection_error_text();

// TLS sessions of their own, one per connection, for connections driven by
// an event loop (tls.cpp): nothing here waits or blocks, and nothing writes
// to a shared buffer (each reason goes to the caller's, and the library's
// error queue is the calling thread's), so sessions can be driven by several
// threads at once, each session by one thread at a time. A session is made
// on a connected socket that does not block, once tls_prepare has made the
// context. Its socket calls are its own: a write to a cache that has gone
// fails with EPIPE and raises no SIGPIPE (MSG_NOSIGNAL, or SO_NOSIGPIPE on
// the socket where the system has that instead), whatever the thread's
// signal mask; the kernel's record layer is not used for them.
struct TlsSession;
// Makes the session on sock for the cache of the settings (its name sent
// and verified as the blocking handshake does); null, with the reason in
// reason, when the library refuses.
TlsSession *tls_session_start(int sock, const RunSettings &settings, TextBuffer &reason);
// Drives the handshake on: 0 once it is up, POLLIN or POLLOUT for what it
// waits for before the next call, -1 when it failed (the library's reason,
// or the socket's, in reason: the text that follows "TLS with HOST:PORT: ",
// such as "certificate verify failed: hostname mismatch").
int tls_session_handshake(TlsSession *session, TextBuffer &reason);
// The protocol and cipher the handshake agreed on ("TLSv1.3 TLS_AES_...").
void tls_session_protocol(const TlsSession *session, TextBuffer &text);
// As recv and send on a socket that does not block: -1 with EAGAIN when the
// call must wait (POLLIN for a receive, POLLOUT for a send), 0 at the end of
// the session's data (close_notify, or a close without it); -1 with errno
// (EPROTO with the library's reason in reason) for a failure, after which
// the session takes no more calls but its end. A receive returns what the
// library holds decrypted, up to size: where tls_session_pending says it
// holds more, the caller receives again before it waits.
ssize_t tls_session_receive(TlsSession *session, char *buffer, size_t size, TextBuffer &reason);
ssize_t tls_session_send(TlsSession *session, const char *data, size_t length, TextBuffer &reason);
// Whether the session holds received bytes that no wait would see.
bool tls_session_pending(const TlsSession *session);
// Sends close_notify where the session is up and the socket takes it at
// once, and frees the session (the socket is the caller's to close); null
// is ignored.
void tls_session_end(TlsSession *session);

// A load (engine.cpp): the run's exchanges on settings.concurrency
// connections at once, driven by settings.threads event loops, in a closed
// loop or at settings.rate; records as the format asks, then the load's
// summary, and the exit status of the run.
[[noreturn]] void run_load(const RunSettings &settings, const TextBuffer &request_text);

// The summaries of a load (output.cpp): beside the series' summary in the
// form the format asks, the rates, the counts and percentiles by verdict,
// the failures by kind, and in JSON what a merge needs (the histograms'
// buckets, the moments).
void show_load_summary(const RunSettings &settings, const SeriesStats &series);
// The progress line of a load so far, without its line end (it is redrawn
// in place): requests, rate, p50 and p99, hit ratio, errors.
int format_progress_line(char *buffer, size_t size, const SeriesStats &series, int64_t elapsed_us);

// --merge (merge.cpp): reads the last summary line of each file of
// settings.merge_files (JSON Lines of earlier load runs, "-" for standard
// input), shows the summary of them all as if they had been one run, and
// ends the run (1 with the reason for a file that cannot be read or merged).
[[noreturn]] void run_merge(const RunSettings &settings);

struct ReplyFraming;

// The reply relay (relay.cpp). choose_reply_sink picks the path once per run
// by what standard output is; relay_reply copies one reply to its end as
// the rules say: its framed end, or the close. A failed read, a reply cut
// short and a broken framing are the exchange's failures (reported as
// such); a failed write to standard output ends the run.
struct ReplyRules {
    int sock = -1;
    bool stop_at_end = false;   // the reply ends at its framed end (-k, --persistent)
    bool head_request = false;  // the request was HEAD: no reply has a body
    bool quiet_if_gone = false; // a close or reset before the first byte is told, not reported
};
enum class RelayEnd {
    WHOLE,       // at its framed end, or at the close where nothing more was due
    GONE,        // with quiet_if_gone: the connection ended before any byte came
    FAILED,      // reported as such
    INTERRUPTED, // the interrupt of ping mode ended it
};
struct RelayEnding {
    RelayEnd end = RelayEnd::WHOLE;
    bool keep = false;       // the connection may serve another request
    bool http_reply = false; // a status line came
    int error = 0;           // with GONE: how it ended (errno; 0 for a close)
};
void choose_reply_sink(bool print_reply);
RelayEnding relay_reply(const ReplyRules &rules, ExchangeRecord &record);
// Notes in the record how a close cut a reply whose framing says more was
// due: in its head, in a Content-Length body, or in chunked data.
void note_reply_cut(const ReplyFraming &framing, ExchangeRecord &record);

// The list of URLs of --urls (urls.cpp): opened once (or the run ends),
// then read a line at a time as the series goes.
enum class UrlRead {
    URL,         // url holds the next URL
    BAD,         // the line cannot be sent: message says why
    SKIPPED,     // empty, blank or a comment (never returned)
    END,         // the list has ended
    INTERRUPTED, // an interrupt cut the wait for the next line
    NOT_YET,     // read ahead: no line has come yet
};
void open_url_list(const RunSettings &settings);
UrlRead next_url(TextBuffer &url, TextBuffer &message, int64_t *line_number);
// Goes back to the start of the list; false when it cannot be read again
// (standard input, a pipe) or gave nothing to send.
bool restart_url_list();
const char *url_list_name();
// A load's list is read ahead by a thread of its own into a bounded queue,
// once through or, with cycle, again and again; its wait for more of the
// list ends, as an interrupt would end it, once stop_fd is readable.
void read_url_list_ahead(bool cycle, int stop_fd);
// The next line read ahead, without waiting: URL or BAD with its line
// number, END once the list has ended, NOT_YET while none has come (then
// *look_again_us says when to look again: soon after a line came, less
// often the longer the list has been silent).
UrlRead take_url_read_ahead(TextBuffer &url, TextBuffer &message, int64_t *line_number, int64_t now_us,
                            int64_t *look_again_us);

// The records of a load on their way to standard output (record_writer.cpp):
// a queue of fixed size that a thread of its own writes out in order.
// stop_fd is readable once the run is cut; standard output that then takes
// nothing for half a second is given up.
void start_record_writer(int stop_fd);
// Queues length bytes; false, with nothing queued, while the queue lacks the
// room. Once the output is given up, everything is taken (and dropped).
bool queue_records(const char *data, size_t length);
// Waits until the queue has room for length bytes; false once the output is
// given up.
bool wait_for_record_room(size_t length);
// Writes what is queued and ends the writer; an output given up ends the
// run as a failed standard output does.
void finish_record_writer();

// A connection to the cache (connection.cpp): it outlives the exchange that
// opened it when the cache and the settings allow, and serves the next.
// The TLS session of an open connection is tls.cpp's.
struct ConnectionToCache {
    int sock = -1;        // -1 when closed
    int32_t number = 0;   // 1, 2, ... in the run
    int32_t requests = 0; // sent on it
    bool keep = false;    // the last reply lets it serve another request
    TextBuffer address{}; // the numeric address it is connected to
    TextBuffer tls{};     // its TLS protocol and cipher; empty without TLS
};
// Opens the connection of the pass: the look-ups, the connect race and the
// TLS handshake, timed into the record; false when it failed (reported).
bool connection_open(ConnectionToCache &connection, const RunSettings &settings, ExchangeRecord &record);
// A request that goes on the kept connection: no look-up, connect or
// handshake in its record, its span begun just before the request is written.
void connection_reuse(const ConnectionToCache &connection, const RunSettings &settings, ExchangeRecord &record);
// Whether a kept connection can take a request: the cache has not closed or
// reset it meanwhile, and nothing that nobody asked for waits on it.
bool connection_usable(const ConnectionToCache &connection);
// Whether a kept socket between two exchanges has nothing to read: neither
// closed nor reset by the cache, nor holding bytes that no request asked for.
bool kept_socket_quiet(int sock);
// Ends the connection (the TLS session with it) and closes its socket.
void connection_close(ConnectionToCache &connection);
// Sends on a kept connection whose cache may have gone meanwhile: a write
// that finds it gone fails with EPIPE, and raises no SIGPIPE.
ssize_t connection_send_quietly(int sock, const char *data, size_t length);
// Holds SIGPIPE back around writes to a kept connection (true), then lets
// it be again, taking off one that they raised (false).
void hold_broken_pipe(bool hold);
// How many connections the run has opened.
int32_t connections_opened();

// The exchange loop (exchange.cpp).
// Runs one pass, or the passes of ping mode.
void run_exchange_loop(const RunSettings &settings, const TextBuffer &request_text);
// Whether a request of method may be sent twice (RFC 9110, section 9.2.2).
bool idempotent(const char *method);
// Whether the reply is one that --expect-status and --expect-verdict allow;
// one that is not is noted in the record as a failure (not told).
bool note_if_unexpected(const RunSettings &settings, ExchangeRecord &record);
// The request of a URL read from a list into request_text (the URL
// rewritten as -m mgr: asks); false with the reason in message where the
// line cannot be sent (read is not URL, or the URL or its request does not fit).
bool compose_list_request(const RunSettings &settings, UrlRead read, TextBuffer &url, TextBuffer &message,
                          TextBuffer &request_text);

#endif
