// SPDX-License-Identifier: MIT
// Loads: many connections at once counted on the cache's side, a list of
// URLs shared out in its order, the open-loop schedule and what it shows of
// a stall that a closed loop hides, the summary's figures and their merge,
// the limit of descriptors, the progress line, and Ctrl-C under a thousand
// connections; against the multi-connection peer of load_peer.cpp.
#include "tests/harness.h"
#include "tests/json.h"
#include "tests/load_peer.h"
#include "tests/proc_watch.h"
#include "tests/skip.h"

#include <algorithm>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <gtest/gtest.h>
#include <map>
#include <memory>
#include <poll.h>
#include <regex>
#include <set>
#include <sys/resource.h>
#include <termios.h>
#include <unistd.h>

namespace {

// The first line of a load's classic summary.
const std::regex SUMMARY_START(
    R"(^\d+ requests in \d+\.\d{3} s, \d+ failed, \d+ bytes; [\d.]+ requests/s, \d+ bytes/s, \d+ connections\n)");
// The progress line as it is redrawn: a carriage return, the figures so
// far, and a clear of what the line held before.
const std::regex PROGRESS_LINE(
    R"(\r\d+ requests, [\d.]+/s, p50 [\d.]+ ms, p99 [\d.]+ ms, hits [\d.]+%, \d+ errors\x1b\[K)");

// A run of the client at the peer, killed if it outlasts 15 s.
RunResult run_load(const LoadPeer &peer, const std::vector<std::string> &args, RunOptions options = {})
{
    options.timeout_ms = 15000;
    return run_client(at_peer(peer, args), options);
}

long ms_since(Clock::time_point since)
{
    return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since).count());
}

struct JsonOutput {
    std::vector<JsonValue> records; // the lines before the summary
    JsonValue summary;              // the last line, when it is the summary
};

// Standard output of a run with --format=json: records, then the summary.
JsonOutput json_output(const RunResult &result)
{
    std::string error;
    std::vector<JsonValue> lines = parse_json_lines(result.out, &error);
    EXPECT_FALSE(lines.empty()) << error << "\n" << result.out.substr(0, 2000) << result.err.substr(0, 2000);
    JsonOutput output;
    if (lines.empty())
        return output;
    output.summary = lines.back();
    EXPECT_TRUE(output.summary["summary"].boolean) << result.out.substr(result.out.size() - std::min<size_t>(result.out.size(), 2000));
    lines.pop_back();
    output.records = lines;
    return output;
}

// A histogram's counts by bucket index.
std::map<long, long> bucket_counts(const JsonValue &histogram)
{
    std::map<long, long> counts;
    for (const JsonValue &pair : histogram["buckets"].items) {
        EXPECT_EQ(pair.items.size(), 2u);
        if (pair.items.size() == 2)
            counts[static_cast<long>(pair.items[0].number)] += static_cast<long>(pair.items[1].number);
    }
    return counts;
}

long total_of(const std::map<long, long> &counts)
{
    long total = 0;
    for (const auto &[index, count] : counts)
        total += count;
    return total;
}

// The figures every load summary carries, and their consistency with count
// requests made and the verdict every one of them got.
void expect_load_summary(const JsonValue &summary, long count, const char *verdict, bool open_loop)
{
    EXPECT_EQ(summary["requests"].number, count);
    EXPECT_EQ(summary["replies"].number, count);
    EXPECT_EQ(summary["failed"].number, 0);
    EXPECT_GT(summary["requests_per_s"].number, 0);
    EXPECT_GT(summary["bytes_per_s"].number, 0);
    EXPECT_EQ(summary["rate_asked"].kind == JsonValue::Kind::NULL_VALUE, !open_loop);
    EXPECT_EQ(summary["rate_achieved"].kind == JsonValue::Kind::NULL_VALUE, !open_loop);
    EXPECT_EQ(summary["late"].kind, JsonValue::Kind::NUMBER);
    EXPECT_EQ(summary["late_p99_ms"].kind, open_loop ? JsonValue::Kind::NUMBER : JsonValue::Kind::NULL_VALUE);
    if (!open_loop) {
        EXPECT_EQ(summary["late"].number, 0);
    }
    EXPECT_EQ(summary["errors"].kind, JsonValue::Kind::OBJECT);
    EXPECT_TRUE(summary["errors"].members.empty());
    const JsonValue &verdicts = summary["verdicts"];
    EXPECT_EQ(verdicts.keys, std::vector<std::string>{verdict});
    EXPECT_EQ(verdicts[verdict]["count"].number, count);
    for (const char *key : {"p50_ms", "p90_ms", "p99_ms"})
        EXPECT_EQ(verdicts[verdict][key].kind, JsonValue::Kind::NUMBER) << key;
    EXPECT_LE(verdicts[verdict]["p50_ms"].number, verdicts[verdict]["p90_ms"].number);
    EXPECT_LE(verdicts[verdict]["p90_ms"].number, verdicts[verdict]["p99_ms"].number);
    EXPECT_EQ(summary["histogram"]["version"].kind, JsonValue::Kind::STRING);
    EXPECT_FALSE(summary["histogram"]["version"].text.empty());
    EXPECT_EQ(total_of(bucket_counts(summary["histogram"])), count);
    EXPECT_EQ(total_of(bucket_counts(summary["histogram"]["verdicts"][verdict])), count);
    EXPECT_EQ(summary["moments"]["count"].number, count);
    EXPECT_GT(summary["moments"]["mean_us"].number, 0);
}

