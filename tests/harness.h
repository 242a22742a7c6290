// SPDX-License-Identifier: MIT
// Test harness: a scripted cache on 127.0.0.1 that records what each
// connection sends and plays a canned reply, and a runner for the client binary.
#ifndef TESTS_HARNESS_H
#define TESTS_HARNESS_H

#include <atomic>
#include <chrono>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

using Clock = std::chrono::steady_clock;

enum class ReplyEnd {
    CLOSE,          // reply, then close
    RESET,          // reply, then reset the connection
    HOLD,           // reply, keep the connection open for hold_ms, then close
    CLOSE_AT_ONCE,  // close right after the accept, reading nothing
};

struct CacheScript {
    std::string reply;          // sent first
    size_t generated_bytes = 0; // then this many bytes of generated_payload()
    size_t trickle_bytes = 0;   // write in pieces of this size (0: all at once)
    int trickle_gap_ms = 0;     // pause between two pieces
    int delay_ms = 0;           // wait after the request, before the reply
    int hold_ms = 0;            // with HOLD
    ReplyEnd end = ReplyEnd::CLOSE;
    bool read_request = true;   // wait for the request before replying
    bool headers_only = false;  // the request ends at its empty line, whatever its body
    int read_gap_ms = 0;        // pause after each read of the request: a slow reader
    std::string endless;        // after the reply, sent again and again until the client goes or the cache stops
    // A connection that serves more than one request: up to keep_requests
    // requests, each answered with reply (which must say where it ends),
    // before end applies; idle_close_ms closes it when no request comes for
    // that long (0: 5 s); with last_unanswered the last one is read and the
    // connection closed at once, without a reply.
    int keep_requests = 0;
    int idle_close_ms = 0;
    bool last_unanswered = false;
};

// A digest of a byte stream fed in pieces of any size; the same bytes give
// the same digest however they are cut.
struct StreamDigest {
    uint64_t state = 1469598103934665603u;
    uint64_t pending = 0;    // bytes of a word not yet mixed in
    size_t pending_bytes = 0;
    uint64_t size = 0;
};
void digest_feed(StreamDigest &digest, const char *data, size_t length);
uint64_t digest_value(const StreamDigest &digest);

struct CacheConnection {
    std::string received;
    Clock::time_point accepted;
    Clock::time_point request_read; // when the request headers (and body) were complete
    StreamDigest sent;              // the reply as it was written
    bool peer_ended_request = false; // the request ended with the client's shutdown or close
    bool reply_sent = false;        // every byte of the reply was written
    bool finished = false;          // the worker has closed it and stored everything
    int requests = 0;               // requests read on it
};

struct ScriptedCache {
    int listener = -1;
    int port = 0;
    CacheScript script;
    std::vector<CacheScript> sequence; // when given, connection n follows sequence[n], the last one the rest
    std::thread worker;
    std::atomic<bool> stopping{false};
    std::mutex lock;
    std::vector<CacheConnection> connections;
    std::atomic<size_t> request_bytes{0}; // read so far, from every connection

    ~ScriptedCache();
};

// Milliseconds since a time point.
int elapsed_ms(Clock::time_point since);

