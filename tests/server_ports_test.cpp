// SPDX-License-Identifier: MIT
// The ports of the real caches of the tests (tests/cache/cache.sh and
// trafficserver.sh), which cannot be handed a socket bound beforehand: they
// lie outside the kernel's ephemeral range, and a server whose port another
// one holds is started again on new ports.
#include "tests/harness.h"
#include "tests/real_cache.h"
#include "tests/skip.h"

#include <gtest/gtest.h>
#include <set>
#include <sstream>
#include <unistd.h>

namespace {

const std::string CACHE_DIR = std::string(CACHE_SCRIPT).substr(0, std::string(CACHE_SCRIPT).rfind('/'));

// What common.sh's server_ports gives for count, with first named first.
std::vector<int> server_ports(int count, const std::string &first = "")
{
    RunResult result = run_program(
        "/bin/bash", {"-c", "source \"$1\"/common.sh && server_ports \"$2\"", "bash", CACHE_DIR, std::to_string(count)},
        {.environment = {"SERVER_PORTS_FIRST=" + first}});
    EXPECT_EQ(result.status, 0) << result.err;
    std::vector<int> ports;
    std::istringstream words(result.out);
    for (int port; words >> port;)
        ports.push_back(port);
    return ports;
}

TEST(ServerPorts, OutsideTheEphemeralRangeAndDistinct)
{
    int low = 0;
    int high = 0;
    std::istringstream(read_file("/proc/sys/net/ipv4/ip_local_port_range")) >> low >> high;
    ASSERT_GT(high, 0);
    std::vector<int> ports = server_ports(400);
    ASSERT_EQ(ports.size(), 400u);
    EXPECT_EQ(std::set<int>(ports.begin(), ports.end()).size(), ports.size()) << "a port given twice";
    for (int port : ports) {
        EXPECT_GE(port, 10000);
        EXPECT_LE(port, 65535);
        if (low >= 10000 || high < 65535) { // else no port lies outside the range
            EXPECT_TRUE(port < low || port > high) << port << " is in " << low << "-" << high;
        }
    }
    // Ports named first come first, the rest as before.
    std::vector<int> named = server_ports(3, "12345 12346");
    ASSERT_EQ(named.size(), 3u);
    EXPECT_EQ(named[0], 12345);
    EXPECT_EQ(named[1], 12346);
}

// A server whose first port another listener holds (a port of the
// ephemeral range, as a listener beside the tests may have) starts on new
// ones and serves there.
TEST(ServerPorts, TakenPortIsLeftForANewOne)
{
    SKIP_UNLESS(nginx_installed(), "nginx is not installed (Debian package nginx-light)");
    bool trafficserver = access("/usr/bin/traffic_server", X_OK) == 0;
    SKIP_UNLESS(trafficserver, "Traffic Server is not installed (Debian package trafficserver)");
    int taken = 0;
    int holder = listen_on("127.0.0.1", 0, 1, &taken);
    ASSERT_GE(holder, 0);
    const std::string first = "SERVER_PORTS_FIRST=" + std::to_string(taken);
    const std::string dir = make_temp_dir();
    // Both servers stop however the test ends.
    struct Stopper {
        std::string dir;
        ~Stopper()
        {
            run_program("/bin/bash", {TRAFFICSERVER_SCRIPT, "stop", dir + "/proxy"});
            run_program("/bin/bash", {CACHE_SCRIPT, "stop", dir + "/nginx"});
        }
    } stopper{dir};

    RunResult nginx = run_program("/bin/bash", {CACHE_SCRIPT, "start", dir + "/nginx"}, {.environment = {first}});
    ASSERT_EQ(nginx.status, 0) << nginx.err;
    std::string cache_port;
    std::string origin_port;
    std::istringstream(read_file(dir + "/nginx/ports")) >> cache_port >> origin_port;
    RunResult proxy = run_program("/bin/bash", {TRAFFICSERVER_SCRIPT, "start", dir + "/proxy", origin_port},
                                  {.environment = {first}});
    std::string proxy_port = read_file(dir + "/proxy/port");
    proxy_port.erase(proxy_port.find_last_not_of('\n') + 1);

    struct Case {
        const char *name;
        std::string start_log;
        std::string port;
        std::string url;
    } cases[] = {
        {"nginx", read_file(dir + "/nginx/start.log"), cache_port, "http://origin.test/index.html"},
        {"Traffic Server", read_file(dir + "/proxy/log/start.log"), proxy_port,
         "http://127.0.0.1:" + origin_port + "/index.html"},
    };
    EXPECT_EQ(proxy.status, 0) << proxy.err;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_NE(c.start_log.find(std::to_string(taken) + " "), std::string::npos) << c.start_log;
        EXPECT_NE(c.start_log.find("was taken; new ones"), std::string::npos) << c.start_log;
        ASSERT_FALSE(c.port.empty());
        EXPECT_NE(c.port, std::to_string(taken));
        RunResult fetched = run_client({"-h", "127.0.0.1", "-p", c.port, c.url});
        EXPECT_EQ(fetched.status, 0) << fetched.err;
        EXPECT_EQ(body_of(fetched.out), "hello from the origin\n");
    }
    close(holder);
}

} // namespace
