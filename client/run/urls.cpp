// SPDX-License-Identifier: MIT
// The list of URLs of --urls: one a line, read as the series goes through
// it, so that a list of any length keeps the same memory and standard input
// may be a pipe that is still being written. The lines are taken apart by
// a reader that is fed bytes; the reading itself waits through the one
// waiting routine, so that an interrupt cuts it as it cuts any other wait.
#include "client/records.h"
#include "client/report/report.h"
#include "client/run/start.h"
#include "client/run/urls.h"
#include "client/net/wait.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// A line being taken: at most TEXT_BUF_SIZE - 1 bytes of it are held; a
// longer one is only measured, up to LONGEST_LINE.
struct LineTaker {
    std::array<char, TEXT_BUF_SIZE + 1> line{}; // a URL of the most and its CR
    size_t length = 0;                          // bytes of the line held
    size_t measured = 0;                        // bytes of the line taken
    bool too_long = false;                      // it has more than the buffer holds
};

// A source that never ends a line (/dev/zero) is given up after this much
// of one line: it is a bad line, and the list's end.
constexpr size_t LONGEST_LINE = size_t{1} << 20;

// Takes bytes up to the end of a line; returns how many it took and sets
// *complete when that line is whole (its line feed was among them).
size_t take_line(LineTaker &taker, const char *data, size_t length, bool *complete)
{
    const void *found = memchr(data, '\n', length);
    size_t part = found != nullptr ? static_cast<size_t>(static_cast<const char *>(found) - data) : length;
    size_t room = taker.line.size() - 1 - taker.length;
    if (part > room)
        taker.too_long = true;
    size_t held = part < room ? part : room;
    memcpy(taker.line.data() + taker.length, data, held);
    taker.length += held;
    taker.measured += part;
    *complete = found != nullptr;
    return found != nullptr ? part + 1 : part;
}

constexpr size_t READ_CHUNK = size_t{64} * 1024;

// All zero until the list is opened, so that it takes no page of the
// program's initialised data (a run without a list never touches it).
struct UrlList {
    int fd = 0;
    const char *name = nullptr; // as given: "-" for standard input
    bool rereadable = false;    // a file that can be read again from its start
    std::array<char, READ_CHUNK> buffer{};
    size_t start = 0;           // of the bytes not yet taken
    size_t end = 0;             // of the bytes read
    bool at_end = false;        // the input has ended
    int64_t line_number = 0;    // of the last line taken
    int64_t urls_this_pass = 0; // URLs taken since the list began again
    int64_t url_lines = 0;      // lines of URLs (good or bad) since the list began again
    int32_t shard_index = 0;    // --shard: the runner's share of the URL lines
    int32_t shard_count = 0;
    LineTaker taker;
    bool stop_watched = false; // read by a load's event loops: stop_fd is readable once the run is cut
    int stop_fd = 0;
};
UrlList list;

bool is_blank(char c)
{
    return c == ' ' || c == '\t';
}

// Reads more of the list; false at its end, or when an interrupt or the
// run's end cut the wait for it (*interrupted).
bool read_more(bool *interrupted)
{
    *interrupted = false;
    list.start = 0;
    list.end = 0;
    // A list opened without blocking (a FIFO) that has nothing yet is
    // waited for, whether or not calls wait first.
    bool must_wait = false;
    for (;;) {
        // A load's reader waits for the list beside the descriptor that
        // tells it the run is cut; signals stay the main thread's.
        if (list.stop_watched) {
            pollfd watched[] = {{list.fd, POLLIN, 0}, {list.stop_fd, POLLIN, 0}};
            int ready = poll(watched, 2, -1);
            if (ready < 0 && errno != EINTR)
                fail("client: ERROR: %s: %s\n", list.name, strerror(errno));
            if (ready > 0 && watched[1].revents != 0) {
                *interrupted = true;
                return false;
            }
            if (ready <= 0)
                continue;
        }
        WaitOutcome outcome = list.stop_watched ? WaitOutcome::READY
                              : must_wait       ? wait_for_descriptor(list.fd, POLLIN)
                                                : wait_before_call(list.fd, POLLIN);
        if (outcome == WaitOutcome::FAILED)
            fail("client: ERROR: %s: %s\n", list.name, strerror(errno));
        if (outcome != WaitOutcome::READY) {
            *interrupted = true;
            return false;
        }
        ssize_t count = read(list.fd, list.buffer.data(), list.buffer.size());
        if (count > 0) {
            list.end = static_cast<size_t>(count);
            return true;
        }
        if (count < 0 && call_again(count)) {
            must_wait = errno != EINTR;
            continue;
        }
        if (count < 0)
            fail("client: ERROR: %s: %s\n", list.name, strerror(errno));
        list.at_end = true;
        return false;
    }
}

