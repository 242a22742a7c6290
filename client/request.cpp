// SPDX-License-Identifier: MIT
// The request text: composed once per run from the settings, echoed with -v.
#include "client/client.h"

#include <cstdio>
#include <cstring>
#include <initializer_list>

namespace {

// Appends the pieces of one line at *length, refusing a request that would
// not fit: no line of the request is ever cut. The pieces are copied, not
// formatted: a run that sends a request needs none of printf's machinery.
void append_line(TextBuffer &text, size_t *length, std::initializer_list<const char *> pieces)
{
    for (const char *piece : pieces) {
        size_t piece_length = strlen(piece);
        if (piece_length >= text.size() - *length)
            fail("client: ERROR: request is longer than %d characters\n", TEXT_BUF_SIZE - 1);
        memcpy(text.data() + *length, piece, piece_length);
        *length += piece_length;
    }
    text[*length] = '\0';
}

// The decimal digits of value.
using NumberText = std::array<char, 24>; // the digits of any 64-bit value and a terminator

const char *number_text(uint64_t value, NumberText &text)
{
    size_t at = text.size() - 1;
    text[at] = '\0';
    do {
        text[--at] = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value != 0);
    return text.data() + at;
}

} // namespace

void compose_request(const RunSettings &settings, TextBuffer &request_text, bool hide_credentials)
{
    size_t length = 0;
    NumberText number;
    append_line(request_text, &length, {settings.method, " ", settings.url.data(), " HTTP/1.0\r\n"});
    if (settings.force_reload)
        append_line(request_text, &length, {"Pragma: no-cache\r\n"});
    // Tested on the name, not the descriptor: a body file may open on descriptor 0.
    if (body_file != nullptr)
        append_line(request_text, &length,
                    {"Content-length: ", number_text(static_cast<uint64_t>(body_size), number), "\r\n"});
    if (!settings.omit_accept)
        append_line(request_text, &length, {"Accept: */*\r\n"});
    if (settings.if_modified_since != 0)
        append_line(request_text, &length, {"If-Modified-Since: ", http_date_text(settings.if_modified_since), "\r\n"});
    if (settings.hop_limit > -1)
        append_line(request_text, &length,
                    {"Max-Forwards: ", number_text(static_cast<uint64_t>(settings.hop_limit), number), "\r\n"});
    if (settings.send_keep_alive)
        append_line(request_text, &length,
                    {settings.port == 80 ? "Connection: keep-alive\r\n" : "Proxy-Connection: keep-alive\r\n"});
    if (settings.proxy_credentials[0] != '\0')
        append_line(
            request_text, &length,
            {"Proxy-Authorization: Basic ", hide_credentials ? "<hidden>" : settings.proxy_credentials.data(), "\r\n"});
    append_line(request_text, &length, {settings.extra_headers.data()});
    append_line(request_text, &length, {"\r\n"});
}

const char *request_as_shown(const RunSettings &settings, const TextBuffer &request_text, TextBuffer &shown)
{
    if (settings.proxy_credentials[0] == '\0')
        return request_text.data();
    compose_request(settings, shown, true);
    return shown.data();
}

void echo_request(const RunSettings &settings, const TextBuffer &request_text)
{
    if (settings.verbose == 0)
        return;
    TextBuffer shown;
    fprintf(stderr, "headers: '%s'\n", request_as_shown(settings, request_text, shown));
}
