// SPDX-License-Identifier: MIT
// The percentile table of --percentiles=hdr: row by row against the table
// that HdrHistogram's own outputPercentileDistribution prints for the same
// values, its bounds where the levels go deeper than a double tells them
// apart, and the table after the summary of a series and of a load.
#include "client/report/percentiles.h"
#include "client/report/stats.h"
#include "tests/harness.h"
#include "tests/load_peer.h"
#include "tests/skip.h"

#include <cmath>
#include <cstdio>
#include <gtest/gtest.h>
#include <regex>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

// Debian's libhdrhistogram-java, run with the installed JDK.
constexpr char JAVA[] = "/usr/bin/java";
constexpr char HDR_JAR[] = "/usr/share/java/hdrhistogram.jar";

// count values of value_us each.
struct Recorded {
    int64_t value_us;
    uint64_t count;
};

struct TableRow {
    double value_ms = 0;
    std::string percentile; // as printed: the level of the row
    uint64_t counted = 0;
    std::string inverse; // 1/(1-Percentile) as printed; empty in the row at 100%
};

struct Table {
    std::string header; // the first two lines
    std::vector<TableRow> rows;
    double mean_ms = -1, deviation_ms = -1, max_ms = -1;
    unsigned long long total = 0;
    int buckets = 0, sub_buckets = 0;
    int closing_lines = 0; // of the three "#[" lines, those read
};

// Reads a table as HdrHistogram prints it; a line of another shape fails
// the test that reads it.
Table read_table(const std::string &text)
{
    Table table;
    std::istringstream lines(text);
    std::string line;
    for (int i = 0; i < 2 && std::getline(lines, line); i++)
        table.header += line + "\n";
    while (std::getline(lines, line)) {
        if (sscanf(line.c_str(), "#[Mean = %lf, StdDeviation = %lf]", &table.mean_ms, &table.deviation_ms) == 2 ||
            sscanf(line.c_str(), "#[Max = %lf, Total count = %llu]", &table.max_ms, &table.total) == 2 ||
            sscanf(line.c_str(), "#[Buckets = %d, SubBuckets = %d]", &table.buckets, &table.sub_buckets) == 2) {
            table.closing_lines++;
            continue;
        }
        std::istringstream fields(line);
        TableRow row;
        EXPECT_TRUE(fields >> row.value_ms >> row.percentile >> row.counted) << "not a row: " << line;
        fields >> row.inverse;
        table.rows.push_back(row);
    }
    return table;
}

// The client's table of values.
std::string client_table(const std::vector<Recorded> &values)
{
    LatencyHistogram histogram;
    RunningStats moments;
    for (const Recorded &recorded : values)
        for (uint64_t i = 0; i < recorded.count; i++) {
            histogram_record(histogram, recorded.value_us);
            running_add(moments, recorded.value_us);
        }
    std::string text(PERCENTILE_TABLE_TEXT_SIZE, '\0');
    text.resize(static_cast<size_t>(format_percentile_table(text.data(), text.size(), histogram, moments)));
    return text;
}

// HdrHistogram's table of the same values (tests/hdr_reference.java).
RunResult reference_table(const std::vector<Recorded> &values)
{
    RunOptions options;
    options.stdin_pipe = true;
    for (const Recorded &recorded : values)
        options.stdin_data += std::to_string(recorded.value_us) + " " + std::to_string(recorded.count) + "\n";
    return run_program(JAVA, {"-cp", HDR_JAR, HDR_REFERENCE_SOURCE}, options);
}

// Whether every value has a bucket of the client's to itself. HdrHistogram's
// buckets (at 3 significant digits) split the client's, so both then count
// the same values up to each, and reach the same levels at the same values.
bool alone_in_their_buckets(const std::vector<Recorded> &values)
{
    LatencyHistogram histogram;
    for (const Recorded &recorded : values)
        histogram_record(histogram, recorded.value_us);
    size_t used = 0;
    for (uint64_t count : histogram.counts)
        used += count > 0 ? 1 : 0;
    return used == values.size();
}

// steps values from first_us, each ratio times the one before, and fewer of
// each the larger they are (the i-th from 0 most / (i + 1)^2 + 1 times).
std::vector<Recorded> geometric(int64_t first_us, double ratio, int steps, uint64_t most)
{
    std::vector<Recorded> values;
    double value = static_cast<double>(first_us);
    for (int i = 0; i < steps; i++, value *= ratio)
        values.push_back({std::llround(value), most / static_cast<uint64_t>((i + 1) * (i + 1)) + 1});
    return values;
}

