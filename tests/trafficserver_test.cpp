// SPDX-License-Identifier: MIT
// The client against a second real cache: Apache Traffic Server as a forward
// caching proxy on 127.0.0.1 and [::1], in a run root of the test's own, in
// front of the nginx origin of tests/cache/cache.sh. Skipped where Traffic
// Server is not installed.
#include "tests/harness.h"

#include <algorithm>
#include <dirent.h>
#include <fstream>
#include <gtest/gtest.h>
#include <regex>
#include <sstream>
#include <sys/wait.h>

namespace {

std::string work_dir;
std::string proxy_port;
std::string origin; // http://127.0.0.1:PORT
std::string start_failure;
bool not_installed = false;

std::string read_file(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream content;
    content << in.rdbuf();
    return content.str();
}

std::string body_of(const std::string &reply)
{
    size_t head_end = reply.find("\r\n\r\n");
    return head_end == std::string::npos ? std::string() : reply.substr(head_end + 4);
}

std::string status_line(const std::string &reply)
{
    return reply.substr(0, reply.find("\r\n"));
}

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

std::string origin_log()
{
    return read_file(work_dir + "/origin/origin-access.log");
}

// The newest file the origin kept a request body in.
std::string newest_upload()
{
    std::string newest;
    DIR *uploads = opendir((work_dir + "/origin/uploads").c_str());
    while (dirent *entry = uploads != nullptr ? readdir(uploads) : nullptr)
        if (entry->d_name[0] != '.' && std::string(entry->d_name) > newest)
            newest = entry->d_name;
    if (uploads != nullptr)
        closedir(uploads);
    return newest.empty() ? std::string() : read_file(work_dir + "/origin/uploads/" + newest);
}

class TrafficServer : public testing::Test {
protected:
    static void SetUpTestSuite()
    {
        char dir[] = "/tmp/client-trafficserver-XXXXXX";
        if (mkdtemp(dir) == nullptr) {
            start_failure = "no temporary directory";
            return;
        }
        work_dir = dir;
        std::string command = "bash " CACHE_SCRIPT " start " + work_dir + "/origin";
        if (system(command.c_str()) != 0) {
            start_failure = "the origin did not start: " + read_file(work_dir + "/origin/error.log");
            return;
        }
        std::istringstream ports(read_file(work_dir + "/origin/ports"));
        std::string nginx_cache_port, origin_port;
        ports >> nginx_cache_port >> origin_port;
        origin = "http://127.0.0.1:" + origin_port;
        command = "bash " TRAFFICSERVER_SCRIPT " start " + work_dir + "/proxy " + origin_port;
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
    }

    static void TearDownTestSuite()
    {
        if (work_dir.empty())
            return;
        std::string command = "bash " TRAFFICSERVER_SCRIPT " stop " + work_dir + "/proxy; bash " CACHE_SCRIPT
                              " stop " + work_dir + "/origin && rm -rf " + work_dir;
        if (system(command.c_str()) != 0)
            fprintf(stderr, "could not stop the servers in %s\n", work_dir.c_str());
    }

    void SetUp() override
    {
        if (not_installed)
            GTEST_SKIP() << "Traffic Server is not installed (Debian package trafficserver)";
        ASSERT_TRUE(start_failure.empty()) << start_failure;
    }
};

TEST_F(TrafficServer, MissThenHitThenReloadRevalidates)
{
    const std::string fixture = read_file(work_dir + "/origin/origin/big.bin");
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
        std::string before = origin_log();
        size_t origin_requests = std::count(before.begin(), before.end(), '\n');
        RunResult result = run_client(through_proxy(c.args, c.host));
        EXPECT_EQ(status_line(result.out), "HTTP/1.0 200 OK");
        EXPECT_NE(header(result.out, "Via").find(c.via), std::string::npos) << header(result.out, "Via");
        EXPECT_TRUE(body_of(result.out) == fixture) << "body differs from the origin's file";
        EXPECT_EQ(result.err, "");
        EXPECT_EQ(result.status, 0);
        std::string log = origin_log();
        size_t now = std::count(log.begin(), log.end(), '\n');
        EXPECT_EQ(now, origin_requests + (c.via[2] == 'H' ? 0 : 1)) << log;
        if (c.args[0] == "-r") {
            EXPECT_NE(log.rfind("GET /big.bin"), std::string::npos);
            EXPECT_NE(log.substr(log.rfind("GET /big.bin")).find("ims=\"Sat, 03 Feb 2001 04:05:06 GMT\""),
                      std::string::npos) << log;
        }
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
    std::string log = origin_log();
    EXPECT_NE(log.find("TRACE /index.html len=- x=- keepalive=- body=- mf=0"), std::string::npos) << log;
    EXPECT_EQ(forwarded.status, 0);
}

TEST_F(TrafficServer, UploadArrivesExact)
{
    const std::string body = generated_payload(200000);
    std::string path = make_temp_file(body);
    RunResult result = run_client(through_proxy({"-m", "PUT", "-P", path, origin + "/upload"}));
    EXPECT_EQ(status_line(result.out), "HTTP/1.0 200 OK");
    EXPECT_EQ(body_of(result.out), "stored\n");
    EXPECT_TRUE(newest_upload() == body) << "the origin kept another body";
    EXPECT_NE(origin_log().find("PUT /upload len=200000"), std::string::npos) << origin_log();
    EXPECT_EQ(result.err, "");
    remove_temp_file(path);
}

TEST_F(TrafficServer, PingSeries)
{
    RunResult result = run_client(through_proxy({"-g", "3", origin + "/index.html"}, "::1"));
    const std::regex timing(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d \[[123]\]: \d+\.\d{3} secs)");
    const std::regex summary(R"(3 requests, round-trip \(secs\) min/avg/max = \d+\.\d{3}/\d+\.\d{3}/\d+\.\d{3})");
    std::vector<std::string> lines;
    std::istringstream err(result.err);
    for (std::string line; std::getline(err, line);)
        lines.push_back(line);
    ASSERT_EQ(lines.size(), 4u) << result.err;
    for (int i = 0; i < 3; i++)
        EXPECT_TRUE(std::regex_match(lines[i], timing)) << lines[i];
    EXPECT_TRUE(std::regex_match(lines[3], summary)) << lines[3];
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.status, 0);
}

} // namespace
