// SPDX-License-Identifier: MIT
// Runs that start together and share the work: --start-at's time read and
// waited for (the first request reaches a scripted cache when asked),
// refused and past times, an interrupt that cuts the wait; --shard's share
// of a list and of the rate; --label in the summary; and two labelled runs
// merged, each listed.
#include "client/run/start.h"
#include "tests/harness.h"
#include "tests/json.h"
#include "tests/load_peer.h"

#include <chrono>
#include <csignal>
#include <cstdio>
#include <ctime>
#include <gtest/gtest.h>
#include <set>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using std::chrono::duration_cast;
using std::chrono::microseconds;
using std::chrono::milliseconds;
using WallClock = std::chrono::system_clock;

// Seconds since the epoch of a UTC calendar time, by the C library.
int64_t utc_seconds(int year, int month, int day, int hour, int minute, int second)
{
    struct tm time {};
    // The braces zero the fields not set below. struct tm counts years from 1900 and months from
    // 0, so January 5, 2027 is stored as year 127, month 0, day 5.
    time.tm_year = year - 1900;
    time.tm_mon = month - 1;
    time.tm_mday = day;
    time.tm_hour = hour;
    time.tm_min = minute;
    time.tm_sec = second;
    // timegm reads the fields as UTC. mktime would read them in the machine's own time zone, and
    // the expected values would then change from one machine to the next.
    return static_cast<int64_t>(timegm(&time));
}

// Each accepted text must give the exact microsecond. The offset cases name the same instant as
// noon: 13:30 less 01:30 and 07:00 plus 05:00 are both 12:00 UTC. Digits past the sixth of a
// fraction are cut off, not rounded, so .1234567 gives 123456. The case @1799150400 is that noon
// too, written as a plain count of seconds.
TEST(StartAt, TimesRead)
{
    int64_t noon = utc_seconds(2027, 1, 5, 12, 0, 0) * 1000000;
    struct Case {
        const char *text;
        int64_t wall_us;
    } cases[] = {
        {"2027-01-05T12:00:00Z", noon},
        {"2027-01-05t12:00:00z", noon},
        {"2027-01-05T13:30:00+01:30", noon},
        {"2027-01-05T07:00:00-05:00", noon},
        {"2027-01-05T12:00:00.25Z", noon + 250000},
        {"2027-01-05T12:00:00.1234567Z", noon + 123456},
        {"2024-02-29T00:00:00Z", utc_seconds(2024, 2, 29, 0, 0, 0) * 1000000},
        {"1999-12-31T23:59:59Z", utc_seconds(1999, 12, 31, 23, 59, 59) * 1000000},
        {"@1799150400", int64_t{1799150400} * 1000000},
        {"@1799150400.5", int64_t{1799150400} * 1000000 + 500000},
        {"@0", 0},
    };
    for (const Case &c : cases) {
        // No case expects -1, so a parser that returned true without storing a time would fail
        // here. Starting from 0 would hide that for the case @0.
        int64_t wall_us = -1;
        EXPECT_TRUE(parse_start_time(c.text, &wall_us)) << c.text;
        EXPECT_EQ(wall_us, c.wall_us) << c.text;
    }
    // Each text breaks one rule: a zone must be given, T must stand between date and time, month,
    // day and hour must exist (2027 has no February 29), a point needs digits after it, an offset
    // needs its colon, nothing may follow the zone, and a count of seconds needs its @.
    const char *refused[] = {"",
                             "2027-01-05",
                             "2027-01-05T12:00:00",
                             "2027-01-05 12:00:00Z",
                             "2027-13-05T12:00:00Z",
                             "2027-02-29T12:00:00Z",
                             "2027-01-05T24:00:00Z",
                             "2027-01-05T12:00:00.Z",
                             "2027-01-05T12:00:00+0100",
                             "2027-01-05T12:00:00Zx",
                             "27-01-05T12:00:00Z",
                             "@",
                             "@12a",
                             "@1.",
                             "@-5",
                             "1799150400"};
    for (const char *text : refused) {
        int64_t wall_us = -1;
        EXPECT_FALSE(parse_start_time(text, &wall_us)) << text;
    }
}

