// SPDX-License-Identifier: MIT
// The request text: composed once per run from the settings, echoed with -v.
#include "client/client.h"

#include <cstdarg>
#include <cstdio>

namespace {

// Appends formatted text at *length, refusing a request that would not fit:
// no line of the request is ever cut.
__attribute__((format(printf, 3, 4))) void append_line(TextBuffer &text, size_t *length, const char *format, ...)
{
    va_list args;
    va_start(args, format);
    size_t room = text.size() - *length;
    int written = vsnprintf(text.data() + *length, room, format, args);
    va_end(args);
    if (written < 0 || static_cast<size_t>(written) >= room)
        fail("client: ERROR: request is longer than %d characters\n", TEXT_BUF_SIZE - 1);
    *length += static_cast<size_t>(written);
}

} // namespace

void compose_request(const RunSettings &settings, TextBuffer &request_text, bool hide_credentials)
{
    size_t length = 0;
    append_line(request_text, &length, "%s %s HTTP/1.0\r\n", settings.method, settings.url.data());
    if (settings.force_reload)
        append_line(request_text, &length, "Pragma: no-cache\r\n");
    // Tested on the name, not the descriptor: a body file may open on descriptor 0.
    if (body_file != nullptr)
        append_line(request_text, &length, "Content-length: %lld\r\n", static_cast<long long>(body_size));
    if (!settings.omit_accept)
        append_line(request_text, &length, "Accept: */*\r\n");
    if (settings.if_modified_since != 0)
        append_line(request_text, &length, "If-Modified-Since: %s\r\n", http_date_text(settings.if_modified_since));
    if (settings.hop_limit > -1)
        append_line(request_text, &length, "Max-Forwards: %d\r\n", settings.hop_limit);
    if (settings.send_keep_alive)
        append_line(request_text, &length,
                    settings.port == 80 ? "Connection: keep-alive\r\n" : "Proxy-Connection: keep-alive\r\n");
    if (settings.proxy_credentials[0] != '\0')
        append_line(request_text, &length, "Proxy-Authorization: Basic %s\r\n",
                    hide_credentials ? "<hidden>" : settings.proxy_credentials.data());
    append_line(request_text, &length, "%s", settings.extra_headers.data());
    append_line(request_text, &length, "\r\n");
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
