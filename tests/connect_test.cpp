// SPDX-License-Identifier: MIT
// Reaching the cache: IPv6 literals, names with several addresses of either
// family from a hosts file of the test's own, the staggered attempts, and -l
// in either family.
#include "client/net/lookup.h"
#include "client/records.h"
#include "tests/harness.h"
#include "tests/json.h"
#include "tests/load_peer.h"
#include "tests/namespaces.h"
#include "tests/skip.h"

#include <fstream>
#include <functional>
#include <regex>
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <csignal>
#include <cstring>
#include <netinet/in.h>
#include <sys/socket.h>
#include <poll.h>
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

class HostsFile : public testing::Test {
protected:
    void SetUp() override
    {
        SKIP_UNLESS(private_mount_unavailable().empty(),
                    private_mount_unavailable() << " (for a hosts file of its own)");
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
        // Where the cache is on the second address, the first refuses.
        std::vector<const char *> addresses = {c.cache_address};
        if (std::string(c.cache_address) == "127.0.0.2")
            addresses.push_back("127.0.0.1");
        ASSERT_TRUE(start_cache_beside_closed(cache, {OK_REPLY}, addresses));
        std::vector<std::string> args = c.args;
        args.insert(args.end(), {"-p", std::to_string(cache.port), "http://a/"});
        RunResult result = run_with_hosts(HOSTS, args);
        EXPECT_EQ(result.err, "");
        EXPECT_EQ(result.status, 0);
        EXPECT_EQ(result.out, OK_REPLY);
        EXPECT_EQ(received(cache), PLAIN_REQUEST);
    }
}

// A listener on 127.0.0.1 whose one-place backlog is taken: it drops every
// further handshake, so connects to it never answer.
struct SilentListener {
    int listener = -1;
    int queued = -1;
    int port = 0;
    ~SilentListener()
    {
        close(queued);
        close(listener);
    }
};

