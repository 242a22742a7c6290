// SPDX-License-Identifier: MIT
// Helpers of the tests against real caching proxies (nginx, Traffic Server):
// reading what the servers wrote, and taking replies apart.
#ifndef TESTS_REAL_CACHE_H
#define TESTS_REAL_CACHE_H

#include <string>
#include <vector>

std::string read_file(const std::string &path);
// A server writes its access log after the reply: these wait (up to 5 s) for
// the log at path to hold text, or at least lines lines, and return it.
std::string log_with(const std::string &path, const std::string &text);
std::string log_of_lines(const std::string &path, size_t lines);
// The body of a reply: everything after its empty line.
std::string body_of(const std::string &reply);
std::string status_line(const std::string &reply);
// The newest file that the origin of tests/cache/cache.sh, started in
// cache_dir, kept a request body in; empty when there is none.
std::string newest_upload(const std::string &cache_dir);

// Checks what a ping series of three requests wrote: three timing lines and
// the summary on standard error, nothing on standard output, status 0.
struct RunResult;
void expect_series_of_three(const RunResult &result);

// The record of a run with --format=json that made one request; a test
// failure, and an empty record, when its output is not exactly that.
struct JsonValue;
JsonValue only_record(const RunResult &result);
// Checks a run with --format=json of one request that got a 200 reply:
// its verdict, its status and the exit status.
void expect_verdict(const RunResult &result, const char *verdict);
// args with --format=json before them.
std::vector<std::string> as_json(std::vector<std::string> args);

// The connection numbers (conn=N) of the access log's lines from line first on.
std::vector<std::string> logged_connections(const std::string &log, size_t first);
// The TCP connections that a server listening on port has accepted while
// watched: run watches /proc/net/tcp and tcp6 (every 2 ms) while the
// client runs, and returns the client's result; *peers gets the distinct
// peer ports of the established connections that were seen.
struct RunResult;
RunResult run_watching_accepts(int port, const std::vector<std::string> &args, size_t *peers);

// The nginx cache and origin of tests/cache/cache.sh, started in a new
// directory below /tmp.
struct NginxServers {
    std::string dir;
    std::string cache_port;
    std::string origin_port;
    std::string tls_port;   // the cache over TLS (certificates in dir/certs)
    std::string tls12_port; // a cache that speaks TLS 1.2 only
};
// Whether nginx is installed where tests/cache/cache.sh looks for it (the
// search path, then /usr/sbin).
bool nginx_installed();
// An empty text when they started, else what went wrong.
std::string start_nginx(NginxServers &servers);
void stop_nginx(const NginxServers &servers);

#endif