// N connections at once, counted where they arrive: the summary's count
// is the cache's. A thousand need more descriptors than a soft limit of
// 256, which the client raises to the hard one; one connection is kept for
// the run only with --persistent.
TEST(Load, ConnectionsAtOnceCountedByTheCache)
{
    struct Case {
        int connections;
        std::vector<std::string> args;
        int soft_limit = 0; // the client's soft RLIMIT_NOFILE, when not 0
    } cases[] = {
        {1, {"--concurrency=1", "--persistent", "--interval=0", "--duration=0.5"}},
        {16, {"--concurrency=16", "--duration=0.5"}},
        {1000, {"--concurrency=1000", "--duration=1"}, 256},
    };
    rlimit files{};
    getrlimit(RLIMIT_NOFILE, &files);
    SKIP_UNLESS(files.rlim_max >= 2200, "the hard limit of open files is below the 2,200 that 1,000 connections on both sides need");
    for (const Case &c : cases) {
        SCOPED_TRACE(c.connections);
        LoadPeer peer;
        ASSERT_TRUE(start_load_peer(peer, {}));
        std::vector<std::string> args = c.args;
        args.insert(args.end(), {"--format=json", "--records=none", "http://a/"});
        RunOptions options;
        options.open_files_soft_limit = c.soft_limit;
        RunResult result = run_load(peer, args, options);
        EXPECT_EQ(result.status, 0) << result.err;
        std::vector<LoadRequest> requests = load_requests(peer);
        EXPECT_EQ(peer.accepted, static_cast<size_t>(c.connections));
        JsonOutput output = json_output(result);
        EXPECT_TRUE(output.records.empty());
        EXPECT_EQ(output.summary["connections"].number, c.connections);
        EXPECT_GE(requests.size(), static_cast<size_t>(c.connections));
        expect_load_summary(output.summary, static_cast<long>(requests.size()), "HIT", false);
        std::set<size_t> used;
        for (const LoadRequest &request : requests)
            used.insert(request.connection);
        EXPECT_EQ(used.size(), static_cast<size_t>(c.connections)) << "every connection carried requests";
    }
}

// The connections are driven by --threads loops, each a thread of its own
// (beside the main thread, when that runs no loop); by default the smaller
// of N and the processors.
TEST(Load, ThreadsRunTheLoops)
{
    long processors = sysconf(_SC_NPROCESSORS_ONLN);
    struct Case {
        std::vector<std::string> args;
        long loops;
    } cases[] = {
        {{"--concurrency=16", "--threads=3"}, 3},
        {{"--concurrency=2"}, std::min(2L, processors)},
        {{"--concurrency=64"}, std::min(64L, processors)},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.args[0]);
        LoadPeer peer;
        ASSERT_TRUE(start_load_peer(peer, {}));
        std::vector<std::string> args = c.args;
        args.insert(args.end(), {"--duration=0.7", "--format=json", "--records=none", "http://a/"});
        ClientProcess process = start_client(at_peer(peer, args), {.timeout_ms = 15000});
        EXPECT_TRUE(wait_for_open_connections(peer, 2, 5000));
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        long threads = static_cast<long>(view_process(process.pid).wake_ups.size());
        RunResult result = finish_client(process);
        EXPECT_EQ(result.status, 0) << result.err;
        EXPECT_GE(threads, c.loops);
        EXPECT_LE(threads, c.loops + 1);
    }
}

// The forms of a load: a classic run prints no line per request, only the
// summary with the load's figures; detail a line per request and the
// longer summary with them; JSON a record per request unless
// --records=none, and the summary line.
TEST(Load, WhatEachFormPrints)
{
    const std::string bytes = std::to_string(20 * load_reply({}, "http://a/").size());
    const std::string number = R"(\d+(\.\d+)?)";
    const std::string classic = "20 requests in \\d+\\.\\d{3} s, 0 failed, " + bytes + " bytes; N requests/s, N bytes/s, 4 connections\n"
                                "round trip min/avg/max/stddev = N/N/N/N ms, p50/p90/p99 = N/N/N ms\n"
                                "HIT +20, p50/p90/p99 = N/N/N ms\n";
    const std::string detail = "\nN requests/s, N bytes/s, " + bytes + " bytes in N s\n"
                               "verdict          count     p50 ms     p90 ms     p99 ms\n"
                               "HIT +20 +N +N +N\n"
                               "errors: none\n";
    struct Case {
        const char *format;
        std::vector<std::string> more;
        size_t records;          // JSON records before the summary
        size_t detail_lines;     // lines on standard error that name a request
        std::string summary;     // the end of standard error, N for a number
    } cases[] = {
        {"classic", {}, 0, 0, classic},
        {"detail", {}, 0, 20, detail},
        {"json", {}, 20, 0, ""},
        {"json", {"--records=none"}, 0, 0, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.format);
        LoadPeer peer;
        LoadScript script;
        script.delay_ms = 5; // every connection busy for a while, so that each takes part
        ASSERT_TRUE(start_load_peer(peer, script));
        std::vector<std::string> args = {"--concurrency=4", "-g", "20", std::string("--format=") + c.format};
        args.insert(args.end(), c.more.begin(), c.more.end());
        args.push_back("http://a/");
        RunResult result = run_load(peer, args);
        EXPECT_EQ(result.status, 0) << result.err;
        EXPECT_EQ(load_requests(peer).size(), 20u);
        EXPECT_EQ(peer.accepted, 4u);
        size_t detail_lines = 0;
        for (size_t at = result.err.find("]: "); at != std::string::npos; at = result.err.find("]: ", at + 1))
            detail_lines++;
        EXPECT_EQ(detail_lines, c.detail_lines) << result.err;
        if (std::string(c.format) == "json") {
            JsonOutput output = json_output(result);
            EXPECT_EQ(output.records.size(), c.records);
            expect_load_summary(output.summary, 20, "HIT", false);
            EXPECT_EQ(result.err, "");
            continue;
        }
        EXPECT_EQ(result.out, "") << "no reply is copied in a load";
        std::string pattern = c.summary;
        for (size_t at = pattern.find('N'); at != std::string::npos; at = pattern.find('N', at + number.size()))
            pattern.replace(at, 1, number);
        std::regex ending((c.detail_lines == 0 ? "^" : "") + pattern + "$");
        EXPECT_TRUE(std::regex_search(result.err, ending)) << result.err;
    }
}

// A run of four connections at the peer that writes its JSON summary
// alone, with more options before the URL, checked to end with status 0
// after at least least_ms and at most most_ms.
RunResult four_connection_run(const LoadPeer &peer, const std::vector<std::string> &more, long least_ms, long most_ms)
{
    std::vector<std::string> args = {"--concurrency=4", "--format=json", "--records=none"};
    args.insert(args.end(), more.begin(), more.end());
    args.push_back("http://a/");
    auto start = Clock::now();
    RunResult result = run_load(peer, args);
    long took_ms = ms_since(start);
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_GE(took_ms, least_ms);
    EXPECT_LE(took_ms, most_ms) << "the run outlasted its end";
    return result;
}

