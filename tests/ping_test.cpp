// SPDX-License-Identifier: MIT
// Ping mode: timing lines, pacing, interrupts and the summary.
#include "client/records.h"
#include "client/report/stats.h"
#include "client/run/ping.h"
#include "tests/harness.h"

#include <csignal>
#include <gtest/gtest.h>
#include <memory>
#include <regex>
#include <unistd.h>

namespace {

const std::string OK_REPLY = "HTTP/1.0 200 OK\r\n\r\nhello\n";
const std::regex TIMING_LINE(R"((\d{4})-(\d\d)-(\d\d) (\d\d):(\d\d):(\d\d) \[(\d+)\]: (\d+)\.(\d{3}) secs)");
const std::regex SUMMARY_LINE(
    R"((\d+) requests, round-trip \(secs\) min/avg/max = (\d+)\.(\d{3})/(\d+)\.(\d{3})/(\d+)\.(\d{3}))");

struct PingOutput {
    std::vector<int> numbers;     // [n] of each timing line
    std::vector<long> elapsed_ms; // its time
    std::vector<std::string> other_lines;
    bool has_summary = false;
    int summary_count = 0;
    long min_ms = 0, avg_ms = 0, max_ms = 0;
};

PingOutput read_ping_output(const std::string &err)
{
    PingOutput output;
    size_t at = 0;
    while (at < err.size()) {
        size_t end = err.find('\n', at);
        std::string line = err.substr(at, end - at);
        at = end == std::string::npos ? err.size() : end + 1;
        std::smatch match;
        if (std::regex_match(line, match, TIMING_LINE)) {
            output.numbers.push_back(std::stoi(match[7]));
            output.elapsed_ms.push_back(std::stol(match[8]) * 1000 + std::stol(match[9]));
        } else if (std::regex_match(line, match, SUMMARY_LINE)) {
            output.has_summary = true;
            output.summary_count = std::stoi(match[1]);
            output.min_ms = std::stol(match[2]) * 1000 + std::stol(match[3]);
            output.avg_ms = std::stol(match[4]) * 1000 + std::stol(match[5]);
            output.max_ms = std::stol(match[6]) * 1000 + std::stol(match[7]);
        } else {
            output.other_lines.push_back(line);
        }
    }
    return output;
}

// The summary agrees with the timing lines: their count, least, greatest and
// truncated mean.
void expect_consistent_summary(const PingOutput &output)
{
    ASSERT_TRUE(output.has_summary);
    ASSERT_FALSE(output.elapsed_ms.empty());
    long sum = 0;
    for (long ms : output.elapsed_ms)
        sum += ms;
    EXPECT_EQ(output.summary_count, static_cast<int>(output.elapsed_ms.size()));
    EXPECT_EQ(output.min_ms, *std::min_element(output.elapsed_ms.begin(), output.elapsed_ms.end()));
    EXPECT_EQ(output.max_ms, *std::max_element(output.elapsed_ms.begin(), output.elapsed_ms.end()));
    EXPECT_EQ(output.avg_ms, sum / static_cast<long>(output.elapsed_ms.size()));
}

CacheScript delayed_reply(int delay_ms)
{
    CacheScript script{OK_REPLY};
    script.delay_ms = delay_ms;
    return script;
}

long ms_between(Clock::time_point from, Clock::time_point to)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(to - from).count();
}

// Requests start one interval apart whether the cache answers at once or takes
// a good part of the interval: the pause is counted from each connect.
TEST(Ping, SeriesOfThreeIsPacedAndSummed)
{
    for (int delay_ms : {0, 350}) {
        SCOPED_TRACE("reply after " + std::to_string(delay_ms) + " ms");
        ScriptedCache cache;
        ASSERT_TRUE(start_cache(cache, delayed_reply(delay_ms)));
        auto start = Clock::now();
        RunResult result = run_client(at_cache(cache, {"-g", "3", "http://a/"}));
        auto end = Clock::now();

        PingOutput output = read_ping_output(result.err);
        EXPECT_EQ(output.numbers, (std::vector<int>{1, 2, 3}));
        EXPECT_TRUE(output.other_lines.empty()) << result.err;
        expect_consistent_summary(output);
        EXPECT_EQ(result.out, "");
        EXPECT_EQ(result.status, 0);

        auto connections = cache_connections(cache);
        ASSERT_EQ(connections.size(), 3u);
        for (size_t i = 1; i < connections.size(); i++) {
            long spacing = ms_between(connections[i - 1].accepted, connections[i].accepted);
            EXPECT_NEAR(spacing, 1000, 100) << "request " << i + 1;
            std::cout << "start-to-start spacing: "
                      << std::chrono::duration<double, std::milli>(connections[i].accepted -
                                                                   connections[i - 1].accepted).count()
                      << " ms\n";
        }
        EXPECT_LT(ms_between(connections.back().accepted, end), 500 + delay_ms) << "no pause after the last request";
        EXPECT_LT(ms_between(start, end), 3000);
        for (const auto &connection : connections)
            EXPECT_EQ(connection.received, "GET http://a/ HTTP/1.0\r\nAccept: */*\r\n\r\n");
    }
}

