// SPDX-License-Identifier: MIT
// --merge: the summaries of earlier load runs, read from their JSON Lines,
// shown as the summary of one run. Each file is read in chunks of a fixed
// size and only its last summary line is kept, so that a file of millions
// of records takes no more memory than one summary line.
#include "client/client.h"
#include "client/summary.h"

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>
#include <utility>

namespace {

constexpr size_t CHUNK_SIZE = size_t{64} * 1024;
constexpr size_t START_LENGTH = sizeof SUMMARY_LINE_START - 1;

// The lines of a file as they go by: the line under way, kept while it may
// be a summary line, and the last summary line read whole.
struct SummaryScan {
    char *line = nullptr; // the line under way (LOAD_SUMMARY_TEXT_SIZE bytes)
    size_t line_length = 0;
    bool passing = false;       // the line under way is no summary line: its bytes go by
    bool line_too_long = false; // it did not fit
    char *last = nullptr;       // the last summary line (LOAD_SUMMARY_TEXT_SIZE bytes)
    size_t last_length = 0;
    bool found = false;         // a summary line has been read
    bool last_too_long = false; // the last one did not fit
};

// At the end of a line: a summary line becomes the last one (its buffer
// and the line's change places), and the next line begins.
void end_line(SummaryScan &scan)
{
    if (!scan.passing && scan.line_length >= START_LENGTH) {
        scan.found = true;
        scan.last_too_long = scan.line_too_long;
        if (!scan.line_too_long) {
            std::swap(scan.line, scan.last);
            scan.last_length = scan.line_length;
        }
    }
    scan.line_length = 0;
    scan.passing = false;
    scan.line_too_long = false;
}

// Takes the bytes of data into the scan: a line is copied only while it
// begins as a summary line does.
void scan_bytes(SummaryScan &scan, const char *data, size_t length)
{
    while (length > 0) {
        const auto *newline = static_cast<const char *>(memchr(data, '\n', length));
        size_t piece = newline != nullptr ? static_cast<size_t>(newline - data) : length;
        if (!scan.passing) {
            size_t room = LOAD_SUMMARY_TEXT_SIZE - scan.line_length;
            size_t copied = piece < room ? piece : room;
            memcpy(scan.line + scan.line_length, data, copied);
            scan.line_length += copied;
            scan.line_too_long = scan.line_too_long || copied < piece;
            size_t compared = scan.line_length < START_LENGTH ? scan.line_length : START_LENGTH;
            scan.passing = memcmp(scan.line, SUMMARY_LINE_START, compared) != 0;
        }
        if (newline == nullptr)
            return;
        end_line(scan);
        data += piece + 1;
        length -= piece + 1;
    }
}

// Reads the file path ("-": standard input) to its end, keeping its last
// summary line; a file that cannot be read ends the run.
void scan_file(const char *path, const char *shown, SummaryScan &scan)
{
    static std::array<char, CHUNK_SIZE> chunk;
    bool standard_input = strcmp(path, "-") == 0;
    int fd = standard_input ? STDIN_FILENO : open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        fail("client: ERROR: %s: %s\n", shown, strerror(errno));
    for (;;) {
        ssize_t got = read(fd, chunk.data(), chunk.size());
        if (resume_after(got))
            continue;
        if (got < 0)
            fail("client: ERROR: %s: %s\n", shown, strerror(errno));
        if (got == 0)
            break;
        scan_bytes(scan, chunk.data(), static_cast<size_t>(got));
    }
    end_line(scan); // a last line without its line feed
    if (!standard_input)
        close(fd);
}

} // namespace

void run_merge(const RunSettings &settings)
{
    static std::array<char, LOAD_SUMMARY_TEXT_SIZE> lines[2];
    static SeriesStats merged;
    static SeriesStats one;
    TextBuffer reason;
    for (int i = 0; i < settings.merge_file_count; i++) {
        const char *path = settings.merge_files[i];
        const char *shown = strcmp(path, "-") == 0 ? "standard input" : path;
        SummaryScan scan;
        scan.line = lines[0].data();
        scan.last = lines[1].data();
        scan_file(path, shown, scan);
        if (!scan.found)
            fail("client: ERROR: %s: no summary line (a line that begins %s)\n", shown, SUMMARY_LINE_START);
        if (scan.last_too_long)
            fail("client: ERROR: %s: its last summary line is longer than %zu bytes\n", shown,
                 LOAD_SUMMARY_TEXT_SIZE - 1);
        if (!parse_load_summary(scan.last, scan.last_length, one, reason))
            fail("client: ERROR: %s: %s\n", shown, reason.data());
        series_merge(merged, one);
    }
    show_load_summary(settings, merged);
    if (fflush(stdout) != 0)
        fail_standard_output();
    exit(0);
}
