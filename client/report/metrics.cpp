// SPDX-License-Identifier: MIT
// The Prometheus text format of a run's figures. Each family is its HELP
// line, its TYPE line and its samples; counters end in _total, times are
// seconds. A reader that keeps the file (the textfile collector) must never
// see half of it, so a file is written beside its final name and renamed.
#include "client/http/head.h"
#include "client/report/metrics.h"
#include "client/records.h"
#include "client/report/report.h"
#include "client/report/stats.h"
#include "client/report/summary.h"
#include "client/net/wait.h"

#include <array>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// The url label, escaped, takes at most twice the URL; the rest of a line
// (name, other labels, value) far less than the margin.
constexpr size_t LABEL_TEXT_SIZE = size_t{2} * TEXT_BUF_SIZE + 16;
constexpr size_t LINE_TEXT_SIZE = LABEL_TEXT_SIZE + 512;

// The upper bounds as the le label shows them.
constexpr const char *BUCKET_BOUND_TEXTS[METRICS_BUCKET_COUNT] = {
    "0.0001", "0.0002", "0.0005", "0.001", "0.002", "0.005", "0.01", "0.02", "0.05", "0.1",
    "0.2",    "0.5",    "1",      "2",     "5",     "10",    "20",   "30",   "60"};

// Where the lines go, and the labels that every sample carries.
struct MetricsOutput {
    FILE *out;
    std::array<char, LABEL_TEXT_SIZE> common_labels; // url="..." or empty
    bool written;                                    // every write so far went through
};

// text as a label value: backslash, double quote and line feed escaped.
// Returns false when it does not fit in size bytes (terminator included).
bool escape_label_value(const char *text, char *out, size_t size)
{
    size_t length = 0;
    for (const char *at = text; *at != '\0'; at++) {
        const char *escaped = *at == '\\' ? "\\\\" : *at == '"' ? "\\\"" : *at == '\n' ? "\\n" : nullptr;
        size_t needed = escaped != nullptr ? 2 : 1;
        if (length + needed >= size)
            return false;
        if (escaped != nullptr)
            memcpy(out + length, escaped, 2);
        else
            out[length] = *at;
        length += needed;
    }
    out[length] = '\0';
    return true;
}

void put_line(MetricsOutput &output, const char *line, int length)
{
    if (length < 0 || static_cast<size_t>(length) >= LINE_TEXT_SIZE) {
        output.written = false; // cannot happen for the lines below: each is far shorter
        return;
    }
    if (fwrite(line, 1, static_cast<size_t>(length), output.out) != static_cast<size_t>(length))
        output.written = false;
}

void put_family(MetricsOutput &output, const char *name, const char *type, const char *help)
{
    std::array<char, LINE_TEXT_SIZE> line;
    put_line(output, line.data(),
             snprintf(line.data(), line.size(), "# HELP %s %s\n# TYPE %s %s\n", name, help, name, type));
}

// One sample: name{common labels, labels} value, the braces left out when
// there is no label.
void put_sample(MetricsOutput &output, const char *name, const char *labels, const char *value)
{
    const char *common = output.common_labels.data();
    bool both = common[0] != '\0' && labels[0] != '\0';
    bool any = common[0] != '\0' || labels[0] != '\0';
    std::array<char, LINE_TEXT_SIZE> line;
    int length = snprintf(line.data(), line.size(), "%s%s%s%s%s%s %s\n", name, any ? "{" : "", common, both ? "," : "",
                          labels, any ? "}" : "", value);
    put_line(output, line.data(), length);
}

void put_count(MetricsOutput &output, const char *name, const char *labels, int64_t count)
{
    char value[32];
    snprintf(value, sizeof value, "%lld", static_cast<long long>(count));
    put_sample(output, name, labels, value);
}

// Microseconds as seconds, exactly.
void put_seconds(MetricsOutput &output, const char *name, const char *labels, int64_t us)
{
    int64_t whole = us < 0 ? 0 : us;
    char value[48];
    snprintf(value, sizeof value, "%lld.%06lld", static_cast<long long>(whole / 1000000),
             static_cast<long long>(whole % 1000000));
    put_sample(output, name, labels, value);
}

