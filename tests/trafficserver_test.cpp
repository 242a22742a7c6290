// SPDX-License-Identifier: MIT
// The client against a second real cache: Apache Traffic Server as a forward
// caching proxy on 127.0.0.1 and [::1], in a run root of the test's own, in
// front of the nginx origin of tests/cache/cache.sh. Skipped where Traffic
// Server or nginx is not installed.
#include "tests/harness.h"
#include "tests/json.h"
#include "tests/real_cache.h"
#include "tests/skip.h"

#include <algorithm>
#include <gtest/gtest.h>
#include <regex>
#include <sstream>
#include <sys/wait.h>

namespace {

NginxServers nginx;  // the origin (and a cache this test leaves alone)
std::string work_dir; // the origin's directory; Traffic Server's is proxy/ in it
std::string proxy_port;
std::string proxy_tls_port;
std::string origin; // http://127.0.0.1:PORT
std::string start_failure;
bool not_installed = false;

std::string header(const std::string &reply, const std::string &name)
{
    std::smatch match;
    std::string head = reply.substr(0, reply.find("\r\n\r\n") + 2);
    if (!std::regex_search(head, match, std::regex("\r\n" + name + ": ([^\r]*)\r\n", std::regex::icase)))
        return "";
    return match[1];
}

std::vector<std::string> through_proxy(std::vector<std::string> args, const char *host = "127.0.0.1")
{
    args.insert(args.begin(), {"-h", host, "-p", proxy_port});
    return args;
}

std::string origin_log_path()
{
    return work_dir + "/origin-access.log";
}

// Traffic Server writes an object to its cache while and after serving it:
// waits (up to 20 s: beside other suites it may take a while) until a
// request it may answer only from its cache succeeds, so that the next one
// is a hit; false when none did.
bool wait_until_cached(const std::string &url)
{
    for (auto start = Clock::now(); Clock::now() - start < std::chrono::seconds(20);) {
        RunResult probe = run_client(through_proxy({"-H", "Cache-Control: only-if-cached\\n", url}));
        if (status_line(probe.out) == "HTTP/1.0 200 OK")
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

class TrafficServer : public testing::Test {
protected:
    static void SetUpTestSuite()
    {
        if (!nginx_installed())
            return;
        start_failure = start_nginx(nginx);
        if (!start_failure.empty())
            return;
        work_dir = nginx.dir;
        origin = "http://127.0.0.1:" + nginx.origin_port;
        std::string command = "bash " TRAFFICSERVER_SCRIPT " start " + work_dir + "/proxy " + nginx.origin_port;
        int status = system(command.c_str());
        if (WIFEXITED(status) && WEXITSTATUS(status) == 77) {
            not_installed = true;
            return;
        }
        if (status != 0) {
            start_failure = "Traffic Server did not start: " + read_file(work_dir + "/proxy/log/diags.log");
            return;
        }
        proxy_port = read_file(work_dir + "/proxy/port");
        proxy_port.erase(proxy_port.find_last_not_of("\n") + 1);
        proxy_tls_port = read_file(work_dir + "/proxy/tls-port");
        proxy_tls_port.erase(proxy_tls_port.find_last_not_of("\n") + 1);
    }

    static void TearDownTestSuite()
    {
        if (!work_dir.empty()) {
            std::string command = "bash " TRAFFICSERVER_SCRIPT " stop " + work_dir + "/proxy";
            if (system(command.c_str()) != 0)
                fprintf(stderr, "could not stop Traffic Server in %s/proxy\n", work_dir.c_str());
        }
        stop_nginx(nginx);
    }

    void SetUp() override
    {
        SKIP_UNLESS(nginx_installed(), "nginx, the origin of these tests, is not installed (Debian package nginx-light)");
        SKIP_UNLESS(!not_installed, "Traffic Server is not installed (Debian package trafficserver)");
        ASSERT_TRUE(start_failure.empty()) << start_failure;
    }
};

TEST_F(TrafficServer, MissThenHitThenReloadRevalidates)
{
    const std::string fixture = read_file(work_dir + "/origin/big.bin");
    ASSERT_EQ(fixture.size(), 3000000u);
    const std::string url = origin + "/big.bin";
    struct Case {
        std::vector<std::string> args;
        const char *via; // the cache's own code of what it did
        const char *host;
    } cases[] = {
        {{url}, "[cMs", "127.0.0.1"},     // a miss, served by the origin
        {{url}, "[cHs", "::1"},           // a fresh hit, over IPv6
        {{"-r", url}, "[cSsN", "127.0.0.1"}, // stale by no-cache: revalidated, not modified
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.via);
        if (c.via[2] == 'H') {
            ASSERT_TRUE(wait_until_cached(url)) << "not cached after 20 s";
        }
        std::string before = read_file(origin_log_path());
        size_t origin_requests = std::count(before.begin(), before.end(), '\n');
        RunResult result = run_client(through_proxy(c.args, c.host));
        EXPECT_EQ(status_line(result.out), "HTTP/1.0 200 OK");
        EXPECT_NE(header(result.out, "Via").find(c.via), std::string::npos) << header(result.out, "Via");
        EXPECT_TRUE(body_of(result.out) == fixture) << "body differs from the origin's file";
        EXPECT_EQ(result.err, "");
        EXPECT_EQ(result.status, 0);
        size_t expected = origin_requests + (c.via[2] == 'H' ? 0 : 1);
        std::string log = log_of_lines(origin_log_path(), expected);
        size_t now = std::count(log.begin(), log.end(), '\n');
        EXPECT_EQ(now, expected) << log;
        if (c.args[0] == "-r") {
            EXPECT_NE(log.rfind("GET /big.bin"), std::string::npos);
            EXPECT_NE(log.substr(log.rfind("GET /big.bin")).find("ims=\"Sat, 03 Feb 2001 04:05:06 GMT\""),
                      std::string::npos) << log;
        }
    }
}

// The cache's verdict as the client reads it from Traffic Server's Via codes:
// a miss, a hit, and with -r a revalidation.
TEST_F(TrafficServer, VerdictOfEachRequest)
{
    const std::string url = origin + "/index.html";
    struct Case {
        std::vector<std::string> args;
        const char *verdict;
    } cases[] = {
        {{url}, "MISS"},
        {{url}, "HIT"},
        {{"-r", url}, "REVALIDATED"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.verdict);
        if (std::string(c.verdict) == "HIT")
            wait_until_cached(url);
        expect_verdict(run_client(through_proxy(as_json(c.args))), c.verdict);
    }
}

TEST_F(TrafficServer, IfModifiedSinceGivesNotModified)
{
    RunResult same = run_client(through_proxy({"-i", "981173106", origin + "/index.html"}));
    EXPECT_EQ(status_line(same.out), "HTTP/1.0 304 Not Modified");
    EXPECT_EQ(body_of(same.out), "");
    RunResult older = run_client(through_proxy({"-i", "981000000", origin + "/index.html"}));
    EXPECT_EQ(status_line(older.out), "HTTP/1.0 200 OK");
    EXPECT_EQ(body_of(older.out), "hello from the origin\n");
}

// Max-Forwards 0: the proxy answers the TRACE itself with the request it got;
// 1: it forwards the TRACE with Max-Forwards 0, and the origin refuses it.
TEST_F(TrafficServer, TraceStopsAtTheHopLimit)
{
    const std::string url = origin + "/index.html";
    RunResult here = run_client(through_proxy({"-t", "0", url}));
    EXPECT_EQ(status_line(here.out), "HTTP/1.0 200 OK");
    EXPECT_EQ(header(here.out, "Content-Type"), "message/http");
    EXPECT_EQ(body_of(here.out), "TRACE " + url + " HTTP/1.0\r\nAccept: */*\r\nMax-Forwards: 0\r\n\r\n");

    RunResult forwarded = run_client(through_proxy({"-t", "1", url}));
    EXPECT_EQ(status_line(forwarded.out), "HTTP/1.0 405 Not Allowed");
    const std::string forwarded_line = "TRACE /index.html len=- x=- keepalive=- body=- mf=0";
    std::string log = log_with(origin_log_path(), forwarded_line);
    EXPECT_NE(log.find(forwarded_line), std::string::npos) << log;
    EXPECT_EQ(forwarded.status, 0);
}

TEST_F(TrafficServer, UploadArrivesExact)
{
    const std::string body = generated_payload(200000);
    std::string path = make_temp_file(body);
    RunResult result = run_client(through_proxy({"-m", "PUT", "-P", path, origin + "/upload"}));
    EXPECT_EQ(status_line(result.out), "HTTP/1.0 200 OK");
    EXPECT_EQ(body_of(result.out), "stored\n");
    EXPECT_TRUE(newest_upload(work_dir) == body) << "the origin kept another body";
    std::string log = log_with(origin_log_path(), "PUT /upload len=200000");
    EXPECT_NE(log.find("PUT /upload len=200000"), std::string::npos) << log;
    EXPECT_EQ(result.err, "");
    remove_temp_file(path);
}

// Over Traffic Server's TLS port (its certificate verified against the
// test CA): the same verdicts from its Via codes, the body byte for byte,
// and the protocol in the record.
TEST_F(TrafficServer, MissThenHitOverTls)
{
    const std::string fixture = read_file(work_dir + "/origin/big.bin");
    const std::string url = origin + "/big.bin?tls";
    struct Case {
        const char *via;
        const char *verdict;
    } cases[] = {
        {"[cMs", "MISS"},
        {"[cHs", "HIT"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.verdict);
        std::vector<std::string> tls = {"-h", "localhost", "-p", proxy_tls_port, "--tls",
                                        "--cacert=" + work_dir + "/proxy/certs/ca.pem"};
        std::vector<std::string> args = tls;
        args.push_back(url);
        RunResult result = run_client(args);
        EXPECT_EQ(status_line(result.out), "HTTP/1.0 200 OK");
        EXPECT_NE(header(result.out, "Via").find(c.via), std::string::npos) << header(result.out, "Via");
        EXPECT_TRUE(body_of(result.out) == fixture) << "body differs from the origin's file";
        EXPECT_EQ(result.err, "");
        EXPECT_EQ(result.status, 0);

        // Traffic Server stores a miss while it passes it on, and may finish
        // after the client has had the whole reply: the next case, a hit,
        // needs it stored too.
        ASSERT_TRUE(wait_until_cached(url)) << "not cached after 20 s";
        args = tls;
        args.insert(args.end(), {"--format=json", "-H", "Cache-Control: only-if-cached\\n", url});
        RunResult record = run_client(args);
        std::string error;
        std::vector<JsonValue> records = parse_json_lines(record.out, &error);
        ASSERT_EQ(records.size(), 1u) << error << record.out;
        EXPECT_EQ(records[0]["verdict"].text, "HIT") << "cached by now";
        EXPECT_TRUE(std::regex_match(records[0]["tls"].text, std::regex("TLSv1\\.[23] [A-Z0-9_-]+")))
            << records[0]["tls"].text;
    }
}

TEST_F(TrafficServer, PingSeries)
{
    RunResult result = run_client(through_proxy({"-g", "3", origin + "/index.html"}, "::1"));
    expect_series_of_three(result);
}

// Traffic Server keeps a connection for 2 s of idleness: with -k each
// reply ends at its framed end, so a series of 3 takes no idle timeout.
TEST_F(TrafficServer, KeepAliveSeriesEndsAtEachFramedEnd)
{
    auto start = Clock::now();
    RunResult result = run_client(through_proxy({"-k", "-g", "3", "--interval=0", "--format=json", origin + "/index.html"}));
    auto took = Clock::now() - start;
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_LT(took, std::chrono::milliseconds(1000)) << "a reply waited for the cache's idle timeout";
    std::string error;
    std::vector<JsonValue> records = parse_json_lines(result.out, &error);
    ASSERT_EQ(records.size(), 4u) << error << result.out;
    for (int i = 0; i < 3; i++)
        EXPECT_EQ(records[i]["status"].number, 200) << i;
    EXPECT_EQ(records[3]["connections"].number, 3) << "-k alone keeps no connection";
}

// --persistent: Traffic Server accepts one connection for a series of 20
// (a connection per request would show as more than one, however short).
TEST_F(TrafficServer, PersistentSeriesOnOneConnection)
{
    size_t accepted = 0;
    RunResult result = run_watching_accepts(std::stoi(proxy_port),
                                            through_proxy({"--persistent", "--format=json", "-g", "20",
                                                           "--interval=0.02", origin + "/index.html"}),
                                            &accepted);
    ASSERT_EQ(result.status, 0) << result.err;
    std::string error;
    std::vector<JsonValue> records = parse_json_lines(result.out, &error);
    ASSERT_EQ(records.size(), 21u) << error << result.out;
    EXPECT_EQ(records[20]["replies"].number, 20);
    EXPECT_EQ(records[20]["connections"].number, 1);
    EXPECT_EQ(accepted, 1u) << "connections Traffic Server accepted";
}

} // namespace
