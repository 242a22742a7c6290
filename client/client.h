// SPDX-License-Identifier: MIT
// Declarations shared by the files of the cache client.
#ifndef CLIENT_CLIENT_H
#define CLIENT_CLIENT_H

#include <array>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/types.h>

#include "support/support.h"

constexpr int TEXT_BUF_SIZE = 5120;      // every text and I/O buffer, terminator included
constexpr int DEFAULT_CACHE_PORT = 3128; // also the number the usage text shows

using TextBuffer = std::array<char, TEXT_BUF_SIZE>;

// The settings of one run: filled once from the command line, then only read.
struct RunSettings {
    TextBuffer url{};                    // URL of the request line
    const char *method = "GET";          // request method, verbatim
    const char *cache_host = "localhost"; // host name or address of the cache
    const char *bind_host = nullptr;     // local address to bind to, or none
    int32_t port = DEFAULT_CACHE_PORT;   // TCP port of the cache
    bool force_reload = false;           // -r: Pragma: no-cache
    bool omit_accept = false;            // -a: no Accept line
    bool send_keep_alive = false;        // -k: keep-alive line
    int verbose = 0;                     // -v count: echo the request
    bool print_reply = true;             // copy the reply to standard output
    int32_t if_modified_since = 0;       // -i: 0 means no If-Modified-Since line
    int32_t hop_limit = -1;              // -t: negative means no Max-Forwards line
    bool ping_mode = false;              // -g
    int32_t ping_count = 0;              // -g: 0 means until interrupted
    int32_t ping_interval_ms = 1000;     // -I seconds times 1000
    TextBuffer extra_headers{};          // -H text, inserted verbatim
};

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

// Interrupts and waiting (wait.cpp). A keyboard interrupt cuts short the step
// under way when it arrives (look-up and connect, upload, reply, pause),
// whether the step is blocked at that moment or between two calls; it never
// cuts a later step. Every blocking call of a step goes through wait_for.
enum class WaitOutcome {
    READY,       // a descriptor is ready
    INTERRUPTED, // an interrupt came since the step began
    TIMED_OUT,   // the deadline passed
    FAILED,      // the wait itself failed; errno tells why
};
constexpr int64_t NO_DEADLINE = -1;

// In ping mode, installs on_interrupt over a default SIGINT action, keeping
// SIGINT blocked outside the waits; asks for precise timer wake-ups.
void install_interrupt_handler(const RunSettings &settings);
// Blocks signal_number for good, in the waits too.
void keep_blocked_in_waits(int signal_number);
// Starts a step: an interrupt that is pending now belongs to what came before.
void begin_step();
// Waits until one of the descriptors is ready, the deadline (of monotonic_us)
// passes, or an interrupt cuts the step. Other signals are waited through.
WaitOutcome wait_for(pollfd *descriptors, nfds_t count, int64_t deadline_us);
WaitOutcome wait_for_descriptor(int fd, short events);
int64_t monotonic_us();
// Whether interrupts are caught (ping mode): the connection's socket then
// does not block, and every call on it is made after a wait_before_call, so
// that an interrupt between two calls is seen. Elsewhere the socket blocks,
// and wait_before_call returns READY at once.
bool interrupts_are_caught();
WaitOutcome wait_before_call(int fd, short events);

// Messages (report.cpp). Each fatal helper writes to standard error and exits.
[[noreturn]] __attribute__((format(printf, 1, 2))) void fail(const char *format, ...);
[[noreturn]] void fail_with_errno(const char *text);
[[noreturn]] void fail_standard_output();
[[noreturn]] void usage(const char *argv0);

// Command line (settings.cpp).
void parse_command_line(int argc, char **argv, RunSettings &settings);
void rewrite_manager_url(RunSettings &settings);
void check_request_fields(const RunSettings &settings);

// Body file (body.cpp). prepare_body_file opens it, or ends the run; a body
// that cannot be read twice is stored first, so its length is known.
void prepare_body_file(const char *argv0);
// Sends exactly body_size bytes from the first; a failure is reported, and
// the pass goes on with the reply.
void upload_body(int sock, TextBuffer &line_buf);
// Writes all of data, resuming after a partial or interrupted write. Returns
// the last count: positive when all went out, 0 or negative where it stopped.
ssize_t write_fully(int fd, const char *data, size_t length);

// Request text (request.cpp): fails the run when it would not fit.
void compose_request(const RunSettings &settings, TextBuffer &request_text);
void echo_request(const RunSettings &settings, const TextBuffer &request_text);

// Name look-ups (lookup.cpp). The addresses of host for stream sockets, the
// local (passive) ones for -l; null when it does not resolve, with *failure
// the system error behind it (EINTR when an interrupt cut the wait for the
// answer), or 0 when the name is unknown. errno is left as it was.
const addrinfo *look_up_host(const char *host, bool local, int *failure);

// Connections (connect.cpp). The look-ups are made once per run and leave
// errno as they found it; a name that does not resolve gives -1.
void stamp_time(TimeStamp *stamp);
// Binds socket to the first address of host in the given family.
int client_bind_local(int socket, const char *host, int family = AF_INET);
// Connects socket to the address kept from an earlier pass, else to the
// first address of host in the given family; stamps just before the connect.
int client_connect(int socket, const char *host, uint16_t port, TimeStamp *stamp, int family = AF_INET);
// The stamps of ping mode for one pass: just before the socket of the first
// attempt is made, and just before its connect.
struct ConnectStamps {
    TimeStamp socket;
    TimeStamp connect;
};
// A socket connected to the cache for one pass, or the run ends with its
// report; stamps, when given, are taken on the way.
int open_cache_connection(const RunSettings &settings, ConnectStamps *stamps);
// The host as messages show it: an IPv6 literal in brackets, all else as given.
const char *shown_host(const char *host, TextBuffer &shown);

// The reply relay (relay.cpp). choose_reply_sink picks the path once per run
// by what standard output is; relay_reply copies one reply until the cache
// closes, and ends the run on a failed read or write.
void choose_reply_sink(bool print_reply);
void relay_reply(int sock);

// The exchange loop (exchange.cpp).
// Runs one pass, or the passes of ping mode.
void run_exchange_loop(const RunSettings &settings, const TextBuffer &request_text);

#endif
