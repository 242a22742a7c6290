// SPDX-License-Identifier: MIT
// Nothing blocks a load's loops: a list of URLs that is silent delays no
// reply and no end of the run, and standard output whose reader is slow
// or has stopped delays no reply either, nor the end that Ctrl-C asks for.
#include "tests/harness.h"
#include "tests/json.h"
#include "tests/load_peer.h"

#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <gtest/gtest.h>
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

std::vector<std::string> at_peer(const LoadPeer &peer, std::vector<std::string> args)
{
    args.insert(args.begin(), {"-h", "127.0.0.1", "-p", std::to_string(peer.port)});
    return args;
}

// A list that gives its lines slowly and then nothing, never ending, read
// by a load of two connections for a second: the replies come at once,
// and the run ends at its duration.
TEST(SilentList, DelaysNoReplyNorTheEndOfTheRun)
{
    LoadPeer peer;
    ASSERT_TRUE(start_load_peer(peer, LoadScript{}));
    HeldFifo list;
    ASSERT_TRUE(make_fifo(list));
    ASSERT_TRUE(write_all(list.fd, "http://a/1\n", 11));
    RunOptions options;
    options.stdin_file = list.path;
    options.timeout_ms = 10000;
    Clock::time_point started = Clock::now();
    ClientProcess process =
        start_client(at_peer(peer, {"--urls=-", "--concurrency=2", "--duration=1", "--format=json"}), options);
    ASSERT_TRUE(wait_until(5000, [&] { return peer.replies.load() >= 1; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ASSERT_TRUE(write_all(list.fd, "http://a/2\n", 11));
    RunResult result = finish_client(process);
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

} // namespace
