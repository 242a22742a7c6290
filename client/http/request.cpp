// SPDX-License-Identifier: MIT
// The request text: composed once per run from the settings (or once per
// URL of a list), echoed with -v.
#include "client/http/body.h"
#include "client/records.h"
#include "client/report/report.h"
#include "client/http/request.h"

#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <strings.h>

namespace {

// Appends the pieces of one line at *length; a line that does not fit is
// not appended, and *fits turns false: no line of the request is ever cut.
// The pieces are copied, not formatted: a run that sends a request needs
// none of printf's machinery.
void append_line(TextBuffer &text, size_t *length, bool *fits, std::initializer_list<const char *> pieces)
{
    if (!*fits)
        return;
    size_t at = *length;
    for (const char *piece : pieces) {
        size_t piece_length = strlen(piece);
        if (piece_length >= text.size() - at) {
            text[*length] = '\0';
            *fits = false;
            return;
        }
        memcpy(text.data() + at, piece, piece_length);
        at += piece_length;
    }
    *length = at;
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

// Whether the -H text holds a Connection line of its own.
bool has_connection_line(const char *headers)
{
    constexpr char NAME[] = "connection:";
    for (const char *line = headers; *line != '\0';) {
        if (strncasecmp(line, NAME, sizeof NAME - 1) == 0)
            return true;
        const char *next = strstr(line, "\r\n");
        if (next == nullptr)
            break;
        line = next + 2;
    }
    return false;
}

// The -H text as the request carries it. The classic request inserts it as
// typed, so that a text without its last line end leaves the request with
// no empty line. Every other request (HTTP/1.1, a connection to be kept, a
// load) ends that last line, so that the head ends where a cache looks for
// its end, before any line that follows: a cache that waits for the empty
// line would otherwise hold each request until a time limit cuts it.
void append_extra_headers(const RunSettings &settings, TextBuffer &text, size_t *length, bool *fits)
{
    const char *headers = settings.extra_headers.data();
    append_line(text, length, fits, {headers});
    bool classic = !settings.http11 && !settings.persistent && !settings.send_keep_alive && !settings.load;
    size_t headers_length = strlen(headers);
    // A bare line feed ends a line too: a second line end after it would
    // end the head there.
    bool ended = headers_length > 0 && headers[headers_length - 1] == '\n';
    if (!classic && headers_length > 0 && !ended)
        append_line(text, length, fits, {"\r\n"});
}

// HTTP/1.1 keeps a connection unless told otherwise: a request that is not
// to be followed by another says so last.
void append_connection_close(const RunSettings &settings, TextBuffer &text, size_t *length, bool *fits)
{
    bool asks_to_keep = settings.persistent || settings.send_keep_alive;
    if (!settings.http11 || asks_to_keep || has_connection_line(settings.extra_headers.data()))
        return;
    append_line(text, length, fits, {"Connection: close\r\n"});
}

} // namespace

void url_host(const char *url, TextBuffer &host)
{
    host[0] = '\0';
    const char *authority = strstr(url, "://");
    if (authority == nullptr)
        return;
    authority += 3;
    size_t length = strcspn(authority, "/?#");
    // User information ends at the last '@' of the authority.
    for (size_t i = length; i > 0; i--)
        if (authority[i - 1] == '@') {
            authority += i;
            length -= i;
            break;
        }
    if (length >= host.size())
        length = host.size() - 1;
    memcpy(host.data(), authority, length);
    host[length] = '\0';
}

void compose_request(const RunSettings &settings, TextBuffer &request_text, bool hide_credentials)
{
    if (!compose_request_for(settings, settings.url.data(), request_text, hide_credentials))
        fail("client: ERROR: request is longer than %d characters\n", TEXT_BUF_SIZE - 1);
}

bool compose_request_for(const RunSettings &settings, const char *url, TextBuffer &request_text, bool hide_credentials)
{
    size_t length = 0;
    bool fits = true;
    NumberText number;
    append_line(request_text, &length, &fits,
                {settings.method, " ", url, settings.http11 ? " HTTP/1.1\r\n" : " HTTP/1.0\r\n"});
    if (settings.http11) {
        TextBuffer host;
        url_host(url, host);
        append_line(request_text, &length, &fits, {"Host: ", host.data(), "\r\n"});
    }
    if (settings.force_reload)
        append_line(request_text, &length, &fits, {"Pragma: no-cache\r\n"});
    // Tested on the name, not the descriptor: a body file may open on descriptor 0.
    if (body_file != nullptr)
        append_line(request_text, &length, &fits,
                    {"Content-length: ", number_text(static_cast<uint64_t>(body_size), number), "\r\n"});
    if (!settings.omit_accept)
        append_line(request_text, &length, &fits, {"Accept: */*\r\n"});
    if (settings.if_modified_since != 0)
        append_line(request_text, &length, &fits,
                    {"If-Modified-Since: ", http_date_text(settings.if_modified_since), "\r\n"});
    if (settings.hop_limit > -1)
        append_line(request_text, &length, &fits,
                    {"Max-Forwards: ", number_text(static_cast<uint64_t>(settings.hop_limit), number), "\r\n"});
    if (settings.send_keep_alive)
        append_line(request_text, &length, &fits,
                    {settings.port == 80 ? "Connection: keep-alive\r\n" : "Proxy-Connection: keep-alive\r\n"});
    if (settings.proxy_credentials[0] != '\0')
        append_line(
            request_text, &length, &fits,
            {"Proxy-Authorization: Basic ", hide_credentials ? "<hidden>" : settings.proxy_credentials.data(), "\r\n"});
    append_extra_headers(settings, request_text, &length, &fits);
    append_connection_close(settings, request_text, &length, &fits);
    append_line(request_text, &length, &fits, {"\r\n"});
    return fits;
}

const char *request_as_shown(const RunSettings &settings, const char *url, const TextBuffer &request_text,
                             TextBuffer &shown)
{
    if (settings.proxy_credentials[0] == '\0')
        return request_text.data();
    compose_request_for(settings, url, shown, true);
    return shown.data();
}

void echo_request(const RunSettings &settings, const char *url, const TextBuffer &request_text)
{
    if (settings.verbose == 0)
        return;
    TextBuffer shown;
    fprintf(stderr, "headers: '%s'\n", request_as_shown(settings, url, request_text, shown));
}
