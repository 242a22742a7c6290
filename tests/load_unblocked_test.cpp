// SPDX-License-Identifier: MIT
// Nothing blocks a load's loops: a list of URLs that is silent delays no
// reply and no end of the run, and standard output whose reader is slow
// or has stopped delays no reply either, nor the end that Ctrl-C asks for.
#include "tests/harness.h"
#include "tests/json.h"
#include "tests/load_peer.h"

#include <atomic>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

// A FIFO in a directory of the test's own, held open for reading and
// writing by the test (so that it never ends, and an open of it for
// writing does not wait for a reader).
struct HeldFifo {
    std::string path;
    int fd = -1;
    ~HeldFifo()
    {
        if (fd >= 0)
            close(fd);
    }
};

bool make_fifo(HeldFifo &fifo)
{
    fifo.path = make_temp_dir() + "/fifo";
    if (mkfifo(fifo.path.c_str(), 0600) != 0)
        return false;
    fifo.fd = open(fifo.path.c_str(), O_RDWR | O_CLOEXEC);
    return fifo.fd >= 0;
}

// A load of a list from a held FIFO whose first line is written: the
// client started on it (--urls=- and args) against a load peer.
struct SlowListRun {
    LoadPeer peer;
    HeldFifo list;
    ClientProcess process;
};

bool start_on_slow_list(SlowListRun &run, const std::vector<std::string> &args)
{
    if (!start_load_peer(run.peer, LoadScript{}) || !make_fifo(run.list) ||
        !write_all(run.list.fd, "http://a/1\n", 11))
        return false;
    RunOptions options;
    options.stdin_file = run.list.path;
    options.timeout_ms = 10000;
    std::vector<std::string> all = {"--urls=-"};
    all.insert(all.end(), args.begin(), args.end());
    run.process = start_client(at_peer(run.peer, all), options);
    return true;
}

