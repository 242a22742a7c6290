// SPDX-License-Identifier: MIT
// The run's figures in the Prometheus text format: the rendering of a
// statistics record (the histogram's bounds, label escaping), and runs of
// the client whose figures promtool accepts and the Python client
// library's parser reads back equal to the JSON summary of the same run;
// the file written through a temporary file that is never left behind,
// and a directory that cannot be written refused before the run.
#include "client/http/head.h"
#include "client/records.h"
#include "client/report/metrics.h"
#include "client/report/stats.h"
#include "client/report/summary.h"
#include "tests/harness.h"
#include "tests/json.h"
#include "tests/load_peer.h"
#include "tests/skip.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// What write_metrics writes for figures, as a string.
std::string rendered(const MetricsFigures &figures)
{
    char *text = nullptr;
    size_t size = 0;
    FILE *out = open_memstream(&text, &size);
    EXPECT_NE(out, nullptr);
    if (out == nullptr)
        return "";
    EXPECT_TRUE(write_metrics(out, figures));
    fclose(out);
    std::string result(text, size);
    free(text);
    return result;
}

// The value of the sample line that begins with prefix (name and labels),
// or "missing".
std::string sample_value(const std::string &text, const std::string &prefix)
{
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);)
        if (line.rfind(prefix + " ", 0) == 0)
            return line.substr(prefix.size() + 1);
    return "missing";
}

ReplyFigures reply_of(int64_t total_us, int status, Verdict verdict)
{
    ReplyFigures reply;
    reply.total_us = total_us;
    reply.status = status;
    reply.verdict = verdict;
    return reply;
}

TEST(MetricsRendering, BucketsCountWhatLiesWithinEachBound)
{
    // 200 us lies inside the histogram's bucket of 200 and 201 us, 60 s
    // inside one of about half a second: such a bucket counts under the
    // next bound, never under the one that cuts it.
    static SeriesStats series;
    for (int64_t us : {100, 199, 200, 201, 202, 60000000, 70000000})
        series_add_reply(series, reply_of(us, 200, Verdict::HIT));
    MetricsFigures figures;
    figures.series = &series;
    std::string text = rendered(figures);
    const struct {
        const char *bound;
        const char *count;
    } rows[] = {
        {"0.0001", "1"}, {"0.0002", "2"}, {"0.0005", "5"}, {"30", "5"}, {"60", "5"}, {"+Inf", "7"},
    };
    for (const auto &row : rows)
        EXPECT_EQ(sample_value(text, std::string("client_round_trip_seconds_bucket{le=\"") + row.bound + "\"}"),
                  row.count)
            << row.bound;
    EXPECT_EQ(sample_value(text, "client_round_trip_seconds_count"), "7");
    EXPECT_EQ(sample_value(text, "client_round_trip_seconds_sum"), "130.000902");
    // Every bound from 100 us to 60 s, in order, and +Inf after them.
    size_t at = 0;
    for (int64_t bound_us : METRICS_BUCKET_BOUNDS_US) {
        char seconds[32];
        snprintf(seconds, sizeof seconds, "le=\"%g\"", static_cast<double>(bound_us) / 1e6);
        size_t found = text.find(seconds, at);
        ASSERT_NE(found, std::string::npos) << seconds;
        at = found;
    }
    EXPECT_NE(text.find("le=\"+Inf\"", at), std::string::npos);
}

TEST(MetricsRendering, LabelsAndFiguresOfTheRecord)
{
    static SeriesStats series;
    series_add_reply(series, reply_of(1000, 200, Verdict::HIT));
    series_add_reply(series, reply_of(1000, 200, Verdict::MISS));
    series_add_reply(series, reply_of(1000, 404, Verdict::NONE));
    series_add_failure(series);
    series.load.errors[static_cast<size_t>(FailureKind::TIMEOUT)] = 1;
    const struct {
        const char *name;
        const char *url;
        int check_state;
        const char *labels; // as every sample carries them
    } rows[] = {
        {"quotes and backslashes escaped", "http://a/\"x\\y\"", -1, "url=\"http://a/\\\"x\\\\y\\\"\","},
        {"a line feed escaped", "http://a/\nb", 2, "url=\"http://a/\\nb\","},
        {"no url", nullptr, 3, ""},
    };
    for (const auto &row : rows) {
        MetricsFigures figures;
        figures.series = &series;
        figures.url = row.url;
        figures.check_state = row.check_state;
        figures.run_us = 1500000;
        std::string text = rendered(figures);
        std::string labels = row.labels;
        std::string alone = labels.empty() ? "" : "{" + labels.substr(0, labels.size() - 1) + "}";
        EXPECT_EQ(sample_value(text, "client_requests_total" + alone), "4") << row.name;
        EXPECT_EQ(sample_value(text, "client_replies_total{" + labels + "status=\"200\",verdict=\"HIT\"}"), "1")
            << row.name;
        EXPECT_EQ(sample_value(text, "client_replies_total{" + labels + "status=\"404\",verdict=\"-\"}"), "1")
            << row.name;
        EXPECT_EQ(sample_value(text, "client_errors_total{" + labels + "kind=\"timeout\"}"), "1") << row.name;
        EXPECT_EQ(sample_value(text, "client_errors_total{" + labels + "kind=\"read\"}"), "0") << row.name;
        EXPECT_EQ(sample_value(text, "client_hit_ratio" + alone), "0.500000") << row.name;
        EXPECT_EQ(sample_value(text, "client_run_seconds" + alone), "1.500000") << row.name;
        EXPECT_EQ(sample_value(text, "client_check_state" + alone),
                  row.check_state < 0 ? "missing" : std::to_string(row.check_state))
            << row.name;
    }
    static SeriesStats without_verdict;
    series_add_reply(without_verdict, reply_of(1000, 200, Verdict::NONE));
    MetricsFigures figures;
    figures.series = &without_verdict;
    EXPECT_EQ(sample_value(rendered(figures), "client_hit_ratio"), "NaN");
}

