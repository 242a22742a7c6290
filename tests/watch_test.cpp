// SPDX-License-Identifier: MIT
// The client watched from outside while it waits (proc_watch.h): how often it
// wakes, the CPU it uses, the descriptors it holds and the ending signals it
// blocks; and, however its run ends, that it leaves nothing in its TMPDIR.
// One table: each row starts a run, watches it in one phase, may send a
// signal, and checks the same things.
#include "tests/harness.h"
#include "tests/load_peer.h"
#include "tests/namespaces.h"
#include "tests/skip.h"
#include "tests/proc_watch.h"

#include <algorithm>
#include <csignal>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

const std::string OK_REPLY = "HTTP/1.0 200 OK\r\n\r\nhello\n";

// A cache that keeps its connections, with a reply that says its length.
CacheScript keeping_cache()
{
    CacheScript script{"HTTP/1.1 200 OK\r\nContent-Length: 6\r\n\r\nhello\n"};
    script.keep_requests = 100;
    return script;
}

// The phases the table watches end when the test ends them, after the
// watch, never by a clock that the test may overrun beside other suites: a
// cache that holds its reply (or, after the head, its close) until it is
// stopped, or a ping pause of 30 s that an interrupt ends.
constexpr int HELD_MS = 20000; // the most a cache holds, should a test fail first

// No reply until the cache is stopped.
CacheScript held_reply()
{
    CacheScript script{OK_REPLY};
    script.delay_ms = HELD_MS;
    return script;
}

// The head and the first bytes of the body at once, then nothing until the
// cache is stopped: the client has taken the head and waits for more.
CacheScript paused_reply()
{
    CacheScript script{OK_REPLY};
    script.end = ReplyEnd::HOLD;
    script.hold_ms = HELD_MS;
    return script;
}

enum class Network {
    LOOPBACK,           // the cache on 127.0.0.1
    SILENT_BESIDE_LIVE, // many.test: a silent address first, the cache's 250 ms later
};

struct WatchCase {
    const char *name;
    std::vector<std::string> args; // the cache's address and the URL are added
    CacheScript script{OK_REPLY};
    RunOptions options;            // TMPDIR is a directory of the test's own
    Network network = Network::LOOPBACK;
    bool body_stalls = false;      // standard input is a FIFO that gives a piece, then nothing
    bool stdout_to_file = false;   // standard output is a regular file of the test's own
    size_t after_requests = 1;     // the watch begins when the cache has read these requests
    int settle_ms = 500;           // and this much later,
    int watch_ms = 2400;           // and lasts this long, within one phase of the run
    long max_wake_ups = 3;         // voluntary context switches in the watch
    long max_cpu_ms = 20;          // CPU used in the watch, less than this
    std::vector<std::string> held; // the descriptors beyond 0 to 2 while watched, by kind (and the waits')
    int signal_after = 0;          // sent when the watch is over
    ExitStatus ending{.code = 0};
    bool cache_holds = false;      // the watched phase is the cache's: it is stopped after the watch
    // A load runs against a peer that takes many connections at once and
    // keeps them: the watch begins when each of concurrency connections has
    // carried a request, and its requests go on through the watch if the
    // peer answers.
    bool load = false;
    LoadScript load_script;
    size_t concurrency = 0;
};

// The signals that end a process by default from outside.
constexpr int ENDING_SIGNALS[] = {SIGHUP, SIGINT, SIGQUIT, SIGTERM};

uint64_t ending_bits(uint64_t mask)
{
    uint64_t bits = 0;
    for (int signal_number : ENDING_SIGNALS)
        bits |= mask & signal_bit(signal_number);
    return bits;
}

// What a load of four holds: the pipes that tell its loops to stop and the
// main thread that they are done, each loop's waiting set where it has
// one, and a kept connection each.
std::vector<std::string> held_by_a_load_of_four()
{
    std::vector<std::string> kinds = {"pipe", "pipe", "pipe", "pipe"};
#if CLIENT_HAVE_EPOLL
    kinds.insert(kinds.end(), 4, "anon eventpoll");
#endif
    kinds.insert(kinds.end(), 4, "tcp ESTABLISHED");
    return kinds;
}

