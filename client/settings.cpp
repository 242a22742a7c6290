// SPDX-License-Identifier: MIT
// The command line: the URL argument, the options and the "mgr:" rewrite.
#include "client/client.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <getopt.h>
#include <unistd.h>

namespace {

constexpr char OPTION_STRING[] = "ah:l:P:i:km:p:rsvt:g:p:I:H:?";
constexpr int MAX_PORT = 65535;

// The long options, beside the short ones; their values are past any short
// option character.
enum LongOption {
    LONG_HELP = 256,
    LONG_VERSION,
    LONG_TIMEOUT,
    LONG_CONNECT_TIMEOUT,
    LONG_INTERVAL,
    LONG_KEEP_GOING,
    LONG_FORMAT,
    LONG_CHECK,
    LONG_WARNING,
    LONG_CRITICAL,
    LONG_TLS,
    LONG_CACERT,
    LONG_INSECURE,
    LONG_PROXY_USER,
    LONG_HTTP11,
    LONG_PERSISTENT,
    LONG_URLS,
};
constexpr option LONG_OPTIONS[] = {
    {"help", no_argument, nullptr, LONG_HELP},
    {"version", no_argument, nullptr, LONG_VERSION},
    {"timeout", required_argument, nullptr, LONG_TIMEOUT},
    {"connect-timeout", required_argument, nullptr, LONG_CONNECT_TIMEOUT},
    {"interval", required_argument, nullptr, LONG_INTERVAL},
    {"keep-going", no_argument, nullptr, LONG_KEEP_GOING},
    {"format", required_argument, nullptr, LONG_FORMAT},
    {"check", no_argument, nullptr, LONG_CHECK},
    {"warning", required_argument, nullptr, LONG_WARNING},
    {"critical", required_argument, nullptr, LONG_CRITICAL},
    {"tls", no_argument, nullptr, LONG_TLS},
    {"cacert", required_argument, nullptr, LONG_CACERT},
    {"insecure", no_argument, nullptr, LONG_INSECURE},
    {"proxy-user", required_argument, nullptr, LONG_PROXY_USER},
    {"http1.1", no_argument, nullptr, LONG_HTTP11},
    {"persistent", no_argument, nullptr, LONG_PERSISTENT},
    {"urls", required_argument, nullptr, LONG_URLS},
    {nullptr, 0, nullptr, 0},
};

constexpr int64_t US_PER_SECOND = 1000000;
constexpr int64_t MOST_TIMEOUT_US = int64_t{24} * 3600 * US_PER_SECOND; // a day
constexpr int64_t DEFAULT_CHECK_INTERVAL_MS = 200;
constexpr int32_t DEFAULT_CHECK_COUNT = 5;

// Whether argument names option, whole or by an abbreviation of at least
// shortest characters that getopt_long takes for it; a value after "=" is
// left aside.
bool names_option(const char *argument, const char *option, size_t shortest)
{
    size_t length = strcspn(argument, "=");
    return length >= shortest && length <= strlen(option) && strncmp(argument, option, length) == 0;
}

// Whether the command line asks for --check, so that even a refused command
// line (--check=1 included) exits as a check does.
bool asks_for_check(int argc, char **argv)
{
    for (int i = 1; i < argc && strcmp(argv[i], "--") != 0; i++)
        if (names_option(argv[i], "--check", 4))
            return true;
    return false;
}

// Whether the command line gives a list of URLs (--urls), so that its last
// argument is no URL.
bool asks_for_url_list(int argc, char **argv)
{
    for (int i = 1; i < argc && strcmp(argv[i], "--") != 0; i++)
        if (names_option(argv[i], "--urls", 3))
            return true;
    return false;
}

// --help or --version as the last argument answers before the URL is looked
// for; elsewhere getopt_long finds them.
void answer_help_or_version(const char *last, const char *argv0)
{
    if (strchr(last, '=') != nullptr)
        return; // neither takes a value: getopt_long refuses it
    if (names_option(last, "--help", 3))
        print_help(argv0);
    if (names_option(last, "--version", 3))
        print_version();
}

// Reads a decimal number such as 2.5 or 0.25 (digits, at most one point, no
// sign or exponent) scaled by unit, into *value; digits beyond the unit's
// resolution are dropped. False for anything else, or above most.
bool read_decimal(const char *text, int64_t unit, int64_t most, int64_t *value)
{
    int64_t whole = 0;
    int64_t fraction = 0;
    int64_t fraction_unit = unit;
    bool digits = false;
    const char *at = text;
    for (; *at >= '0' && *at <= '9'; at++, digits = true) {
        whole = whole * 10 + (*at - '0');
        if (whole > most / unit)
            return false;
    }
    if (*at == '.') {
        for (at++; *at >= '0' && *at <= '9'; at++, digits = true) {
            fraction_unit /= 10;
            fraction += (*at - '0') * fraction_unit;
        }
    }
    if (!digits || *at != '\0')
        return false;
    int64_t result = whole * unit + fraction;
    if (result > most)
        return false;
    *value = result;
    return true;
}

int64_t read_decimal_or_usage(const char *text, int64_t unit, int64_t most, const char *argv0)
{
    int64_t value = 0;
    if (!read_decimal(text, unit, most, &value))
        usage(argv0);
    return value;
}

OutputFormat read_format(const char *text, const char *argv0)
{
    if (strcmp(text, "classic") == 0)
        return OutputFormat::CLASSIC;
    if (strcmp(text, "detail") == 0)
        return OutputFormat::DETAIL;
    if (strcmp(text, "json") == 0)
        return OutputFormat::JSON;
    usage(argv0);
}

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
    for (char *pair = strstr(settings.extra_headers.data(), "\\n"); pair != nullptr; pair = strstr(pair + 2, "\\n")) {
        pair[0] = '\r';
        pair[1] = '\n';
    }
}

} // namespace