// The wall-clock time ahead from now in a form of --start-at, and the
// monotonic time it stands for.
struct StartTime {
    std::string text;
    // The same moment on the clock that the test peers stamp arrivals with, so that an arrival can
    // be compared with it directly.
    Clock::time_point steady;
};

// Writes wall_us as the local time at the given offset, followed by that offset. With -150 the
// instant 12:00 UTC becomes 09:30 with -02:30 after it. The time must not lie before the epoch,
// since a negative remainder would spoil the fraction.
std::string rfc3339(int64_t wall_us, int offset_minutes)
{
    // The offset is added before the split into fields, and gmtime_r then shifts nothing more, so
    // the machine's own time zone plays no part.
    time_t seconds = static_cast<time_t>(wall_us / 1000000 + offset_minutes * 60);
    struct tm time {};
    gmtime_r(&seconds, &time);
    char text[64];
    // strftime returns the length without the closing null, 19 for a year of four digits, so the
    // fraction is written over that null and into the space that remains.
    int length = static_cast<int>(strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &time));
    // The sign is printed apart from the hours because the division works on the absolute value.
    // An offset of -30 minutes has 0 whole hours, and a sign taken from the hours would be lost.
    if (offset_minutes == 0)
        snprintf(text + length, sizeof text - static_cast<size_t>(length), ".%06lldZ",
                 static_cast<long long>(wall_us % 1000000));
    else
        snprintf(text + length, sizeof text - static_cast<size_t>(length), ".%06lld%c%02d:%02d",
                 static_cast<long long>(wall_us % 1000000), offset_minutes < 0 ? '-' : '+',
                 std::abs(offset_minutes) / 60, std::abs(offset_minutes) % 60);
    return text;
}

// The ways in which start_in can write one instant: seconds after an @, a calendar time ending in
// Z, and a calendar time with an offset from UTC.
enum class Form { EPOCH, UTC, OFFSET };

StartTime start_in(milliseconds ahead, Form form)
{
    // The two clocks are read one right after the other, so that both stand for nearly the same
    // moment. The steady one is read second, so its time comes out late by the gap between the
    // reads, and a punctual request can then seem slightly early.
    auto wall = WallClock::now();
    auto steady = Clock::now();
    int64_t wall_us = duration_cast<microseconds>((wall + ahead).time_since_epoch()).count();
    char epoch[64];
    // The fraction is padded to six digits. Without the zeros, 5 microseconds would be written as
    // .5 and read as half a second.
    snprintf(epoch, sizeof epoch, "@%lld.%06lld", static_cast<long long>(wall_us / 1000000),
             static_cast<long long>(wall_us % 1000000));
    std::string text = form == Form::EPOCH ? std::string(epoch) : rfc3339(wall_us, form == Form::UTC ? 0 : -150);
    return {text, steady + ahead};
}

// How far from the time asked (ms, negative when early) a moment came.
double off_by_ms(Clock::time_point arrived, Clock::time_point asked)
{
    // Dividing the microseconds as a double keeps fractions: a request 250 us early gives -0.25,
    // where a cast to whole milliseconds would give 0 and hide it.
    return static_cast<double>(duration_cast<microseconds>(arrived - asked).count()) / 1000;
}