// Takes the one place of silent.listener's backlog.
bool fill_backlog(SilentListener &silent)
{
    if (silent.listener < 0)
        return false;
    silent.queued = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(silent.port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return connect(silent.queued, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0;
}

// Port 0 takes a free one, into silent.port.
bool make_silent(SilentListener &silent, int port)
{
    silent.listener = listen_on("127.0.0.1", port, 0, &silent.port);
    return fill_backlog(silent);
}

// On a port that is held closed on closed_address: connects there are
// refused.
bool make_silent_beside_closed(SilentListener &silent, const char *closed_address)
{
    silent.listener = listen_beside_closed({"127.0.0.1", closed_address}, 0, &silent.port);
    return fill_backlog(silent);
}

// --connect-timeout cuts a connect that is never answered, on one address or
// across a race (the cache's own address is held back by the silent one
// until the limit; the stagger would reach it at 250 ms).
TEST(ConnectTimeout, SilentAddressIsCut)
{
    SilentListener silent;
    ASSERT_TRUE(make_silent(silent, 0));
    int port = silent.port;
    for (const std::vector<std::string> &extra :
         {std::vector<std::string>{"--connect-timeout=0.3"}, {"--timeout=0.3"}, {"--connect-timeout=0.3", "-g", "2"}}) {
        SCOPED_TRACE(extra[0]);
        std::vector<std::string> args = {"-h", "127.0.0.1", "-p", std::to_string(port)};
        args.insert(args.end(), extra.begin(), extra.end());
        args.push_back("http://a/");
        auto start = Clock::now();
        RunResult result = run_client(args);
        long duration = ms_since(start);
        EXPECT_EQ(result.err, "client: ERROR: Cannot connect to 127.0.0.1:" + std::to_string(port) +
                                  ": Connection timed out\n");
        EXPECT_EQ(result.status, 1);
        EXPECT_GE(duration, 300);
        EXPECT_LT(duration, 1200);
    }
}

TEST_F(HostsFile, ConnectTimeoutOverSeveralAddresses)
{
    SilentListener silent;
    ASSERT_TRUE(make_silent_beside_closed(silent, "127.0.0.2")); // 127.0.0.1 is silent, 127.0.0.2 refuses
    int port = silent.port;
    auto start = Clock::now();
    RunResult result = run_with_hosts(HOSTS, {"-h", "two.test", "-p", std::to_string(port), "--connect-timeout=0.6",
                                              "http://a/"});
    long duration = ms_since(start);
    EXPECT_EQ(result.err, "client: ERROR: Cannot connect to two.test:" + std::to_string(port) +
                              ": Connection timed out\n");
    EXPECT_EQ(result.status, 1);
    EXPECT_GE(duration, 600);
    EXPECT_LT(duration, 1500);
}

// A network namespace of the test's own with silent addresses (namespaces.h).
class SilentAddresses : public HostsFile {
protected:
    void SetUp() override
    {
        HostsFile::SetUp();
        if (IsSkipped() || HasFailure())
            return;
        SKIP_UNLESS(private_network_unavailable().empty(), private_network_unavailable());
        ASSERT_TRUE(enter_silent_network());
    }
};

// A hosts file of the test's own in a network namespace of its own: the
// silent listener takes the cache's port number on 127.0.0.1 too, which a
// neighbour could hold on this host's loopback.
class HostsFileAndNetwork : public SilentAddresses {};

TEST_F(HostsFileAndNetwork, FirstAddressThatNeverAnswers)
{
    ScriptedCache cache;
    ASSERT_TRUE(start_cache(cache, {OK_REPLY}, 0, "127.0.0.2"));
    SilentListener silent;
    ASSERT_TRUE(make_silent(silent, cache.port));

    auto start = Clock::now();
    RunResult result = run_with_hosts(HOSTS, {"-h", "two.test", "-p", std::to_string(cache.port), "http://a/"});
    long duration = ms_since(start);
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out, OK_REPLY);
    EXPECT_GE(duration, 250) << "the second attempt waits for the first";
    EXPECT_LT(duration, 1000) << "the second attempt does not wait for the first to time out";
}

// The summary line of a load run without records.
JsonValue load_summary(const RunResult &result)
{
    std::string error;
    std::vector<JsonValue> lines = parse_json_lines(result.out, &error);
    EXPECT_EQ(lines.size(), 1u) << error << "\n" << result.out << result.err;
    return lines.empty() ? JsonValue{} : lines.back();
}

// Every connect of a series or of a load races the name's addresses: where
// the first refuses, or never answers (the stagger reaches the second, long
// before the connect limit), each connection connects on the second, and
// the cache counts every request.
TEST_F(HostsFileAndNetwork, EveryConnectionRacesTheAddresses)
{
    const std::string refusing = "::1 dual.test\n127.0.0.1 dual.test\n";
    const std::string silent = "2001:db8::2 dual.test\n127.0.0.1 dual.test\n";
    const std::vector<std::string> series = {"-k", "-g", "3", "--interval=0"};
    const std::vector<std::string> load = {"--concurrency=4", "-g", "40", "--format=json", "--records=none"};
    struct Case {
        const char *name;
        const std::string &hosts;
        const std::vector<std::string> &args;
        size_t requests; // and connections of a series, which closes each one
    } cases[] = {
        {"series, the first address refuses", refusing, series, 3},
        {"load, the first address refuses", refusing, load, 40},
        {"series, the first address is silent", silent, series, 3},
        {"load, the first address is silent", silent, load, 40},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        LoadPeer peer;
        ASSERT_TRUE(start_load_peer(peer, {}));
        std::vector<std::string> args = {"-h", "dual.test", "-p", std::to_string(peer.port), "--connect-timeout=10"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        args.push_back("http://a/");
        auto start = Clock::now();
        RunResult result = run_with_hosts(c.hosts, args, {.timeout_ms = 15000});
        EXPECT_LT(ms_since(start), 5000) << "the connect limit decided";
        EXPECT_EQ(result.status, 0) << result.err;
        EXPECT_EQ(load_requests(peer).size(), c.requests) << result.err;
        if (&c.args == &series) {
            EXPECT_EQ(peer.accepted.load(), c.requests);
            continue;
        }
        // A load keeps its connections, up to four of them: each connected.
        JsonValue summary = load_summary(result);
        EXPECT_EQ(summary["replies"].number, static_cast<double>(c.requests)) << result.out;
        EXPECT_EQ(summary["connections"].number, static_cast<double>(peer.accepted.load())) << result.out;
        EXPECT_GE(peer.accepted.load(), 1u);
    }
}

// The address that connected is kept for the run's next connections; when
// it starts to refuse mid-run, the next connects race again and go on at
// the other address, without a failed connect, in a series and in a load.
TEST_F(HostsFileAndNetwork, KeptAddressThatStartsToRefuseIsRacedAgain)
{
    struct Case {
        const char *name;
        std::vector<std::string> args;
    } cases[] = {
        {"series", {"-k", "-g", "60", "--interval=0.02", "--keep-going"}},
        {"load", {"--concurrency=2", "--duration=1.5", "--format=json", "--records=none"}},
    };
    auto requests_of = [](LoadPeer &peer) {
        std::lock_guard<std::mutex> guard(peer.lock);
        return peer.requests.size();
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        LoadPeer first;
        LoadPeer second;
        ASSERT_TRUE(start_load_peer(first, {}, {}, "127.0.0.1"));
        ASSERT_TRUE(start_load_peer(second, {}, {}, "127.0.0.2", first.port));
        std::vector<std::string> args = {"-h", "two.test", "-p", std::to_string(first.port)};
        args.insert(args.end(), c.args.begin(), c.args.end());
        args.push_back("http://a/");
        PrivateRun run = start_with_files({"127.0.0.1 two.test\n127.0.0.2 two.test\n"}, args, {.timeout_ms = 15000});
        auto start = Clock::now();
        while (requests_of(first) + requests_of(second) < 10 && ms_since(start) < 5000)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        LoadPeer &kept = requests_of(first) > 0 ? first : second;
        LoadPeer &other = &kept == &first ? second : first;
        EXPECT_EQ(requests_of(other), 0u) << "every connection went to the kept address";
        stop_listening(kept);
        size_t kept_requests = requests_of(kept);
        RunResult result = finish_with_files(run);
        EXPECT_EQ(result.status, 0) << result.err;
        EXPECT_GE(kept_requests, 10u);
        EXPECT_GE(load_requests(other).size(), 10u) << "the connects after the refusal went to the other address";
        EXPECT_EQ(result.err.find("Cannot connect"), std::string::npos) << result.err;
        if (std::string(c.name) == "load") {
            EXPECT_FALSE(load_summary(result)["errors"].has("connect")) << result.out;
        }
    }
}

TEST_F(HostsFile, EveryAddressRefuses)
{
    const std::string port = std::to_string(closed_port_on({"127.0.0.2", "127.0.0.1"}));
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
    ASSERT_TRUE(start_cache_beside_closed(cache, {OK_REPLY}, {"127.0.0.2", "127.0.0.1"})); // the first refuses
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

// The address of a record reads as inet_ntop writes it, in either family:
// a table of the forms, then addresses of zero runs of every length and place.
TEST(Connection, AddressTextAsInetNtopGivesIt)
{
    auto expect_as_inet_ntop = [](const sockaddr_storage &address, const void *bytes) {
        char expected[INET6_ADDRSTRLEN];
        ASSERT_NE(inet_ntop(address.ss_family, bytes, expected, sizeof expected), nullptr);
        TextBuffer text;
        format_address(address, text);
        EXPECT_STREQ(text.data(), expected);
    };
    for (const char *text : {"0.0.0.0", "127.0.0.1", "10.20.30.40", "255.255.255.255", "192.0.2.1"}) {
        sockaddr_storage address{};
        auto *v4 = reinterpret_cast<sockaddr_in *>(&address);
        address.ss_family = AF_INET;
        ASSERT_EQ(inet_pton(AF_INET, text, &v4->sin_addr), 1);
        expect_as_inet_ntop(address, &v4->sin_addr);
    }
    for (const char *text : {"::", "::1", "1::", "2001:db8::2", "2001:db8:0:0:1:0:0:1", "2001:0:0:1:0:0:0:1",
                             "1:0:1:0:1:0:1:0", "::ffff:192.0.2.1", "::192.0.2.1", "::ffff:0:1", "fe80::1:2",
                             "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", "0:1:2:3:4:5:6:7", "1:2:3:4:5:6:7:0"}) {
        sockaddr_storage address{};
        auto *v6 = reinterpret_cast<sockaddr_in6 *>(&address);
        address.ss_family = AF_INET6;
        ASSERT_EQ(inet_pton(AF_INET6, text, &v6->sin6_addr), 1) << text;
        expect_as_inet_ntop(address, &v6->sin6_addr);
    }
    // Every address whose groups are 0, 1 or ffff: 3^8 of them.
    for (int n = 0; n < 6561; n++) {
        sockaddr_storage address{};
        auto *v6 = reinterpret_cast<sockaddr_in6 *>(&address);
        address.ss_family = AF_INET6;
        for (int group = 0, rest = n; group < 8; group++, rest /= 3) {
            unsigned value = rest % 3 == 0 ? 0 : rest % 3 == 1 ? 1 : 0xffff;
            v6->sin6_addr.s6_addr[2 * group] = static_cast<unsigned char>(value >> 8);
            v6->sin6_addr.s6_addr[2 * group + 1] = static_cast<unsigned char>(value & 0xff);
        }
        expect_as_inet_ntop(address, &v6->sin6_addr);
    }
}

// A dotted quad is read as inet_pton reads it: the same texts taken, to the
// same address, and every other text refused. A table of edge cases, then
// every text of up to 9 characters of "0", "1", "5" and ".".
TEST(Connection, DottedQuadAsInetPtonReadsIt)
{
    auto expect_as_inet_pton = [](const std::string &text) {
        in_addr expected{};
        in_addr read{};
        bool taken = inet_pton(AF_INET, text.c_str(), &expected) == 1;
        ASSERT_EQ(parse_dotted_quad(text.c_str(), read), taken) << text;
        if (taken) {
            EXPECT_EQ(read.s_addr, expected.s_addr) << text;
        }
    };
    for (const char *text : {"0.0.0.0", "127.0.0.1", "255.255.255.255", "256.1.1.1", "1.2.3.256", "1.2.3", "1.2.3.4.",
                             ".1.2.3", "1..2.3", "01.2.3.4", "1.2.3.04", "1.2.3.4 ", " 1.2.3.4", "1.2.3.4x", "",
                             "1000.1.1.1", "192.0.2.1", "::1", "localhost", "1.2.3.4.5", "99.199.249.255"})
        expect_as_inet_pton(text);
    std::string text;
    std::function<void(size_t)> every = [&](size_t length) {
        expect_as_inet_pton(text);
        if (length == 9)
            return;
        for (char c : std::string("015.")) {
            text.push_back(c);
            every(length + 1);
            text.pop_back();
        }
    };
    every(0);
}

// A name server that never answers, on 127.0.0.53 of a network namespace
// of the test's own: no other test, and no suite beside this one, can hold
// its address. slow_resolver points the resolver at it.
class SilentNameServer : public HostsFile {
protected:
    void SetUp() override
    {
        HostsFile::SetUp();
        if (IsSkipped() || HasFailure())
            return;
        SKIP_UNLESS(private_network_unavailable().empty(), private_network_unavailable());
        ASSERT_TRUE(enter_silent_network());
        silent = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(53);
        inet_pton(AF_INET, "127.0.0.53", &address.sin_addr);
        ASSERT_EQ(bind(silent, reinterpret_cast<sockaddr *>(&address), sizeof address), 0) << strerror(errno);
    }
    void TearDown() override
    {
        if (silent >= 0)
            close(silent);
    }

    // Waits (up to 10 s) until the client's look-up has asked the name
    // server: from then on the client is inside its look-up.
    bool wait_for_query() const
    {
        pollfd entry{silent, POLLIN, 0};
        return poll(&entry, 1, 10000) == 1;
    }

    int silent = -1;
};

std::string slow_resolver(int timeout_s = 10)
{
    return "nameserver 127.0.0.53\noptions timeout:" + std::to_string(timeout_s) + " attempts:1\n";
}

// The ways a name is looked up: getaddrinfo_a where the C library has it,
// the plain getaddrinfo on a helper thread (as in a build without it), and
// getaddrinfo blocking the process where no thread can be started.
struct LookUpPath {
    const char *name;
    std::vector<std::string> environment;
    std::string fault;
};
std::vector<LookUpPath> look_up_paths()
{
    std::vector<LookUpPath> paths = {{"helper thread", {"CLIENT_BLOCKING_LOOKUP=1"}, ""}};
#if CLIENT_HAVE_GETADDRINFO_A
    paths.push_back({"getaddrinfo_a", {}, ""});
#endif
    return paths;
}
const LookUpPath BLOCKING_PATH = {"blocking", {"CLIENT_BLOCKING_LOOKUP=1"}, "no_threads"};

// In ping mode an interrupt cuts the wait for a resolver that does not
// answer at once, as it cuts a connect, whichever way the name is looked up.
TEST_F(SilentNameServer, InterruptDuringASlowLookUp)
{
    for (const LookUpPath &path : look_up_paths()) {
        SCOPED_TRACE(path.name);
        RunOptions options;
        options.environment = path.environment;
        PrivateRun run = start_with_files({HOSTS, slow_resolver()}, {"-h", "slow.test", "-p", "1", "-g", "3", "http://a/"},
                                          options);
        ASSERT_TRUE(wait_for_query());
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        auto signalled = Clock::now();
        kill(run.process.pid, SIGINT);
        RunResult result = finish_with_files(run);
        EXPECT_LT(ms_since(signalled), 1000);
        EXPECT_EQ(result.err, "Interrupted.\nclient: ERROR: Cannot connect to slow.test:1: Interrupted system call\n");
        EXPECT_EQ(result.status, 1);
        char query[512];
        while (recv(silent, query, sizeof query, MSG_DONTWAIT) > 0) {
        }
    }
}

// --connect-timeout cuts a look-up that the resolver never answers.
TEST_F(SilentNameServer, ConnectTimeoutDuringASlowLookUp)
{
    for (const LookUpPath &path : look_up_paths()) {
        SCOPED_TRACE(path.name);
        RunOptions options;
        options.environment = path.environment;
        auto start = Clock::now();
        RunResult result = run_with_files({HOSTS, slow_resolver()},
                                          {"-h", "slow.test", "-p", "1", "--connect-timeout=0.5", "http://a/"}, options);
        long duration = ms_since(start);
        EXPECT_EQ(result.err, "client: ERROR: Cannot connect to slow.test:1: Connection timed out\n");
        EXPECT_EQ(result.status, 1);
        EXPECT_GE(duration, 500);
        EXPECT_LT(duration, 1500);
    }
}

// In a series, each look-up that a limit cuts fails its request and the
// series goes on; a cut look-up whose resolver gives up later (after 1 s,
// while the series still runs) ends on its own without harm.
TEST_F(SilentNameServer, CutLookUpsInASeries)
{
    const std::string timed_out = "client: ERROR: Cannot connect to slow.test:1: Connection timed out\n";
    for (const LookUpPath &path : look_up_paths()) {
        SCOPED_TRACE(path.name);
        RunOptions options;
        options.environment = path.environment;
        RunResult result = run_with_files(
            {HOSTS, slow_resolver(1)},
            {"-h", "slow.test", "-p", "1", "-g", "4", "--interval=0.5", "--keep-going", "--connect-timeout=0.3", "http://a/"},
            options);
        size_t failures = 0;
        for (size_t at = result.err.find(timed_out); at != std::string::npos; at = result.err.find(timed_out, at + 1))
            failures++;
        EXPECT_EQ(failures, 4u) << result.err;
        EXPECT_NE(result.err.find("4 sent, 4 failed (100% lost)\n"), std::string::npos) << result.err;
        EXPECT_EQ(result.status, 1);
    }
}

// Where the look-up blocks the process, an interrupt is written and counted
// at once, and fails the look-up when the resolver gives up: it is never lost.
TEST_F(SilentNameServer, InterruptDuringABlockingLookUp)
{
    RunOptions options;
    options.environment = BLOCKING_PATH.environment;
    options.fault = BLOCKING_PATH.fault;
    options.stderr_to_stdout = true;
    PrivateRun run = start_with_files({HOSTS, slow_resolver(2)}, {"-h", "slow.test", "-p", "1", "-g", "3", "http://a/"},
                                      options);
    ASSERT_TRUE(wait_for_query());
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    kill(run.process.pid, SIGINT);
    EXPECT_EQ(read_client_output(run.process, 13, 1000), "Interrupted.\n") << "written when it came";
    RunResult result = finish_with_files(run);
    EXPECT_EQ(result.out, "client: ERROR: Cannot connect to slow.test:1: Interrupted system call\n");
    EXPECT_EQ(result.status, 1);
}

// A look-up that blocks the process cannot be cut short, but a limit that
// passed while it blocked fails it as timed out when it returns, not as
// "Host unknown.".
TEST_F(SilentNameServer, ConnectTimeoutAfterABlockingLookUp)
{
    RunOptions options;
    options.environment = BLOCKING_PATH.environment;
    options.fault = BLOCKING_PATH.fault;
    RunResult result = run_with_files({HOSTS, slow_resolver(1)},
                                      {"-h", "slow.test", "-p", "1", "--connect-timeout=0.3", "http://a/"}, options);
    EXPECT_EQ(result.err, "client: ERROR: Cannot connect to slow.test:1: Connection timed out\n");
    EXPECT_EQ(result.status, 1);
}

// The first round trip of a series is timed from the connect of the attempt
// that connected, also when an attempt before it failed at socket() or bind():
// it is short, and the pause after it runs.
TEST_F(HostsFile, FirstRoundTripAfterAFailedAttempt)
{
    const std::string hosts = HOSTS + "::1 both.test\n127.0.0.1 both.test\n"
                                      "2001:db8::5 here.test\n127.0.0.1 here.test\n";
    struct Case {
        const char *name;
        std::vector<std::string> args;
        RunOptions options;
    } cases[] = {
        {"bind", {"-h", "both.test", "-l", "here.test"}}, // no 2001:db8::5 here
        {"socket", {"-h", "both.test"}, {.fault = "no_ipv6_sockets"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedCache cache;
        ASSERT_TRUE(start_cache(cache, {OK_REPLY}));
        std::vector<std::string> args = c.args;
        args.insert(args.end(), {"-p", std::to_string(cache.port), "-g", "2", "http://a/"});
        RunResult result = run_with_files({hosts}, args, c.options);
        EXPECT_EQ(result.status, 0) << result.err;
        std::smatch first;
        ASSERT_TRUE(std::regex_search(result.err, first, std::regex(R"(\[1\]: (\d+)\.(\d{3}) secs)")))
            << result.err;
        EXPECT_LT(std::stol(first[1]) * 1000 + std::stol(first[2]), 500);
        auto connections = cache_connections(cache);
        ASSERT_EQ(connections.size(), 2u);
        long spacing = std::chrono::duration_cast<std::chrono::milliseconds>(connections[1].accepted -
                                                                             connections[0].accepted).count();
        EXPECT_NEAR(spacing, 1000, 100) << "the first pause ran";
    }
}

// A failed attempt lets the next one start at once, not after the stagger:
// the first address is silent, the second and third refuse from 250 ms on,
// and the fourth starts then (after the stagger it would start at 750 ms).
TEST_F(HostsFileAndNetwork, NextAttemptAtOnceAfterAFailure)
{
    ScriptedCache cache;
    ASSERT_TRUE(start_cache(cache, {OK_REPLY}, 0, "127.0.0.4"));
    SilentListener silent;
    ASSERT_TRUE(make_silent(silent, cache.port));
    const std::string hosts = "127.0.0.1 four.test\n127.0.0.3 four.test\n127.0.0.2 four.test\n127.0.0.4 four.test\n";
    // Timed by the client itself (connect_ms: from its first attempt to
    // connected), so that a slow start of the process beside other suites
    // does not count.
    RunResult result =
        run_with_hosts(hosts, {"-h", "four.test", "-p", std::to_string(cache.port), "--format=json", "http://a/"});
    EXPECT_EQ(result.status, 0) << result.err;
    std::string error;
    std::vector<JsonValue> records = parse_json_lines(result.out, &error);
    ASSERT_EQ(records.size(), 1u) << error << result.out;
    EXPECT_EQ(records[0]["address"].text, "127.0.0.4");
    EXPECT_GE(records[0]["connect_ms"].number, 250);
    EXPECT_LT(records[0]["connect_ms"].number, 600) << "the refusals cost no stagger";
}

// With -l, the race never tries a cache address of a family the local name
// lacks: here the only one left refuses, and that is what is reported.
TEST_F(HostsFile, LocalNameLeavesOutTheOtherFamily)
{
    const std::string port = std::to_string(closed_port("127.0.0.1"));
    const std::string hosts = "127.0.0.1 mixed.test\n2002::1 mixed.test\n"; // 2002:: sorts after IPv4
    RunResult result = run_with_hosts(hosts, {"-h", "mixed.test", "-l", "127.0.0.1", "-p", port, "http://a/"});
    EXPECT_EQ(result.err, "client: ERROR: Cannot connect to mixed.test:" + port + ": Connection refused\n");
    EXPECT_EQ(result.status, 1);
}

// A look-up that fails for lack of descriptors says so, not "Host unknown.",
// on either path: with none free, and with one free that the asynchronous
// look-up takes for its own announcement.
TEST(Connection, LookUpWithoutDescriptors)
{
    std::string body = make_temp_file("body");
#if CLIENT_HAVE_GETADDRINFO_A
    constexpr bool asynchronous = true;
#else
    constexpr bool asynchronous = false; // the one descriptor left is the blocking look-up's
#endif
    const std::string no_descriptor = "client: ERROR: Cannot connect to localhost:1: Too many open files\n";
    struct Case {
        int open_files; // standard input, output and error, the body, and what is left
        bool blocking;
        std::string err;
    } cases[] = {
        {4, false, no_descriptor},
        {4, true, no_descriptor},
        {5, false, asynchronous ? no_descriptor : "client: ERROR: Cannot connect to localhost:1: Connection refused\n"},
        {5, true, "client: ERROR: Cannot connect to localhost:1: Connection refused\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::to_string(c.open_files) + (c.blocking ? " blocking" : ""));
        RunOptions options;
        options.open_files_limit = c.open_files;
        if (c.blocking)
            options.environment = {"CLIENT_BLOCKING_LOOKUP=1"};
        RunResult result = run_client({"-h", "localhost", "-p", "1", "-P", body, "http://a/"}, options);
        EXPECT_EQ(result.err, c.err);
        EXPECT_EQ(result.status, 1);
    }
    remove_temp_file(body);
}

// The families are tried in turn: with every IPv6 address silent, the IPv4
// one is the second attempt, 250 ms after the first.
TEST_F(SilentAddresses, FamiliesTakeTurns)
{
    ScriptedCache cache;
    ASSERT_TRUE(start_cache(cache, {OK_REPLY}));
    const std::string hosts = "2001:db8::2 dual.test\n2001:db8::3 dual.test\n2001:db8::4 dual.test\n"
                              "127.0.0.1 dual.test\n";
    auto start = Clock::now();
    RunResult result = run_with_hosts(hosts, {"-h", "dual.test", "-p", std::to_string(cache.port), "http://a/"});
    long duration = ms_since(start);
    std::cout << "three silent IPv6 addresses, then IPv4: " << duration << " ms\n";
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.out, OK_REPLY);
    EXPECT_GE(duration, 250);
    EXPECT_LT(duration, 600) << "IPv4 comes second, not after every IPv6 address (750 ms)";
}

TEST_F(SilentAddresses, NoAttemptWaitsForTheCap)
{
    ScriptedCache cache;
    ASSERT_TRUE(start_cache(cache, {OK_REPLY}, 0, "192.0.2.1"));
    auto start = Clock::now();
    RunResult result = run_with_files({silent_hosts(19), "", PRECEDENCE},
                                      {"-h", "many.test", "-p", std::to_string(cache.port), "http://a/"},
                                      {.timeout_ms = 15000});
    long duration = ms_since(start);
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.out, OK_REPLY);
    EXPECT_GE(duration, 19 * 250);
    EXPECT_LT(duration, 6000);
}

// With both limits given, the nearer one cuts the connect, whichever of the
// two it is.
TEST_F(SilentAddresses, TheSmallerLimitCutsTheConnect)
{
    for (const std::vector<std::string> &limits : {std::vector<std::string>{"--timeout=0.3", "--connect-timeout=3"},
                                                   {"--connect-timeout=3", "--timeout=0.3"},
                                                   {"--timeout=3", "--connect-timeout=0.3"}}) {
        SCOPED_TRACE(limits[0] + " " + limits[1]);
        auto start = Clock::now();
        RunResult result = run_client({"-h", "192.0.2.2", "-p", "1", limits[0], limits[1], "http://a/"});
        long duration = ms_since(start);
        EXPECT_EQ(result.err, "client: ERROR: Cannot connect to 192.0.2.2:1: Connection timed out\n");
        EXPECT_EQ(result.status, 1);
        EXPECT_GE(duration, 300);
        EXPECT_LT(duration, 1200);
    }
}

// With room for only three sockets, each new attempt gives up the oldest
// instead of skipping its address.
TEST_F(SilentAddresses, NoDescriptorForASocket)
{
    ScriptedCache cache;
    ASSERT_TRUE(start_cache(cache, {OK_REPLY}, 0, "192.0.2.1"));
    auto start = Clock::now();
    RunResult result = run_with_files({silent_hosts(5), "", PRECEDENCE, 6},
                                      {"-h", "many.test", "-p", std::to_string(cache.port), "http://a/"},
                                      {.timeout_ms = 15000});
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.out, OK_REPLY);
    EXPECT_LT(ms_since(start), 3000);
}

} // namespace