// The replies by status and verdict, each pair that occurred.
void put_replies(MetricsOutput &output, const SeriesStats &series)
{
    put_family(output, "client_replies_total", "counter", "Replies by HTTP status and cache verdict.");
    for (size_t status = 0; status < series.status_verdicts.size(); status++)
        for (int verdict = 0; verdict < VERDICT_COUNT; verdict++) {
            int64_t count = series.status_verdicts[status][static_cast<size_t>(verdict)];
            if (count == 0)
                continue;
            char labels[64];
            snprintf(labels, sizeof labels, "status=\"%zu\",verdict=\"%s\"", status,
                     verdict_name(static_cast<Verdict>(verdict)));
            put_count(output, "client_replies_total", labels, count);
        }
}

// Every kind of failure, those that did not occur as 0, so that a rate over
// runs sees each kind from the first.
void put_errors(MetricsOutput &output, const SeriesStats &series)
{
    put_family(output, "client_errors_total", "counter", "Failed exchanges by kind of failure.");
    for (int kind = 1; kind < FAILURE_KIND_COUNT; kind++) {
        char labels[64];
        snprintf(labels, sizeof labels, "kind=\"%s\"", FAILURE_KIND_NAMES[kind]);
        put_count(output, "client_errors_total", labels, series.load.errors[static_cast<size_t>(kind)]);
    }
}

// The round trips in cumulative buckets. A bucket of the series' histogram
// counts under a bound when every value it can hold is within the bound;
// one that a bound cuts through (at most 1/64 of its values wide) counts
// under the next bound, so that no reply slower than a bound is ever
// counted within it.
void put_round_trips(MetricsOutput &output, const SeriesStats &series)
{
    const char *name = "client_round_trip_seconds";
    put_family(output, name, "histogram", "Round trips of the replies, connect to close, in seconds.");
    const LatencyHistogram &histogram = series.round_trip_histogram;
    uint64_t below = 0;
    int index = 0;
    for (int bound = 0; bound < METRICS_BUCKET_COUNT; bound++) {
        for (; index < HISTOGRAM_BUCKETS && histogram_bucket_highest(index) <= METRICS_BUCKET_BOUNDS_US[bound]; index++)
            below += histogram.counts[static_cast<size_t>(index)];
        char labels[32];
        snprintf(labels, sizeof labels, "le=\"%s\"", BUCKET_BOUND_TEXTS[bound]);
        put_count(output, "client_round_trip_seconds_bucket", labels, static_cast<int64_t>(below));
    }
    put_count(output, "client_round_trip_seconds_bucket", "le=\"+Inf\"", static_cast<int64_t>(histogram.total));
    const RunningStats &trips = series.round_trips;
    put_seconds(output, "client_round_trip_seconds_sum", "", llround(trips.mean * static_cast<double>(trips.count)));
    put_count(output, "client_round_trip_seconds_count", "", static_cast<int64_t>(histogram.total));
}

} // namespace

bool write_metrics(FILE *out, const MetricsFigures &figures)
{
    MetricsOutput output{out, {}, true};
    if (figures.url != nullptr) {
        // A URL fits in a text buffer, so its escaped form in twice that.
        std::array<char, size_t{2} * TEXT_BUF_SIZE> escaped;
        if (!escape_label_value(figures.url, escaped.data(), escaped.size()))
            return false;
        snprintf(output.common_labels.data(), output.common_labels.size(), "url=\"%s\"", escaped.data());
    }
    const SeriesStats &series = *figures.series;
    put_family(output, "client_requests_total", "counter", "Requests made, whether or not they got a reply.");
    put_count(output, "client_requests_total", "", series.sent);
    put_replies(output, series);
    put_errors(output, series);
    put_round_trips(output, series);
    put_family(output, "client_bytes_total", "counter", "Reply bytes received.");
    put_count(output, "client_bytes_total", "", series.load.bytes);
    put_family(output, "client_connections_total", "counter", "Connections opened to the cache.");
    put_count(output, "client_connections_total", "", series.connections);
    put_family(output, "client_hit_ratio", "gauge", "Hits over hits and misses, 0 to 1; NaN without a verdict.");
    double ratio = series_hit_ratio(series);
    char value[32];
    snprintf(value, sizeof value, ratio >= 0 ? "%.6f" : "NaN", ratio);
    put_sample(output, "client_hit_ratio", "", value);
    put_family(output, "client_run_seconds", "gauge", "How long the run took, in seconds.");
    put_seconds(output, "client_run_seconds", "", figures.run_us);
    if (figures.check_state >= 0) {
        put_family(output, "client_check_state", "gauge", "The check's state: 0 OK, 1 WARNING, 2 CRITICAL, 3 UNKNOWN.");
        put_count(output, "client_check_state", "", figures.check_state);
    }
    return output.written;
}