// The first request of a single request, a series and a load reaches the
// cache at the time asked: never before it, and soon after (10 ms is the
// aim; the bound leaves room for a busy machine's scheduling, which a load's
// threads and connects meet first).
TEST(StartAt, FirstRequestComesAtTheTimeAsked)
{
    // Each way of running takes a different form of the time, so the three cases also carry all
    // forms of start_in through the command line.
    struct Case {
        const char *name;
        Form form;
        std::vector<std::string> args;
        bool load;
    } cases[] = {
        {"single request", Form::EPOCH, {"-s"}, false},
        {"series", Form::UTC, {"-g", "2", "--interval=0"}, false},
        {"load", Form::OFFSET, {"--concurrency=2", "-g", "4", "--format=json", "--records=none"}, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // The 400 ms run from here, so they must cover starting the peer and the client. On a
        // machine too slow for that the start would already be past, which the check for a warning
        // below brings to light.
        StartTime start = start_in(milliseconds(400), c.form);
        std::vector<std::string> args = c.args;
        args.push_back("--start-at=" + start.text);
        args.emplace_back("http://a/");
        Clock::time_point first;
        RunResult result;
        // The two peers record arrivals differently: the load peer stamps each request, the
        // scripted cache stamps the request read on each connection. Both branches leave the
        // moment in first, for the bounds below.
        if (c.load) {
            LoadPeer peer;
            ASSERT_TRUE(start_load_peer(peer, LoadScript{}));
            result = run_client(at_peer(peer, args));
            std::vector<LoadRequest> requests = load_requests(peer);
            ASSERT_EQ(requests.size(), 4u) << result.err;
            first = requests.front().arrived;
        } else {
            ScriptedCache cache;
            ASSERT_TRUE(start_cache(cache, {"HTTP/1.0 200 OK\r\nContent-Length: 3\r\n\r\nhi\n"}));
            result = run_client(at_cache(cache, args));
            std::vector<CacheConnection> connections = cache_connections(cache);
            ASSERT_FALSE(connections.empty()) << result.err;
            first = connections.front().request_read;
        }
        EXPECT_EQ(result.status, 0) << result.err;
        EXPECT_EQ(result.err.find("warning"), std::string::npos) << result.err;
        double off_ms = off_by_ms(first, start.steady);
        // The millisecond allowed on the early side covers the gap between the two clock reads in
        // start_in, not an early start by the client.
        EXPECT_GE(off_ms, -1.0) << start.text;
        EXPECT_LE(off_ms, 50.0) << start.text;
    }
}

// A time more than a day away, either way, or no time at all, is refused
// before anything is sent; one in the past day starts at once, warned of.
TEST(StartAt, RefusedAndPastTimes)
{
    // Whole seconds, rounded down. The 60 seconds added beyond the day keep the future time more
    // than 24 hours ahead while the test runs, as each moment that passes brings it nearer.
    int64_t now_s = duration_cast<std::chrono::seconds>(WallClock::now().time_since_epoch()).count();
    std::string ahead = "@" + std::to_string(now_s + 24 * 3600 + 60);
    std::string past = "@" + std::to_string(now_s - 24 * 3600 - 60);
    struct Case {
        std::string value;
        std::string reason;
    } cases[] = {
        {ahead, "'" + ahead + "' is more than 24 hours ahead"},
        {past, "'" + past + "' is more than 24 hours past"},
        {"2027-01-05T12:00:00", "'2027-01-05T12:00:00' is not a time (such as 2027-01-05T12:00:00Z, "
                                "2027-01-05T13:00:00+01:00 or @1799150400)"},
        {"tomorrow", "'tomorrow' is not a time (such as 2027-01-05T12:00:00Z, 2027-01-05T13:00:00+01:00 or "
                     "@1799150400)"},
    };
    ScriptedCache cache;
    ASSERT_TRUE(start_cache(cache, {"HTTP/1.0 200 OK\r\nContent-Length: 3\r\n\r\nhi\n"}));
    for (const Case &c : cases) {
        RunResult result = run_client(at_cache(cache, {"-s", "--start-at=" + c.value, "http://a/"}));
        EXPECT_EQ(result.status, 1) << c.value;
        EXPECT_EQ(result.err, "client: --start-at: " + c.reason + "\n" + try_help_text());
    }
    // Checked before the same cache serves the run below, so that the single connection counted at
    // the end can belong to that run alone.
    EXPECT_TRUE(cache_connections(cache).empty());

    std::string recent = "@" + std::to_string(now_s - 30);
    auto began = Clock::now();
    RunResult result = run_client(at_cache(cache, {"-s", "-g", "1", "--start-at=" + recent, "http://a/"}));
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_LT(elapsed_ms(began), 2000) << "the run starts at once";
    // Just the first digit of the age is compared. The time was 30 seconds past when it was
    // written and ages while the client starts, so anything from 30 up to just under 40 seconds
    // passes.
    EXPECT_EQ(result.err.rfind("client: warning: --start-at: '" + recent + "' is 3", 0), 0u) << result.err;
    EXPECT_NE(result.err.find(" s past: starting at once\n"), std::string::npos) << result.err;
    EXPECT_EQ(cache_connections(cache).size(), 1u);
}

// Ctrl-C and SIGTERM cut the wait for the start as they cut any wait: the
// run ends at once, before any request, for a series and for a load.
TEST(StartAt, InterruptCutsTheWait)
{
    struct Case {
        const char *name;
        int signal_number;
        std::vector<std::string> args;
        ExitStatus status;
    } cases[] = {
        {"Ctrl-C, a series", SIGINT, {"-g", "2"}, ExitStatus{1, 0, false}},
        {"Ctrl-C, a load", SIGINT, {"--concurrency=2", "--duration=1"}, ExitStatus{1, 0, false}},
        {"SIGTERM, a load", SIGTERM, {"--concurrency=2", "--duration=1"}, ended_by(SIGTERM)},
    };
    ScriptedCache cache;
    ASSERT_TRUE(start_cache(cache, {"HTTP/1.0 200 OK\r\nContent-Length: 3\r\n\r\nhi\n"}));
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> args = c.args;
        // Twenty seconds is far beyond the 300 ms pause and the 2000 ms limit together, so a
        // client that ends within the limit cannot have waited for its start time.
        args.push_back("--start-at=" + start_in(milliseconds(20000), Form::EPOCH).text);
        args.emplace_back("http://a/");
        ClientProcess process = start_client(at_cache(cache, args));
        // Gives the client time to start up and reach its wait. A signal sent at once could hit it
        // while it is still starting, and the test would then say nothing about the wait.
        std::this_thread::sleep_for(milliseconds(300));
        auto signalled = Clock::now();
        kill(process.pid, c.signal_number);
        RunResult result = finish_client(process);
        EXPECT_LT(elapsed_ms(signalled), 2000) << "the wait was cut";
        EXPECT_EQ(result.status, c.status) << result.err;
    }
    EXPECT_TRUE(cache_connections(cache).empty()) << "no request was sent";
}