// A list that gives its lines slowly and then nothing, never ending, read
// by a load of two connections for a second: the replies come at once,
// and the run ends at its duration.
TEST(SilentList, DelaysNoReplyNorTheEndOfTheRun)
{
    SlowListRun run;
    Clock::time_point started = Clock::now();
    ASSERT_TRUE(start_on_slow_list(run, {"--concurrency=2", "--duration=1", "--format=json"}));
    ASSERT_TRUE(wait_until(5000, [&] { return run.peer.replies.load() >= 1; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ASSERT_TRUE(write_all(run.list.fd, "http://a/2\n", 11));
    RunResult result = finish_client(run.process);
    int run_ms = elapsed_ms(started);

    EXPECT_FALSE(result.status.timed_out) << "the run outlived its duration while the list was silent";
    EXPECT_LT(run_ms, 1800) << "a run of 1 s";
    EXPECT_EQ(result.status, 0) << result.err;
    std::string error;
    std::vector<JsonValue> lines = parse_json_lines(result.out, &error);
    ASSERT_EQ(lines.size(), 3u) << error << result.out << result.err;
    for (size_t n = 0; n < 2; n++) {
        EXPECT_EQ(lines[n]["url"].text, "http://a/" + std::to_string(n + 1));
        EXPECT_LT(lines[n]["total_ms"].number, 100) << "the reply waited for the list";
    }
    EXPECT_EQ(lines[2]["replies"].number, 2);
}

// A run's count reached while a request numbered before still waits for
// its line of a slow list: that request is sent all the same, after its
// line comes. Two connections of one loop; the first takes the lines as
// they come, and the second's number waits behind them.
TEST(SilentList, EveryNumberedRequestIsSent)
{
    SlowListRun run;
    ASSERT_TRUE(start_on_slow_list(run, {"--concurrency=2", "--threads=1", "-g", "3", "--format=json", "--records=none"}));
    for (const char *line : {"http://a/2\n", "http://a/3\n"}) {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        ASSERT_TRUE(write_all(run.list.fd, line, 11));
    }
    RunResult result = finish_client(run.process);

    EXPECT_FALSE(result.status.timed_out) << result.err;
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(run.peer.replies.load(), 3u) << "the requests the cache received";
    std::string error;
    std::vector<JsonValue> lines = parse_json_lines(result.out, &error);
    ASSERT_EQ(lines.size(), 1u) << error << result.out;
    EXPECT_EQ(lines[0]["requests"].number, 3) << result.out;
    EXPECT_EQ(lines[0]["replies"].number, 3) << result.out;
}

// Reads a held FIFO in a thread of its own: every gap_ms at most piece
// bytes (0: nothing at all, a reader that has stopped), and all that is
// left once told the run has ended.
struct FifoReader {
    HeldFifo &fifo;
    size_t piece;
    int gap_ms;
    std::string read;
    std::atomic<bool> ended{false};
    std::thread thread;

    void start()
    {
        thread = std::thread([this] {
            std::vector<char> buffer(piece > 0 ? piece : 1);
            while (!ended) {
                std::this_thread::sleep_for(std::chrono::milliseconds(gap_ms));
                pollfd entry{fifo.fd, POLLIN, 0};
                if (piece > 0 && poll(&entry, 1, 0) > 0) {
                    ssize_t count = ::read(fifo.fd, buffer.data(), buffer.size());
                    if (count > 0)
                        read.append(buffer.data(), static_cast<size_t>(count));
                }
            }
        });
    }
    // Ends the thread, then reads what the run left in the FIFO.
    void finish()
    {
        ended = true;
        thread.join();
        fcntl(fifo.fd, F_SETFL, fcntl(fifo.fd, F_GETFL) | O_NONBLOCK);
        char buffer[65536];
        for (ssize_t count; (count = ::read(fifo.fd, buffer, sizeof buffer)) > 0;)
            read.append(buffer, static_cast<size_t>(count));
    }
};

// A reader of the records that takes them at a fraction of their pace:
// the round trips stay those of a reader that keeps up, every record
// comes out whole, and the run's requests are fewer than with a reader
// that keeps up (their taking waits for the records' room).
TEST(SlowOutput, LeavesTheRoundTripsAlone)
{
    LoadPeer peer;
    ASSERT_TRUE(start_load_peer(peer, LoadScript{}));
    HeldFifo output;
    ASSERT_TRUE(make_fifo(output));
    FifoReader reader{output, 4096, 20}; // 200 KB/s, a fraction of the records' pace
    reader.start();
    RunOptions options;
    options.stdout_file = output.path;
    options.timeout_ms = 15000;
    RunResult result =
        run_client(at_peer(peer, {"--concurrency=4", "--duration=1", "--interval=0", "--format=json", "http://a/"}), options);
    reader.finish();

    EXPECT_EQ(result.status, 0) << result.err;
    std::string error;
    std::vector<JsonValue> lines = parse_json_lines(reader.read, &error);
    ASSERT_GE(lines.size(), 2u) << error;
    const JsonValue &summary = lines.back();
    ASSERT_TRUE(summary["summary"].boolean);
    EXPECT_LT(summary["p99_ms"].number, 20) << "the replies waited for standard output";
    // Each request's record once, whole.
    EXPECT_EQ(static_cast<double>(lines.size() - 1), summary["requests"].number);
    std::vector<bool> seen(lines.size(), false);
    for (size_t n = 0; n + 1 < lines.size(); n++) {
        size_t seq = static_cast<size_t>(lines[n]["seq"].number);
        ASSERT_TRUE(seq >= 1 && seq < lines.size() && !seen[seq]) << "record " << n << " has seq " << seq;
        seen[seq] = true;
    }
    // Well past what the FIFO holds and the reader took while the run went on.
    EXPECT_GT(reader.read.size(), size_t{512} * 1024) << "the reader was not slower than the records";
}

// A reader of the records that has stopped: Ctrl-C ends the run all the
// same, within about a second.
TEST(StoppedOutput, LeavesTheLoadToCtrlC)
{
    LoadPeer peer;
    ASSERT_TRUE(start_load_peer(peer, LoadScript{}));
    HeldFifo output;
    ASSERT_TRUE(make_fifo(output));
    RunOptions options;
    options.stdout_file = output.path;
    options.timeout_ms = 15000;
    ClientProcess process =
        start_client(at_peer(peer, {"--concurrency=2", "--duration=10", "--interval=0", "--format=json", "http://a/"}), options);
    // The FIFO holds 64 KiB, some 150 records: past that, the reader's
    // stop holds the records back.
    ASSERT_TRUE(wait_until(5000, [&] { return peer.replies.load() >= 200; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    Clock::time_point interrupted = Clock::now();
    kill(process.pid, SIGINT);
    RunResult result = finish_client(process);
    int ending_ms = elapsed_ms(interrupted);

    EXPECT_FALSE(result.status.timed_out) << "deaf to Ctrl-C";
    EXPECT_LT(ending_ms, 1500) << "Ctrl-C ended the run this long after it came";
    EXPECT_NE(result.err.find("Interrupted.\n"), std::string::npos) << result.err;
}

// --deadline ends a load whose records' reader has stopped, as it ends a
// series: the output is given up at the deadline and the run says so.
TEST(StoppedOutput, EndsAtTheDeadline)
{
    LoadPeer peer;
    ASSERT_TRUE(start_load_peer(peer, LoadScript{}));
    HeldFifo output;
    ASSERT_TRUE(make_fifo(output));
    RunOptions options;
    options.stdout_file = output.path;
    options.timeout_ms = 15000;
    Clock::time_point started = Clock::now();
    RunResult result = run_client(
        at_peer(peer, {"--concurrency=2", "--duration=10", "--deadline=2", "--interval=0", "--format=json", "http://a/"}),
        options);
    int ended_ms = elapsed_ms(started);

    EXPECT_FALSE(result.status.timed_out) << "deaf to the deadline";
    EXPECT_LT(ended_ms, 3500) << "the run ended this long after it started";
    EXPECT_EQ(result.status, 1) << result.err;
    EXPECT_NE(result.err.find("client: ERROR: write to standard output: Connection timed out"), std::string::npos)
        << result.err;
}

} // namespace
