// SPDX-License-Identifier: MIT
// The list of URLs of --urls: one a line, read as the series goes through
// it, so that a list of any length keeps the same memory and standard input
// may be a pipe that is still being written. The lines are taken apart by
// a reader that is fed bytes; the reading itself waits through the one
// waiting routine, so that an interrupt cuts it as it cuts any other wait.
#include "client/client.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// A line being taken: at most TEXT_BUF_SIZE - 1 bytes of it are held; a
// longer one is only measured.
struct LineTaker {
    std::array<char, TEXT_BUF_SIZE + 1> line{}; // a URL of the most and its CR
    size_t length = 0;                          // bytes of the line held
    bool too_long = false;                      // it has more than the buffer holds
};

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
    LineTaker taker;
    bool stop_watched = false; // read by a load's event loops: stop_fd is readable once the run is cut
    int stop_fd = 0;
};
UrlList list;

bool is_blank(char c)
{
    return c == ' ' || c == '\t';
}

// Reads more of the list; false at its end, or when an interrupt cut the
// wait for it (*interrupted).
bool read_more(bool *interrupted)
{
    *interrupted = false;
    list.start = 0;
    list.end = 0;
    for (;;) {
        // A load's loop waits for the list beside the descriptor that tells
        // it the run is cut; signals stay the main thread's.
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
        WaitOutcome outcome = list.stop_watched ? WaitOutcome::READY : wait_before_call(list.fd, POLLIN);
        if (outcome == WaitOutcome::INTERRUPTED) {
            *interrupted = true;
            return false;
        }
        ssize_t count = read(list.fd, list.buffer.data(), list.buffer.size());
        if (count > 0) {
            list.end = static_cast<size_t>(count);
            return true;
        }
        if (count < 0 && call_again(count))
            continue;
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
    bool standard_input = strcmp(list.name, "-") == 0;
    list.fd = standard_input ? STDIN_FILENO : open(list.name, O_RDONLY | O_CLOEXEC);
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
    return true;
}

void stop_url_list_with(int fd)
{
    list.stop_fd = fd;
    list.stop_watched = true;
}

const char *url_list_name()
{
    return list.name;
}