// The summary line of a load's JSON output.
JsonValue summary_of(const RunResult &result)
{
    std::string error;
    std::vector<JsonValue> lines = parse_json_lines(result.out, &error);
    EXPECT_FALSE(lines.empty()) << error << result.out << result.err;
    // A failed EXPECT does not leave the function, and back() on an empty vector is undefined, so
    // empty output yields an empty value and the caller's own checks fail in turn.
    return lines.empty() ? JsonValue{} : lines.back();
}

// The shards of a list cover it exactly once: each takes every third URL
// line from its own, comments and blank lines not counted.
TEST(Shard, SharesCoverTheListOnce)
{
    std::string list = "# the list\n";
    std::vector<std::string> urls;
    for (int n = 1; n <= 10; n++) {
        urls.push_back("http://a/" + std::to_string(n));
        list += urls.back() + "\n";
        // After the 4th and the 8th URL come a blank line and an indented comment. Were such lines
        // counted, the URLs from the 5th on would fall to other shards than expected.
        if (n % 4 == 0)
            list += "\n  # a comment between\n";
    }
    std::string list_file = make_temp_file(list);
    // A multiset keeps repeats, so a URL that is requested twice, by one shard or by two, makes
    // the last comparison fail.
    std::multiset<std::string> all;
    for (int shard = 1; shard <= 3; shard++) {
        SCOPED_TRACE(shard);
        LoadPeer peer;
        ASSERT_TRUE(start_load_peer(peer, LoadScript{}));
        std::string given = std::to_string(shard) + "/3";
        RunResult result = run_client(at_peer(
            peer, {"--concurrency=1", "--interval=0", "--urls=" + list_file, "--shard=" + given, "--format=json",
                   "--records=none"}));
        EXPECT_EQ(result.status, 0) << result.err;
        std::set<std::string> expected;
        // Shard 1 starts at index 0 and takes URLs 1, 4, 7 and 10; shard 2 takes 2, 5 and 8; shard
        // 3 takes 3, 6 and 9. Ten does not divide by three, so the shares differ in size.
        for (size_t index = static_cast<size_t>(shard - 1); index < urls.size(); index += 3)
            expected.insert(urls[index]);
        std::set<std::string> taken;
        for (const LoadRequest &request : load_requests(peer)) {
            taken.insert(request.url);
            all.insert(request.url);
        }
        EXPECT_EQ(taken, expected);
        EXPECT_EQ(summary_of(result)["shard"].text, given);
    }
    EXPECT_EQ(all, std::multiset<std::string>(urls.begin(), urls.end()));
}

