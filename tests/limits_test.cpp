// SPDX-License-Identifier: MIT
// Every limit holds whatever the socket does: a cache that sends faster than
// the client reads (1-byte chunks, endless 100 Continue, an endless body)
// is cut by --timeout, --deadline, --check's deadline and Ctrl-C as a cache
// that stalls is, at the same time and with the same status and message,
// in a series and in a load. One table: cache x limit x mode.
#include "tests/harness.h"

#include <chrono>
#include <csignal>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <string>
#include <tuple>
#include <vector>

namespace {

enum class Cache {
    STALLED,          // the head, then nothing: the cut every other row is held to
    ONE_BYTE_CHUNKS,  // a chunked body of 1-byte chunks without end
    ENDLESS_CONTINUE, // 100 Continue after 100 Continue
    ENDLESS_BODY,     // a body without a length, sent as fast as it is read
};

enum class Limit { TIMEOUT, DEADLINE, CHECK, INTERRUPT };

enum class Mode {
    SINGLE, // one request, its reply copied to standard output
    SERIES, // a series of one request (-g 1: interrupts caught)
    LOAD,   // a load of one connection
};

std::string repeated(const std::string &piece, size_t times)
{
    std::string text;
    for (size_t i = 0; i < times; i++)
        text += piece;
    return text;
}

CacheScript script_of(Cache cache)
{
    CacheScript script;
    switch (cache) {
    case Cache::STALLED:
        script.reply = "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n";
        script.end = ReplyEnd::HOLD;
        script.hold_ms = 20000;
        break;
    case Cache::ONE_BYTE_CHUNKS:
        script.reply = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
        script.endless = repeated("1\r\nx\r\n", 2048);
        break;
    case Cache::ENDLESS_CONTINUE: script.endless = repeated("HTTP/1.1 100 Continue\r\n\r\n", 512); break;
    case Cache::ENDLESS_BODY:
        script.reply = "HTTP/1.0 200 OK\r\n\r\n";
        script.endless = generated_payload(size_t{64} * 1024);
        break;
    }
    return script;
}

// The names of the rows' parts, in the order of their enumerations.
constexpr const char *CACHE_NAMES[] = {"Stalled", "OneByteChunks", "EndlessContinue", "EndlessBody"};
constexpr const char *LIMIT_NAMES[] = {"Timeout", "Deadline", "CheckDeadline", "CtrlC"};
constexpr const char *MODE_NAMES[] = {"OfOneRequest", "InASeries", "InALoad"};

constexpr int INTERRUPT_AFTER_MS = 300; // after the cache has read the request
constexpr int CUT_SLACK_MS = 500;       // a cut comes within this of its limit (the goal is 50 ms)

// The command line of a row.
std::vector<std::string> args_of(Limit limit, Mode mode)
{
    std::vector<std::string> args;
    if (limit == Limit::TIMEOUT)
        args.push_back("--timeout=1");
    else if (limit == Limit::DEADLINE)
        args.push_back("--deadline=1");
    else if (limit == Limit::CHECK)
        args.push_back("--check");
    if (mode == Mode::LOAD)
        args.push_back("--concurrency=1");
    if (limit != Limit::CHECK && mode != Mode::SINGLE)
        args.insert(args.end(), {"-g", "1"});
    args.push_back("http://a/");
    return args;
}

// When the limit falls, in milliseconds after the client started.
int limit_ms(Limit limit)
{
    return limit == Limit::CHECK ? 10000 : 1000;
}

// A run of the client against a cache, cut by the limit.
struct CutRun {
    ScriptedCache cache;
    ClientProcess process;
    Clock::time_point cut_at; // when the limit falls
    RunResult result;
    int late_ms = 0;          // how long after the limit the client ended
};

void start_run(CutRun &run, Cache cache, Limit limit, Mode mode)
{
    ASSERT_TRUE(start_cache(run.cache, script_of(cache)));
    RunOptions options;
    options.timeout_ms = 20000;
    options.digest_stdout = mode == Mode::SINGLE;
    run.cut_at = Clock::now() + std::chrono::milliseconds(limit_ms(limit));
    run.process = start_client(at_cache(run.cache, args_of(limit, mode)), options);
}

void finish_run(CutRun &run)
{
    run.result = finish_client(run.process);
    run.late_ms = elapsed_ms(run.cut_at);
}

// The lines of standard error that tell what happened, without a load's
// summary (whose byte counts differ).
std::vector<std::string> messages(const std::string &err)
{
    std::vector<std::string> lines;
    for (size_t at = 0; at < err.size();) {
        size_t end = err.find('\n', at);
        std::string line = err.substr(at, end == std::string::npos ? std::string::npos : end - at);
        if (line.rfind("client:", 0) == 0 || line == "Interrupted.")
            lines.push_back(line);
        at = end == std::string::npos ? err.size() : end + 1;
    }
    return lines;
}

// How a cut by a time limit is told when the wait for room on standard
// output meets it.
const std::string OUTPUT_CUT = "client: ERROR: write to standard output: Connection timed out";

using LimitCase = std::tuple<Cache, Limit, Mode>;

class CutByLimit : public testing::TestWithParam<LimitCase> {};

// Each row runs beside the same command against a cache that stalls after
// the head, whose cut the client has always made: the status and the
// messages are the stall's, and both end within the slack of the limit.
TEST_P(CutByLimit, AtItsTimeAsAStallIs)
{
    auto [cache, limit, mode] = GetParam();
    CutRun stalled;
    CutRun misbehaving;
    start_run(stalled, Cache::STALLED, limit, mode);
    start_run(misbehaving, cache, limit, mode);
    if (limit == Limit::INTERRUPT) {
        ASSERT_TRUE(wait_for_request_bytes(stalled.cache, 1, 5000));
        ASSERT_TRUE(wait_for_request_bytes(misbehaving.cache, 1, 5000));
        std::this_thread::sleep_for(std::chrono::milliseconds(INTERRUPT_AFTER_MS));
        for (CutRun *run : {&stalled, &misbehaving}) {
            run->cut_at = Clock::now();
            kill(run->process.pid, SIGINT);
        }
    }
    finish_run(stalled);
    finish_run(misbehaving);
    for (CutRun *run : {&stalled, &misbehaving}) {
        SCOPED_TRACE(run == &stalled ? "the stalled cache" : "the misbehaving cache");
        EXPECT_FALSE(run->result.status.timed_out) << "never cut";
        EXPECT_GE(run->late_ms, -50) << "cut before the limit";
        EXPECT_LT(run->late_ms, CUT_SLACK_MS) << "cut late";
    }
    EXPECT_EQ(misbehaving.result.status, stalled.result.status) << misbehaving.result.err;
    // A reply copied to standard output may meet its limit while the
    // output is full (its reader, this test, is slower than the cache):
    // the output's wait is then the one that tells the cut.
    std::vector<std::string> told = messages(misbehaving.result.err);
    if (mode == Mode::SINGLE && told == std::vector<std::string>{OUTPUT_CUT})
        told = messages(stalled.result.err);
    EXPECT_EQ(told, messages(stalled.result.err)) << misbehaving.result.err;
    // The check's line tells the cut, not the bytes that came before it.
    if (limit == Limit::CHECK) {
        EXPECT_EQ(misbehaving.result.out, stalled.result.out);
    }
}

// Every misbehaving cache under every limit in every mode; a check is
// always a series, so it has no row of a single request.
std::vector<LimitCase> limit_cases()
{
    std::vector<LimitCase> cases;
    for (Cache cache : {Cache::ONE_BYTE_CHUNKS, Cache::ENDLESS_CONTINUE, Cache::ENDLESS_BODY})
        for (Limit limit : {Limit::TIMEOUT, Limit::DEADLINE, Limit::CHECK, Limit::INTERRUPT})
            for (Mode mode : {Mode::SINGLE, Mode::SERIES, Mode::LOAD})
                if (limit != Limit::CHECK || mode != Mode::SINGLE)
                    cases.emplace_back(cache, limit, mode);
    return cases;
}

std::string case_name(const testing::TestParamInfo<LimitCase> &info)
{
    auto [cache, limit, mode] = info.param;
    return std::string(CACHE_NAMES[static_cast<size_t>(cache)]) + LIMIT_NAMES[static_cast<size_t>(limit)] +
           MODE_NAMES[static_cast<size_t>(mode)];
}

INSTANTIATE_TEST_SUITE_P(Limits, CutByLimit, testing::ValuesIn(limit_cases()), case_name);

// A list that gives no line: a FIFO that no writer has opened (its open
// must not wait for one), or a source that never ends a line (/dev/zero: a
// bad line after 1 MiB, and the list's end). Each is cut by Ctrl-C and the
// run's limits, in a series and in a load.
enum class ListSource { FIFO_WITHOUT_WRITER, DEV_ZERO };

struct ListCase {
    const char *name;
    ListSource source;
    std::vector<std::string> args; // --urls=SOURCE and the cache's address are added
    bool interrupt = false;        // Ctrl-C INTERRUPT_AFTER_MS after the start
    int ends_by_ms;                // the limit: the run ends within CUT_SLACK_MS of it
    std::string message;           // standard error holds it
};

const ListCase LIST_CASES[] = {
    {"FifoWithoutWriterCtrlCInASeries", ListSource::FIFO_WITHOUT_WRITER, {}, true, INTERRUPT_AFTER_MS,
     "Interrupted.\n"},
    {"FifoWithoutWriterCtrlCInALoad", ListSource::FIFO_WITHOUT_WRITER, {"--concurrency=1"}, true,
     INTERRUPT_AFTER_MS, "Interrupted.\n"},
    {"FifoWithoutWriterDeadlineInASeries", ListSource::FIFO_WITHOUT_WRITER, {"--deadline=1"}, false, 1000, ""},
    {"FifoWithoutWriterDeadlineInALoad", ListSource::FIFO_WITHOUT_WRITER, {"--concurrency=1", "--deadline=1"}, false,
     1000, ""},
    {"FifoWithoutWriterDurationInALoad", ListSource::FIFO_WITHOUT_WRITER, {"--concurrency=1", "--duration=1"}, false,
     1000, ""},
    {"DevZeroInASeries", ListSource::DEV_ZERO, {"--deadline=10"}, false, 0,
     "/dev/zero:1: URL is longer than 5119 characters\n"},
    {"DevZeroInALoad", ListSource::DEV_ZERO, {"--concurrency=1", "--duration=10", "--interval=0"}, false, 0,
     "/dev/zero:1: URL is longer than 5119 characters\n"},
};

void PrintTo(const ListCase &c, std::ostream *out)
{
    *out << c.name;
}

class ListThatGivesNoLine : public testing::TestWithParam<ListCase> {};

TEST_P(ListThatGivesNoLine, IsCutInTime)
{
    const ListCase &c = GetParam();
    ScriptedCache cache;
    ASSERT_TRUE(start_cache(cache, script_of(Cache::STALLED)));
    std::string source = "/dev/zero";
    if (c.source == ListSource::FIFO_WITHOUT_WRITER) {
        source = make_temp_dir() + "/list";
        ASSERT_EQ(mkfifo(source.c_str(), 0600), 0);
    }
    std::vector<std::string> args = c.args;
    args.push_back("--urls=" + source);
    RunOptions options;
    options.timeout_ms = 15000;
    Clock::time_point started = Clock::now();
    ClientProcess process = start_client(at_cache(cache, args), options);
    if (c.interrupt) {
        std::this_thread::sleep_for(std::chrono::milliseconds(INTERRUPT_AFTER_MS));
        kill(process.pid, SIGINT);
    }
    RunResult result = finish_client(process);
    int late_ms = elapsed_ms(started) - c.ends_by_ms;

    EXPECT_FALSE(result.status.timed_out) << "never cut";
    EXPECT_GE(late_ms, c.interrupt ? 0 : -50) << "cut before the limit";
    EXPECT_LT(late_ms, CUT_SLACK_MS) << "cut late";
    EXPECT_NE(result.err.find(c.message), std::string::npos) << result.err;
    EXPECT_EQ(cache.request_bytes.load(), 0u) << "a request without a line";
}

INSTANTIATE_TEST_SUITE_P(Lists, ListThatGivesNoLine, testing::ValuesIn(LIST_CASES),
                         [](const testing::TestParamInfo<ListCase> &info) { return std::string(info.param.name); });

} // namespace