void parse_command_line(int argc, char **argv, RunSettings &settings)
{
    const char *argv0 = argc > 0 && argv[0] != nullptr ? argv[0] : "client";
    if (asks_for_check(argc, argv))
        fail_as_check();
    if (argc < 2)
        usage(argv0);

    // The URL is the last argument, taken before getopt sees anything, even
    // when getopt later reads it as an option value; a list of URLs takes
    // its place.
    const char *last = argv[argc - 1];
    bool url_list = asks_for_url_list(argc, argv);
    if (last[0] == '-' && !url_list) {
        answer_help_or_version(last, argv0);
        usage(argv0);
    }
    size_t url_length = url_list ? 0 : strlen(last);
    if (url_length >= settings.url.size())
        fail("client: ERROR: URL is longer than %d characters\n", TEXT_BUF_SIZE - 1);
    memcpy(settings.url.data(), url_list ? "" : last, url_length + 1);

    bool count_given = false;    // -g, which --check would otherwise set
    bool interval_given = false; // -I or --interval, the same
    bool thresholds_given = false;
    char *asked_user = nullptr; // --proxy-user without its password
    int option;
    while ((option = getopt_long(argc, argv, OPTION_STRING, LONG_OPTIONS, nullptr)) != -1) {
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
            count_given = true;
            break;
        case 'I':
            set_ping_interval(optarg, argv0, settings);
            interval_given = true;
            break;
        case 'H': set_extra_headers(optarg, settings); break;
        case LONG_HELP: print_help(argv0);
        case LONG_VERSION: print_version();
        case LONG_TIMEOUT:
            settings.timeout_us = read_decimal_or_usage(optarg, US_PER_SECOND, MOST_TIMEOUT_US, argv0);
            break;
        case LONG_CONNECT_TIMEOUT:
            settings.connect_timeout_us = read_decimal_or_usage(optarg, US_PER_SECOND, MOST_TIMEOUT_US, argv0);
            break;
        case LONG_INTERVAL:
            settings.ping_interval_ms = static_cast<int32_t>(read_decimal_or_usage(optarg, 1000, INT32_MAX, argv0));
            interval_given = true;
            break;
        case LONG_KEEP_GOING: settings.keep_going = true; break;
        case LONG_FORMAT: settings.format = read_format(optarg, argv0); break;
        case LONG_CHECK: settings.check = true; break;
        case LONG_WARNING:
            settings.warning_us = read_decimal_or_usage(optarg, 1000, MOST_TIMEOUT_US, argv0);
            thresholds_given = true;
            break;
        case LONG_CRITICAL:
            settings.critical_us = read_decimal_or_usage(optarg, 1000, MOST_TIMEOUT_US, argv0);
            thresholds_given = true;
            break;
        case LONG_TLS: settings.tls = true; break;
        case LONG_CACERT: settings.ca_file = optarg; break;
        case LONG_INSECURE: settings.insecure = true; break;
        case LONG_PROXY_USER:
            if (optarg == last)
                usage(argv0); // the URL was taken from the value: a secret never becomes the URL
            // A password given is taken (and wiped) at once; one to be asked
            // for is asked once the whole command line has been read.
            asked_user = strchr(optarg, ':') == nullptr ? optarg : nullptr;
            settings.proxy_credentials[0] = '\0';
            if (asked_user == nullptr)
                set_proxy_user(optarg, argv0, settings);
            break;
        case LONG_HTTP11: settings.http11 = true; break;
        case LONG_PERSISTENT: settings.persistent = true; break;
        case LONG_URLS: settings.urls_file = optarg; break;
        default: usage(argv0);
        }
    }
    if (settings.urls_file != nullptr && optind < argc) {
        fprintf(stderr, "client: --urls: '%s' is a URL beside the list\n", argv[optind]);
        usage(argv0);
    }
    settings.http11 = settings.http11 || settings.persistent;
    if (settings.urls_file != nullptr) {
        // A list is a series: once through it, or with -g to the count,
        // going through it again as often as that needs.
        settings.urls_cycle = count_given;
        if (!count_given)
            settings.ping_count = 0;
        count_given = true;
        settings.ping_mode = true;
        settings.print_reply = false;
    }

    // A check is a series of its own unless -g or an interval says otherwise;
    // its one line on standard output leaves no room for JSON there.
    if ((thresholds_given && !settings.check) || ((settings.ca_file != nullptr || settings.insecure) && !settings.tls))
        usage(argv0);
    if (asked_user != nullptr)
        set_proxy_user(asked_user, argv0, settings);
    if (settings.check) {
        if (settings.format == OutputFormat::JSON)
            usage(argv0);
        if (!count_given)
            settings.ping_count = DEFAULT_CHECK_COUNT;
        if (!interval_given)
            settings.ping_interval_ms = DEFAULT_CHECK_INTERVAL_MS;
        settings.ping_mode = true;
        settings.print_reply = false;
        settings.keep_going = true;
    }
    if (settings.format == OutputFormat::JSON)
        settings.print_reply = false; // standard output holds the records
}

void rewrite_manager_url(RunSettings &settings)
{
    if (!rewrite_manager_url_in(settings, settings.url))
        fail("client: ERROR: URL is longer than %d characters\n", TEXT_BUF_SIZE - 1);
}

bool rewrite_manager_url_in(const RunSettings &settings, TextBuffer &url)
{
    if (strncmp(url.data(), "mgr:", 4) != 0)
        return true;
    char *rest = xstrdup(url.data() + 4);
    TextBuffer shown;
    int length = snprintf(url.data(), url.size(), "cache_object://%s/%s", shown_host(settings.cache_host, shown), rest);
    xdispose(rest);
    return length >= 0 && length < TEXT_BUF_SIZE;
}

// A line break in the request line would let it carry header lines of its own.
void check_request_fields(const RunSettings &settings)
{
    if (strpbrk(settings.method, "\r\n") != nullptr)
        fail("client: ERROR: method contains a line break\n");
    if (strpbrk(settings.url.data(), "\r\n") != nullptr)
        fail("client: ERROR: URL contains a line break\n");
}
