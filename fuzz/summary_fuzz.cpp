// SPDX-License-Identifier: MIT
// libFuzzer target for the reader of a load's JSON summary (--merge). Any
// bytes are read without a fault of memory; a summary it takes agrees with
// itself (the histograms hold the replies counted, by verdict too), is told
// as a summary line, merges with itself without overflowing unchecked, and
// the same bytes with a line feed after them read the same.
#include "client/records.h"
#include "client/report/stats.h"
#include "client/report/summary.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

SeriesStats series;
SeriesStats again;
SeriesStats merged;
TextBuffer reason;

void check_agrees(const SeriesStats &read)
{
    int64_t replies = read.sent - read.failed;
    if (read.failed > read.sent || read.round_trips.count != replies ||
        read.round_trip_histogram.total != static_cast<uint64_t>(replies))
        abort();
    uint64_t counted = 0;
    for (const auto &verdict : read.verdicts) {
        if (verdict.round_trips.total != static_cast<uint64_t>(verdict.count))
            abort();
        counted += static_cast<uint64_t>(verdict.count);
    }
    if (counted != static_cast<uint64_t>(replies))
        abort();
    if (replies > 0 && (read.round_trips.min_us > read.round_trips.max_us ||
                        histogram_percentile(read.round_trip_histogram, 100) > read.round_trip_histogram.max_us))
        abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *bytes, size_t size)
{
    const char *text = reinterpret_cast<const char *>(bytes);
    bool summary_line = is_summary_line(text, size);
    if (!parse_load_summary(text, size, series, reason)) {
        if (reason[0] == '\0' || strnlen(reason.data(), reason.size()) == reason.size())
            abort(); // every refusal says why
        return 0;
    }
    check_agrees(series);
    if (!summary_line)
        abort(); // a summary read whole is a summary line
    merged = series;
    const char *overflowed = series_merge(merged, series);
    if (overflowed == nullptr && merged.sent != series.sent * 2)
        abort();
    std::vector<char> with_line_feed(text, text + size);
    with_line_feed.push_back('\n');
    if (!parse_load_summary(with_line_feed.data(), with_line_feed.size(), again, reason) || again.sent != series.sent ||
        again.round_trip_histogram.counts != series.round_trip_histogram.counts)
        abort();
    return 0;
}
