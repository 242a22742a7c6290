// SPDX-License-Identifier: MIT
// Reaching the cache: IPv6 literals, names with several addresses of either
// family from a hosts file of the test's own, the staggered attempts, and -l
// in either family.
#include "tests/harness.h"

#include <fstream>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

const std::string OK_REPLY = "HTTP/1.0 200 OK\r\n\r\nhello\n";
const std::string PLAIN_REQUEST = "GET http://a/ HTTP/1.0\r\nAccept: */*\r\n\r\n";

long ms_since(Clock::time_point start)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

TEST(Ipv6, LiteralAddressesOfACacheOnLoopback)
{
    const std::string refused = std::to_string(closed_port("::1"));
    struct Case {
        std::vector<std::string> args;
        std::string request;
        std::string err;
    } cases[] = {
        {{"-h", "::1", "http://a/"}, PLAIN_REQUEST},
        {{"-h", "[::1]", "http://a/"}, PLAIN_REQUEST},
        {{"-h", "::1", "mgr:info"}, "GET cache_object://[::1]/info HTTP/1.0\r\nAccept: */*\r\n\r\n"},
        {{"-h", "[::1]", "mgr:info"}, "GET cache_object://[::1]/info HTTP/1.0\r\nAccept: */*\r\n\r\n"},
        {{"-h", "::1", "-l", "::1", "http://a/"}, PLAIN_REQUEST},
        {{"-h", "::1", "-l", "[::1]", "http://a/"}, PLAIN_REQUEST},
        {{"-h", "::1", "-p", refused, "http://a/"}, "",
         "client: ERROR: Cannot connect to [::1]:" + refused + ": Connection refused\n"},
        {{"-h", "[::1]", "-p", refused, "http://a/"}, "",
         "client: ERROR: Cannot connect to [::1]:" + refused + ": Connection refused\n"},
    };
    for (const auto &c : cases) {
        ScriptedCache cache;
        ASSERT_TRUE(start_cache(cache, {OK_REPLY}, 0, "::1"));
        std::vector<std::string> args = {"-p", std::to_string(cache.port)};
        args.insert(args.end(), c.args.begin(), c.args.end());
        RunResult result = run_client(args);
        EXPECT_EQ(received(cache), c.request) << c.args[1];
        EXPECT_EQ(result.err, c.err) << c.args[1];
        EXPECT_EQ(result.status, c.err.empty() ? 0 : 1) << c.args[1];
        EXPECT_EQ(result.out, c.err.empty() ? OK_REPLY : "") << c.args[1];
    }
}

TEST(Ipv6, LocalAddressOfTheOtherFamily)
{
    ScriptedCache cache;
    ASSERT_TRUE(start_cache(cache, {OK_REPLY}));
    const std::string port = std::to_string(cache.port);
    RunResult result = run_client({"-h", "127.0.0.1", "-p", port, "-l", "::1", "http://a/"});
    EXPECT_EQ(result.err, "client: ERROR: Cannot connect to 127.0.0.1:" + port +
                              ": no address in a family of local host [::1]\n");
    EXPECT_EQ(result.status, 1);
    EXPECT_TRUE(cache_connections(cache).empty());
}

// Runs the client in a mount namespace of its own whose /etc/hosts is hosts.
RunResult run_with_hosts(const std::string &hosts, const std::vector<std::string> &args,
                         const RunOptions &options = {})
{
    std::string path = make_temp_file(hosts);
    std::vector<std::string> command = {"--mount", "--propagation", "private", "sh", "-c",
                                        "mount --bind \"$0\" /etc/hosts && exec \"$@\"", path, CLIENT_BINARY};
    command.insert(command.end(), args.begin(), args.end());
    RunResult result = run_program("/usr/bin/unshare", command, options);
    remove_temp_file(path);
    return result;
}

class HostsFile : public testing::Test {
protected:
    void SetUp() override
    {
        if (geteuid() != 0 || access("/usr/bin/unshare", X_OK) != 0)
            GTEST_SKIP() << "needs root and unshare for a hosts file of its own";
    }
};