// The tools that judge the text; empty when both are here, else why not.
std::string metrics_tools_missing()
{
    if (access("/usr/bin/promtool", X_OK) != 0)
        return "promtool is not installed (Debian package prometheus)";
    RunResult python = run_program("/usr/bin/python3", {"-c", "import prometheus_client.parser"});
    if (python.status != 0)
        return "the Python client library of Prometheus is not installed (Debian package python3-prometheus-client)";
    return "";
}

// What the Python parser read of text; also checks that promtool passes it.
JsonValue read_metrics(const std::string &text)
{
    RunOptions input;
    input.stdin_pipe = true;
    input.stdin_data = text;
    RunResult lint = run_program("/usr/bin/promtool", {"check", "metrics"}, input);
    EXPECT_EQ(lint.status, 0) << lint.out << lint.err << text.substr(0, 3000);
    RunResult parsed = run_program("/usr/bin/python3", {METRICS_READ_SCRIPT}, input);
    EXPECT_EQ(parsed.status, 0) << parsed.err << text.substr(0, 3000);
    JsonValue value;
    std::string error;
    EXPECT_TRUE(parse_json(parsed.out, &value, &error)) << error << parsed.out;
    return value;
}

std::string file_text(const std::string &path)
{
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The names in directory, "." and ".." left out.
std::vector<std::string> directory_names(const std::string &directory)
{
    std::vector<std::string> names;
    DIR *listing = opendir(directory.c_str());
    if (listing == nullptr)
        return names;
    while (const dirent *entry = readdir(listing))
        if (strcmp(entry->d_name, ".") != 0 && strcmp(entry->d_name, "..") != 0)
            names.emplace_back(entry->d_name);
    closedir(listing);
    return names;
}

// The sum of the samples of name whose labels hold every one of parts.
double sum_of(const JsonValue &metrics, const std::string &name, const std::vector<std::string> &parts = {})
{
    double sum = 0;
    for (const auto &[key, value] : metrics["samples"].members) {
        if (key.rfind(name + "{", 0) != 0)
            continue;
        bool all = true;
        for (const std::string &part : parts)
            all = all && key.find(part) != std::string::npos;
        sum += all ? value.number : 0;
    }
    return sum;
}

// The figures that metrics and a JSON summary both hold agree: requests,
// replies by status and by verdict, errors, the histogram's count and sum.
void expect_same_as_summary(const JsonValue &metrics, const JsonValue &summary, bool load, const std::string &name)
{
    EXPECT_EQ(sum_of(metrics, "client_requests_total"), summary["requests"].number) << name;
    EXPECT_EQ(sum_of(metrics, "client_replies_total"), summary["replies"].number) << name;
    for (const auto &[status, count] : summary["statuses"].members)
        EXPECT_EQ(sum_of(metrics, "client_replies_total", {"status=" + status + ","}), count.number)
            << name << " " << status;
    const char *hit_verdicts[] = {"HIT", "STALE", "REVALIDATED"};
    double hits = 0;
    for (const char *verdict : hit_verdicts)
        hits += sum_of(metrics, "client_replies_total", {std::string("verdict=") + verdict + "}"});
    EXPECT_EQ(hits, summary["hits"].number) << name;
    EXPECT_EQ(sum_of(metrics, "client_replies_total", {"verdict=MISS}"}) +
                  sum_of(metrics, "client_replies_total", {"verdict=BYPASS}"}),
              summary["misses"].number)
        << name;
    if (load) {
        for (const auto &[verdict, counted] : summary["verdicts"].members)
            EXPECT_EQ(sum_of(metrics, "client_replies_total", {"verdict=" + verdict + "}"}), counted["count"].number)
                << name << " " << verdict;
        for (int kind = 1; kind < FAILURE_KIND_COUNT; kind++) {
            std::string kind_name = FAILURE_KIND_NAMES[kind];
            double expected = summary["errors"].has(kind_name) ? summary["errors"][kind_name].number : 0;
            EXPECT_EQ(sum_of(metrics, "client_errors_total", {"kind=" + kind_name}), expected) << name << " " << kind_name;
        }
    } else {
        EXPECT_EQ(sum_of(metrics, "client_errors_total"), summary["failed"].number) << name;
    }
    double replies = summary["replies"].number;
    EXPECT_EQ(sum_of(metrics, "client_round_trip_seconds_count"), replies) << name;
    EXPECT_EQ(sum_of(metrics, "client_round_trip_seconds_bucket", {"le=+Inf"}), replies) << name;
    if (replies > 0) {
        EXPECT_NEAR(sum_of(metrics, "client_round_trip_seconds_sum") * 1000, summary["avg_ms"].number * replies,
                    0.0005 * replies + 1e-6)
            << name;
    }
}

// How a row of runs is made and what it shows.
struct MetricsRun {
    const char *name;
    std::vector<std::string> args; // before the URL; FILE in a value stands for the metrics file
    std::vector<std::string> urls; // a list for --urls=LIST; none: the URL http://a/x
    bool to_output;                // the figures on standard output
    bool load;                     // its summary is a load's
    int status;                    // expected
    bool has_url_label;
    int failed; // on standard output: requests that failed, as unexpected
};

TEST(MetricsRuns, FiguresAgreeWithTheSummaryOfTheSameRun)
{
    std::string missing = metrics_tools_missing();
    SKIP_UNLESS(missing.empty(), missing);
    const MetricsRun rows[] = {
        {"a series over a list, the misses failed",
         {"-g", "4", "--interval=0", "--persistent", "--keep-going", "--expect-verdict=HIT", "--format=json",
          "--metrics=FILE"},
         {"http://a/hit", "http://a/miss"},
         false,
         false,
         0,
         false,
         0},
        {"a load whose replies are 503, counted as unexpected",
         {"--concurrency=3", "--duration=0.3", "--format=json", "--records=none", "--metrics=FILE"},
         {},
         false,
         true,
         0,
         true,
         0},
        {"a check",
         {"--check", "-g", "3", "--interval=0", "--persistent", "--metrics=FILE"},
         {},
         false,
         false,
         2,
         true,
         0},
        {"a series to standard output",
         {"-g", "2", "--interval=0", "--persistent", "--metrics=-"},
         {},
         true,
         false,
         0,
         true,
         0},
        {"a single request to standard output", {"-s", "-k", "--metrics=-"}, {}, true, false, 0, true, 0},
        {"a series that a failure ends", {"-g", "3", "-k", "-s", "--expect-status=204", "--metrics=-"}, {}, true,
         false, 1, true, 1},
    };
    for (const MetricsRun &row : rows) {
        LoadPeer peer;
        LoadScript script;
        script.miss_marker = "miss";
        if (row.load || row.status == 2)
            script.status = "503 Service Unavailable";
        ASSERT_TRUE(start_load_peer(peer, script));
        std::string directory = make_temp_dir();
        std::string file = directory + "/cache.prom";
        std::vector<std::string> args = {"-h", "127.0.0.1", "-p", std::to_string(peer.port)};
        for (const std::string &arg : row.args)
            args.push_back(arg == "--metrics=FILE" ? "--metrics=" + file : arg);
        if (row.urls.empty()) {
            args.emplace_back("http://a/x");
        } else {
            std::string list;
            for (const std::string &url : row.urls)
                list += url + "\n";
            args.push_back("--urls=" + make_temp_file(list));
        }
        RunOptions options;
        options.timeout_ms = 15000;
        RunResult result = run_client(args, options);
        EXPECT_EQ(result.status, row.status) << row.name << "\n" << result.err;
        std::string text = row.to_output ? result.out : file_text(file);
        JsonValue metrics = read_metrics(text);
        // Only the file itself stays: the temporary one was renamed.
        std::vector<std::string> names = directory_names(directory);
        EXPECT_EQ(names, row.to_output ? std::vector<std::string>{} : std::vector<std::string>{"cache.prom"})
            << row.name;

        const char *expected_families[] = {"client_requests",  "client_replies",     "client_errors",
                                           "client_round_trip_seconds", "client_bytes", "client_connections",
                                           "client_hit_ratio", "client_run_seconds", "client_check_state"};
        size_t family_count = row.status == 2 ? 9 : 8;
        ASSERT_EQ(metrics["families"].items.size(), family_count) << row.name << "\n" << text;
        for (size_t index = 0; index < family_count; index++)
            EXPECT_EQ(metrics["families"].items[index].items[0].text, expected_families[index]) << row.name;
        for (const auto &[key, value] : metrics["samples"].members)
            EXPECT_EQ(key.find("url=http://a/x") != std::string::npos, row.has_url_label) << row.name << " " << key;

        if (row.status == 2) {
            // A check's line has no JSON beside it: its state is the status.
            EXPECT_EQ(sum_of(metrics, "client_check_state"), 2) << row.name;
            EXPECT_EQ(result.out.rfind("CACHE CRITICAL - status 503 - 3/3 replies", 0), 0u) << result.out;
            EXPECT_EQ(sum_of(metrics, "client_replies_total", {"status=503,", "verdict=HIT}"}), 3) << row.name;
        } else if (row.to_output) {
            // The classic form says what was sent: the requests the cache
            // answered, of which the failures came last.
            double requests = static_cast<double>(load_requests(peer).size());
            double replies = requests - row.failed;
            EXPECT_EQ(sum_of(metrics, "client_requests_total"), requests) << row.name;
            EXPECT_EQ(sum_of(metrics, "client_replies_total", {"status=200,", "verdict=HIT}"}), replies) << row.name;
            EXPECT_EQ(sum_of(metrics, "client_errors_total", {"kind=unexpected"}), row.failed) << row.name;
            EXPECT_EQ(sum_of(metrics, "client_errors_total"), row.failed) << row.name;
            EXPECT_EQ(sum_of(metrics, "client_round_trip_seconds_count"), replies) << row.name;
            EXPECT_EQ(sum_of(metrics, "client_bytes_total"),
                      requests * static_cast<double>(load_reply(script, "http://a/x").size()))
                << row.name;
        } else {
            std::string error;
            std::vector<JsonValue> lines = parse_json_lines(result.out, &error);
            ASSERT_FALSE(lines.empty()) << error << result.out;
            const JsonValue &summary = lines.back();
            ASSERT_TRUE(summary["summary"].boolean) << result.out;
            expect_same_as_summary(metrics, summary, row.load, row.name);
            if (row.load) {
                EXPECT_EQ(sum_of(metrics, "client_bytes_total"), summary["bytes"].number) << row.name;
            }
        }
        EXPECT_EQ(sum_of(metrics, "client_connections_total"), static_cast<double>(peer.accepted.load())) << row.name;
    }
}

TEST(MetricsRuns, UnwritableOrUnusablePlacesAreRefusedAndLeaveNothing)
{
    std::string directory = make_temp_dir();
    std::string plain_file = make_temp_file("");
    mkdir((directory + "/a directory").c_str(), 0755);
    const struct {
        const char *name;
        std::string metrics; // the --metrics value
        int status;
        std::string message; // the start of standard error
        size_t requests;     // that reach the cache
    } rows[] = {
        {"a directory that does not exist", directory + "/missing/cache.prom", 1,
         "client: ERROR: --metrics: cannot write in the directory of '" + directory +
             "/missing/cache.prom': No such file or directory\n",
         0},
        {"a file where a directory should be", plain_file + "/cache.prom", 1,
         "client: ERROR: --metrics: cannot write in the directory of '" + plain_file +
             "/cache.prom': Not a directory\n",
         0},
        {"the same under --check", directory + "/missing/cache.prom", 3, "", 0},
        // The directory takes the temporary file, but it cannot be renamed
        // over a directory: found at the end, and the temporary file removed.
        {"a directory in the file's place", directory + "/a directory", 1,
         "client: ERROR: --metrics: cannot write '" + directory + "/a directory': Is a directory\n", 1},
    };
    for (const auto &row : rows) {
        LoadPeer peer;
        ASSERT_TRUE(start_load_peer(peer, {}));
        std::vector<std::string> args = {"-h", "127.0.0.1", "-p", std::to_string(peer.port), "-s", "-k",
                                         "--metrics=" + row.metrics, "http://a/x"};
        if (row.status == 3)
            args.insert(args.begin(), "--check");
        RunResult result = run_client(args);
        EXPECT_EQ(result.status, row.status) << row.name << "\n" << result.err;
        if (row.status == 3) {
            EXPECT_EQ(result.out.rfind("CACHE UNKNOWN - --metrics: cannot write in the directory of", 0), 0u)
                << result.out;
        }
        EXPECT_EQ(result.err, row.message) << row.name;
        EXPECT_EQ(load_requests(peer).size(), row.requests) << row.name;
        EXPECT_EQ(directory_names(directory), std::vector<std::string>{"a directory"}) << row.name;
    }
}

} // namespace