const std::string BODY = generated_payload(1 << 20); // more than a pipe or a socket holds

const WatchCase CASES[] = {
    // A ping pause is one wait: no timer ticks through it, no socket kept.
    // Each pause of 30 s is ended by Ctrl-C after the watch (the last
    // request is then sent, and the run ends with status 0).
    {.name = "PingPause", .args = {"-g", "2", "-I", "30"}, .signal_after = SIGINT},
    // A kept connection idles through the pause: it is not watched.
    {.name = "PingPauseWithAKeptConnection", .args = {"--persistent", "-g", "2", "-I", "30"},
     .script = keeping_cache(), .held = {"tcp ESTABLISHED"}, .signal_after = SIGINT},
    // A slow cache is waited for, not polled, whatever the reply's path.
    {.name = "SlowCache", .script = held_reply(), .settle_ms = 200, .watch_ms = 2000,
     .held = {"tcp ESTABLISHED"}, .cache_holds = true},
    {.name = "SlowCacheSilent", .args = {"-s"}, .script = held_reply(), .settle_ms = 200,
     .watch_ms = 2000, .held = {"tcp ESTABLISHED"}, .cache_holds = true},
    {.name = "SlowCacheToDevNull", .script = held_reply(), .options = {.stdout_file = "/dev/null"},
     .settle_ms = 200, .watch_ms = 2000, .held = {"tcp ESTABLISHED"}, .cache_holds = true},
    {.name = "SlowCacheToAFile", .script = held_reply(), .stdout_to_file = true, .settle_ms = 200,
     .watch_ms = 2000, .held = {"tcp ESTABLISHED"}, .cache_holds = true},
    {.name = "SlowCacheInPingMode", .args = {"-g", "1"}, .script = held_reply(), .settle_ms = 200,
     .watch_ms = 2000, .held = {"tcp ESTABLISHED"}, .cache_holds = true},
    // A wait shorter than a second (the time limit of a reply that does
    // not come, all of it a sub-second part) is one sleep, not a wake-up
    // every millisecond. Its half a second of watch leaves room for the
    // two views, each of which reads the machine's TCP table.
    {.name = "SubSecondLimit", .args = {"--timeout=1"}, .script = held_reply(), .settle_ms = 20,
     .watch_ms = 500, .max_wake_ups = 1, .held = {"tcp ESTABLISHED"}, .ending = {.code = 1}},
    // A cache that pauses after the head: the rest of a one-shot reply (no
    // -g, no limit, a socket that blocks) is waited for too, on every path.
    {.name = "PausedReply", .script = paused_reply(), .settle_ms = 200, .watch_ms = 2000,
     .held = {"tcp ESTABLISHED"}, .cache_holds = true},
    {.name = "PausedReplySilent", .args = {"-s"}, .script = paused_reply(), .settle_ms = 200,
     .watch_ms = 2000, .held = {"tcp ESTABLISHED"}, .cache_holds = true},
    {.name = "PausedReplyToDevNull", .script = paused_reply(), .options = {.stdout_file = "/dev/null"},
     .settle_ms = 200, .watch_ms = 2000, .held = {"tcp ESTABLISHED"}, .cache_holds = true},
    {.name = "PausedReplyToAFile", .script = paused_reply(), .stdout_to_file = true, .settle_ms = 200,
     .watch_ms = 2000, .held = {"tcp ESTABLISHED"}, .cache_holds = true},
    // The race's loser (still connecting to a silent address) and the
    // look-up's descriptor are closed before the pause.
    {.name = "PingPauseAfterARaceWithASilentAddress", .args = {"-g", "2", "-I", "30"},
     .network = Network::SILENT_BESIDE_LIVE, .signal_after = SIGINT},
    // Bodies: a regular file is sent from itself; any other is stored in an
    // anonymous file, which never shows in TMPDIR.
    {.name = "PingPauseWithARegularBody", .args = {"-g", "2", "-I", "30", "-P", "/etc/passwd"}, .held = {"file"}, .signal_after = SIGINT},
    {.name = "PingPauseWithAPipedBody", .args = {"-g", "2", "-I", "30", "-P", "-"},
     .options = {.stdin_pipe = true, .stdin_data = BODY}, .held = {"deleted file"}, .signal_after = SIGINT},
    {.name = "PingPauseWithASocketBody", .args = {"-g", "2", "-I", "30", "-P", "-"},
     .options = {.stdin_pipe = true, .stdin_socket = true, .stdin_data = BODY}, .held = {"deleted file"}, .signal_after = SIGINT},
    {.name = "PingPauseWithAPseudoFileBody", .args = {"-g", "2", "-I", "30", "-P", "/proc/version"},
     .held = {"deleted file"}, .signal_after = SIGINT},
    // A named store (no O_TMPFILE) holds the ending signals back only around
    // its create and unlink: the mask is then as the client found it.
    {.name = "PingPauseAfterANamedStore", .args = {"-g", "2", "-I", "30", "-P", "-"},
     .options = {.fault = "no_tmpfile", .stdin_pipe = true, .stdin_data = BODY}, .held = {"deleted file"}, .signal_after = SIGINT},
    {.name = "PingPauseAfterANamedStoreWithSigtermBlocked", .args = {"-g", "2", "-I", "30", "-P", "-"},
     .options = {.fault = "no_tmpfile", .stdin_pipe = true, .stdin_data = BODY, .blocked_signals = {SIGTERM}},
     .held = {"deleted file"}, .signal_after = SIGINT},
    // Ended from outside, by Ctrl-C in a ping pause or while a piped body is
    // being stored, the run leaves nothing behind.
    {.name = "CtrlCInAPingPauseWithAPipedBody", .args = {"-g", "0", "-I", "30", "-P", "-"},
     .options = {.stdin_pipe = true, .stdin_data = BODY}, .watch_ms = 1000, .held = {"deleted file"},
     .signal_after = SIGINT},
    {.name = "SigtermWhileAPipedBodyIsStored", .args = {"-g", "2", "-P", "-"}, .body_stalls = true,
     .after_requests = 0, .watch_ms = 1000, .held = {"pipe", "deleted file"}, .signal_after = SIGTERM,
     .ending = ended_by(SIGTERM)},
    {.name = "CtrlCWhileAPipedBodyIsStored", .args = {"-g", "2", "-P", "-"}, .body_stalls = true,
     .after_requests = 0, .watch_ms = 1000, .held = {"pipe", "deleted file"}, .signal_after = SIGINT,
     .ending = ended_by(SIGINT)},
    {.name = "SigtermWhileAPipedBodyIsStoredByName", .args = {"-g", "2", "-P", "-"},
     .options = {.fault = "no_tmpfile"}, .body_stalls = true, .after_requests = 0, .watch_ms = 1000,
     .held = {"pipe", "deleted file"}, .signal_after = SIGTERM, .ending = ended_by(SIGTERM)},
    // A load of four holds a kept connection for each worker and nothing
    // more. Against a peer that answers each request 20 ms later it works
    // through its two seconds on the CPU for well under the time that
    // passes; against one that answers nothing it sleeps until its grace
    // runs out (its main thread looking ten times a second for an interrupt
    // that a loop's thread took), and the four cut exchanges fail the run.
    {.name = "LoadOfFour", .args = {"--concurrency=4", "--duration=2"}, .settle_ms = 200, .watch_ms = 1000,
     .max_wake_ups = 2000, .max_cpu_ms = 250, .held = held_by_a_load_of_four(), .load = true,
     .load_script = {.delay_ms = 20}, .concurrency = 4},
    {.name = "LoadOfFourAgainstAStalledCache", .args = {"--concurrency=4", "--duration=2"}, .settle_ms = 200,
     .watch_ms = 1000, .max_wake_ups = 15, .held = held_by_a_load_of_four(), .ending = {.code = 1}, .load = true,
     .load_script = {.silent_after_ms = 1}, .concurrency = 4},
};