// What ends a run: -g counts the requests over all connections, and
// --duration ends the starting of requests; given both, the first reached
// ends the run. The exchanges under way at its end finish and are counted.
// --interval is a pause of each connection between its requests.
TEST(Load, CountAndDurationEndTheRun)
{
    struct Case {
        std::vector<std::string> args;
        long least_requests;
        long most_requests;
        long least_ms; // the run lasts at least this long
        long most_ms;  // and at most this
    } cases[] = {
        {{"-g", "50"}, 50, 50, 0, 2000},
        {{"--duration=1"}, 100, LONG_MAX, 1000, 1800},
        {{"-g", "1000000", "--duration=0.5"}, 50, 999999, 500, 1300},
        {{"-g", "30", "--duration=20"}, 30, 30, 0, 2000},
        // Four connections of ten or eleven requests, 0.1 s apart.
        {{"--interval=0.1", "--duration=1"}, 24, 48, 1000, 1800},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.args[0]);
        LoadPeer peer;
        LoadScript script;
        script.delay_ms = 5;
        ASSERT_TRUE(start_load_peer(peer, script));
        RunResult result = four_connection_run(peer, c.args, c.least_ms, c.most_ms);
        std::vector<LoadRequest> requests = load_requests(peer);
        EXPECT_GE(static_cast<long>(requests.size()), c.least_requests);
        EXPECT_LE(static_cast<long>(requests.size()), c.most_requests);
        JsonValue summary = json_output(result).summary;
        EXPECT_EQ(summary["requests"].number, static_cast<double>(requests.size()));
        EXPECT_EQ(summary["replies"].number, static_cast<double>(requests.size()));
    }
}

// A 5xx is an unexpected status only where --expect-status does not list
// it (each kind of failure is counted in load_engine_test.cpp).
TEST(Load, ServerErrorExpectedIsNoError)
{
    LoadPeer peer;
    LoadScript script;
    script.status = "503 Service Unavailable";
    ASSERT_TRUE(start_load_peer(peer, script));
    RunResult result = run_load(peer, {"--concurrency=2", "-g", "6", "--expect-status=503", "--format=json",
                                       "--records=none", "http://a/"});
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.err, "");
    JsonValue summary = json_output(result).summary;
    EXPECT_EQ(summary["replies"].number, 6);
    EXPECT_EQ(summary["statuses"]["503"].number, 6);
    EXPECT_TRUE(summary["errors"].members.empty()) << result.out;
}

// A list goes out in its order: the next URL to the next connection that
// is free. Every URL is asked as often as -g says; each connection asks
// its share in list order; with every reply taking as long, requests reach
// the cache at most a round of connections away from their place; and
// every connection takes part.
TEST(Load, UrlListSharedOutInOrder)
{
    constexpr int CONNECTIONS = 4;
    constexpr int URLS = 40;
    std::string list;
    for (int n = 0; n < URLS; n++)
        list += "http://a/" + std::to_string(n) + "\n";
    std::string list_file = make_temp_file(list);
    struct Case {
        std::vector<std::string> count; // -g, or nothing for once through the list
        int requests;
    } cases[] = {{{}, URLS}, {{"-g", "100"}, 100}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.requests);
        LoadPeer peer;
        LoadScript script;
        script.delay_ms = 20;
        ASSERT_TRUE(start_load_peer(peer, script));
        std::vector<std::string> args = {"--concurrency=" + std::to_string(CONNECTIONS), "--urls=" + list_file,
                                         "--format=json"};
        args.insert(args.end(), c.count.begin(), c.count.end());
        RunResult result = run_load(peer, args);
        EXPECT_EQ(result.status, 0) << result.err;
        std::vector<LoadRequest> requests = load_requests(peer);
        ASSERT_EQ(requests.size(), static_cast<size_t>(c.requests));
        std::map<std::string, int> asked;
        std::map<size_t, int> last_sent; // on each connection, the place in the run of its last request
        for (size_t place = 0; place < requests.size(); place++) {
            const LoadRequest &request = requests[place];
            asked[request.url]++;
            // Its place in the run: the list's index in the first round
            // after the connection's last request.
            int sent_as = atoi(request.url.c_str() + 9);
            auto last = last_sent.find(request.connection);
            while (last != last_sent.end() && sent_as <= last->second)
                sent_as += URLS;
            last_sent[request.connection] = sent_as;
            EXPECT_LT(std::abs(sent_as - static_cast<int>(place)), CONNECTIONS)
                << request.url << " reached the cache as request " << place;
        }
        for (int n = 0; n < URLS; n++) {
            int expected = c.requests / URLS + (n < c.requests % URLS ? 1 : 0);
            EXPECT_EQ(asked["http://a/" + std::to_string(n)], expected) << n;
        }
        EXPECT_EQ(last_sent.size(), static_cast<size_t>(CONNECTIONS)) << "every connection took part";
        JsonOutput output = json_output(result);
        ASSERT_EQ(output.records.size(), static_cast<size_t>(c.requests));
        std::map<std::string, int> recorded;
        for (const JsonValue &record : output.records)
            recorded[record["url"].text]++;
        EXPECT_EQ(recorded, asked);
    }
}

// The 99th percentile of values (0 for none).
double percentile_99(std::vector<double> values)
{
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    return values[std::min(values.size() - 1, values.size() * 99 / 100)];
}

// How late this machine wakes a thread that sleeps until due times at rate,
// count of them, in ms: the lateness that its load alone gives any program.
std::vector<double> wake_up_lateness(int rate, int count)
{
    std::vector<double> lateness;
    auto start = Clock::now();
    for (int k = 0; k < count; k++) {
        auto due = start + std::chrono::microseconds(1000000LL * k / rate);
        std::this_thread::sleep_until(due);
        lateness.push_back(std::chrono::duration<double, std::milli>(Clock::now() - due).count());
    }
    return lateness;
}

