// SPDX-License-Identifier: MIT
// --merge: the summaries of earlier load runs, read from their JSON Lines,
// shown as the summary of one run. Every summary line of every file is one
// run, so that a stream of several runs (cat a.json b.json) merges them all.
// Each file is read in chunks of a fixed size and each summary line is
// merged as soon as it has ended, so that a file of millions of records, or
// of many runs, takes no more memory than one summary line.
#include "client/report/merge.h"
#include "client/report/output.h"
#include "client/records.h"
#include "client/report/report.h"
#include "client/report/stats.h"
#include "client/report/summary.h"
#include "client/net/wait.h"
#include "support/support.h"

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr size_t CHUNK_SIZE = size_t{64} * 1024;
// The most bytes of a summary line, its line feed left out.
constexpr size_t MOST_LINE_LENGTH = LOAD_SUMMARY_TEXT_SIZE - 1;

// A file as the system tells it apart: the same device and inode are the
// same file under any name (a.json and ./a.json, a hard link, the file that
// standard input reads and "-").
struct FileIdentity {
    dev_t device;
    ino_t inode;
};

// The runs merged, each shown by its identity and its requests before the
// total; past MOST_RUNS_SHOWN of them only their number is told.
constexpr size_t MOST_RUNS_SHOWN = 1000;
struct RunMerged {
    RunIdentity identity;
    int64_t requests = 0;
};
struct RunsMerged {
    std::array<RunMerged, MOST_RUNS_SHOWN> shown;
    int64_t count = 0;
};
RunsMerged runs_merged;

void note_run_merged(const SeriesStats &run)
{
    if (runs_merged.count < static_cast<int64_t>(MOST_RUNS_SHOWN))
        runs_merged.shown[static_cast<size_t>(runs_merged.count)] = {run.load.identity, run.sent};
    runs_merged.count++;
}

// One line a run, in the order read: its label, shard and start ("-" where
// its summary does not tell), and its requests.
void print_runs_merged()
{
    int64_t shown = runs_merged.count < static_cast<int64_t>(MOST_RUNS_SHOWN) ? runs_merged.count
                                                                              : static_cast<int64_t>(MOST_RUNS_SHOWN);
    for (int64_t index = 0; index < shown; index++) {
        const RunMerged &run = runs_merged.shown[static_cast<size_t>(index)];
        const RunIdentity &identity = run.identity;
        char shard[32] = "-";
        char started[40] = "-";
        if (identity.shard_count > 0)
            snprintf(shard, sizeof shard, "%d/%d", identity.shard_index, identity.shard_count);
        if (identity.started_wall_us > 0)
            format_rfc3339_ms(started, sizeof started, identity.started_wall_us);
        fprintf(stderr, "run %lld: label %s, shard %s, started at %s, %lld requests\n",
                static_cast<long long>(index) + 1, identity.label[0] != '\0' ? identity.label.data() : "-", shard,
                started, static_cast<long long>(run.requests));
    }
    if (runs_merged.count > shown)
        fprintf(stderr, "and %lld runs more\n", static_cast<long long>(runs_merged.count - shown));
}

// A file's merge as its bytes go by: the line under way, kept while it may
// be a summary line, and the series merged so far.
struct FileMerge {
    const char *shown = nullptr; // the file's name in messages
    char *line = nullptr;        // the first bytes of the line under way (MOST_LINE_LENGTH)
    size_t line_length = 0;
    bool passing = false;          // the line under way is no summary line: its bytes go by
    SeriesStats *merged = nullptr; // every run so far, of this file and the ones before
    SeriesStats *one = nullptr;    // the run of the summary line read last
    int64_t summary_lines = 0;     // of this file
};

// At the end of a line: a summary line is read and merged, and the next
// line begins. A summary line that cannot be read, or whose figures would
// overflow the sums of the merge, ends the run.
void end_line(FileMerge &file)
{
    if (!file.passing && is_summary_line(file.line, file.line_length)) {
        TextBuffer reason;
        if (!parse_load_summary(file.line, file.line_length, *file.one, reason))
            fail("client: ERROR: %s: %s\n", file.shown, reason.data());
        const char *overflowed = series_merge(*file.merged, *file.one);
        if (overflowed != nullptr)
            fail("client: ERROR: %s: the merged \"%s\" overflows\n", file.shown, overflowed);
        note_run_merged(*file.one);
        file.summary_lines++;
    }
    file.line_length = 0;
    file.passing = false;
}

