// SPDX-License-Identifier: MIT
// The list of URLs.
#ifndef CLIENT_RUN_URLS_H
#define CLIENT_RUN_URLS_H

#include <cstdint>

#include "client/records.h"

// The list of URLs of --urls (urls.cpp): opened once (or the run ends),
// then read a line at a time as the series goes.
enum class UrlRead {
    URL,         // url holds the next URL
    BAD,         // the line cannot be sent: message says why
    SKIPPED,     // empty, blank or a comment (never returned)
    END,         // the list has ended
    INTERRUPTED, // an interrupt cut the wait for the next line
    NOT_YET,     // read ahead: no line has come yet
};
void open_url_list(const RunSettings &settings);
UrlRead next_url(TextBuffer &url, TextBuffer &message, int64_t *line_number);
// Goes back to the start of the list; false when it cannot be read again
// (standard input, a pipe) or gave nothing to send.
bool restart_url_list();
const char *url_list_name();
// A load's list is read ahead by a thread of its own into a bounded queue,
// once through or, with cycle, again and again; its wait for more of the
// list ends, as an interrupt would end it, once stop_fd is readable.
void read_url_list_ahead(bool cycle, int stop_fd);
// The next line read ahead, without waiting: URL or BAD with its line
// number, END once the list has ended, NOT_YET while none has come (then
// *look_again_us says when to look again: soon after a line came, less
// often the longer the list has been silent).
UrlRead take_url_read_ahead(TextBuffer &url, TextBuffer &message, int64_t *line_number, int64_t now_us,
                            int64_t *look_again_us);

#endif