// Polls done() until it holds or timeout_ms pass; true when it held.
template <typename Condition> bool wait_until(int timeout_ms, Condition done)
{
    for (auto start = Clock::now(); elapsed_ms(start) < timeout_ms;) {
        if (done())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return false;
}

// Where a test needs one port number on several addresses, a port that one
// of them has taken already is left for a new one, at most this often.
constexpr int PORT_ATTEMPTS = 20;

// Starts the cache on an ephemeral port (or the given one) of address; false
// if it cannot be bound.
bool start_cache(ScriptedCache &cache, const CacheScript &script, int port = 0,
                 const char *address = "127.0.0.1");
// Starts the cache on the first of addresses, on a port that is held
// closed on each of the others (closed_port_on), so that connects there are
// refused and nothing else can listen there; false if no such port is had.
bool start_cache_beside_closed(ScriptedCache &cache, const CacheScript &script,
                               const std::vector<const char *> &addresses);
// Starts the cache with a script for each connection in turn (the last for
// every later one).
bool start_cache_sequence(ScriptedCache &cache, const std::vector<CacheScript> &sequence);
// A port of address with nothing listening, held so for the rest of the
// test program (bound, never listening), so that nothing else gets it; 0
// when none can be had.
int closed_port(const char *address = "127.0.0.1");
// The same port number held so on every address of addresses.
int closed_port_on(const std::vector<const char *> &addresses);
// Writes all of data; false when a write fails.
bool write_all(int fd, const char *data, size_t length);
// A listening socket on a numeric address of either family and the port (0:
// any), with the given backlog; -1 on failure. *bound_port gets the port.
int listen_on(const char *address, int port, int backlog, int *bound_port = nullptr);
// A listening socket on the first of addresses whose port is held closed
// on each of the others (closed_port_on); -1 on failure.
int listen_beside_closed(const std::vector<const char *> &addresses, int backlog, int *bound_port = nullptr);
// Waits up to timeout_ms for count connections to have been read; true when they have.
bool wait_for_requests(ScriptedCache &cache, size_t count, int timeout_ms = 10000);
// Waits up to timeout_ms until the cache has read at least bytes of requests.
bool wait_for_request_bytes(ScriptedCache &cache, size_t bytes, int timeout_ms = 10000);
// Both wait (bounded) until the worker has finished every connection it has
// accepted, so that nothing is read while the worker still writes it.
std::vector<CacheConnection> cache_connections(ScriptedCache &cache);
// What connection n received; empty when there was none.
std::string received(ScriptedCache &cache, size_t n = 0);

// A deterministic payload with every byte value, NUL included; it repeats
// every PAYLOAD_PERIOD bytes.
constexpr size_t PAYLOAD_PERIOD = 1 << 20;
std::string generated_payload(size_t size);


struct RunOptions {
    bool close_stdout = false;
    bool stderr_to_stdout = false;    // standard error is the standard output pipe, as with 2>&1
    bool close_stdin = false;
    bool ignore_sigint = false;
    std::string stdout_file;          // standard output to this file instead of the pipe
    bool stdout_read_only = false;    // standard output open for reading only: this file, or a pipe's read end
    std::string fault;                // a fault of fault_inject.cpp, preloaded
    int open_files_limit = 0;         // RLIMIT_NOFILE for the child, when not 0
    int open_files_soft_limit = 0;    // its soft limit alone, the hard one as inherited, when not 0
    std::string stderr_file;          // standard error to this file (a pty's end) instead of the pipe
    int inherited_descriptors = 0;    // the child inherits this many more, open on /dev/null from 3 on
    bool stdout_nonblocking = false;  // the child's standard output does not block
    bool stdout_socket = false;       // standard output is a socket instead of the pipe
    int timeout_ms = 30000;           // then the child is killed
    size_t stdout_limit = SIZE_MAX;   // stop collecting (and close the pipe) past this
    bool digest_stdout = false;       // keep only the size and digest of standard output
    bool stdin_pipe = false;          // standard input is a pipe that gives stdin_data, then ends
    bool stdin_socket = false;        // with stdin_pipe: a socket instead of the pipe
    std::string stdin_data;
    std::string stdin_file;           // standard input is this file, opened for reading
    off_t stdin_offset = 0;           // at this offset
    std::vector<std::string> environment; // NAME=VALUE entries set for the child
    std::vector<std::string> extra_environment; // then these, added as they are beside an entry of the same name
    std::vector<int> blocked_signals; // blocked in the child when it starts
    bool new_session = false;         // the child leads a session of its own: no controlling terminal
    std::string terminal;             // with new_session: this terminal (a pty's end) becomes its controlling one
};

// How a process ended. It compares with a number as its exit status (-1 when
// a signal ended it), and prints naming the signal ("ended by signal 9
// (Killed)"), so that every failed check of a status tells how the run ended.
struct ExitStatus {
    int code = -1;          // exit status, or -1 when ended by a signal
    int signal = 0;         // the signal that ended it
    bool timed_out = false; // the harness killed it when its time was up
    operator int() const { return code; }
};
// The ending by signal_number.
ExitStatus ended_by(int signal_number);
// The same exit status, or the same ending signal.
bool operator==(const ExitStatus &a, const ExitStatus &b);
std::ostream &operator<<(std::ostream &out, const ExitStatus &status);

struct RunResult {
    ExitStatus status;
    std::string out;
    std::string err;
    StreamDigest out_digest; // with digest_stdout: all of standard output
    long peak_rss_kb = 0;    // the child's peak resident set
    long cpu_ms = 0;         // the child's user and system time
};

struct ClientProcess {
    int pid = -1;
    int out_fd = -1;
    int err_fd = -1;
    size_t stdout_limit = SIZE_MAX;
    int timeout_ms = 30000;
    bool digest_stdout = false;
    int feeder_pid = -1; // writes stdin_data into the child's standard input
};

ClientProcess start_client(const std::vector<std::string> &args, const RunOptions &options = {});
RunResult finish_client(ClientProcess &process);
// Reads the client's standard output until it holds at least size bytes, the
// stream ends or timeout_ms pass; returns what was read (finish_client's
// result no longer holds it).
std::string read_client_output(ClientProcess &process, size_t size, int timeout_ms);
RunResult run_client(const std::vector<std::string> &args, const RunOptions &options = {});
// Another program, started or run the same way (argv[0] is the program's path).
ClientProcess start_program_process(const std::string &program, const std::vector<std::string> &args,
                                    const RunOptions &options = {});
RunResult run_program(const std::string &program, const std::vector<std::string> &args,
                      const RunOptions &options = {});

// Arguments that point the client at the cache: -h 127.0.0.1 -p PORT.
std::vector<std::string> at_cache(const ScriptedCache &cache, std::vector<std::string> args);

std::string usage_text(const std::string &argv0 = CLIENT_BINARY);
// The line after the reason of a refused long option or value.
std::string try_help_text();

// A monitoring check of http://a/ (--check --interval=0 and args) against
// cache playing sequence, or against refused_port when the sequence is empty.
RunResult run_check(ScriptedCache &cache, const std::vector<CacheScript> &sequence,
                    const std::vector<std::string> &args, const std::string &refused_port);

// Why a child of this process cannot have a mount namespace of its own with
// private propagation (not root, no unshare, a chroot whose / is no mount
// point, a container that forbids it); empty when it can.
std::string private_mount_unavailable();
// Why this process cannot have a network namespace of its own with an
// interface of type dummy or ifb in it; empty when it can.
std::string private_network_unavailable();

// A temporary file with the given content in /tmp, and a temporary
// directory there. Whatever is left of either when the test ends is removed
// then, however it ended (an ASSERT that stops it included); remove_temp_file
// removes a file at once.
std::string make_temp_file(const std::string &content);
std::string make_temp_dir();
void remove_temp_file(const std::string &path);

#endif