TEST(PercentileTable, RowByRowAsHdrHistogramPrintsIt)
{
    SKIP_UNLESS(access(JAVA, X_OK) == 0, "no Java runtime (Debian package default-jdk-headless)");
    SKIP_UNLESS(access(HDR_JAR, R_OK) == 0, "HdrHistogram is not installed (Debian package libhdrhistogram-java)");
    std::vector<Recorded> deep_tail;
    for (int64_t i = 0; i < 10; i++)
        deep_tail.push_back({800 + 40 * i, 10000});
    deep_tail.push_back({2500000, 1});
    std::vector<Recorded> tenths;
    for (int64_t i = 1; i <= 10; i++)
        tenths.push_back({1000 * i, 1});
    std::vector<Recorded> smallest;
    for (int64_t i = 1; i <= 20; i++)
        smallest.push_back({i, static_cast<uint64_t>(i)});
    smallest.push_back({3600LL * 1000 * 1000, 1});
    const struct {
        const char *what;
        std::vector<Recorded> values;
    } cases[] = {
        {"one reply", {{1234, 1}}},
        {"a few replies", {{100, 5}, {2000, 3}, {35000, 1}}},
        {"ten replies, each reaching a level exactly", tenths},
        {"a long tail, 150 us to 1.6 s", geometric(150, 1.27, 40, 2000)},
        {"100001 replies, one of them 2.5 s", deep_tail},
        {"from 1 us, up to an hour", smallest},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(alone_in_their_buckets(c.values));
        RunResult reference = reference_table(c.values);
        ASSERT_EQ(reference.status, 0) << reference.err;
        Table theirs = read_table(reference.out);
        Table ours = read_table(client_table(c.values));
        EXPECT_EQ(ours.header, theirs.header);
        ASSERT_EQ(ours.rows.size(), theirs.rows.size()) << reference.out << client_table(c.values);
        ASSERT_GE(ours.rows.size(), 2u);
        for (size_t i = 0; i < ours.rows.size(); i++) {
            const TableRow &row = ours.rows[i];
            const TableRow &their = theirs.rows[i];
            SCOPED_TRACE("row " + std::to_string(i) + " at " + their.percentile);
            // HdrHistogram rounds the shortest decimal form of a level half up, printf the
            // double itself: the last digit may differ by one.
            EXPECT_NEAR(std::stod(row.percentile), std::stod(their.percentile), 1.01e-12);
            EXPECT_EQ(row.inverse.empty(), their.inverse.empty());
            if (!row.inverse.empty()) {
                EXPECT_NEAR(std::stod(row.inverse), std::stod(their.inverse), 0.0101);
            }
            EXPECT_EQ(row.counted, their.counted);
            int64_t value_us = std::llround(row.value_ms * 1000);
            int64_t their_us = std::llround(their.value_ms * 1000);
            EXPECT_LT(std::llabs(value_us - their_us), histogram_bucket_width(their_us))
                << row.value_ms << " ms against " << their.value_ms << " ms";
        }
        EXPECT_EQ(ours.rows.back().percentile, "1.000000000000");
        EXPECT_EQ(ours.closing_lines, 3);
        EXPECT_EQ(ours.total, theirs.total);
        int64_t max_us = std::llround(ours.max_ms * 1000);
        EXPECT_LT(std::llabs(max_us - std::llround(theirs.max_ms * 1000)), histogram_bucket_width(max_us));
        // HdrHistogram's moments are of its buckets' middles, the client's of the values themselves.
        EXPECT_NEAR(ours.mean_ms, theirs.mean_ms, 0.001 * theirs.mean_ms + 0.001);
        EXPECT_NEAR(ours.deviation_ms, theirs.deviation_ms, 0.001 * theirs.mean_ms + 0.001);
        EXPECT_EQ(ours.buckets, 26);
        EXPECT_EQ(ours.sub_buckets, 128);
    }
}

// Counts so large that the levels come closer to 100% than a double tells
// apart before they reach the last value: the rows stop there, within the
// table's bounds, and the row at 100% still ends them. An empty histogram
// has no row at all.
TEST(PercentileTable, BoundedBeyondWhatADoubleTells)
{
    for (int bits : {0, 20, 40, 48, 52, 56, 62}) {
        SCOPED_TRACE(std::to_string(bits) + " bits");
        LatencyHistogram histogram;
        if (bits > 0) {
            histogram.counts[500] = (uint64_t{1} << bits) - 1;
            histogram.counts[1500] = 1;
            histogram.total = uint64_t{1} << bits;
            histogram.min_us = 1000;
            histogram.max_us = 100000000;
        }
        RunningStats moments;
        std::string text(PERCENTILE_TABLE_TEXT_SIZE, '\0');
        int length = format_percentile_table(text.data(), text.size(), histogram, moments);
        ASSERT_LT(static_cast<size_t>(length), text.size() - 1) << "the table fits whole";
        text.resize(static_cast<size_t>(length));
        Table table = read_table(text);
        EXPECT_EQ(table.closing_lines, 3);
        EXPECT_EQ(table.total, histogram.total);
        if (bits == 0) {
            EXPECT_TRUE(table.rows.empty()) << text;
            continue;
        }
        ASSERT_GE(table.rows.size(), 2u);
        EXPECT_LE(table.rows.size(), static_cast<size_t>(MOST_PERCENTILE_ROWS));
        EXPECT_EQ(table.rows.back().percentile, "1.000000000000");
        EXPECT_EQ(table.rows.back().counted, histogram.total);
        // Levels closer to 100% than the printed digits tell still differ in 1/(1-Percentile).
        for (size_t i = 1; i + 1 < table.rows.size(); i++)
            EXPECT_LT(std::stod(table.rows[i - 1].inverse), std::stod(table.rows[i].inverse)) << i;
    }
}

