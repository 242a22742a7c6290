// SPDX-License-Identifier: MIT
// The command line: the URL argument, the options and the "mgr:" rewrite.
#include "client/http/body.h"
#include "client/net/connect.h"
#include "client/http/credentials.h"
#include "client/http/head.h"
#include "client/records.h"
#include "client/report/report.h"
#include "client/run/settings.h"
#include "client/run/start.h"
#include "client/report/stats.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>
#include <fcntl.h>
#include <getopt.h>
#include <unistd.h>

namespace {

constexpr char OPTION_STRING[] = "ah:l:P:i:km:p:rsvt:g:p:I:H:w:c:V?";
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
    LONG_DEADLINE,
    LONG_WARNING_LOSS,
    LONG_CRITICAL_LOSS,
    LONG_WARNING_HIT_RATIO,
    LONG_CRITICAL_HIT_RATIO,
    LONG_EXPECT_STATUS,
    LONG_EXPECT_VERDICT,
    LONG_CONCURRENCY,
    LONG_RATE,
    LONG_DURATION,
    LONG_THREADS,
    LONG_RECORDS,
    LONG_MERGE,
    LONG_CERT_DAYS,
    LONG_PERCENTILES,
    LONG_START_AT,
    LONG_LABEL,
    LONG_SHARD,
    LONG_METRICS,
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
    {"deadline", required_argument, nullptr, LONG_DEADLINE},
    {"warning-loss", required_argument, nullptr, LONG_WARNING_LOSS},
    {"critical-loss", required_argument, nullptr, LONG_CRITICAL_LOSS},
    {"warning-hit-ratio", required_argument, nullptr, LONG_WARNING_HIT_RATIO},
    {"critical-hit-ratio", required_argument, nullptr, LONG_CRITICAL_HIT_RATIO},
    {"expect-status", required_argument, nullptr, LONG_EXPECT_STATUS},
    {"expect-verdict", required_argument, nullptr, LONG_EXPECT_VERDICT},
    {"concurrency", required_argument, nullptr, LONG_CONCURRENCY},
    {"rate", required_argument, nullptr, LONG_RATE},
    {"duration", required_argument, nullptr, LONG_DURATION},
    {"threads", required_argument, nullptr, LONG_THREADS},
    {"records", required_argument, nullptr, LONG_RECORDS},
    {"merge", no_argument, nullptr, LONG_MERGE},
    {"cert-days", required_argument, nullptr, LONG_CERT_DAYS},
    {"percentiles", required_argument, nullptr, LONG_PERCENTILES},
    {"start-at", required_argument, nullptr, LONG_START_AT},
    {"label", required_argument, nullptr, LONG_LABEL},
    {"shard", required_argument, nullptr, LONG_SHARD},
    {"metrics", required_argument, nullptr, LONG_METRICS},
    {nullptr, 0, nullptr, 0},
};

constexpr int64_t US_PER_SECOND = 1000000;
constexpr int64_t MOST_TIMEOUT_US = int64_t{24} * 3600 * US_PER_SECOND; // a day
constexpr int64_t DEFAULT_CHECK_INTERVAL_MS = 200;
constexpr int32_t DEFAULT_CHECK_COUNT = 5;
constexpr int64_t DEFAULT_CHECK_DEADLINE_US = 10 * US_PER_SECOND;
constexpr int64_t DEFAULT_LOAD_DURATION_US = 10 * US_PER_SECOND;
constexpr int32_t MOST_CONCURRENCY = 100000;
constexpr int32_t MOST_THREADS = 1024;
constexpr int64_t MOST_RATE_MILLI = int64_t{100000000} * 1000; // 100 million requests a second

// Whether argument names option, whole or by an abbreviation of at least
// shortest characters that getopt_long takes for it; a value after "=" is
// left aside.
bool names_option(const char *argument, const char *option, size_t shortest)
{
    size_t length = strcspn(argument, "=");
    return length >= shortest && length <= strlen(option) && strncmp(argument, option, length) == 0;
}

// Whether the command line names option (by an abbreviation of at least
// shortest characters) before any "--": --check, so that even a refused
// command line (--check=1 included) exits as a check does; --urls, so that
// its last argument is no URL.
bool asks_for(int argc, char **argv, const char *option, size_t shortest)
{
    for (int i = 1; i < argc && strcmp(argv[i], "--") != 0; i++)
        if (names_option(argv[i], option, shortest))
            return true;
    return false;
}