// What the waiting routine holds once a ping series has begun (interrupts
// are caught then), or in a run with a time limit: nothing beside ppoll; where poll stands in for it, the
// two ends of its wake-up pipe.
std::vector<std::string> held_by_the_waits()
{
#if CLIENT_HAVE_PPOLL
    return {};
#else
    return {"pipe", "pipe"};
#endif
}

// The kinds in order, for comparing sets of descriptors whatever their numbers.
std::vector<std::string> sorted(std::vector<std::string> kinds)
{
    std::sort(kinds.begin(), kinds.end());
    return kinds;
}

// The kinds of descriptor beyond 0 to 2 that the row's run needs while
// watched, sorted.
std::vector<std::string> needed(const WatchCase &c)
{
    std::vector<std::string> kinds = c.held;
    bool series_begun = std::find(c.args.begin(), c.args.end(), "-g") != c.args.end() && c.after_requests > 0;
    bool limited = std::any_of(c.args.begin(), c.args.end(),
                               [](const std::string &arg) { return arg.rfind("--timeout", 0) == 0; });
    if (series_begun || limited || c.load)
        for (const std::string &kind : held_by_the_waits())
            kinds.push_back(kind);
    return sorted(kinds);
}

// A row is shown by its name.
void PrintTo(const WatchCase &c, std::ostream *out)
{
    *out << c.name;
}