// Where the loops wait with plain poll (the portable build), a due time is
// waited for to the next whole millisecond, which adds up to 1 ms to every
// request's lateness: a share of them, pushed over 1 ms by the machine's
// own lateness, counts as late.
#if CLIENT_HAVE_EPOLL || CLIENT_HAVE_PPOLL
constexpr double WAIT_GRAIN_MS = 0;
#else
constexpr double WAIT_GRAIN_MS = 1;
#endif
constexpr double LATE_SHARE_PER_GRAIN_MS = 0.15;

// How well one open-loop run kept its schedule, as the client and the cache
// saw it, beside how late the machine itself woke a sleeper meanwhile; an
// empty text when it kept it.
std::string schedule_faults(const JsonValue &summary, const std::vector<LoadRequest> &requests, int rate,
                          const std::vector<double> &machine_lateness)
{
    double machine_p99 = percentile_99(machine_lateness);
    double machine_late_share =
        static_cast<double>(std::count_if(machine_lateness.begin(), machine_lateness.end(), [](double ms) { return ms > 1.0; })) /
        static_cast<double>(std::max<size_t>(machine_lateness.size(), 1));
    std::string faults;
    double count = static_cast<double>(requests.size());
    if (summary["late"].number > count * (0.02 + machine_late_share + LATE_SHARE_PER_GRAIN_MS * WAIT_GRAIN_MS))
        faults += summary["late"].number_text + " requests started over 1 ms late; ";
    if (!(summary["late_p99_ms"].number < 1.0 + WAIT_GRAIN_MS + machine_p99))
        faults += "the 99th percentile of lateness is " + summary["late_p99_ms"].number_text + " ms; ";
    // The cache sees request k come k/R after the first, all after about
    // the same offset from their due times.
    std::vector<double> offsets_ms;
    for (size_t k = 0; k < requests.size(); k++) {
        double since_first = std::chrono::duration<double, std::milli>(requests[k].arrived - requests[0].arrived).count();
        offsets_ms.push_back(since_first - 1000.0 * static_cast<double>(k) / rate);
    }
    std::vector<double> sorted = offsets_ms;
    std::sort(sorted.begin(), sorted.end());
    double median = sorted.empty() ? 0 : sorted[sorted.size() / 2];
    long off_pace = std::count_if(offsets_ms.begin(), offsets_ms.end(),
                                  [&](double offset) { return std::abs(offset - median) > 2.0 + machine_p99; });
    if (static_cast<double>(off_pace) > count * (0.05 + machine_late_share))
        faults += std::to_string(off_pace) + " requests reached the cache off the rate's pace; ";
    if (!faults.empty())
        faults += "this machine woke a sleeper late by " + std::to_string(machine_p99) + " ms at the 99th percentile";
    return faults;
}

// At a rate the cache holds, requests start on time: few are late, the
// 99th percentile of lateness is under 1 ms, and the cache sees them come
// at the rate's pace. Time on a shared machine is not the test's own: a
// neighbour that takes the processors makes every program late, so the
// client is held to 1 ms beyond the lateness of a thread of the test that
// sleeps until the same due times meanwhile, and must keep the schedule in
// one of three runs; a schedule computed wrongly is missed in every one.
// Counts and the rate achieved hold in every run.
TEST(Load, OpenLoopKeepsTheSchedule)
{
    constexpr int RATE = 200;
    constexpr int COUNT = 400; // two seconds: enough requests for a steady 99th percentile
    std::string missed;
    bool kept = false;
    for (int attempt = 0; attempt < 3 && !kept; attempt++) {
        LoadPeer peer;
        ASSERT_TRUE(start_load_peer(peer, {}));
        std::vector<double> machine_lateness;
        std::thread sleeper([&] { machine_lateness = wake_up_lateness(RATE, COUNT); });
        RunResult result = run_load(peer, {"--rate=" + std::to_string(RATE), "-g", std::to_string(COUNT),
                                           "--concurrency=4", "--format=json", "--records=none", "http://a/"});
        sleeper.join();
        EXPECT_EQ(result.status, 0) << result.err;
        std::vector<LoadRequest> requests = load_requests(peer);
        ASSERT_EQ(requests.size(), static_cast<size_t>(COUNT));
        JsonValue summary = json_output(result).summary;
        expect_load_summary(summary, COUNT, "HIT", true);
        EXPECT_EQ(summary["rate_asked"].number, RATE);
        EXPECT_NEAR(summary["rate_achieved"].number, RATE, RATE * 0.05);
        EXPECT_EQ(total_of(bucket_counts(summary["histogram"]["lateness"])), COUNT) << "the lateness of every request";
        std::string faults = schedule_faults(summary, requests, RATE, machine_lateness);
        kept = faults.empty();
        missed += "run " + std::to_string(attempt + 1) + ": " + faults + "\n";
    }
    EXPECT_TRUE(kept) << missed;
}

// A cache that holds each connection's first reply back for 1.5 s: the
// open loop measures every request from when it was due, so the requests
// that waited behind the stall (most of the run's) show it in the
// percentiles, the median and p90 too; the closed loop sees four slow
// requests among a thousand, and its p99 hides them.
TEST(Load, CoordinatedOmissionCorrectedInTheOpenLoop)
{
    LoadScript stalling;
    stalling.stall_ms = 1500;
    LoadPeer open_peer;
    ASSERT_TRUE(start_load_peer(open_peer, stalling));
    RunResult open_loop = run_load(open_peer, {"--rate=100", "-g", "200", "--concurrency=4", "--format=json", "--records=none", "http://a/"});
    EXPECT_EQ(open_loop.status, 0) << open_loop.err;
    JsonValue open_summary = json_output(open_loop).summary;
    EXPECT_EQ(open_summary["requests"].number, 200);
    EXPECT_GE(open_summary["p99_ms"].number, 500) << "the stall is in the corrected percentiles";
    // Request k, due at k/100 s, waits until the stall ends at 1.5 s.
    EXPECT_GE(open_summary["p50_ms"].number, 300) << "the 100th request waited about 0.5 s";
    EXPECT_GE(open_summary["p90_ms"].number, 1000) << "the 20th from the top waited about 1.3 s";
    EXPECT_GE(open_summary["verdicts"]["HIT"]["p99_ms"].number, 500);
    EXPECT_GT(open_summary["late"].number, 50) << "the requests due during the stall started late";

    LoadPeer closed_peer;
    ASSERT_TRUE(start_load_peer(closed_peer, stalling));
    RunResult closed_loop = run_load(closed_peer, {"-g", "1000", "--concurrency=4", "--format=json", "--records=none", "http://a/"});
    EXPECT_EQ(closed_loop.status, 0) << closed_loop.err;
    JsonValue closed_summary = json_output(closed_loop).summary;
    EXPECT_EQ(closed_summary["requests"].number, 1000);
    EXPECT_GE(closed_summary["max_ms"].number, 900) << "the stall was met";
    EXPECT_LT(closed_summary["p99_ms"].number, 100) << "a closed loop hides it";
}

