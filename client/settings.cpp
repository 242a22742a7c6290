// SPDX-License-Identifier: MIT
// The command line: the URL argument, the options and the "mgr:" rewrite.
#include "client/client.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

namespace {

constexpr char OPTION_STRING[] = "ah:l:P:i:km:p:rsvt:g:p:I:H:?";
constexpr int MAX_PORT = 65535;

// The copies that a repeated -m, -t or -P replaces.
char *method_copy = nullptr;
char *body_file_copy = nullptr;

// Duplicates text into copy, releasing the copy it replaces.
const char *replace_copy(char *&copy, const char *text)
{
    char *replacement = xstrdup(text);
    xdispose(copy);
    copy = replacement;
    return copy;
}

// Reads a number as atoi does (leading blanks, a sign, digits; no digits gives
// 0), and tells in *has_digits whether there were any. Returns false, leaving
// value alone, when it lies outside 32 bits.
bool read_int(const char *text, int32_t *value, bool *has_digits = nullptr)
{
    char *end = nullptr;
    errno = 0;
    long number = strtol(text, &end, 10);
    if (has_digits != nullptr)
        *has_digits = end != text;
    if (errno == ERANGE || number < INT32_MIN || number > INT32_MAX)
        return false;
    *value = static_cast<int32_t>(number);
    return true;
}

int32_t read_int_or_usage(const char *text, const char *argv0)
{
    int32_t value = 0;
    if (!read_int(text, &value))
        usage(argv0);
    return value;
}

// -p: a value without digits keeps the port; one not above 0 gives the
// default; one above 65535 or outside 32 bits is refused.
void set_port(const char *text, const char *argv0, RunSettings &settings)
{
    int32_t value = 0;
    bool has_digits = false;
    if (!read_int(text, &value, &has_digits) || value > MAX_PORT)
        usage(argv0);
    if (has_digits)
        settings.port = value;
    if (settings.port <= 0)
        settings.port = DEFAULT_CACHE_PORT;
}

// -I: whole seconds, kept as milliseconds; the product must be positive and
// fit 32 bits.
void set_ping_interval(const char *text, const char *argv0, RunSettings &settings)
{
    int64_t interval_ms = int64_t{read_int_or_usage(text, argv0)} * 1000;
    if (interval_ms <= 0 || interval_ms > INT32_MAX)
        usage(argv0);
    settings.ping_interval_ms = static_cast<int32_t>(interval_ms);
}

// -H: a non-empty value replaces the text, each typed backslash-n pair
// becoming CR LF in place.
void set_extra_headers(const char *text, RunSettings &settings)
{
    if (text[0] == '\0')
        return;
    size_t length = strlen(text);
    if (length >= settings.extra_headers.size())
        fail("client: ERROR: extra headers are longer than %d characters\n", TEXT_BUF_SIZE - 1);
    memcpy(settings.extra_headers.data(), text, length + 1);
    for (char *pair = strstr(settings.extra_headers.data(), "\\n"); pair != nullptr;
         pair = strstr(pair + 2, "\\n")) {
        pair[0] = '\r';
        pair[1] = '\n';
    }
}

} // namespace

void parse_command_line(int argc, char **argv, RunSettings &settings)
{
    const char *argv0 = argc > 0 && argv[0] != nullptr ? argv[0] : "client";
    if (argc < 2)
        usage(argv0);

    // The URL is the last argument, taken before getopt sees anything, even
    // when getopt later reads it as an option value.
    const char *last = argv[argc - 1];
    if (last[0] == '-')
        usage(argv0);
    size_t url_length = strlen(last);
    if (url_length >= settings.url.size())
        fail("client: ERROR: URL is longer than %d characters\n", TEXT_BUF_SIZE - 1);
    memcpy(settings.url.data(), last, url_length + 1);

    int option;
    while ((option = getopt(argc, argv, OPTION_STRING)) != -1) {
        switch (option) {
        case 'a': settings.omit_accept = true; break;
        case 'h': settings.cache_host = optarg; break;
        case 'l': settings.bind_host = optarg; break;
        case 'P': body_file = replace_copy(body_file_copy, optarg); break;
        case 'i': settings.if_modified_since = read_int_or_usage(optarg, argv0); break;
        case 'k': settings.send_keep_alive = true; break;
        case 'm': settings.method = replace_copy(method_copy, optarg); break;
        case 'p': set_port(optarg, argv0, settings); break;
        case 'r': settings.force_reload = true; break;
        case 's': settings.print_reply = false; break;
        case 'v': settings.verbose++; break;
        case 't':
            settings.method = replace_copy(method_copy, "TRACE");
            settings.hop_limit = read_int_or_usage(optarg, argv0);
            break;
        case 'g':
            settings.ping_mode = true;
            settings.ping_count = read_int_or_usage(optarg, argv0);
            settings.print_reply = false;
            break;
        case 'I': set_ping_interval(optarg, argv0, settings); break;
        case 'H': set_extra_headers(optarg, settings); break;
        default: usage(argv0);
        }
    }
}

void rewrite_manager_url(RunSettings &settings)
{
    if (strncmp(settings.url.data(), "mgr:", 4) != 0)
        return;
    char *rest = xstrdup(settings.url.data() + 4);
    TextBuffer shown;
    int length = snprintf(settings.url.data(), settings.url.size(), "cache_object://%s/%s",
                          shown_host(settings.cache_host, shown), rest);
    xdispose(rest);
    if (length < 0 || length >= TEXT_BUF_SIZE)
        fail("client: ERROR: URL is longer than %d characters\n", TEXT_BUF_SIZE - 1);
}

// A line break in the request line would let it carry header lines of its own.
void check_request_fields(const RunSettings &settings)
{
    if (strpbrk(settings.method, "\r\n") != nullptr)
        fail("client: ERROR: method contains a line break\n");
    if (strpbrk(settings.url.data(), "\r\n") != nullptr)
        fail("client: ERROR: URL contains a line break\n");
}