class WatchedClient : public testing::TestWithParam<WatchCase> {
protected:
    void SetUp() override
    {
        if (GetParam().network != Network::SILENT_BESIDE_LIVE)
            return;
        // The silent addresses are named in a hosts file of the run's own.
        SKIP_UNLESS(private_mount_unavailable().empty(),
                    private_mount_unavailable() << " (for a hosts file of its own)");
        SKIP_UNLESS(private_network_unavailable().empty(), private_network_unavailable());
        ASSERT_TRUE(enter_silent_network());
    }
};

// Waits (up to timeout_ms) until the cache has read count of the client's
// requests. Only connections that sent a request count: a neighbour that
// probes ports (whether something listens there) may connect and say
// nothing.
bool wait_for_client_requests(ScriptedCache &cache, size_t count, int timeout_ms = 10000)
{
    for (auto start = Clock::now();;) {
        size_t requests = 0;
        {
            std::lock_guard<std::mutex> guard(cache.lock);
            for (const CacheConnection &connection : cache.connections)
                requests += connection.received.rfind("GET ", 0) == 0 ? 1 : 0;
        }
        if (requests >= count)
            return true;
        if (Clock::now() - start >= std::chrono::milliseconds(timeout_ms))
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

// Kills the client if the test stops before its run is finished.
struct RunGuard {
    int pid = -1;
    ~RunGuard()
    {
        if (pid > 0)
            kill(pid, SIGKILL);
    }
};

TEST_P(WatchedClient, IsQuietAndLeavesNothing)
{
    const WatchCase &c = GetParam();
    const std::string tmpdir = make_temp_dir();
    RunOptions options = c.options;
    options.environment.push_back("TMPDIR=" + tmpdir);
    if (c.stdout_to_file)
        options.stdout_file = make_temp_file("");
    int fifo_writer = -1;
    if (c.body_stalls) {
        std::string fifo = make_temp_dir() + "/body";
        ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
        fifo_writer = open(fifo.c_str(), O_RDWR | O_CLOEXEC); // open for writing before any reader
        ASSERT_GE(fifo_writer, 0);
        ASSERT_TRUE(write_all(fifo_writer, BODY.data(), 4096));
        options.stdin_file = fifo;
    }

    bool silent = c.network == Network::SILENT_BESIDE_LIVE;
    ScriptedCache cache;
    LoadPeer peer;
    if (c.load)
        ASSERT_TRUE(start_load_peer(peer, c.load_script));
    else
        ASSERT_TRUE(start_cache(cache, c.script, 0, silent ? "192.0.2.1" : "127.0.0.1"));
    const int port = c.load ? peer.port : cache.port;
    std::vector<std::string> args = {"-h", silent ? "many.test" : "127.0.0.1", "-p", std::to_string(port)};
    args.insert(args.end(), c.args.begin(), c.args.end());
    args.push_back("http://a/");
    PrivateRun run;
    if (silent)
        run = start_with_files({silent_hosts(1), "", PRECEDENCE}, args, options);
    else
        run.process = start_client(args, options);
    RunGuard guard{run.process.pid};
    const int pid = run.process.pid;
    ASSERT_TRUE(wait_for_program(pid, options.fault.empty() ? CLIENT_BINARY : CLIENT_DYNAMIC_BINARY));
    if (c.load)
        ASSERT_TRUE(wait_for_busy_connections(peer, c.concurrency, 1, 10000));
    else
        ASSERT_TRUE(wait_for_client_requests(cache, c.after_requests));
    std::this_thread::sleep_for(std::chrono::milliseconds(c.settle_ms));
    // The peer's count now, while the run goes on (load_requests waits for its end).
    auto load_requests_now = [&peer] {
        std::lock_guard<std::mutex> guard(peer.lock);
        return peer.requests.size();
    };
    const size_t load_requests_before = load_requests_now();
    ProcessView first = view_process(pid);
    std::this_thread::sleep_for(std::chrono::milliseconds(c.watch_ms));
    ProcessView last = view_process(pid);
    bool phase_ended = c.load ? load_requests_now() > load_requests_before
                              : wait_for_client_requests(cache, c.after_requests + 1, 1);
    bool load_answers = c.load && c.load_script.silent_after_ms == 0;
    if (c.cache_holds)
        cache.stopping = true; // the held reply goes out, or the paused one ends
    if (c.signal_after != 0)
        kill(pid, c.signal_after);
    RunResult result = silent ? finish_with_files(run) : finish_client(run.process);
    guard.pid = -1;
    if (fifo_writer >= 0)
        close(fifo_writer);

    uint64_t started_blocked = 0;
    for (int signal_number : options.blocked_signals)
        started_blocked |= signal_bit(signal_number);
    ASSERT_TRUE(first.seen && last.seen) << "the run ended before the watch did: " << result.status << "\n"
                                         << result.err;
    EXPECT_EQ(phase_ended, load_answers) << "the watch outlasted the phase it was meant for";
    long wake_ups = wake_ups_between(first, last);
    long cpu_ms = last.cpu_ms - first.cpu_ms;
    std::cout << c.name << ": " << wake_ups << " wake-ups and " << cpu_ms << " ms of CPU in " << c.watch_ms
              << " ms; beyond 0 to 2 it holds " << testing::PrintToString(kinds_beyond_standard(last)) << "\n";
    EXPECT_LE(wake_ups, c.max_wake_ups);
    EXPECT_LT(cpu_ms, c.max_cpu_ms);
    for (const ProcessView *view : {&first, &last}) {
        EXPECT_EQ(sorted(kinds_beyond_standard(*view)), needed(c)) << describe_descriptors(*view);
        EXPECT_EQ(ending_bits(view->blocked), started_blocked)
            << "ending signals blocked: " << std::hex << ending_bits(view->blocked);
    }
    EXPECT_EQ(result.status, c.ending) << result.err;
    EXPECT_EQ(directory_entries(tmpdir), std::vector<std::string>{}) << "left in TMPDIR";
}

INSTANTIATE_TEST_SUITE_P(Watch, WatchedClient, testing::ValuesIn(CASES),
                         [](const testing::TestParamInfo<WatchCase> &info) { return std::string(info.param.name); });

} // namespace