// Two runs merged are one run of both: counts, buckets and moments summed
// (each run's file holding its summary line, or standard input as -).
TEST(Load, MergeOfTwoRunsIsTheirSum)
{
    std::vector<JsonValue> halves;
    std::vector<std::string> files;
    for (int run = 0; run < 2; run++) {
        LoadPeer peer;
        LoadScript script;
        script.miss_marker = "miss";
        ASSERT_TRUE(start_load_peer(peer, script));
        std::string list = make_temp_file("http://a/hit\nhttp://a/miss\n");
        RunResult result = run_load(peer, {"--concurrency=4", "-g", run == 0 ? "60" : "40", "--urls=" + list, "--format=json", "--records=none"});
        EXPECT_EQ(result.status, 0) << result.err;
        halves.push_back(json_output(result).summary);
        files.push_back(make_temp_file(result.out));
    }
    RunResult merged_run = run_client({"--merge", files[0], files[1], "--format=json"});
    EXPECT_EQ(merged_run.status, 0) << merged_run.err;
    RunOptions from_input;
    from_input.stdin_file = files[0];
    RunResult merged_from_input = run_client({"--merge", "-", files[1], "--format=json"}, from_input);
    EXPECT_EQ(merged_from_input.out, merged_run.out) << "- is standard input";
    std::string error;
    std::vector<JsonValue> lines = parse_json_lines(merged_run.out, &error);
    ASSERT_EQ(lines.size(), 1u) << error << merged_run.out;
    const JsonValue &merged = lines[0];
    EXPECT_EQ(merged["requests"].number, 100);
    EXPECT_EQ(merged["moments"]["count"].number, 100);
    EXPECT_EQ(merged["verdicts"]["HIT"]["count"].number, 50);
    EXPECT_EQ(merged["verdicts"]["MISS"]["count"].number, 50);
    EXPECT_EQ(merged["histogram"]["version"].text, halves[0]["histogram"]["version"].text);
    // The buckets of the whole and of each verdict summed, index by index.
    for (const char *verdict : {"", "HIT", "MISS"}) {
        SCOPED_TRACE(verdict);
        auto histogram_of = [&](const JsonValue &summary) -> const JsonValue & {
            return verdict[0] == '\0' ? summary["histogram"] : summary["histogram"]["verdicts"][verdict];
        };
        std::map<long, long> summed = bucket_counts(histogram_of(halves[0]));
        for (const auto &[index, count] : bucket_counts(histogram_of(halves[1])))
            summed[index] += count;
        EXPECT_FALSE(summed.empty());
        EXPECT_EQ(bucket_counts(histogram_of(merged)), summed);
    }
    // The moments combined exactly: the means weighted, the squared
    // deviations summed with the part that the means' distance adds.
    double count_a = halves[0]["moments"]["count"].number;
    double count_b = halves[1]["moments"]["count"].number;
    double mean_a = halves[0]["moments"]["mean_us"].number;
    double mean_b = halves[1]["moments"]["mean_us"].number;
    double mean = (count_a * mean_a + count_b * mean_b) / (count_a + count_b);
    double m2 = halves[0]["moments"]["m2_us2"].number + halves[1]["moments"]["m2_us2"].number +
                (mean_b - mean_a) * (mean_b - mean_a) * count_a * count_b / (count_a + count_b);
    EXPECT_NEAR(merged["moments"]["mean_us"].number, mean, mean * 1e-9);
    EXPECT_NEAR(merged["moments"]["m2_us2"].number, m2, m2 * 1e-9);
    EXPECT_NEAR(merged["requests_per_s"].number, halves[0]["requests_per_s"].number + halves[1]["requests_per_s"].number,
                1.0);
    EXPECT_EQ(merged["min_ms"].number, std::min(halves[0]["min_ms"].number, halves[1]["min_ms"].number));
    EXPECT_EQ(merged["max_ms"].number, std::max(halves[0]["max_ms"].number, halves[1]["max_ms"].number));
}

// More connections than the descriptors allowed are refused before anything
// is sent, naming the descriptors and the limit.
TEST(Load, MoreConnectionsThanDescriptorsRefused)
{
    LoadPeer peer;
    ASSERT_TRUE(start_load_peer(peer, {}));
    RunOptions options;
    options.open_files_limit = 64;
    RunResult result = run_load(peer, {"--concurrency=100", "-g", "100", "http://a/"}, options);
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out, "");
    EXPECT_TRUE(std::regex_match(
        result.err, std::regex(R"(client: ERROR: --concurrency=100 needs \d+ file descriptors, and the limit is 64 \(ulimit -n\)\n)")))
        << result.err;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(peer.accepted, 0u) << "nothing was sent";
}

// A pty whose other end becomes the client's standard error, raw, so that
// what the client writes reaches the test as it was written.
struct RawTerminal {
    int master = -1;
    int slave = -1;
    std::string name;
    ~RawTerminal()
    {
        for (int fd : {master, slave})
            if (fd >= 0)
                close(fd);
    }
};

bool open_raw_terminal(RawTerminal &terminal)
{
    terminal.master = posix_openpt(O_RDWR | O_NOCTTY);
    if (terminal.master < 0 || grantpt(terminal.master) != 0 || unlockpt(terminal.master) != 0)
        return false;
    terminal.name = ptsname(terminal.master);
    terminal.slave = open(terminal.name.c_str(), O_RDWR | O_NOCTTY);
    termios settings{};
    if (terminal.slave < 0 || tcgetattr(terminal.slave, &settings) != 0)
        return false;
    cfmakeraw(&settings);
    return tcsetattr(terminal.slave, TCSANOW, &settings) == 0;
}