// Takes the bytes of data into the merge: a line is copied while it fits;
// one that does not is a summary line too long, or passes by.
void merge_bytes(FileMerge &file, const char *data, size_t length)
{
    while (length > 0) {
        const auto *newline = static_cast<const char *>(memchr(data, '\n', length));
        size_t piece = newline != nullptr ? static_cast<size_t>(newline - data) : length;
        if (!file.passing) {
            size_t room = MOST_LINE_LENGTH - file.line_length;
            size_t copied = piece < room ? piece : room;
            memcpy(file.line + file.line_length, data, copied);
            file.line_length += copied;
            if (copied < piece) {
                if (is_summary_line(file.line, file.line_length))
                    fail("client: ERROR: %s: a summary line is longer than %zu bytes\n", file.shown, MOST_LINE_LENGTH);
                file.passing = true;
            }
        }
        if (newline == nullptr)
            return;
        end_line(file);
        data += piece + 1;
        length -= piece + 1;
    }
}

// Reads the file path ("-": standard input) to its end, merging each of its
// summary lines; a file that cannot be read ends the run.
void merge_file(const char *path, FileMerge &file)
{
    static std::array<char, CHUNK_SIZE> chunk;
    bool standard_input = strcmp(path, "-") == 0;
    int fd = standard_input ? STDIN_FILENO : open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        fail("client: ERROR: %s: %s\n", file.shown, strerror(errno));
    for (;;) {
        ssize_t got = read(fd, chunk.data(), chunk.size());
        if (resume_after(got))
            continue;
        if (got < 0)
            fail("client: ERROR: %s: %s\n", file.shown, strerror(errno));
        if (got == 0)
            break;
        merge_bytes(file, chunk.data(), static_cast<size_t>(got));
    }
    end_line(file); // a last line without its line feed
    if (!standard_input)
        close(fd);
}

const char *shown_name(const char *path)
{
    return strcmp(path, "-") == 0 ? "standard input" : path;
}

// Refuses a command line that names one file twice, by device and inode,
// before any file is read: its runs would count twice. A file that cannot
// be looked at ends the run with the system's reason.
void refuse_files_given_twice(const RunSettings &settings)
{
    auto *identities = static_cast<FileIdentity *>(xcalloc(settings.merge_file_count, sizeof(FileIdentity)));
    for (int i = 0; i < settings.merge_file_count; i++) {
        const char *path = settings.merge_files[i];
        struct stat status {};
        int looked = strcmp(path, "-") == 0 ? fstat(STDIN_FILENO, &status) : stat(path, &status);
        if (looked != 0)
            fail("client: ERROR: %s: %s\n", shown_name(path), strerror(errno));
        identities[i] = {status.st_dev, status.st_ino};
        for (int earlier = 0; earlier < i; earlier++)
            if (identities[earlier].device == status.st_dev && identities[earlier].inode == status.st_ino)
                fail("client: --merge: %s is given twice\n", shown_name(path));
    }
    xdispose(identities);
}

} // namespace

void run_merge(const RunSettings &settings)
{
    static std::array<char, MOST_LINE_LENGTH> line;
    static SeriesStats merged;
    static SeriesStats one;
    refuse_files_given_twice(settings);
    for (int i = 0; i < settings.merge_file_count; i++) {
        const char *path = settings.merge_files[i];
        FileMerge file;
        file.shown = shown_name(path);
        file.line = line.data();
        file.merged = &merged;
        file.one = &one;
        merge_file(path, file);
        if (file.summary_lines == 0)
            fail("client: ERROR: %s: no summary line (a JSON object with \"summary\": true)\n", file.shown);
    }
    if (settings.format != OutputFormat::JSON)
        print_runs_merged();
    show_load_summary(settings, merged);
    if (fflush(stdout) != 0)
        fail_standard_output();
    exit(0);
}