TEST(Ping, SeriesOfOne)
{
    ScriptedCache cache;
    ASSERT_TRUE(start_cache(cache, {OK_REPLY}));
    auto start = Clock::now();
    RunResult result = run_client(at_cache(cache, {"-g", "1", "-v", "http://a/"}));
    EXPECT_LT(ms_between(start, Clock::now()), 800) << "no pause after a single request";
    PingOutput output = read_ping_output(result.err);
    EXPECT_EQ(output.numbers, (std::vector<int>{1}));
    expect_consistent_summary(output);
    EXPECT_EQ(output.min_ms, output.max_ms);
    EXPECT_EQ(result.status, 0);
}

TEST(Ping, VerboseEchoesOnce)
{
    ScriptedCache cache;
    ASSERT_TRUE(start_cache(cache, {OK_REPLY}));
    RunResult result = run_client(at_cache(cache, {"-g", "2", "-I", "1", "-v", "-a", "http://a/"}));
    PingOutput output = read_ping_output(result.err);
    EXPECT_EQ(output.other_lines, (std::vector<std::string>{"headers: 'GET http://a/ HTTP/1.0\r", "\r", "'"}));
    EXPECT_EQ(output.numbers.size(), 2u);
}

TEST(Ping, NegativeCountSendsNothing)
{
    ScriptedCache cache;
    ASSERT_TRUE(start_cache(cache, {OK_REPLY}));
    RunResult result = run_client(at_cache(cache, {"-g", "-1", "http://a/"}));
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.status, 0);
    EXPECT_TRUE(cache_connections(cache).empty());
}

TEST(Ping, SlowCacheGetsNoPause)
{
    ScriptedCache cache;
    ASSERT_TRUE(start_cache(cache, delayed_reply(1200)));
    RunResult result = run_client(at_cache(cache, {"-g", "2", "http://a/"}));
    auto connections = cache_connections(cache);
    ASSERT_EQ(connections.size(), 2u);
    long spacing = ms_between(connections[0].accepted, connections[1].accepted);
    EXPECT_GE(spacing, 1200);
    EXPECT_LT(spacing, 1400) << "the next request begins at once";
    PingOutput output = read_ping_output(result.err);
    ASSERT_EQ(output.elapsed_ms.size(), 2u);
    EXPECT_GE(output.elapsed_ms[0], 1200);
}

// Starts a ping series and interrupts it when the cache has read `after`
// requests plus `extra_ms`.
RunResult interrupted_series(ScriptedCache &cache, std::vector<std::string> args, size_t after,
                             int extra_ms, const RunOptions &options = {}, int second_after = 0)
{
    ClientProcess process = start_client(at_cache(cache, args), options);
    EXPECT_TRUE(wait_for_requests(cache, after));
    std::this_thread::sleep_for(std::chrono::milliseconds(extra_ms));
    kill(process.pid, SIGINT);
    if (second_after > 0) {
        EXPECT_TRUE(wait_for_requests(cache, second_after));
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        kill(process.pid, SIGINT);
    }
    return finish_client(process);
}