// Reads the terminal until the client has ended and nothing more comes.
std::string drain_terminal(const RawTerminal &terminal, const std::atomic<bool> &ended)
{
    std::string seen;
    for (auto start = Clock::now(); ms_since(start) < 20000;) {
        bool over = ended;
        pollfd entry{terminal.master, POLLIN, 0};
        if (poll(&entry, 1, 50) <= 0) {
            if (over)
                return seen;
            continue;
        }
        char buffer[4096];
        ssize_t count = read(terminal.master, buffer, sizeof buffer);
        if (count <= 0)
            return seen;
        seen.append(buffer, static_cast<size_t>(count));
    }
    return seen;
}

// What is left of text after the last redraw: the line as it stands on
// the terminal, a clear of it (ESC [ K) dropped.
std::string after_last_redraw(const std::string &text)
{
    size_t last = text.rfind('\r');
    std::string rest = last == std::string::npos ? text : text.substr(last + 1);
    while (rest.rfind("\x1b[K", 0) == 0)
        rest.erase(0, 3);
    return rest;
}

// The progress line is redrawn with \r on a terminal only, and not in the
// detail form, whose lines are the progress; it is cleared before the
// summary, and at the end of a JSON run. The rows run side by side.
TEST(Load, ProgressLineOnATerminalOnly)
{
    struct Case {
        const char *what;
        bool terminal;
        const char *format;
        bool progress;
    } cases[] = {
        {"classic on a terminal", true, "classic", true},
        {"json on a terminal", true, "json", true},
        {"classic into a pipe", false, "classic", false},
        {"detail on a terminal", true, "detail", false},
    };
    struct Run {
        LoadPeer peer;
        RawTerminal terminal;
        ClientProcess process;
        std::string seen; // what reached the terminal
        std::thread reader;
        std::atomic<bool> ended{false};
        ~Run()
        {
            ended = true;
            if (reader.joinable())
                reader.join();
        }
    };
    std::vector<std::unique_ptr<Run>> runs;
    for (const Case &c : cases) {
        auto run = std::make_unique<Run>();
        ASSERT_TRUE(start_load_peer(run->peer, {}));
        RunOptions options;
        options.timeout_ms = 15000;
        if (c.terminal) {
            ASSERT_TRUE(open_raw_terminal(run->terminal));
            options.stderr_file = run->terminal.name;
        }
        std::vector<std::string> args = {"--concurrency=2", "--duration=2.2", "--interval=0.2",
                                         std::string("--format=") + c.format, "http://a/"};
        run->process = start_client(at_peer(run->peer, args), options);
        if (c.terminal)
            run->reader = std::thread([raw = run.get()] { raw->seen = drain_terminal(raw->terminal, raw->ended); });
        runs.push_back(std::move(run));
    }
    for (size_t n = 0; n < runs.size(); n++) {
        const Case &c = cases[n];
        Run &run = *runs[n];
        SCOPED_TRACE(c.what);
        RunResult result = finish_client(run.process);
        run.ended = true;
        if (run.reader.joinable())
            run.reader.join();
        std::string err = c.terminal ? run.seen : result.err;
        EXPECT_EQ(result.status, 0) << err;
        long redraws = std::count(err.begin(), err.end(), '\r');
        if (!c.progress) {
            EXPECT_EQ(redraws, 0) << err;
            continue;
        }
        EXPECT_GE(redraws, 2) << "redrawn once a second: " << err;
        EXPECT_TRUE(std::regex_search(err, PROGRESS_LINE)) << err;
        // The last line drawn (about 2 s in) counts what the cache counted
        // by then: two connections of a request each 0.2 s, all replied.
        static const std::regex figures(R"(\r(\d+) requests, ([\d.]+)/s, p50 [\d.]+ ms, p99 [\d.]+ ms, hits 100\.0%, 0 errors)");
        std::smatch last;
        for (auto at = std::sregex_iterator(err.begin(), err.end(), figures); at != std::sregex_iterator(); ++at)
            last = *at;
        ASSERT_FALSE(last.empty()) << err;
        long shown = std::stol(last[1].str());
        long counted = static_cast<long>(load_requests(run.peer).size());
        EXPECT_LE(shown, counted) << err;
        EXPECT_GE(shown, counted - 8) << "at most the last 0.2 s and the requests under way came after it: " << err;
        EXPECT_NEAR(std::stod(last[2].str()), shown / 2.0, shown / 8.0) << "over the 2 s of the run so far: " << err;
        std::string left = after_last_redraw(err);
        if (std::string(c.format) == "json") {
            EXPECT_EQ(left, "") << "the line is cleared at the end: " << err;
        } else {
            EXPECT_TRUE(std::regex_search(left, SUMMARY_START)) << "the summary on a cleared line: " << err;
        }
    }
}

// Ctrl-C under a thousand connections cuts them all at once: the client
// ends within a second of it, with its summary, the exchanges it cut
// counted as interrupted.
TEST(Load, InterruptUnderAThousandConnections)
{
    rlimit files{};
    getrlimit(RLIMIT_NOFILE, &files);
    SKIP_UNLESS(files.rlim_max >= 2200, "the hard limit of open files is below the 2,200 that 1,000 connections on both sides need");
    LoadPeer peer;
    LoadScript script;
    script.delay_ms = 50;
    ASSERT_TRUE(start_load_peer(peer, script));
    ClientProcess process =
        start_client(at_peer(peer, {"--concurrency=1000", "-g", "0", "--format=json", "--records=none", "http://a/"}),
                     {.timeout_ms = 15000});
    // Every connection has had two replies (it sent a third request), so
    // that each one is counted whatever Ctrl-C cuts, and more requests than
    // connections are, however slowly the replies under way come beside
    // other work.
    ASSERT_TRUE(wait_for_busy_connections(peer, 1000, 3, 10000)) << peer.open << " connections open";
    auto interrupted = Clock::now();
    kill(process.pid, SIGINT);
    RunResult result = finish_client(process);
    EXPECT_LT(ms_since(interrupted), 1000) << "the interrupt ended the run at once";
    EXPECT_EQ(result.status, 0) << result.err;
    JsonOutput output = json_output(result);
    EXPECT_EQ(output.summary["connections"].number, 1000);
    EXPECT_GT(output.summary["requests"].number, 1000);
    // Each connection had an exchange under way, but for those whose reply
    // ended in the same wake-up as the interrupt.
    double cut = output.summary["errors"]["interrupted"].number;
    EXPECT_GT(cut, 900);
    EXPECT_LE(cut, 1000);
    EXPECT_EQ(output.summary["failed"].number, cut);
    EXPECT_EQ(output.summary["replies"].number + cut, output.summary["requests"].number);
    EXPECT_EQ(static_cast<double>(load_requests(peer).size()), output.summary["requests"].number)
        << "the requests under way, which the cache had read, are counted";
}