const std::string HOSTS = "127.0.0.1 localhost\n"
                          "::1 localhost\n"
                          "::1 six.test\n"
                          "127.0.0.1 two.test\n"
                          "127.0.0.2 two.test\n";

// Names whose addresses lead to a cache on one of them.
TEST_F(HostsFile, NamesOfEitherFamily)
{
    struct Case {
        const char *cache_address;
        std::vector<std::string> args;
    } cases[] = {
        {"::1", {"-h", "six.test"}},
        {"::1", {"-h", "localhost"}},
        {"127.0.0.1", {"-h", "localhost"}},
        {"::1", {"-h", "localhost", "-l", "::1"}},
        {"127.0.0.1", {"-h", "localhost", "-l", "127.0.0.1"}},
        {"127.0.0.2", {"-h", "two.test"}}, // the first address refuses
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.cache_address) + " " + c.args[1]);
        ScriptedCache cache;
        ASSERT_TRUE(start_cache(cache, {OK_REPLY}, 0, c.cache_address));
        std::vector<std::string> args = c.args;
        args.insert(args.end(), {"-p", std::to_string(cache.port), "http://a/"});
        RunResult result = run_with_hosts(HOSTS, args);
        EXPECT_EQ(result.err, "");
        EXPECT_EQ(result.status, 0);
        EXPECT_EQ(result.out, OK_REPLY);
        EXPECT_EQ(received(cache), PLAIN_REQUEST);
    }
}

TEST_F(HostsFile, FirstAddressThatNeverAnswers)
{
    ScriptedCache cache;
    ASSERT_TRUE(start_cache(cache, {OK_REPLY}, 0, "127.0.0.2"));
    // A listener whose one-place backlog is taken drops every further handshake.
    int silent = listen_on("127.0.0.1", cache.port, 0);
    ASSERT_GE(silent, 0);
    int queued = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(cache.port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(connect(queued, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);

    auto start = Clock::now();
    RunResult result = run_with_hosts(HOSTS, {"-h", "two.test", "-p", std::to_string(cache.port), "http://a/"});
    long duration = ms_since(start);
    close(queued);
    close(silent);
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out, OK_REPLY);
    EXPECT_GE(duration, 250) << "the second attempt waits for the first";
    EXPECT_LT(duration, 1000) << "the second attempt does not wait for the first to time out";
}

TEST_F(HostsFile, EveryAddressRefuses)
{
    const std::string port = std::to_string(closed_port("127.0.0.2"));
    RunResult result = run_with_hosts(HOSTS, {"-h", "two.test", "-p", port, "http://a/"});
    EXPECT_EQ(result.err, "client: ERROR: Cannot connect to two.test:" + port + ": Connection refused\n");
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out, "");
}

TEST_F(HostsFile, LocalNameOfTheOtherFamily)
{
    RunResult result = run_with_hosts(HOSTS, {"-h", "six.test", "-l", "127.0.0.1", "-p", "1", "http://a/"});
    EXPECT_EQ(result.err, "client: ERROR: Cannot connect to six.test:1: no address in a family of local host 127.0.0.1\n");
    EXPECT_EQ(result.status, 1);
}

TEST_F(HostsFile, PingSeriesOverTheSecondAddress)
{
    ScriptedCache cache;
    ASSERT_TRUE(start_cache(cache, {OK_REPLY}, 0, "127.0.0.2"));
    RunResult result =
        run_with_hosts(HOSTS, {"-h", "two.test", "-p", std::to_string(cache.port), "-g", "3", "http://a/"});
    EXPECT_EQ(result.status, 0) << result.err;
    auto connections = cache_connections(cache);
    ASSERT_EQ(connections.size(), 3u);
    for (const auto &connection : connections)
        EXPECT_EQ(connection.received, PLAIN_REQUEST);
}

} // namespace