// Ctrl-C in each phase of a series cuts the step under way, wherever the
// interrupt lands in it, and the run ends within a second of the signal.
TEST(PingInterrupt, EachPhaseIsCutShort)
{
    std::string body = make_temp_file("");
    constexpr off_t BODY_SIZE = off_t{1} << 30; // sparse: no disk is used
    ASSERT_EQ(truncate(body.c_str(), BODY_SIZE), 0);
    CacheScript trickle{"HTTP/1.0 200 OK\r\n\r\n"};
    trickle.generated_bytes = 100000; // 5 s in pieces of 1000 bytes, 50 ms apart
    trickle.trickle_bytes = 1000;
    trickle.trickle_gap_ms = 50;
    CacheScript stalled{OK_REPLY}; // reads the head, then nothing more for 800 ms
    stalled.headers_only = true;
    stalled.delay_ms = 800;
    const CacheScript instant{OK_REPLY};
    const std::string request = "GET http://a/ HTTP/1.0\r\nAccept: */*\r\n\r\n";

    struct Case {
        const char *phase;
        std::vector<std::string> args;
        CacheScript script;
        size_t after_requests;   // the test interrupts when the cache has read these
        int extra_ms;            // and this much later;
        std::string fault;       // or the client raises SIGINT itself
        std::vector<std::string> messages;
        int timed;               // timing lines, and the summary's count (0: no summary)
        size_t connections;      // requests that reached the cache
        bool upload_cut = false; // the cache got well under the body
    } cases[] = {
        {"waiting for the reply", {"-g", "3", "http://a/"}, delayed_reply(3000), 1, 100, "",
         {"Interrupted."}, 0, 1},
        {"a reply that trickles", {"-g", "3", "http://a/"}, trickle, 1, 300, "", {"Interrupted."}, 0, 1},
        {"an upload the cache has stopped reading", {"-g", "3", "-P", body, "http://a/"}, stalled, 1, 300, "",
         {"Interrupted.", "client: ERROR: Cannot send file."}, 0, 1, true},
        {"a long pause", {"-g", "0", "-I", "10", "http://a/"}, instant, 1, 300, "", {"Interrupted."}, 1, 2},
        {"between the close and the pause", {"-g", "0", "-I", "10", "http://a/"}, instant, 0, 0,
         "interrupt_at_timing_line", {"Interrupted."}, 1, 2},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.phase);
        ScriptedCache cache;
        ASSERT_TRUE(start_cache(cache, c.script));
        RunOptions options;
        options.fault = c.fault;
        auto signalled = Clock::now();
        ClientProcess process = start_client(at_cache(cache, c.args), options);
        if (c.fault.empty()) {
            EXPECT_TRUE(wait_for_requests(cache, c.after_requests));
            std::this_thread::sleep_for(std::chrono::milliseconds(c.extra_ms));
            signalled = Clock::now();
            kill(process.pid, SIGINT);
        }
        RunResult result = finish_client(process);
        EXPECT_LT(ms_between(signalled, Clock::now()), 1000) << "the run ends soon after the signal";

        PingOutput output = read_ping_output(result.err);
        EXPECT_EQ(output.other_lines, c.messages);
        EXPECT_EQ(output.numbers.size(), static_cast<size_t>(c.timed));
        EXPECT_EQ(output.has_summary, c.timed > 0);
        if (c.timed > 0) {
            expect_consistent_summary(output);
            EXPECT_EQ(output.summary_count, c.timed);
        }
        EXPECT_EQ(result.status, 0);
        EXPECT_EQ(result.out, "");
        auto connections = cache_connections(cache);
        ASSERT_EQ(connections.size(), c.connections);
        if (c.connections > 1) {
            // The request after a cut pause still goes out and is answered.
            EXPECT_EQ(connections.back().received, request);
        }
        if (c.upload_cut) {
            EXPECT_LT(connections[0].received.size(), static_cast<size_t>(BODY_SIZE / 2));
        }
    }
    remove_temp_file(body);
}

// A series whose process is stopped during a pause does not catch up in a
// burst: the schedule starts anew from the late wake-up.
TEST(PingPacing, StoppedProcessStartsTheScheduleAnew)
{
    ScriptedCache cache;
    ASSERT_TRUE(start_cache(cache, {OK_REPLY}));
    ClientProcess process = start_client(at_cache(cache, {"-g", "5", "http://a/"}));
    EXPECT_TRUE(wait_for_requests(cache, 2));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    kill(process.pid, SIGSTOP);
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    kill(process.pid, SIGCONT);
    RunResult result = finish_client(process);
    EXPECT_EQ(result.status, 0);
    auto connections = cache_connections(cache);
    ASSERT_EQ(connections.size(), 5u);
    EXPECT_GE(ms_between(connections[1].accepted, connections[2].accepted), 2500);
    for (size_t i = 3; i < connections.size(); i++)
        EXPECT_NEAR(ms_between(connections[i - 1].accepted, connections[i].accepted), 1000, 100)
            << "request " << i + 1;
}