namespace {

int64_t run_started_us = 0;

// The directory part of path ("." for a bare name) and the name of a
// temporary file beside it; false when the path is too long to keep.
bool temporary_name_for(const char *path, TextBuffer &temporary)
{
    const char *slash = strrchr(path, '/');
    int directory_length = slash == nullptr ? 0 : static_cast<int>(slash - path) + 1;
    const char *base = slash == nullptr ? path : slash + 1;
    int length = snprintf(temporary.data(), temporary.size(), "%.*s.%s.XXXXXX", directory_length, path, base);
    return length > 0 && static_cast<size_t>(length) < temporary.size();
}

// A temporary file beside the --metrics file, made (mode 0644: the
// collector may read as another user) and open for writing; a directory
// that cannot take it ends the run.
int make_temporary(const char *path, TextBuffer &temporary)
{
    int fd = -1;
    errno = ENAMETOOLONG;
    if (temporary_name_for(path, temporary))
        fd = mkstemp(temporary.data());
    if (fd >= 0 && (fcntl(fd, F_SETFD, FD_CLOEXEC) != 0 || fchmod(fd, 0644) != 0)) {
        int saved = errno;
        close(fd);
        unlink(temporary.data());
        errno = saved;
        fd = -1;
    }
    if (fd < 0)
        fail("client: ERROR: --metrics: cannot write in the directory of '%s': %s\n", path, strerror(errno));
    return fd;
}

bool to_standard_output(const RunSettings &settings)
{
    return strcmp(settings.metrics_file, "-") == 0;
}

} // namespace

void prepare_metrics(const RunSettings &settings)
{
    run_started_us = monotonic_us();
    if (settings.metrics_file == nullptr || to_standard_output(settings))
        return;
    TextBuffer temporary;
    close(make_temporary(settings.metrics_file, temporary));
    unlink(temporary.data());
}

void save_run_metrics(const RunSettings &settings, const SeriesStats &series, bool check_unknown)
{
    if (settings.metrics_file == nullptr)
        return;
    MetricsFigures figures;
    figures.series = &series;
    // The figures are not kept per URL: a list's run has no url label.
    figures.url = settings.urls_file == nullptr ? settings.url.data() : nullptr;
    figures.run_us = settings.load ? series.load.elapsed_us : monotonic_us() - run_started_us;
    if (settings.check)
        figures.check_state = check_unknown ? static_cast<int>(CheckState::UNKNOWN)
                                            : static_cast<int>(check_state(settings.check_rules, series).state);
    if (to_standard_output(settings)) {
        if (!write_metrics(stdout, figures))
            fail_standard_output();
        return;
    }
    TextBuffer temporary;
    int fd = make_temporary(settings.metrics_file, temporary);
    FILE *out = fdopen(fd, "w");
    bool written = out != nullptr && write_metrics(out, figures);
    int failure = errno; // of the first step that failed
    if (out == nullptr) {
        close(fd);
    } else if (fclose(out) != 0 && written) {
        written = false;
        failure = errno;
    }
    if (written && rename(temporary.data(), settings.metrics_file) != 0) {
        written = false;
        failure = errno;
    }
    if (!written) {
        unlink(temporary.data());
        fail("client: ERROR: --metrics: cannot write '%s': %s\n", settings.metrics_file, strerror(failure));
    }
}
