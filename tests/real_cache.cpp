// SPDX-License-Identifier: MIT
// Helpers of the tests against real caching proxies.
#include "tests/real_cache.h"
#include "tests/json.h"
#include "tests/harness.h"

#include <dirent.h>
#include <fstream>
#include <gtest/gtest.h>
#include <regex>
#include <set>
#include <thread>
#include <atomic>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <unistd.h>

// Runs the nginx servers through a shell script and checks what they and the client wrote.
// start_nginx makes the directory and reads the ports from it; stop_nginx needs the same
// NginxServers to stop the servers and remove it. The log readers poll through read_file, which
// gives an empty text for a file it cannot open, so a log that does not exist yet is simply waited
// for. The checks report through gtest into the running test, and run_watching_accepts samples the
// kernel's TCP tables in a second thread while the client runs.
std::string read_file(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream content;
    content << in.rdbuf();
    return content.str();
}

namespace {

// Reads the whole file again every 10 ms until done accepts it. After 5 s of sleeps it returns the
// last text anyway, so the caller must still check that what it waited for is there.
template <typename Done> std::string log_when(const std::string &path, Done done)
{
    std::string log = read_file(path);
    for (int waited_ms = 0; !done(log) && waited_ms < 5000; waited_ms += 10) {
        usleep(10000);
        log = read_file(path);
    }
    return log;
}

} // namespace

std::string log_with(const std::string &path, const std::string &text)
{
    return log_when(path, [&](const std::string &log) { return log.find(text) != std::string::npos; });
}

std::string log_of_lines(const std::string &path, size_t lines)
{
    return log_when(path, [&](const std::string &log) {
        // Counting newlines leaves out a last line that is only partly written.
        return static_cast<size_t>(std::count(log.begin(), log.end(), '\n')) >= lines;
    });
}

std::string body_of(const std::string &reply)
{
    // The blank line is 4 bytes long, and the first one ends the head, so later ones stay in the
    // body. A reply without one gives the same empty text as a reply without a body.
    size_t head_end = reply.find("\r\n\r\n");
    return head_end == std::string::npos ? std::string() : reply.substr(head_end + 4);
}

std::string status_line(const std::string &reply)
{
    // Without a line end, find gives npos and the whole reply is returned.
    return reply.substr(0, reply.find("\r\n"));
}

std::string newest_upload(const std::string &cache_dir)
{
    std::string newest;
    DIR *uploads = opendir((cache_dir + "/uploads").c_str());
    // The greatest name in text order counts as the newest, which holds only while the names sort
    // in the order they were made: "9" is greater than "10". A directory that could not be opened
    // ends the loop at once, since readdir must not get a null pointer.
    while (dirent *entry = uploads != nullptr ? readdir(uploads) : nullptr)
        if (entry->d_name[0] != '.' && std::string(entry->d_name) > newest)
            newest = entry->d_name;
    if (uploads != nullptr)
        closedir(uploads);
    return newest.empty() ? std::string() : read_file(cache_dir + "/uploads/" + newest);
}

bool nginx_installed()
{
    return system("command -v nginx >/dev/null 2>&1 || test -x /usr/sbin/nginx") == 0;
}

std::string start_nginx(NginxServers &servers)
{
    char dir[] = "/tmp/client-cache-XXXXXX";
    // mkdtemp writes the final name over the X's, so dir has to be a writable array.
    if (mkdtemp(dir) == nullptr)
        return "no temporary directory";
    // Set before the script runs, so that stop_nginx can clean up after a failed start as well.
    servers.dir = dir;
    std::string command = "bash " CACHE_SCRIPT " start " + servers.dir;
    if (system(command.c_str()) != 0)
        return "the cache did not start: " + read_file(servers.dir + "/error.log");
    std::istringstream ports(read_file(servers.dir + "/ports"));
    // The order must match that of the ports file: cache, origin, TLS, TLS 1.2.
    ports >> servers.cache_port >> servers.origin_port >> servers.tls_port >> servers.tls12_port;
    return "";
}

void stop_nginx(const NginxServers &servers)
{
    // An empty dir means that no directory was made, so there is nothing to stop or remove.
    if (servers.dir.empty())
        return;
    // The directory is removed only when the stop succeeded; otherwise it stays, with its logs,
    // and the message names it.
    std::string command = "bash " CACHE_SCRIPT " stop " + servers.dir + " && rm -rf " + servers.dir;
    if (system(command.c_str()) != 0)
        fprintf(stderr, "could not stop the cache in %s\n", servers.dir.c_str());
}