// Whether the command line asks for -v (alone or among other letters)
// before any "--", passing over the values of the options that take one as
// getopt_long does.
bool asks_for_verbose(int argc, char **argv)
{
    for (int i = 1; i < argc && strcmp(argv[i], "--") != 0; i++) {
        const char *argument = argv[i];
        if (argument[0] != '-' || argument[1] == '\0')
            continue;
        if (argument[1] == '-') {
            // A long option of a value not given after "=" takes the next argument.
            for (const option &known : LONG_OPTIONS)
                if (known.name != nullptr && known.has_arg == required_argument && strchr(argument, '=') == nullptr &&
                    names_option(argument + 2, known.name, 1)) {
                    i++;
                    break;
                }
            continue;
        }
        for (const char *letter = argument + 1; *letter != '\0'; letter++) {
            if (*letter == 'v')
                return true;
            const char *known = strchr(OPTION_STRING, *letter);
            if (known != nullptr && known[1] == ':') {
                i += letter[1] == '\0' ? 1 : 0; // the rest of the argument, or the next one, is the value
                break;
            }
        }
    }
    return false;
}

// --help, --version or -V as the last argument answers before the URL is
// looked for; elsewhere getopt_long finds them.
void answer_help_or_version(const char *last)
{
    if (strcmp(last, "-V") == 0)
        print_version();
    if (strchr(last, '=') != nullptr)
        return; // neither takes a value: getopt_long refuses it
    if (names_option(last, "--help", 3))
        print_help();
    if (names_option(last, "--version", 3))
        print_version();
}

// Reads the first length characters of text as a decimal number such as 2.5
// or 0.25 (digits, at most one point, no sign or exponent) scaled by unit,
// into *value; digits beyond the unit's resolution are dropped. False for
// anything else, or above most.
bool read_decimal_part(const char *text, size_t length, int64_t unit, int64_t most, int64_t *value)
{
    int64_t whole = 0;
    int64_t fraction = 0;
    int64_t fraction_unit = unit;
    bool digits = false;
    const char *at = text;
    const char *end = text + length;
    for (; at < end && *at >= '0' && *at <= '9'; at++, digits = true) {
        whole = whole * 10 + (*at - '0');
        if (whole > most / unit)
            return false;
    }
    if (at < end && *at == '.') {
        for (at++; at < end && *at >= '0' && *at <= '9'; at++, digits = true) {
            fraction_unit /= 10;
            fraction += (*at - '0') * fraction_unit;
        }
    }
    if (!digits || at != end)
        return false;
    int64_t result = whole * unit + fraction;
    if (result > most)
        return false;
    *value = result;
    return true;
}

// The same for the whole of text.
bool read_decimal(const char *text, int64_t unit, int64_t most, int64_t *value)
{
    return read_decimal_part(text, strlen(text), unit, most, value);
}

// Whether the first length characters of text are digits with at most one
// point, of any size.
bool is_decimal_part(const char *text, size_t length)
{
    size_t whole = strspn(text, "0123456789");
    if (whole >= length || text[whole] != '.')
        return whole > 0 && whole == length;
    size_t fraction = strspn(text + whole + 1, "0123456789");
    return whole + fraction > 0 && whole + 1 + fraction == length;
}

bool is_decimal(const char *text)
{
    return is_decimal_part(text, strlen(text));
}

// The units a time value may end in, each in milliseconds; a bare number is
// seconds.
struct TimeUnit {
    const char *suffix;
    int64_t ms;
};
constexpr TimeUnit TIME_UNITS[] = {
    {"ms", 1}, {"s", 1000}, {"m", int64_t{60} * 1000}, {"h", int64_t{3600} * 1000}, {"", 1000}};

// A time for the long option name (a decimal number of seconds, or one
// followed by ms, s, m or h), scaled to unit parts of a second, or the
// command line refused with the reason: no time, above most, or (where
// below_unit_refused) a value above 0 that comes to less than one unit.
int64_t read_seconds(const char *text, const char *name, int64_t unit, int64_t most, bool below_unit_refused,
                     const char *argv0)
{
    size_t number_length = strspn(text, "0123456789.");
    int64_t scale = 0; // parts of unit in one of the suffix's units; 0: no unit matches
    for (const TimeUnit &time_unit : TIME_UNITS)
        if (scale == 0 && strcmp(text + number_length, time_unit.suffix) == 0)
            scale = unit / 1000 * time_unit.ms;
    int64_t value = 0;
    if (scale == 0 || !read_decimal_part(text, number_length, scale, most, &value)) {
        if (scale == 0 || !is_decimal_part(text, number_length))
            refuse(argv0, "--%s: '%s' is not a time (such as 2.5, 500ms, 30s, 1m or 2h)", name, text);
        int64_t fraction_ms = most % unit * 1000 / unit;
        if (fraction_ms == 0)
            refuse(argv0, "--%s: '%s' is more than %lld seconds", name, text, static_cast<long long>(most / unit));
        refuse(argv0, "--%s: '%s' is more than %lld.%03lld seconds", name, text, static_cast<long long>(most / unit),
               static_cast<long long>(fraction_ms));
    }
    if (below_unit_refused && value == 0 && strpbrk(text, "123456789") != nullptr)
        refuse(argv0, "--%s: '%s' is less than a microsecond (0 means no limit)", name, text);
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
    refuse(argv0, "--format: '%s' is not one of classic, detail, json", text);
}