TEST(Shard, TakesItsPartOfTheRate)
{
    struct Case {
        const char *shard;
        double rate_asked;
    } cases[] = {{"1/4", 10}, {"2/2", 20}, {"1/1", 40}};
    LoadPeer peer;
    ASSERT_TRUE(start_load_peer(peer, LoadScript{}));
    for (const Case &c : cases) {
        RunResult result = run_client(at_peer(
            peer, {"--rate=40", "-g", "2", "--shard=" + std::string(c.shard), "--format=json", "--records=none",
                   "http://a/"}));
        EXPECT_EQ(result.status, 0) << result.err;
        EXPECT_EQ(summary_of(result)["rate_asked"].number, c.rate_asked) << c.shard;
    }
}

// A valid --rate stands beside each bad value, so that the refusal comes from the value itself.
// The last run turns this around: 1/2 is well formed, but --concurrency alone leaves nothing to
// share out.
TEST(Shard, RefusedValues)
{
    const std::string reason = "is not I/N with 1 <= I <= N <= 1000";
    const char *refused[] = {"0/3", "4/3", "1/1001", "a/b", "1/3x", "1//3", "/3", "3", ""};
    for (const char *value : refused) {
        RunResult result = run_client({"--rate=10", "--shard=" + std::string(value), "http://a/"});
        EXPECT_EQ(result.status, 1) << value;
        EXPECT_EQ(result.err, "client: --shard: '" + std::string(value) + "' " + reason + "\n" + try_help_text());
    }
    RunResult result = run_client({"--concurrency=2", "--shard=1/2", "http://a/"});
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err, "client: --shard applies only with --urls or --rate\n" + try_help_text());
}