void expect_series_of_three(const RunResult &result)
{
    const std::regex timing(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d \[[123]\]: \d+\.\d{3} secs)");
    const std::regex summary(R"(3 requests, round-trip \(secs\) min/avg/max = \d+\.\d{3}/\d+\.\d{3}/\d+\.\d{3})");
    std::vector<std::string> lines;
    std::istringstream err(result.err);
    for (std::string line; std::getline(err, line);)
        lines.push_back(line);
    // This has to be an ASSERT: it leaves the function before lines[0] to lines[3] are read from a
    // shorter list.
    ASSERT_EQ(lines.size(), 4u) << result.err;
    for (int i = 0; i < 3; i++)
        EXPECT_TRUE(std::regex_match(lines[i], timing)) << lines[i];
    EXPECT_TRUE(std::regex_match(lines[3], summary)) << lines[3];
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.status, 0);
}

JsonValue only_record(const RunResult &result)
{
    std::string error;
    std::vector<JsonValue> records = parse_json_lines(result.out, &error);
    // gtest allows ASSERT only in functions that return void, so the failure is recorded here and
    // the next line avoids reading a record that is not there.
    EXPECT_EQ(records.size(), 1u) << error << result.out;
    return records.size() == 1 ? records[0] : JsonValue{};
}

void expect_verdict(const RunResult &result, const char *verdict)
{
    JsonValue record = only_record(result);
    EXPECT_EQ(record["verdict"].text, verdict);
    EXPECT_EQ(record["status"].number, 200);
    EXPECT_EQ(result.status, 0);
}

std::vector<std::string> as_json(std::vector<std::string> args)
{
    args.insert(args.begin(), "--format=json");
    return args;
}

std::vector<std::string> logged_connections(const std::string &log, size_t first)
{
    std::vector<std::string> numbers;
    std::istringstream lines(log);
    std::string line;
    // n counts every line, also those without a connection number, so first can be the number of
    // lines the log had earlier.
    for (size_t n = 0; std::getline(lines, line); n++) {
        // The field must be the last on its line, as all that follows its 6 characters is taken:
        // "... conn=17" gives "17".
        size_t at = line.rfind(" conn=");
        if (n >= first && at != std::string::npos)
            numbers.push_back(line.substr(at + 6));
    }
    return numbers;
}

namespace {

// The peer ports of the established connections on local port, from the
// kernel's tables: "sl local_address rem_address st ..." with the
// addresses as HEX:PORT and the state 01 for established.
void collect_peers(int port, std::set<int> &peers)
{
    // Both tables are needed, because an IPv4 client of a dual-stack listener is listed in tcp6.
    for (const char *table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        std::istringstream rows(read_file(table));
        std::string row;
        std::getline(rows, row); // the heading
        while (std::getline(rows, row)) {
            std::istringstream fields(row);
            std::string slot, local, remote, state;
            fields >> slot >> local >> remote >> state;
            size_t local_colon = local.rfind(':');
            size_t remote_colon = remote.rfind(':');
            if (state != "01" || local_colon == std::string::npos || remote_colon == std::string::npos)
                continue;
            // Ports are hexadecimal: 1F90 is 8080. A loopback connection has a row for each end,
            // and only the server's has port on the local side, so the client's own row adds
            // nothing.
            if (std::stoi(local.substr(local_colon + 1), nullptr, 16) == port)
                peers.insert(std::stoi(remote.substr(remote_colon + 1), nullptr, 16));
        }
    }
}

} // namespace

RunResult run_watching_accepts(int port, const std::vector<std::string> &args, size_t *peers)
{
    // Only the watcher touches this set until it is joined, so it needs no lock.
    std::set<int> seen;
    ClientProcess process = start_client(args);
    std::atomic<bool> done{false};
    std::thread watcher([&] {
        // The peers are sampled, so their number is a lower bound: a connection that opens and
        // closes between two looks is missed, and a peer port used twice counts once. The watch
        // ends by itself after 30 s.
        for (auto start = Clock::now(); !done && Clock::now() - start < std::chrono::seconds(30);) {
            collect_peers(port, seen);
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    });
    RunResult result = finish_client(process);
    // Must come before the join, which would otherwise wait until the 30 s are over.
    done = true;
    watcher.join();
    *peers = seen.size();
    return result;
}