// A threshold of the option shown ("--warning", "-w") in the range syntax,
// or the command line refused.
ThresholdRange read_threshold(const char *text, const char *shown, const char *argv0)
{
    ThresholdRange range;
    if (!parse_threshold_range(text, &range))
        refuse(argv0, "%s: '%s' is not a range (such as 10, 10:, ~:10, 10:20 or @10:20)", shown, text);
    return range;
}

// --cert-days: WARN[,CRIT], whole days from 0 (a CRIT without a WARN is
// refused); no CRIT leaves CRITICAL to the other rules.
void set_certificate_days(const char *text, const char *argv0, CheckRules &rules)
{
    constexpr int64_t MOST_DAYS = 100000;
    const char *comma = strchr(text, ',');
    TextBuffer warning{};
    size_t warning_length = comma != nullptr ? static_cast<size_t>(comma - text) : strlen(text);
    if (warning_length < warning.size())
        memcpy(warning.data(), text, warning_length);
    int64_t warning_days = 0;
    int64_t critical_days = -1;
    bool read = warning_length < warning.size() && strchr(warning.data(), '.') == nullptr &&
                read_decimal(warning.data(), 1, MOST_DAYS, &warning_days);
    if (read && comma != nullptr)
        read = strchr(comma + 1, '.') == nullptr && read_decimal(comma + 1, 1, MOST_DAYS, &critical_days);
    if (!read)
        refuse(argv0, "--cert-days: '%s' is not WARN or WARN,CRIT in whole days (such as 30 or 30,7)", text);
    rules.warning_certificate_days = static_cast<int32_t>(warning_days);
    rules.critical_certificate_days = static_cast<int32_t>(critical_days);
}

// --expect-status: codes (200) and classes (2xx), separated by commas.
void set_expected_statuses(const char *text, const char *argv0, RunSettings &settings)
{
    settings.expected_statuses.fill(false);
    settings.statuses_expected = true;
    for (const char *item = text;; item++) {
        size_t length = strcspn(item, ",");
        bool code = length == 3 && item[0] >= '1' && item[0] <= '9';
        bool is_class = code && (item[1] == 'x' || item[1] == 'X') && (item[2] == 'x' || item[2] == 'X');
        for (size_t i = 1; code && !is_class && i < 3; i++)
            code = item[i] >= '0' && item[i] <= '9';
        if (!code && !is_class)
            refuse(argv0, "--expect-status: '%.*s' is not a status or a class of them (such as 200 or 2xx)",
                   static_cast<int>(length), item);
        int first = (item[0] - '0') * 100 + (is_class ? 0 : (item[1] - '0') * 10 + (item[2] - '0'));
        for (int status = first; status < (is_class ? first + 100 : first + 1); status++)
            settings.expected_statuses[static_cast<size_t>(status)] = true;
        item += length;
        if (*item == '\0')
            break;
    }
}