// The table follows the summary on standard error, and ends it: of a
// series in both formats, of a load, and of a load's JSON summary merged.
TEST(PercentileTable, AfterTheSummary)
{
    const std::regex table(R"(       Value     Percentile TotalCount 1/\(1-Percentile\)\n\n)"
                           R"((( +\d+\.\d{3} \d\.\d{12} +\d+ +\d+\.\d{2}\n)+) +(\d+\.\d{3}) 1\.000000000000 +20\n)"
                           R"(#\[Mean    = +\d+\.\d{3}, StdDeviation   = +\d+\.\d{3}\]\n)"
                           R"(#\[Max     = +(\d+\.\d{3}), Total count    = +20\]\n)"
                           R"(#\[Buckets = +26, SubBuckets     = +128\]\n$)");
    const struct {
        const char *what;
        std::vector<std::string> args;
        const char *against;    // "cache" (a scripted cache), "load" (a load's peer), "merge" (a load's summary)
        std::regex summary_end; // the summary's last line, before the table
    } cases[] = {
        {"classic series",
         {"-g", "20", "--interval=0"},
         "cache",
         std::regex(R"(\n20 requests, round-trip \(secs\) min/avg/max = [\d./]+\n$)")},
        {"detail series",
         {"-g", "20", "--interval=0", "--format=detail"},
         "cache",
         std::regex(R"(round trip min/avg/max/stddev = [\d.]+/[\d.]+/([\d.]+)/[\d.]+ ms\n(.*\n)*.* ms \|#+ \d+\n$)")},
        {"load",
         {"--concurrency=2", "-g", "20"},
         "load",
         std::regex(R"(round trip min/avg/max/stddev = [\d.]+/[\d.]+/([\d.]+)/[\d.]+ ms, p50/p90/p99 = [\d./]+ ms\n)"
                    R"((.*\n)*$)")},
        {"merged load",
         {"--format=detail"},
         "merge",
         std::regex(R"(round trip min/avg/max/stddev = [\d.]+/[\d.]+/([\d.]+)/[\d.]+ ms\n(.*\n)*errors: none\n$)")},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        ScriptedCache cache;
        LoadPeer peer;
        std::vector<std::string> args = c.args;
        args.push_back("--percentiles=hdr");
        std::string against = c.against;
        if (against == "cache") {
            ASSERT_TRUE(start_cache(cache, {"HTTP/1.0 200 OK\r\n\r\nhello\n"}));
            args = at_cache(cache, args);
            args.push_back("http://a/");
        } else {
            ASSERT_TRUE(start_load_peer(peer, LoadScript{}));
            std::vector<std::string> load = {"-h", "127.0.0.1", "-p", std::to_string(peer.port), "--concurrency=2",
                                             "-g", "20"};
            if (against == "load") {
                args.insert(args.begin(), load.begin(), load.end());
                args.push_back("http://a/");
            } else {
                // The JSON summary of the same load, then merged.
                RunOptions to_file;
                to_file.stdout_file = make_temp_file("");
                load.insert(load.end(), {"--format=json", "--records=none", "http://a/"});
                ASSERT_EQ(run_client(load, to_file).status, 0);
                args.insert(args.begin(), "--merge");
                args.push_back(to_file.stdout_file);
            }
        }
        RunResult result = run_client(args);
        EXPECT_EQ(result.status, 0) << result.err;
        size_t header = result.err.find("       Value     Percentile");
        ASSERT_NE(header, std::string::npos) << result.err;
        std::string summary = result.err.substr(0, header);
        std::smatch summary_figures, table_figures;
        EXPECT_TRUE(std::regex_search(summary, summary_figures, c.summary_end)) << summary;
        std::string rest = result.err.substr(header);
        ASSERT_TRUE(std::regex_match(rest, table_figures, table)) << rest;
        // The greatest round trip ends the rows and is the Max, as the summary gives it where it
        // shows milliseconds.
        EXPECT_EQ(table_figures[3].str(), table_figures[4].str());
        if (summary_figures.size() > 1) {
            EXPECT_EQ(table_figures[4].str(), summary_figures[1].str());
        }
    }
}

} // namespace