TEST(PingInterrupt, TwoInterruptsStopOnce)
{
    // The first ends the pause after request 1; the second, each counted and
    // written on its own, cuts the wait for the reply of request 2 at once,
    // not when the cache answers 3 s later.
    ScriptedCache cache;
    ASSERT_TRUE(start_cache_sequence(cache, {{OK_REPLY}, delayed_reply(3000)}));
    ClientProcess process = start_client(at_cache(cache, {"-g", "0", "-I", "2", "http://a/"}));
    EXPECT_TRUE(wait_for_requests(cache, 1));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    kill(process.pid, SIGINT);
    EXPECT_TRUE(wait_for_requests(cache, 2));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    auto second = Clock::now();
    kill(process.pid, SIGINT);
    RunResult result = finish_client(process);
    EXPECT_LT(ms_between(second, Clock::now()), 1000) << "the second interrupt cut the wait for the reply";
    PingOutput output = read_ping_output(result.err);
    EXPECT_EQ(output.numbers, (std::vector<int>{1}));
    EXPECT_EQ(output.other_lines, (std::vector<std::string>{"Interrupted.", "Interrupted."}));
    EXPECT_EQ(output.summary_count, 1);
    EXPECT_EQ(cache_connections(cache).size(), 2u);
    EXPECT_EQ(result.status, 0);
}

// A process stopped and continued during a pause sends the next request when
// it was due, not the rest of the pause after the continue.
TEST(PingPacing, PauseKeepsItsDeadlineThroughAStop)
{
    ScriptedCache cache;
    ASSERT_TRUE(start_cache(cache, {OK_REPLY}));
    ClientProcess process = start_client(at_cache(cache, {"-g", "2", "-I", "2", "http://a/"}));
    EXPECT_TRUE(wait_for_requests(cache, 1));
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    kill(process.pid, SIGSTOP);
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    kill(process.pid, SIGCONT);
    RunResult result = finish_client(process);
    EXPECT_EQ(result.status, 0) << result.err;
    auto connections = cache_connections(cache);
    ASSERT_EQ(connections.size(), 2u);
    // With the old timeout the next request would come 1.5 s after the continue.
    EXPECT_NEAR(ms_between(connections[0].accepted, connections[1].accepted), 2000, 150);
}

TEST(PingInterrupt, IgnoredInterruptIsLeftIgnored)
{
    ScriptedCache cache;
    ASSERT_TRUE(start_cache(cache, {OK_REPLY}));
    RunOptions options;
    options.ignore_sigint = true;
    RunResult result = interrupted_series(cache, {"-g", "2", "http://a/"}, 1, 300, options);
    PingOutput output = read_ping_output(result.err);
    EXPECT_EQ(output.numbers, (std::vector<int>{1, 2}));
    EXPECT_TRUE(output.other_lines.empty()) << result.err;
    EXPECT_EQ(output.summary_count, 2);
    EXPECT_EQ(result.status, 0);
}

// Where SIGINT was ignored from the start (a job that a script put in the
// background), SIGTERM still ends a series as an interrupt does, cutting
// the reply it waits for, and then ends the process by its own action.
TEST(PingInterrupt, TerminationEndsASeriesWhoseInterruptIsIgnored)
{
    ScriptedCache cache;
    ASSERT_TRUE(start_cache(cache, delayed_reply(5000)));
    RunOptions options;
    options.ignore_sigint = true;
    options.timeout_ms = 10000;
    ClientProcess process = start_client(at_cache(cache, {"-g", "2", "http://a/"}), options);
    ASSERT_TRUE(wait_for_requests(cache, 1));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    Clock::time_point signalled = Clock::now();
    kill(process.pid, SIGTERM);
    RunResult result = finish_client(process);
    EXPECT_LT(elapsed_ms(signalled), 2000) << "the reply, due after 5 s, was waited for";
    EXPECT_EQ(result.status, ended_by(SIGTERM)) << result.err;
    EXPECT_NE(result.err.find("Interrupted.\n"), std::string::npos) << result.err;
}

TEST(PingInterrupt, WithoutPingModeTheInterruptEndsTheProgram)
{
    ScriptedCache cache;
    ASSERT_TRUE(start_cache(cache, delayed_reply(3000)));
    RunResult result = interrupted_series(cache, {"-I", "1", "http://a/"}, 1, 100);
    EXPECT_EQ(result.status, ended_by(SIGINT));
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.out, "");
}

TEST(PingFormat, MillisecondDisplay)
{
    struct tm finish {};
    finish.tm_year = 126;
    finish.tm_mon = 11;
    finish.tm_mday = 20;
    finish.tm_hour = 9;
    finish.tm_min = 5;
    finish.tm_sec = 7;
    struct Case {
        int32_t index, elapsed_ms;
        const char *line;
    } cases[] = {
        {0, 0, "2026-12-20 09:05:07 [1]: 0.000 secs\n"},
        {1, 5, "2026-12-20 09:05:07 [2]: 0.005 secs\n"},
        {2, 1000, "2026-12-20 09:05:07 [3]: 1.000 secs\n"},
        {41, 61005, "2026-12-20 09:05:07 [42]: 61.005 secs\n"},
    };
    for (const auto &c : cases) {
        char line[128];
        format_timing_line(line, sizeof line, finish, c.index, c.elapsed_ms);
        EXPECT_STREQ(line, c.line);
    }
}