// What a whole line holds: nothing to send (empty, blanks, a comment), a
// URL, or a fault.
UrlRead judge_line(const LineTaker &taker, TextBuffer &url, TextBuffer &message)
{
    const char *text = taker.line.data();
    size_t length = taker.length;
    if (length > 0 && text[length - 1] == '\r' && !taker.too_long)
        length--;
    size_t from = 0;
    while (from < length && is_blank(text[from]))
        from++;
    while (length > from && is_blank(text[length - 1]))
        length--;
    if (from == length && !taker.too_long)
        return UrlRead::SKIPPED;
    if (text[from] == '#')
        return UrlRead::SKIPPED;
    if (taker.too_long || length - from >= url.size()) {
        snprintf(message.data(), message.size(), "URL is longer than %d characters", TEXT_BUF_SIZE - 1);
        return UrlRead::BAD;
    }
    for (size_t i = from; i < length; i++)
        if (static_cast<unsigned char>(text[i]) < 0x20 || text[i] == 0x7F) {
            snprintf(message.data(), message.size(), "URL contains a control character");
            return UrlRead::BAD;
        }
    memcpy(url.data(), text + from, length - from);
    url[length - from] = '\0';
    return UrlRead::URL;
}

} // namespace

void open_url_list(const RunSettings &settings)
{
    if (settings.urls_file == nullptr)
        return;
    list.name = settings.urls_file;
    list.shard_index = settings.shard_index;
    list.shard_count = settings.shard_count;
    bool standard_input = strcmp(list.name, "-") == 0;
    // A FIFO without a writer yet would block the open itself, where
    // nothing can cut it: it is opened without blocking, and its first
    // line waited for as any other.
    list.fd = standard_input ? STDIN_FILENO : open(list.name, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (list.fd < 0)
        fail("client: ERROR: %s: %s\n", list.name, strerror(errno));
    struct stat status {};
    list.rereadable = !standard_input && fstat(list.fd, &status) == 0 && S_ISREG(status.st_mode);
}

UrlRead next_url(TextBuffer &url, TextBuffer &message, int64_t *line_number)
{
    for (;;) {
        if (list.start == list.end && !list.at_end) {
            bool interrupted = false;
            if (!read_more(&interrupted) && interrupted)
                return UrlRead::INTERRUPTED;
        }
        bool complete = false;
        if (list.start < list.end) {
            list.start += take_line(list.taker, list.buffer.data() + list.start, list.end - list.start, &complete);
            if (!complete && list.taker.measured >= LONGEST_LINE) {
                list.at_end = true;
                list.start = list.end;
                complete = true;
            }
        } else if (list.at_end) {
            // A last line without its line feed is a line all the same.
            if (list.taker.length == 0 && !list.taker.too_long)
                return UrlRead::END;
            complete = true;
        }
        if (!complete)
            continue;
        list.line_number++;
        UrlRead read = judge_line(list.taker, url, message);
        list.taker = LineTaker{};
        if (read == UrlRead::SKIPPED)
            continue;
        if (!shard_takes_line(++list.url_lines, list.shard_index, list.shard_count))
            continue;
        if (read == UrlRead::URL)
            list.urls_this_pass++;
        *line_number = list.line_number;
        return read;
    }
}

bool restart_url_list()
{
    // A list that gave nothing to send would only be read again and again.
    if (!list.rereadable || list.urls_this_pass == 0 || lseek(list.fd, 0, SEEK_SET) != 0)
        return false;
    list.start = 0;
    list.end = 0;
    list.at_end = false;
    list.line_number = 0;
    list.urls_this_pass = 0;
    list.url_lines = 0;
    return true;
}

namespace {

constexpr size_t LINES_AHEAD = 64;                     // the most lines read ahead of a load
constexpr int64_t SOONEST_LOOK_US = 1000;              // a loop that found no line looks again after this
constexpr int64_t LATEST_LOOK_US = int64_t{20} * 1000; // and, the list silent for long, at most this late

struct LineAhead {
    UrlRead read = UrlRead::END;
    int64_t line_number = 0;
    TextBuffer url;     // with URL
    TextBuffer message; // with BAD
};

// The lines read ahead, in a ring, and what the reader and the loops tell
// each other. All zero until a load reads its list ahead.
struct ListAhead {
    pthread_mutex_t lock;
    pthread_cond_t room;    // the reader waits on it while the ring is full
    LineAhead *lines;       // LINES_AHEAD of them
    size_t first;           // the oldest line not taken
    size_t count;           // lines not taken
    bool ended;             // the reader has read the last line
    int64_t empty_since_us; // when the ring was last found empty, 0 while it holds lines
    bool cycle;
    pthread_t reader;
};
ListAhead ahead;

// The reader: the list's lines into the ring as fast as the loops take
// them, until the list ends or the run is cut.
void *read_ahead(void *)
{
    LineAhead taken;
    for (;;) {
        taken.read = next_url(taken.url, taken.message, &taken.line_number);
        if (taken.read == UrlRead::END && ahead.cycle && restart_url_list())
            taken.read = next_url(taken.url, taken.message, &taken.line_number);
        pthread_mutex_lock(&ahead.lock);
        if (taken.read == UrlRead::END || taken.read == UrlRead::INTERRUPTED) {
            ahead.ended = true;
            pthread_mutex_unlock(&ahead.lock);
            return nullptr;
        }
        while (ahead.count == LINES_AHEAD)
            pthread_cond_wait(&ahead.room, &ahead.lock);
        LineAhead &slot = ahead.lines[(ahead.first + ahead.count) % LINES_AHEAD];
        slot.read = taken.read;
        slot.line_number = taken.line_number;
        // Only the text that the line holds is copied.
        TextBuffer &text = taken.read == UrlRead::URL ? taken.url : taken.message;
        TextBuffer &into = taken.read == UrlRead::URL ? slot.url : slot.message;
        memcpy(into.data(), text.data(), strlen(text.data()) + 1);
        ahead.count++;
        pthread_mutex_unlock(&ahead.lock);
    }
}

} // namespace

void read_url_list_ahead(bool cycle, int stop_fd)
{
    list.stop_fd = stop_fd;
    list.stop_watched = true;
    pthread_mutex_init(&ahead.lock, nullptr);
    pthread_cond_init(&ahead.room, nullptr);
    ahead.lines = static_cast<LineAhead *>(xcalloc(LINES_AHEAD, sizeof(LineAhead)));
    ahead.cycle = cycle;
    if (pthread_create(&ahead.reader, nullptr, read_ahead, nullptr) != 0)
        fail("client: ERROR: a thread for the list of URLs could not be started\n");
    pthread_detach(ahead.reader); // it may wait for a list that never comes when the run ends
}

UrlRead take_url_read_ahead(TextBuffer &url, TextBuffer &message, int64_t *line_number, int64_t now_us,
                            int64_t *look_again_us)
{
    pthread_mutex_lock(&ahead.lock);
    if (ahead.count == 0) {
        UrlRead read = ahead.ended ? UrlRead::END : UrlRead::NOT_YET;
        if (ahead.empty_since_us == 0)
            ahead.empty_since_us = now_us;
        // A quarter of the silence so far: a list that pauses long is
        // looked at seldom, one that keeps pace soon.
        int64_t wait_us = (now_us - ahead.empty_since_us) / 4;
        wait_us = wait_us < SOONEST_LOOK_US ? SOONEST_LOOK_US : wait_us > LATEST_LOOK_US ? LATEST_LOOK_US : wait_us;
        *look_again_us = now_us + wait_us;
        pthread_mutex_unlock(&ahead.lock);
        return read;
    }
    const LineAhead &slot = ahead.lines[ahead.first];
    const TextBuffer &text = slot.read == UrlRead::URL ? slot.url : slot.message;
    TextBuffer &into = slot.read == UrlRead::URL ? url : message;
    memcpy(into.data(), text.data(), strlen(text.data()) + 1);
    *line_number = slot.line_number;
    UrlRead read = slot.read;
    ahead.first = (ahead.first + 1) % LINES_AHEAD;
    ahead.count--;
    ahead.empty_since_us = 0;
    pthread_cond_signal(&ahead.room);
    pthread_mutex_unlock(&ahead.lock);
    return read;
}

const char *url_list_name()
{
    return list.name;
}
