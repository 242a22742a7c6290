// SPDX-License-Identifier: MIT
// Reaching the cache: IPv6 literals, names with several addresses of either
// family from a hosts file of the test's own, the staggered attempts, and -l
// in either family.
#include "tests/harness.h"

#include <fstream>
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <csignal>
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

// Starts the client in a mount namespace of its own whose /etc/hosts is the
// file hosts_path and, when resolver_path is not empty, whose
// /etc/resolv.conf is that file.
ClientProcess start_with_hosts(const std::string &hosts_path, const std::string &resolver_path,
                               const std::vector<std::string> &args, const RunOptions &options = {})
{
    std::vector<std::string> command = {
        "--mount", "--propagation", "private", "sh", "-c",
        "mount --bind \"$0\" /etc/hosts && { [ -z \"$1\" ] || mount --bind \"$1\" /etc/resolv.conf; } && "
        "shift && exec \"$@\"",
        hosts_path, resolver_path, CLIENT_BINARY};
    command.insert(command.end(), args.begin(), args.end());
    return start_program_process("/usr/bin/unshare", command, options);
}

// Runs the client in a mount namespace of its own whose /etc/hosts is hosts.
RunResult run_with_hosts(const std::string &hosts, const std::vector<std::string> &args,
                         const RunOptions &options = {})
{
    std::string path = make_temp_file(hosts);
    ClientProcess process = start_with_hosts(path, "", args, options);
    RunResult result = finish_client(process);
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

namespace {

// In ping mode an interrupt cuts the wait for a resolver that does not answer,
// as it cuts a connect.
TEST_F(HostsFile, InterruptDuringASlowLookUp)
{
#if !CLIENT_HAVE_GETADDRINFO_A
    GTEST_SKIP() << "this build looks names up with the blocking getaddrinfo";
#endif
    // A name server on loopback that never answers.
    int silent = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(53);
    inet_pton(AF_INET, "127.0.0.77", &address.sin_addr);
    ASSERT_EQ(bind(silent, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
    std::string hosts = make_temp_file(HOSTS);
    std::string resolver = make_temp_file("nameserver 127.0.0.77\noptions timeout:10 attempts:1\n");

    ClientProcess process = start_with_hosts(hosts, resolver, {"-h", "slow.test", "-p", "1", "-g", "3", "http://a/"});
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    auto signalled = Clock::now();
    kill(process.pid, SIGINT);
    RunResult result = finish_client(process);
    EXPECT_LT(ms_since(signalled), 1000);
    EXPECT_EQ(result.err, "Interrupted.\nclient: ERROR: Cannot connect to slow.test:1: Interrupted system call\n");
    EXPECT_EQ(result.status, 1);
    close(silent);
    remove_temp_file(hosts);
    remove_temp_file(resolver);
}

} // namespace