TEST(PingFormat, StatisticsAndSummary)
{
    struct Case {
        std::vector<int32_t> elapsed;
        const char *summary;
    } cases[] = {
        {{1, 2}, "2 requests, round-trip (secs) min/avg/max = 0.001/0.001/0.002\n"},
        {{42}, "1 requests, round-trip (secs) min/avg/max = 0.042/0.042/0.042\n"},
        {{987, 5, 61005}, "3 requests, round-trip (secs) min/avg/max = 0.005/20.665/61.005\n"},
        {{2000000000, 2000000000}, "2 requests, round-trip (secs) min/avg/max = 2000000.000/2000000.000/2000000.000\n"},
    };
    for (const auto &c : cases) {
        auto stats = std::make_unique<SeriesStats>();
        for (int32_t elapsed_ms : c.elapsed)
            series_add_reply(*stats, {.total_us = int64_t{elapsed_ms} * 1000, .total_ms = elapsed_ms});
        char line[160];
        format_ping_summary(line, sizeof line, *stats);
        EXPECT_STREQ(line, c.summary);
    }
}

TEST(PingPacing, WhenAPauseIsDue)
{
    RunSettings counted;
    counted.ping_count = 3;
    RunSettings endless;
    EXPECT_TRUE(pause_due(counted, 0, 40));
    EXPECT_TRUE(pause_due(counted, 1, 999));
    EXPECT_FALSE(pause_due(counted, 2, 40)) << "not after the last request";
    EXPECT_FALSE(pause_due(counted, 0, 1000)) << "not when the interval is used up";
    EXPECT_FALSE(pause_due(counted, 0, 1500));
    EXPECT_TRUE(pause_due(endless, 100000, 0));
}

TEST(PingPacing, DeadlineIsOneIntervalAfterTheConnect)
{
    struct Case {
        TimeStamp connect;
        int32_t interval_ms;
        TimeStamp deadline;
    } cases[] = {
        {{100, 0}, 1000, {101, 0}},
        {{100, 999999}, 1000, {101, 999999}},
        {{100, 600000}, 2500, {103, 100000}},
        {{100, 400000}, 2147483000, {2147583, 400000}},
    };
    for (const auto &c : cases) {
        TimeStamp deadline = pause_deadline(c.connect, c.interval_ms);
        EXPECT_EQ(deadline.seconds, c.deadline.seconds);
        EXPECT_EQ(deadline.microseconds, c.deadline.microseconds);
    }
}

// The schedule of a series: each request is due one interval after the one
// before was due, whenever it actually started.
TEST(PingPacing, ScheduleIgnoresLateWakeUpsAndReanchorsAfterAnOverrun)
{
    struct Step {
        TimeStamp connect;
        int32_t lead_us; // from the socket's creation to the connect
        bool pause;
        TimeStamp deadline; // when the pause ends
    } steps[] = {
        {{100, 0}, 100, true, {100, 999900}},      // due at 101, less the socket's 0.1 ms
        {{101, 300}, 0, true, {102, 0}},           // woke 0.3 ms late: the next pause is shorter
        {{102, 999000}, 0, true, {103, 0}},        // started very late, still within its interval
        {{103, 100}, 0, false, {}},                // overran its interval: no pause
        {{105, 500000}, 0, true, {106, 500000}},   // anchored anew at its own start
        {{106, 500050}, 200, true, {107, 499800}}, // ends early by the socket's time
        {{107, 500010}, 600000, true, {108, 500000}}, // no socket takes half an interval
        {{108, 100}, 150, true, {109, 499850}},
    };
    PingSchedule schedule;
    for (const auto &step : steps) {
        TimeStamp deadline{-1, -1};
        advance_schedule(schedule, step.connect, step.lead_us, step.pause, 1000, &deadline);
        if (!step.pause) {
            EXPECT_EQ(deadline.seconds, -1) << "no pause, no deadline";
            continue;
        }
        EXPECT_EQ(deadline.seconds, step.deadline.seconds) << step.connect.seconds;
        EXPECT_EQ(deadline.microseconds, step.deadline.microseconds) << step.connect.seconds;
    }
}

} // namespace