// --expect-verdict: verdicts as the records name them (NONE for none),
// separated by commas, in any case.
void set_expected_verdicts(const char *text, const char *argv0, RunSettings &settings)
{
    settings.expected_verdicts = 0;
    for (const char *item = text;; item++) {
        size_t length = strcspn(item, ",");
        int found = -1;
        for (int verdict = 0; verdict < VERDICT_COUNT && found < 0; verdict++) {
            const char *name = verdict == 0 ? "NONE" : verdict_name(static_cast<Verdict>(verdict));
            if (length == strlen(name) && strncasecmp(item, name, length) == 0)
                found = verdict;
        }
        if (found < 0)
            refuse(argv0, "--expect-verdict: '%.*s' is not one of HIT, MISS, REVALIDATED, STALE, BYPASS, NONE",
                   static_cast<int>(length), item);
        settings.expected_verdicts |= 1U << static_cast<unsigned>(found);
        item += length;
        if (*item == '\0')
            break;
    }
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

// A short option's number; one outside 32 bits gives the usage text (the
// reason only in the UNKNOWN line of a check).
int32_t read_int_or_usage(const char *text, char letter, const char *argv0)
{
    int32_t value = 0;
    if (!read_int(text, &value))
        refuse_unsaid(argv0, "-%c: '%s' is out of range", letter, text);
    return value;
}

// -p: a value without digits keeps the port; one not above 0 gives the
// default; one above 65535 or outside 32 bits is refused.
void set_port(const char *text, const char *argv0, RunSettings &settings)
{
    int32_t value = 0;
    bool has_digits = false;
    if (!read_int(text, &value, &has_digits) || value > MAX_PORT)
        refuse_unsaid(argv0, "-p: '%s' is not a port", text);
    if (has_digits)
        settings.port = value;
    if (settings.port <= 0)
        settings.port = DEFAULT_CACHE_PORT;
}

// -I: whole seconds, kept as milliseconds; the product must be positive and
// fit 32 bits.
void set_ping_interval(const char *text, const char *argv0, RunSettings &settings)
{
    int64_t interval_ms = int64_t{read_int_or_usage(text, 'I', argv0)} * 1000;
    if (interval_ms <= 0 || interval_ms > INT32_MAX)
        refuse_unsaid(argv0, "-I: '%s' is not a number of seconds above 0", text);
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

// A whole number from least to most for the long option name, or the
// command line refused with the reason.
int32_t read_count(const char *text, const char *name, int32_t least, int32_t most, const char *argv0)
{
    int64_t value = 0;
    if (!read_decimal(text, 1, most, &value) || strchr(text, '.') != nullptr || value < least) {
        if (text[strspn(text, "0123456789")] != '\0' || text[0] == '\0')
            refuse(argv0, "--%s: '%s' is not a whole number", name, text);
        refuse(argv0, "--%s: '%s' is not from %d to %d", name, text, least, most);
    }
    return static_cast<int32_t>(value);
}

// --rate: requests per second above 0, in thousandths.
double read_rate(const char *text, const char *argv0)
{
    int64_t milli = 0;
    if (!read_decimal(text, 1000, MOST_RATE_MILLI, &milli)) {
        if (!is_decimal(text))
            refuse(argv0, "--rate: '%s' is not a number of requests per second", text);
        refuse(argv0, "--rate: '%s' is more than %lld requests per second", text,
               static_cast<long long>(MOST_RATE_MILLI / 1000));
    }
    if (milli == 0)
        refuse(argv0, "--rate: '%s' is not above 0 (at least 0.001)", text);
    return static_cast<double>(milli) / 1000;
}

// --start-at: a wall-clock time within a day of now, ahead or past; one
// past starts the run at once, with a warning.
int64_t read_start_time(const char *text, const char *argv0)
{
    int64_t wall_us = 0;
    if (!parse_start_time(text, &wall_us))
        refuse(argv0,
               "--start-at: '%s' is not a time (such as 2027-01-05T12:00:00Z, 2027-01-05T13:00:00+01:00 or "
               "@1799150400)",
               text);
    int64_t ahead_us = wall_us - wall_clock_us();
    if (ahead_us > MOST_START_DISTANCE_US)
        refuse(argv0, "--start-at: '%s' is more than 24 hours ahead", text);
    if (ahead_us < -MOST_START_DISTANCE_US)
        refuse(argv0, "--start-at: '%s' is more than 24 hours past", text);
    if (ahead_us < 0)
        fprintf(stderr, "client: warning: --start-at: '%s' is %lld.%03lld s past: starting at once\n", text,
                static_cast<long long>(-ahead_us / 1000000), static_cast<long long>(-ahead_us % 1000000 / 1000));
    return wall_us;
}

// What the command line gave beyond the settings, for the checks after it.
struct GivenOptions {
    bool count = false;                  // -g, which --check would otherwise set
    bool interval = false;               // -I or --interval, the same
    bool timeout = false;                // --timeout, which --check sets to the deadline otherwise
    bool deadline = false;               // --deadline, which --check sets otherwise
    bool records = false;                // --records, which needs a load in JSON
    const char *threshold = nullptr;     // the first threshold given, as shown: it needs --check
    bool certificate_days = false;       // --cert-days, which needs --check and --tls
    char *asked_user = nullptr;          // --proxy-user without its password
    const char *last_argument = nullptr; // taken for the URL before the options are read
    bool long_option = false;            // a long option is on the command line
    bool url_taken = false;              // the last argument is the URL
    bool url_missing = false;            // it is an option, and no URL is given
};

// Whether an argument begins with "--" (a long option, or the end of the
// options): without one the command line is read as the classic one alone.
bool gives_long_option(int argc, char **argv)
{
    for (int i = 1; i < argc; i++) {
        if (strncmp(argv[i], "--", 2) == 0)
            return true;
    }
    return false;
}

// The URL is the last argument, taken before getopt sees anything. On the
// classic command line it is taken even when getopt later reads it as an
// option value, and one that begins with "-" gives the usage text; with a
// long option, a last argument that is an option is left to getopt_long
// (which refuses what it cannot take) and the URL is missing.
void take_url(int argc, char **argv, const char *argv0, RunSettings &settings, GivenOptions &given)
{
    const char *last = argv[argc - 1];
    if (last[0] == '-') {
        answer_help_or_version(last);
        if (!given.long_option)
            refuse_unsaid(argv0, "%s: the last argument must be the URL", last);
        given.url_missing = true;
        return;
    }
    given.url_taken = true;
    size_t url_length = strlen(last);
    if (url_length >= settings.url.size())
        fail("client: ERROR: URL is longer than %d characters\n", TEXT_BUF_SIZE - 1);
    memcpy(settings.url.data(), last, url_length + 1);
}

// Whether the option getopt_long returned took a value, so that optarg is
// read only then (elsewhere than in glibc an option without one leaves it as
// it was).
bool takes_value(int option, int index)
{
    if (option >= LONG_HELP)
        return LONG_OPTIONS[index].has_arg == required_argument;
    const char *letter = option != ':' ? strchr(OPTION_STRING, option) : nullptr;
    return letter != nullptr && letter[1] == ':';
}

// What getopt_long refused, having said why itself: named in the UNKNOWN
// line of a check. A short option (and -?) gives the usage text, a long one
// the pointer to --help. getopt_long keeps 0 in optopt after a long option,
// and sets it to 0 for a long option it does not know: then the argument it
// read tells which.
[[noreturn]] void refuse_option(int argc, char **argv, const char *argv0)
{
    const char *argument = optind > 0 && optind <= argc ? argv[optind - 1] : "?";
    if (optopt >= LONG_HELP || (optopt == 0 && strncmp(argument, "--", 2) == 0))
        point_to_help("%s: option refused", argument);
    if (optopt > 0 && optopt < LONG_HELP)
        refuse_unsaid(argv0, "-%c: option refused", optopt);
    refuse_unsaid(argv0, "%s: option refused", argument);
}

// A threshold of the option shown, noted as one that needs --check.
void set_threshold(ThresholdRange &range, const char *shown, const char *argv0, GivenOptions &given)
{
    range = read_threshold(optarg, shown, argv0);
    if (given.threshold == nullptr)
        given.threshold = shown;
}

void set_short_option(int option, int argc, char **argv, const char *argv0, RunSettings &settings, GivenOptions &given)
{
    switch (option) {
    case 'a': settings.omit_accept = true; break;
    case 'h': settings.cache_host = optarg; break;
    case 'l': settings.bind_host = optarg; break;
    case 'P': body_file = replace_copy(body_file_copy, optarg); break;
    case 'i': settings.if_modified_since = read_int_or_usage(optarg, 'i', argv0); break;
    case 'k': settings.send_keep_alive = true; break;
    case 'm': settings.method = replace_copy(method_copy, optarg); break;
    case 'p': set_port(optarg, argv0, settings); break;
    case 'r': settings.force_reload = true; break;
    case 's': settings.print_reply = false; break;
    case 'v': settings.verbose++; break;
    case 't':
        settings.method = replace_copy(method_copy, "TRACE");
        settings.hop_limit = read_int_or_usage(optarg, 't', argv0);
        break;
    case 'g':
        settings.ping_mode = true;
        settings.ping_count = read_int_or_usage(optarg, 'g', argv0);
        settings.print_reply = false;
        given.count = true;
        break;
    case 'I':
        set_ping_interval(optarg, argv0, settings);
        given.interval = true;
        break;
    case 'H': set_extra_headers(optarg, settings); break;
    case 'w': set_threshold(settings.check_rules.warning_rtt, "-w", argv0, given); break;
    case 'c': set_threshold(settings.check_rules.critical_rtt, "-c", argv0, given); break;
    case 'V': print_version();
    default: refuse_option(argc, argv, argv0);
    }
}

void set_long_option(int option, const char *name, const char *argv0, RunSettings &settings, GivenOptions &given)
{
    CheckRules &rules = settings.check_rules;
    switch (option) {
    case LONG_HELP: print_help();
    case LONG_VERSION: print_version();
    case LONG_TIMEOUT:
        settings.timeout_us = read_seconds(optarg, name, US_PER_SECOND, MOST_TIMEOUT_US, true, argv0);
        given.timeout = true;
        break;
    case LONG_CONNECT_TIMEOUT:
        settings.connect_timeout_us = read_seconds(optarg, name, US_PER_SECOND, MOST_TIMEOUT_US, true, argv0);
        break;
    case LONG_DEADLINE:
        settings.deadline_us = read_seconds(optarg, name, US_PER_SECOND, MOST_TIMEOUT_US, true, argv0);
        given.deadline = true;
        break;
    case LONG_INTERVAL:
        settings.ping_interval_ms = static_cast<int32_t>(read_seconds(optarg, name, 1000, INT32_MAX, false, argv0));
        given.interval = true;
        break;
    case LONG_KEEP_GOING: settings.keep_going = true; break;
    case LONG_FORMAT: settings.format = read_format(optarg, argv0); break;
    case LONG_CHECK: settings.check = true; break;
    case LONG_WARNING: set_threshold(rules.warning_rtt, "--warning", argv0, given); break;
    case LONG_CRITICAL: set_threshold(rules.critical_rtt, "--critical", argv0, given); break;
    case LONG_WARNING_LOSS: set_threshold(rules.warning_loss, "--warning-loss", argv0, given); break;
    case LONG_CRITICAL_LOSS: set_threshold(rules.critical_loss, "--critical-loss", argv0, given); break;
    case LONG_WARNING_HIT_RATIO: set_threshold(rules.warning_hit_ratio, "--warning-hit-ratio", argv0, given); break;
    case LONG_CRITICAL_HIT_RATIO: set_threshold(rules.critical_hit_ratio, "--critical-hit-ratio", argv0, given); break;
    case LONG_CERT_DAYS:
        set_certificate_days(optarg, argv0, rules);
        given.certificate_days = true;
        break;
    case LONG_EXPECT_STATUS: set_expected_statuses(optarg, argv0, settings); break;
    case LONG_EXPECT_VERDICT: set_expected_verdicts(optarg, argv0, settings); break;
    case LONG_TLS: settings.tls = true; break;
    case LONG_CACERT: settings.ca_file = optarg; break;
    case LONG_INSECURE: settings.insecure = true; break;
    case LONG_PROXY_USER:
        // A password given is taken (and wiped) at once; one to be asked
        // for is asked once the whole command line has been read.
        given.asked_user = strchr(optarg, ':') == nullptr ? optarg : nullptr;
        settings.proxy_credentials[0] = '\0';
        if (given.asked_user == nullptr)
            set_proxy_user(optarg, argv0, settings);
        break;
    case LONG_HTTP11: settings.http11 = true; break;
    case LONG_PERSISTENT: settings.persistent = true; break;
    case LONG_URLS: settings.urls_file = optarg; break;
    case LONG_CONCURRENCY:
        settings.concurrency = read_count(optarg, name, 1, MOST_CONCURRENCY, argv0);
        settings.load = true;
        break;
    case LONG_RATE:
        settings.rate = read_rate(optarg, argv0);
        settings.load = true;
        break;
    case LONG_DURATION:
        settings.duration_us = read_seconds(optarg, name, US_PER_SECOND, MOST_TIMEOUT_US, true, argv0);
        if (settings.duration_us == 0)
            refuse(argv0, "--duration: '%s' is not above 0", optarg);
        settings.load = true;
        break;
    case LONG_THREADS: settings.threads = read_count(optarg, name, 1, MOST_THREADS, argv0); break;
    case LONG_RECORDS:
        if (strcmp(optarg, "all") != 0 && strcmp(optarg, "none") != 0)
            refuse(argv0, "--records: '%s' is not one of all, none", optarg);
        settings.records = strcmp(optarg, "all") == 0;
        given.records = true;
        break;
    case LONG_MERGE: settings.merge = true; break;
    case LONG_PERCENTILES:
        if (strcmp(optarg, "hdr") != 0)
            refuse(argv0, "--percentiles: '%s' is not one of hdr", optarg);
        settings.percentiles_hdr = true;
        break;
    case LONG_START_AT: settings.start_at_wall_us = read_start_time(optarg, argv0); break;
    case LONG_LABEL: {
        TextBuffer reason;
        if (!label_acceptable(optarg, reason))
            refuse(argv0, "--label: '%s' cannot name a runner: %s", optarg, reason.data());
        settings.label = optarg;
        break;
    }
    case LONG_SHARD:
        if (!parse_shard(optarg, &settings.shard_index, &settings.shard_count))
            refuse(argv0, "--shard: '%s' is not I/N with 1 <= I <= N <= %d", optarg, MOST_SHARDS);
        break;
    case LONG_METRICS:
        if (optarg[0] == '\0')
            refuse(argv0, "--metrics: no file is named (- for standard output)");
        settings.metrics_file = optarg;
        break;
    default: break;
    }
}

// A list of URLs makes a series: once through it, or with -g to the count,
// going through it again as often as that needs. A kept connection is an
// HTTP/1.1 one.
void settle_url_list(RunSettings &settings, GivenOptions &given, const char *argv0)
{
    settings.http11 = settings.http11 || settings.persistent;
    if (settings.urls_file == nullptr)
        return;
    if (strcmp(settings.urls_file, "-") == 0 && body_file != nullptr && strcmp(body_file, "-") == 0)
        refuse(argv0, "--urls=- and -P - cannot both read standard input");
    settings.urls_cycle = given.count;
    if (!given.count)
        settings.ping_count = 0;
    given.count = true;
    settings.ping_mode = true;
    settings.print_reply = false;
}

// The percentile table follows the classic and detail summaries: a check
// ends with its one line, and JSON has the buckets themselves.
void refuse_percentiles_without_table(const RunSettings &settings, const char *argv0)
{
    if (settings.percentiles_hdr && (settings.check || settings.format == OutputFormat::JSON))
        refuse(argv0, "--percentiles applies only to the classic and detail summaries, not with --check or "
                      "--format=json");
}

// The options that need another, and the pair that cannot be combined: a
// check's one line on standard output leaves no room for JSON there.
void check_combinations(const RunSettings &settings, const GivenOptions &given, const char *argv0)
{
    if (given.threshold != nullptr && !settings.check)
        refuse(argv0, "%s applies only with --check", given.threshold);
    if (given.certificate_days && (!settings.check || !settings.tls))
        refuse(argv0, "--cert-days applies only with --check and --tls");
    if (given.certificate_days && settings.load)
        refuse(argv0, "--cert-days applies only to a series, not to --concurrency, --rate or --duration");
    if (settings.ca_file != nullptr && !settings.tls)
        refuse(argv0, "--cacert applies only with --tls");
    if (settings.insecure && !settings.tls)
        refuse(argv0, "--insecure applies only with --tls");
    if (settings.check && settings.format == OutputFormat::JSON)
        refuse(argv0, "--check and --format=json cannot be combined");
    if (settings.threads > 0 && !settings.load)
        refuse(argv0, "--threads applies only with --concurrency, --rate or --duration");
    if (given.records && (!settings.load || settings.format != OutputFormat::JSON))
        refuse(argv0, "--records applies only with --format=json and --concurrency, --rate or --duration");
    refuse_percentiles_without_table(settings, argv0);
    if (settings.percentiles_hdr && !settings.ping_mode && !settings.load)
        refuse(argv0, "--percentiles applies only to a summary: with -g, --urls, a load or --merge");
    if (settings.shard_count > 0 && settings.urls_file == nullptr && settings.rate == 0)
        refuse(argv0, "--shard applies only with --urls or --rate");
}

// A load is a series kept going through failures. Many connections are
// kept connections, each sending its next request as soon as its reply has
// ended (the interval is each one's pause), for 10 seconds unless a count,
// a duration or a list says otherwise; one connection is the series as
// ever. A check's load ends too: it lasts as long unless told.
void settle_load(RunSettings &settings, const GivenOptions &given)
{
    settings.ping_mode = true;
    settings.print_reply = false;
    settings.keep_going = true;
    if (settings.concurrency > 1) {
        settings.persistent = true;
        settings.http11 = true;
        if (!given.interval)
            settings.ping_interval_ms = 0;
    }
    // A check's load ends a fifth of its deadline before it, so that the
    // exchanges under way then end within the deadline rather than being
    // cut by it and counted as failures of a healthy cache.
    if ((settings.concurrency > 1 || settings.check) && !given.count && settings.duration_us == 0 &&
        settings.urls_file == nullptr)
        settings.duration_us = settings.check && settings.deadline_us > 0
                                   ? settings.deadline_us - settings.deadline_us / 5
                                   : DEFAULT_LOAD_DURATION_US;
    if (settings.threads == 0) {
        long cores = sysconf(_SC_NPROCESSORS_ONLN);
        settings.threads = static_cast<int32_t>(cores < 1 ? 1 : cores > MOST_THREADS ? MOST_THREADS : cores);
    }
    if (settings.threads > settings.concurrency)
        settings.threads = settings.concurrency;
    // A shard's runner sends its part of the rate: the N runners together send R.
    if (settings.shard_count > 0)
        settings.rate /= settings.shard_count;
}

// --merge reads the files named where the URL would be: no request is made.
void settle_merge(int argc, char **argv, RunSettings &settings, const char *argv0)
{
    if (optind >= argc)
        refuse(argv0, "--merge: no file is named (- for standard input)");
    if (settings.check || settings.load || settings.urls_file != nullptr)
        refuse(argv0, "--merge reads the results of runs: it takes no --check, --urls or load option");
    refuse_percentiles_without_table(settings, argv0);
    if (settings.start_at_wall_us >= 0 || settings.label != nullptr || settings.shard_count > 0)
        refuse(argv0, "--merge reads the results of runs: it takes no --start-at, --label or --shard");
    if (settings.metrics_file != nullptr)
        refuse(argv0, "--metrics applies only to a run that sends requests, not to --merge");
    settings.merge_files = argv + optind;
    settings.merge_file_count = argc - optind;
}

// A check is a series of its own unless -g or an interval says otherwise,
// kept going through failures, within a deadline that also limits each
// exchange unless --timeout says otherwise. A check of a load judges the
// whole load: its count and duration are the load's, and the deadline
// bounds it as it bounds a series.
void settle_check(RunSettings &settings, const GivenOptions &given)
{
    settings.ping_mode = true;
    settings.print_reply = false;
    settings.keep_going = true;
    // The statuses expected take the place of the rules on 4xx and 5xx.
    settings.check_rules.status_rules = !settings.statuses_expected;
    if (!given.deadline)
        settings.deadline_us = DEFAULT_CHECK_DEADLINE_US;
    if (settings.load)
        return;
    if (!given.count)
        settings.ping_count = DEFAULT_CHECK_COUNT;
    if (!given.interval)
        settings.ping_interval_ms = DEFAULT_CHECK_INTERVAL_MS;
    if (!given.timeout)
        settings.timeout_us = settings.deadline_us;
}

} // namespace

void parse_command_line(int argc, char **argv, RunSettings &settings)
{
    const char *argv0 = argc > 0 && argv[0] != nullptr ? argv[0] : "client";
    if (asks_for(argc, argv, "--check", 4))
        fail_as_check(asks_for_verbose(argc, argv));
    if (argc < 2)
        usage(argv0);
    GivenOptions given;
    given.last_argument = argv[argc - 1];
    given.long_option = gives_long_option(argc, argv);
    if (!asks_for(argc, argv, "--merge", 5) && !asks_for(argc, argv, "--urls", 3))
        take_url(argc, argv, argv0, settings, given);

    int option;
    int index = 0;
    while ((option = getopt_long(argc, argv, OPTION_STRING, LONG_OPTIONS, &index)) != -1) {
        // With a long option, a value is never the URL (nor, for
        // --proxy-user, a secret the URL).
        if (given.url_taken && given.long_option && takes_value(option, index) && optarg == given.last_argument) {
            if (option >= LONG_HELP)
                refuse(argv0, "no URL is given: the last argument is the value of --%s", LONG_OPTIONS[index].name);
            refuse(argv0, "no URL is given: the last argument is the value of -%c", option);
        }
        if (option >= LONG_HELP)
            set_long_option(option, LONG_OPTIONS[index].name, argv0, settings, given);
        else
            set_short_option(option, argc, argv, argv0, settings, given);
    }
    if (given.url_missing)
        refuse(argv0, "no URL is given: it comes last, after the options");
    if (settings.merge) {
        settle_merge(argc, argv, settings, argv0);
        return;
    }
    if (settings.urls_file != nullptr && optind < argc)
        refuse(argv0, "--urls: '%s' is a URL beside the list", argv[optind]);
    settle_url_list(settings, given, argv0);
    check_combinations(settings, given, argv0);
    if (given.asked_user != nullptr)
        set_proxy_user(given.asked_user, argv0, settings);
    if (settings.check)
        settle_check(settings, given);
    if (settings.load)
        settle_load(settings, given);
    if (settings.format == OutputFormat::JSON)
        settings.print_reply = false; // standard output holds the records
    // The figures would be mixed into what standard output already holds.
    bool output_taken = settings.print_reply || settings.check || settings.format == OutputFormat::JSON;
    if (settings.metrics_file != nullptr && strcmp(settings.metrics_file, "-") == 0 && output_taken)
        refuse(argv0, "--metrics=-: standard output already holds the %s",
               settings.check                          ? "check's line"
               : settings.format == OutputFormat::JSON ? "JSON"
                                                       : "reply (add -s)");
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