// The label names the runner in the summary, escaped as any JSON string;
// without one the host name does.
TEST(Label, InTheSummary)
{
    // The array is zeroed and its last byte kept from gethostname, so the name ends in a null even
    // if it is cut short.
    char host[256] = {};
    ASSERT_EQ(gethostname(host, sizeof host - 1), 0);
    struct Case {
        std::vector<std::string> args;
        std::string label;
    } cases[] = {
        {{"--label=runner-7"}, "runner-7"},
        {{"--label", "a \"quoted\" \\ one"}, "a \"quoted\" \\ one"},
        {{"--label=" + std::string(64, 'x')}, std::string(64, 'x')},
        {{}, host},
    };
    LoadPeer peer;
    ASSERT_TRUE(start_load_peer(peer, LoadScript{}));
    for (const Case &c : cases) {
        std::vector<std::string> args = {"--concurrency=1", "--interval=0", "-g", "1", "--format=json", "--records=none"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        args.emplace_back("http://a/");
        RunResult result = run_client(at_peer(peer, args));
        EXPECT_EQ(result.status, 0) << result.err;
        JsonValue summary = summary_of(result);
        EXPECT_EQ(summary["label"].text, c.label);
        EXPECT_FALSE(summary.has("shard"));
        // Its own keys come after today's.
        ASSERT_GE(summary.keys.size(), 2u);
        // The check above for two keys matters here, as the unsigned size less 2 would wrap round
        // to a huge index with fewer.
        EXPECT_EQ(summary.keys[summary.keys.size() - 2], "started_at");
        EXPECT_EQ(summary.keys.back(), "label");
    }
}

// The byte in the message counts from 1: three letters come first in both bad texts, so the fault
// is at byte 4. The label is judged byte by byte, so the first of the two UTF-8 bytes of an
// accented letter is refused. At 65 bytes the long label is one over the limit.
TEST(Label, RefusedLabels)
{
    struct Case {
        std::string label;
        std::string reason;
    } cases[] = {
        {"", "it is empty"},
        {std::string(65, 'x'), "it is longer than 64 bytes"},
        {"tab\there", "byte 4 is not a printable character"},
        {"caf\xc3\xa9", "byte 4 is not a printable character"},
    };
    for (const Case &c : cases) {
        RunResult result = run_client({"--concurrency=1", "--label=" + c.label, "http://a/"});
        EXPECT_EQ(result.status, 1) << c.label;
        EXPECT_EQ(result.err,
                  "client: --label: '" + c.label + "' cannot name a runner: " + c.reason + "\n" + try_help_text());
    }
}

// Two runners, each writing its summary alone, merged: each is listed
// with its label, shard, start and requests before the total.
TEST(Label, MergeListsEachRun)
{
    LoadPeer peer;
    ASSERT_TRUE(start_load_peer(peer, LoadScript{}));
    // The differing counts, 3 and 5, would show up runs listed in the wrong order. They are also
    // what each run sends in full: --shard divides the rate, not the number given with -g. The
    // last two fields are filled in by the loop below.
    struct Runner {
        const char *label;
        const char *shard;
        int requests;
        std::string file;
        std::string started_at;
    } runners[] = {{"east", "1/2", 3, {}, {}}, {"west", "2/2", 5, {}, {}}};
    for (Runner &runner : runners) {
        RunResult result = run_client(
            at_peer(peer, {"--rate=100", "-g", std::to_string(runner.requests), "--shard=" + std::string(runner.shard),
                           "--label=" + std::string(runner.label), "--format=json", "--records=none", "http://a/"}));
        ASSERT_EQ(result.status, 0) << result.err;
        runner.started_at = summary_of(result)["started_at"].text;
        EXPECT_EQ(runner.started_at.size(), std::string("2027-01-05T12:00:00.000Z").size()) << runner.started_at;
        runner.file = make_temp_file(result.out);
    }
    RunResult merged = run_client({"--merge", runners[0].file, runners[1].file});
    EXPECT_EQ(merged.status, 0) << merged.err;
    // Searching backwards from position 0 can match at the very start alone, so this is a test for
    // a prefix. It stops after the total of 3 + 5 requests because the duration that follows
    // differs between runs.
    EXPECT_EQ(merged.err.rfind("run 1: label east, shard 1/2, started at " + runners[0].started_at +
                                   ", 3 requests\n"
                                   "run 2: label west, shard 2/2, started at " +
                                   runners[1].started_at +
                                   ", 5 requests\n"
                                   "8 requests in ",
                               0),
              0u)
        << merged.err;
    RunResult json = run_client({"--merge", "--format=json", runners[0].file, runners[1].file});
    EXPECT_EQ(json.status, 0) << json.err;
    EXPECT_EQ(summary_of(json)["requests"].number, 8);
}

} // namespace