// The figures a load's end leaves, out of a run's JSON summary.
struct EndFigures {
    double requests = 0;
    double sent = 0; // requests less the unsent
    double unsent = 0;
    double unfinished = 0;
    double interrupted = 0;
};

EndFigures end_figures(const JsonValue &summary)
{
    const JsonValue &errors = summary["errors"];
    auto kind = [&](const char *name) { return errors.has(name) ? errors[name].number : 0.0; };
    EndFigures figures{summary["requests"].number, 0, kind("unsent"), kind("unfinished"), kind("interrupted")};
    figures.sent = figures.requests - figures.unsent;
    return figures;
}

// A cache that stops answering before a load's duration ends: the
// exchanges under way have their grace (the rest of --timeout, else 2 s)
// and are then cut as unfinished; in an open loop the requests due before
// the end that still wait are unsent. Every request due is counted, the
// cache's count is the requests sent, and the run never outlasts its
// duration by more than its grace.
TEST(Load, EndOfARunThatTheCacheStalls)
{
    struct Case {
        const char *name;
        std::vector<std::string> args;
        double due;        // requests due (0: as many as were sent)
        bool unsent;       // some requests were never sent
        double unfinished; // exchanges cut: each connection's, and in an open loop with a time limit
                           // also the next one each starts after its own has timed out
        long least_ms;    // the run lasts at least this long (the duration and the grace)
        long most_ms;     // and at most this
    } cases[] = {
        {"OpenLoop", {"--rate=50", "--duration=1"}, 50, true, 4, 2900, 3700},
        {"OpenLoopWithATimeout", {"--rate=50", "--duration=1", "--timeout=1.2"}, 50, true, 8, 2100, 2900},
        {"ClosedLoop", {"--duration=1"}, 0, false, 4, 2900, 3700},
        {"ClosedLoopWithATimeout", {"--duration=1", "--timeout=1.2"}, 0, false, 4, 1600, 2400},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        LoadPeer peer;
        ASSERT_TRUE(start_load_peer(peer, {.delay_ms = 5, .silent_after_ms = 500}));
        RunResult result = four_connection_run(peer, c.args, c.least_ms, c.most_ms);
        JsonValue summary = json_output(result).summary;
        EndFigures figures = end_figures(summary);
        EXPECT_EQ(figures.sent, static_cast<double>(load_requests(peer).size())) << "the cache's count is the requests sent";
        if (c.due > 0) {
            EXPECT_EQ(figures.requests, c.due) << "requests due = sent + unsent";
        }
        EXPECT_EQ(figures.unsent > 0, c.unsent) << result.out;
        EXPECT_EQ(figures.unfinished, c.unfinished) << "the exchanges the cache left unanswered";
        EXPECT_EQ(summary["failed"].number, figures.unsent + figures.unfinished);
        EXPECT_EQ(summary["cut_by"].text, "grace");
        EXPECT_GE(summary["cut_s"].number * 1000, c.least_ms - 100);
        if (c.unsent) {
            EXPECT_GE(summary["late"].number, figures.unsent) << "the unsent requests waited";
            EXPECT_NEAR(summary["rate_achieved"].number, figures.sent, 0.01) << "the requests sent over the 1 s asked";
        }
    }
}

// The classic summary tells that the load was cut, and the unfinished
// exchanges among the errors.
TEST(Load, SummarySaysWhenTheLoadWasCut)
{
    LoadPeer peer;
    LoadScript script;
    script.silent_after_ms = 200;
    ASSERT_TRUE(start_load_peer(peer, script));
    RunResult result = run_load(peer, {"--concurrency=2", "--duration=0.5", "--timeout=0.5", "http://a/"});
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_TRUE(std::regex_search(result.err, std::regex(R"(\nerrors: unfinished 2\ncut at [01]\.\d{3} s: the grace after the duration ran out\n$)")))
        << result.err;
    EXPECT_NE(result.err.find("client: ERROR: read: unfinished when the load ended\n"), std::string::npos) << result.err;
}

// The kinds of a load's end merge as every other kind: a run's summary
// with unfinished and unsent requests, merged alone, is the same run.
TEST(Load, EndKindsMerge)
{
    LoadPeer peer;
    ASSERT_TRUE(start_load_peer(peer, {.silent_after_ms = 300}));
    std::string file = make_temp_file("");
    RunOptions options;
    options.stdout_file = file;
    RunResult run = run_load(peer, {"--rate=20", "--duration=0.6", "--timeout=0.2", "--format=json", "--records=none", "http://a/"}, options);
    EXPECT_EQ(run.status, 0) << run.err;
    RunResult merged = run_client({"--merge", "--format=json", file});
    EXPECT_EQ(merged.status, 0) << merged.err;
    std::ifstream input(file);
    std::string line;
    std::getline(input, line);
    std::string error;
    std::vector<JsonValue> ran = parse_json_lines(line + "\n", &error);
    std::vector<JsonValue> whole = parse_json_lines(merged.out, &error);
    ASSERT_EQ(ran.size(), 1u) << line;
    ASSERT_EQ(whole.size(), 1u) << merged.out << error;
    const JsonValue &errors = ran[0]["errors"];
    EXPECT_TRUE(errors.has("unfinished") || errors.has("unsent")) << line;
    EXPECT_EQ(whole[0]["errors"].keys, errors.keys);
    for (const std::string &kind : errors.keys)
        EXPECT_EQ(whole[0]["errors"][kind].number, errors[kind].number) << kind;
    EXPECT_EQ(whole[0]["failed"].number, ran[0]["failed"].number);
}

// Ctrl-C and SIGTERM in a load: the exchanges under way are interrupted,
// the due requests not sent are unsent, the client's counts are the
// cache's, and the summary is written; after SIGTERM the process ends by
// it (a shell sees 143). A series ends the same way.
TEST(Load, InterruptAndTerminationCountWhatTheyCut)
{
    struct Case {
        const char *name;
        int signal_number;
        std::vector<std::string> args;
        double interrupted; // exchanges under way when the signal came
        bool unsent;        // due requests were left unsent
        bool load;          // a load's summary (else a series')
        LoadScript script{.delay_ms = 100};
        size_t busy = 1;    // the signal comes once this many connections
        size_t carried = 3; // have each carried this many requests
        int status = 0;     // after Ctrl-C: 1 when no request had a reply
    } cases[] = {
        {"CtrlCInAClosedLoopOfOne", SIGINT, {"--concurrency=1", "--interval=0", "--persistent", "-g", "0", "--records=none"}, 1, false, true},
        {"CtrlCInAClosedLoop", SIGINT, {"--concurrency=4", "-g", "0", "--records=none"}, 4, false, true},
        {"SigtermInAClosedLoop", SIGTERM, {"--concurrency=4", "-g", "0", "--records=none"}, 4, false, true},
        {"SigtermInAnOpenLoop", SIGTERM, {"--concurrency=2", "--rate=200", "--duration=20", "--records=none"}, 2, true, true},
        {"CtrlCInAnOpenLoop", SIGINT, {"--concurrency=2", "--rate=200", "--duration=20", "--records=none"}, 2, true, true},
        {"SigtermInASeries", SIGTERM, {"--persistent", "-g", "0", "--interval=0"}, 0, false, false},
        {"CtrlCInALoadWhoseCacheIsSilent", SIGINT, {"--concurrency=4", "--duration=20", "--records=none"}, 4, false, true,
         {.silent_after_ms = 1}, 4, 1, 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        LoadPeer peer;
        ASSERT_TRUE(start_load_peer(peer, c.script));
        std::vector<std::string> args = c.args;
        args.insert(args.end(), {"--format=json", "http://a/"});
        ClientProcess process = start_client(at_peer(peer, args), {.timeout_ms = 15000});
        ASSERT_TRUE(wait_for_busy_connections(peer, c.busy, c.carried, 10000));
        auto signalled = Clock::now();
        kill(process.pid, c.signal_number);
        RunResult result = finish_client(process);
        // Each wait is cut at once: a few milliseconds, well within this.
        EXPECT_LT(Clock::now() - signalled, std::chrono::milliseconds(500)) << "acted on late";
        if (c.signal_number == SIGTERM)
            EXPECT_EQ(result.status, ended_by(SIGTERM)) << result.err;
        else
            EXPECT_EQ(result.status, c.status) << result.err;
        JsonValue summary = json_output(result).summary;
        std::vector<LoadRequest> requests = load_requests(peer);
        if (!c.load) {
            EXPECT_GE(summary["replies"].number, 2) << result.err;
            EXPECT_LE(summary["replies"].number, static_cast<double>(requests.size()));
            continue;
        }
        EndFigures figures = end_figures(summary);
        EXPECT_EQ(figures.sent, static_cast<double>(requests.size())) << "the client's count is the cache's";
        // Each connection's exchange, but for one whose reply ended in the
        // same wake-up as the signal.
        EXPECT_GE(figures.interrupted, 1);
        EXPECT_LE(figures.interrupted, c.interrupted);
        EXPECT_EQ(figures.unsent > 0, c.unsent) << result.out;
        EXPECT_EQ(summary["replies"].number + figures.interrupted + figures.unsent, figures.requests);
        EXPECT_EQ(summary["cut_by"].text, "interrupt");
    }
}

// A check of a load judges the whole load: its count or duration, not
// five requests, with the thresholds over its figures, within the deadline.
TEST(Load, CheckJudgesTheWholeLoad)
{
    struct Case {
        const char *name;
        std::vector<std::string> args;
        int silent_after_ms;
        const char *line; // the start of the check's line
        int status;
    } cases[] = {
        {"Count", {"--concurrency=2", "-g", "40"}, 0, "CACHE OK - 40/40 replies", 0},
        {"OpenLoop", {"--rate=100", "-g", "30"}, 0, "CACHE OK - 30/30 replies", 0},
        // Without a count or a duration the load ends before the deadline,
        // its exchanges ended rather than cut.
        {"WithinTheDeadline", {"--concurrency=2", "--deadline=2"}, 0, "CACHE OK - ", 0},
        {"LossOverTheLoad", {"--rate=20", "--duration=1", "--timeout=0.3", "--critical-loss=5"}, 500, "CACHE CRITICAL - ", 2},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        LoadPeer peer;
        LoadScript script;
        script.silent_after_ms = c.silent_after_ms;
        ASSERT_TRUE(start_load_peer(peer, script));
        std::vector<std::string> args = {"--check"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        args.push_back("http://a/");
        RunResult result = run_load(peer, args);
        EXPECT_EQ(result.status, c.status) << result.out << result.err;
        EXPECT_EQ(result.out.rfind(c.line, 0), 0u) << result.out;
        if (c.silent_after_ms > 0) {
            std::string replies = std::to_string(peer.replies.load()) + "/20 replies";
            EXPECT_NE(result.out.find(replies), std::string::npos) << "the replies are the load's: " << result.out;
            EXPECT_GT(peer.replies.load(), 5u);
        }
    }
}

// rate_achieved is the requests sent over the window asked: two requests
// at 10 a second are due over 0.2 s.
TEST(Load, RateAchievedOfATwoRequestRun)
{
    LoadPeer peer;
    ASSERT_TRUE(start_load_peer(peer, {}));
    RunResult result = run_load(peer, {"--rate=10", "-g", "2", "--format=json", "--records=none", "http://a/"});
    EXPECT_EQ(result.status, 0) << result.err;
    JsonValue summary = json_output(result).summary;
    EXPECT_EQ(summary["requests"].number, 2);
    EXPECT_NEAR(summary["rate_achieved"].number, 10, 0.5);
}

} // namespace
