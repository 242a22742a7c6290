// SPDX-License-Identifier: MIT
// The reader of a load's JSON summary, for --merge: a small JSON reader over
// the bytes of one line (objects, arrays, strings, numbers and literals,
// nesting bounded), the summary's keys read into a series with it, and the
// test that tells a summary line from the other lines of a run. Each
// figure is read exactly: counts as whole numbers, milliseconds of three
// decimals and seconds of six as microseconds, the doubles as written. Pure:
// fed bytes, no I/O, no allocation.
#include "client/http/head.h"
#include "client/records.h"
#include "client/run/start.h"
#include "client/report/stats.h"
#include "client/report/summary.h"

#include <cmath>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

namespace {

constexpr int MOST_DEPTH = 32;     // nesting of a value passed over
constexpr size_t KEY_SIZE = 64;    // a longer key is no key of the summary's
constexpr size_t NUMBER_SIZE = 41; // the longest number read, terminator included

struct Reader {
    const char *start;
    const char *at;
    const char *end;
    TextBuffer *reason;
    bool failed = false;
};

// Keeps the first fault (later ones follow from it); returns false.
__attribute__((format(printf, 2, 3))) bool fault(Reader &reader, const char *format, ...)
{
    if (reader.failed)
        return false;
    va_list args;
    va_start(args, format);
    vsnprintf(reader.reason->data(), reader.reason->size(), format, args);
    va_end(args);
    reader.failed = true;
    return false;
}

bool syntax_fault(Reader &reader, const char *expected)
{
    return fault(reader, "not JSON at byte %zu: %s expected", static_cast<size_t>(reader.at - reader.start) + 1,
                 expected);
}

void skip_space(Reader &reader)
{
    while (reader.at < reader.end &&
           (*reader.at == ' ' || *reader.at == '\t' || *reader.at == '\n' || *reader.at == '\r'))
        reader.at++;
}

// Whether the next byte after white space is wanted; takes it when it is.
bool take(Reader &reader, char wanted)
{
    skip_space(reader);
    if (reader.at < reader.end && *reader.at == wanted) {
        reader.at++;
        return true;
    }
    return false;
}

bool expect(Reader &reader, char wanted, const char *expected)
{
    return take(reader, wanted) || syntax_fault(reader, expected);
}

// Whether the literal word comes next; takes it when it does.
bool take_word(Reader &reader, const char *word)
{
    skip_space(reader);
    size_t length = strlen(word);
    if (static_cast<size_t>(reader.end - reader.at) < length || memcmp(reader.at, word, length) != 0)
        return false;
    reader.at += length;
    return true;
}

bool is_hex(char byte)
{
    return (byte >= '0' && byte <= '9') || (byte >= 'a' && byte <= 'f') || (byte >= 'A' && byte <= 'F');
}

// Reads a string. Its bytes between the quotes, escapes as written, go to
// text (size bytes, terminator included); *whole is false when they did not
// all fit.
bool read_string(Reader &reader, char *text, size_t size, bool *whole)
{
    if (!expect(reader, '"', "a string"))
        return false;
    size_t length = 0;
    *whole = true;
    for (;;) {
        if (reader.at >= reader.end)
            return syntax_fault(reader, "the end of the string");
        auto byte = static_cast<unsigned char>(*reader.at);
        if (byte == '"')
            break;
        if (byte < 0x20)
            return syntax_fault(reader, "a character of a string");
        size_t taken = 1;
        if (byte == '\\') {
            char escaped = reader.end - reader.at >= 2 ? reader.at[1] : '\0';
            if (escaped == '\0' || strchr("\"\\/bfnrtu", escaped) == nullptr)
                return syntax_fault(reader, "an escape");
            taken = escaped == 'u' ? 6 : 2;
            if (static_cast<size_t>(reader.end - reader.at) < taken)
                return syntax_fault(reader, "an escape");
            for (size_t i = 2; i < taken; i++)
                if (!is_hex(reader.at[i]))
                    return syntax_fault(reader, "an escape");
        }
        for (size_t i = 0; i < taken; i++) {
            if (length + 1 < size)
                text[length++] = reader.at[i];
            else
                *whole = false;
        }
        reader.at += taken;
    }
    reader.at++;
    if (size > 0)
        text[length] = '\0';
    return true;
}

// Reads a number as JSON writes it, -?(0|[1-9][0-9]*)(.[0-9]+)?([eE][+-]?[0-9]+)?,
// into text.
bool read_number_text(Reader &reader, char (&text)[NUMBER_SIZE])
{
    skip_space(reader);
    const char *from = reader.at;
    const char *at = from;
    auto digits = [&at, &reader] {
        const char *first = at;
        while (at < reader.end && *at >= '0' && *at <= '9')
            at++;
        return at - first;
    };
    if (at < reader.end && *at == '-')
        at++;
    const char *whole = at;
    long whole_digits = digits();
    if (whole_digits == 0 || (whole_digits > 1 && *whole == '0'))
        return syntax_fault(reader, "a number");
    if (at < reader.end && *at == '.') {
        at++;
        if (digits() == 0)
            return syntax_fault(reader, "a number");
    }
    if (at < reader.end && (*at == 'e' || *at == 'E')) {
        at++;
        if (at < reader.end && (*at == '+' || *at == '-'))
            at++;
        if (digits() == 0)
            return syntax_fault(reader, "a number");
    }
    auto length = static_cast<size_t>(at - from);
    if (length >= NUMBER_SIZE)
        return fault(reader, "a number of more than %zu characters at byte %zu", NUMBER_SIZE - 1,
                     static_cast<size_t>(from - reader.start) + 1);
    memcpy(text, from, length);
    text[length] = '\0';
    reader.at = at;
    return true;
}

// Reads a whole number of 0 to most (digits only) for name.
bool read_whole(Reader &reader, const char *name, uint64_t most, uint64_t *value)
{
    char text[NUMBER_SIZE] = {};
    if (!read_number_text(reader, text))
        return false;
    uint64_t number = 0;
    for (const char *digit = text; *digit != '\0'; digit++) {
        if (*digit < '0' || *digit > '9' || number > (most - static_cast<uint64_t>(*digit - '0')) / 10)
            return fault(reader, "\"%s\": %s is not a count", name, text);
        number = number * 10 + static_cast<uint64_t>(*digit - '0');
    }
    *value = number;
    return true;
}

bool read_count(Reader &reader, const char *name, int64_t *value)
{
    uint64_t number = 0;
    if (!read_whole(reader, name, INT64_MAX, &number))
        return false;
    *value = static_cast<int64_t>(number);
    return true;
}

// Reads a number of 0 or more with at most decimals digits after its point
// (milliseconds of three, seconds of six) as a whole number of microseconds.
bool read_microseconds(Reader &reader, const char *name, int decimals, int64_t *us)
{
    char text[NUMBER_SIZE] = {};
    if (!read_number_text(reader, text))
        return false;
    int64_t value = 0;
    int fraction_digits = -1; // none before the point
    for (const char *digit = text; *digit != '\0'; digit++) {
        if (*digit == '.' && fraction_digits < 0) {
            fraction_digits = 0;
            continue;
        }
        if (*digit < '0' || *digit > '9' || fraction_digits >= decimals || value > (INT64_MAX - 9) / 10)
            return fault(reader, "\"%s\": %s is not a whole number of microseconds", name, text);
        value = value * 10 + (*digit - '0');
        fraction_digits += fraction_digits >= 0 ? 1 : 0;
    }
    for (int missing = fraction_digits < 0 ? decimals : decimals - fraction_digits; missing > 0; missing--) {
        if (value > INT64_MAX / 10)
            return fault(reader, "\"%s\": %s is not a whole number of microseconds", name, text);
        value *= 10;
    }
    *us = value;
    return true;
}

// Reads a finite number of 0 or more, exactly as a double.
bool read_real(Reader &reader, const char *name, double *value)
{
    char text[NUMBER_SIZE] = {};
    if (!read_number_text(reader, text))
        return false;
    double number = strtod(text, nullptr);
    if (!std::isfinite(number) || number < 0)
        return fault(reader, "\"%s\": %s is not a number of 0 or more", name, text);
    *value = number;
    return true;
}

// Passes over one value of any kind.
bool skip_value(Reader &reader, int depth)
{
    if (depth > MOST_DEPTH)
        return fault(reader, "not JSON at byte %zu: nested deeper than %d",
                     static_cast<size_t>(reader.at - reader.start) + 1, MOST_DEPTH);
    skip_space(reader);
    if (reader.at >= reader.end)
        return syntax_fault(reader, "a value");
    char key[KEY_SIZE];
    bool whole = true;
    switch (*reader.at) {
    case '{':
        reader.at++;
        if (take(reader, '}'))
            return true;
        do {
            if (!read_string(reader, key, sizeof key, &whole) || !expect(reader, ':', "':'") ||
                !skip_value(reader, depth + 1))
                return false;
        } while (take(reader, ','));
        return expect(reader, '}', "',' or '}'");
    case '[':
        reader.at++;
        if (take(reader, ']'))
            return true;
        do {
            if (!skip_value(reader, depth + 1))
                return false;
        } while (take(reader, ','));
        return expect(reader, ']', "',' or ']'");
    case '"': return read_string(reader, key, sizeof key, &whole);
    default: break;
    }
    if (take_word(reader, "true") || take_word(reader, "false") || take_word(reader, "null"))
        return true;
    char number[NUMBER_SIZE] = {};
    return read_number_text(reader, number);
}

// The members of an object one by one: object_begin reads its '{', then each
// object_next its next member's key and ':', false at its end or at a fault
// (reader.failed tells which). A key too long for key is left empty, which
// names nothing.
bool object_begin(Reader &reader, bool *first)
{
    *first = true;
    return expect(reader, '{', "an object");
}

bool object_next(Reader &reader, bool *first, char (&key)[KEY_SIZE])
{
    if (take(reader, '}'))
        return false;
    if (!*first && !expect(reader, ',', "',' or '}'"))
        return false;
    *first = false;
    bool whole = true;
    if (!read_string(reader, key, sizeof key, &whole))
        return false;
    if (!whole)
        key[0] = '\0';
    return expect(reader, ':', "':'");
}

// The same for the items of an array.
bool array_begin(Reader &reader, bool *first)
{
    *first = true;
    return expect(reader, '[', "an array");
}

bool array_next(Reader &reader, bool *first)
{
    if (take(reader, ']'))
        return false;
    if (!*first && !expect(reader, ',', "',' or ']'"))
        return false;
    *first = false;
    return true;
}

// The Verdict of a name as the summary writes it; -1 for none.
int verdict_of(const char *name)
{
    for (int index = 0; index < VERDICT_COUNT; index++)
        if (strcmp(name, verdict_name(static_cast<Verdict>(index))) == 0)
            return index;
    return -1;
}

// A histogram as read: the buckets and total in the histogram itself, and
// which of its members came.
struct HistogramRead {
    bool min_seen = false, max_seen = false, buckets_seen = false;
    bool min_null = false, max_null = false;
};

bool add_count(Reader &reader, const char *name, uint64_t *into, uint64_t count)
{
    if (__builtin_add_overflow(*into, count, into))
        return fault(reader, "\"%s\": the counts add up past %llu", name, static_cast<unsigned long long>(UINT64_MAX));
    return true;
}

// Reads the [index, count] pairs of name into histogram.
bool read_buckets(Reader &reader, const char *name, LatencyHistogram &histogram)
{
    bool first = true;
    if (!array_begin(reader, &first))
        return false;
    while (array_next(reader, &first)) {
        uint64_t index = 0;
        uint64_t count = 0;
        if (!expect(reader, '[', "a bucket ([index, count])") || !read_whole(reader, name, UINT64_MAX, &index))
            return false;
        if (index >= HISTOGRAM_BUCKETS)
            return fault(reader, "\"%s\": bucket %llu is not from 0 to %d", name,
                         static_cast<unsigned long long>(index), HISTOGRAM_BUCKETS - 1);
        if (!expect(reader, ',', "','") || !read_whole(reader, name, UINT64_MAX, &count) ||
            !expect(reader, ']', "']'") || !add_count(reader, name, &histogram.counts[index], count) ||
            !add_count(reader, name, &histogram.total, count))
            return false;
    }
    return !reader.failed;
}

// Reads the value of key when it is a member of a histogram object (min_us,
// max_us, buckets) into histogram; *known is false for another key, which
// is left for the caller.
bool read_histogram_member(Reader &reader, const char *name, const char *key, LatencyHistogram &histogram,
                           HistogramRead &read, bool *known)
{
    *known = true;
    bool is_min = strcmp(key, "min_us") == 0;
    if (is_min || strcmp(key, "max_us") == 0) {
        bool &seen = is_min ? read.min_seen : read.max_seen;
        if (seen)
            return fault(reader, "\"%s\": \"%s\" is given twice", name, key);
        seen = true;
        if (take_word(reader, "null")) {
            (is_min ? read.min_null : read.max_null) = true;
            return true;
        }
        return read_count(reader, name, is_min ? &histogram.min_us : &histogram.max_us);
    }
    if (strcmp(key, "buckets") == 0) {
        if (read.buckets_seen)
            return fault(reader, "\"%s\": \"buckets\" is given twice", name);
        read.buckets_seen = true;
        return read_buckets(reader, name, histogram);
    }
    *known = false;
    return true;
}

// Whether a histogram read whole agrees with itself: all of its members,
// its least and greatest values null exactly when it is empty, within the
// range the histogram keeps and in order.
bool histogram_whole(Reader &reader, const char *name, const LatencyHistogram &histogram, const HistogramRead &read)
{
    for (auto [seen, key] :
         {std::pair{read.min_seen, "min_us"}, {read.max_seen, "max_us"}, {read.buckets_seen, "buckets"}})
        if (!seen)
            return fault(reader, "\"%s\": no \"%s\"", name, key);
    bool empty = histogram.total == 0;
    if (read.min_null != empty || read.max_null != empty)
        return fault(reader, "\"%s\": min_us and max_us are null when, and only when, it is empty", name);
    if (!empty && (histogram.min_us < HISTOGRAM_LOWEST_US || histogram.max_us > HISTOGRAM_HIGHEST_US ||
                   histogram.min_us > histogram.max_us))
        return fault(reader, "\"%s\": min_us %lld and max_us %lld are not in order from %lld to %lld", name,
                     static_cast<long long>(histogram.min_us), static_cast<long long>(histogram.max_us),
                     static_cast<long long>(HISTOGRAM_LOWEST_US), static_cast<long long>(HISTOGRAM_HIGHEST_US));
    return true;
}

// Reads a histogram object of its own (a verdict's, the lateness).
bool read_histogram(Reader &reader, const char *name, LatencyHistogram &histogram)
{
    HistogramRead read;
    bool first = true;
    char key[KEY_SIZE];
    if (!object_begin(reader, &first))
        return false;
    while (object_next(reader, &first, key)) {
        bool known = true;
        if (!read_histogram_member(reader, name, key, histogram, read, &known) || (!known && !skip_value(reader, 0)))
            return false;
    }
    return !reader.failed && histogram_whole(reader, name, histogram, read);
}

// The keys of the summary that a series is read from; the others are passed
// over. Every key before KEY_CONNECTS is in every summary; the connects'
// tries are left out by older runs, and a load that was cut adds KEY_CUT and
// KEY_CUT_BY, both or neither.
enum SummaryKey {
    KEY_SUMMARY,
    KEY_REQUESTS,
    KEY_REPLIES,
    KEY_FAILED,
    KEY_MIN,
    KEY_MAX,
    KEY_STATUSES,
    KEY_CONNECTIONS,
    KEY_RESENT,
    KEY_REQUESTS_PER_S,
    KEY_BYTES_PER_S,
    KEY_BYTES,
    KEY_DURATION,
    KEY_RATE_ASKED,
    KEY_RATE_ACHIEVED,
    KEY_LATE,
    KEY_VERDICTS,
    KEY_ERRORS,
    KEY_HISTOGRAM,
    KEY_MOMENTS,
    KEY_CONNECTS, // the keys from here on are left out by some summaries
    KEY_CUT,
    KEY_CUT_BY,
    KEY_COUNT
};
constexpr const char *KEY_NAMES[KEY_COUNT] = {
    "summary",  "requests",       "replies",     "failed",  "min_ms",     "max_ms",     "statuses",      "connections",
    "resent",   "requests_per_s", "bytes_per_s", "bytes",   "duration_s", "rate_asked", "rate_achieved", "late",
    "verdicts", "errors",         "histogram",   "moments", "connects",   "cut_s",      "cut_by"};

// What the summary says beside the series, for the checks of the whole.
struct SummaryRead {
    bool seen[KEY_COUNT] = {};
    int64_t replies = 0;
    bool min_null = false, max_null = false;
    bool verdict_counted[VERDICT_COUNT] = {};
    bool verdict_histogram[VERDICT_COUNT] = {};
    bool moments_seen[3] = {};
};

bool read_statuses(Reader &reader, SeriesStats &series)
{
    bool first = true;
    char key[KEY_SIZE];
    if (!object_begin(reader, &first))
        return false;
    while (object_next(reader, &first, key)) {
        bool three_digits = strlen(key) == 3 && strspn(key, "0123456789") == 3 && key[0] != '0';
        if (!three_digits)
            return fault(reader, "\"statuses\": '%s' is no status from 100 to 999", key);
        size_t status = static_cast<size_t>(strtol(key, nullptr, 10));
        if (series.statuses[status] != 0)
            return fault(reader, "\"statuses\": \"%s\" is given twice", key);
        if (!read_count(reader, "statuses", &series.statuses[status]))
            return false;
    }
    return !reader.failed;
}

// An object of which one count is read, under wanted, into *count (and
// *seen set); its other keys are passed over. context names the object in
// messages, name the count.
bool read_one_count(Reader &reader, const char *context, const char *name, const char *wanted, int64_t *count,
                    bool *seen)
{
    bool first = true;
    char key[KEY_SIZE];
    if (!object_begin(reader, &first))
        return false;
    while (object_next(reader, &first, key)) {
        if (strcmp(key, wanted) != 0) {
            if (!skip_value(reader, 0))
                return false;
            continue;
        }
        if (*seen)
            return fault(reader, "%s: \"%s\" is given twice", context, wanted);
        *seen = true;
        if (!read_count(reader, name, count))
            return false;
    }
    return !reader.failed;
}

bool read_verdicts(Reader &reader, SeriesStats &series, SummaryRead &read)
{
    bool first = true;
    char key[KEY_SIZE];
    if (!object_begin(reader, &first))
        return false;
    while (object_next(reader, &first, key)) {
        int verdict = verdict_of(key);
        if (verdict < 0)
            return fault(reader, "\"verdicts\": '%s' is no verdict", key);
        if (read.verdict_counted[verdict])
            return fault(reader, "\"verdicts\": \"%s\" is given twice", key);
        read.verdict_counted[verdict] = true;
        char context[KEY_SIZE + 16];
        snprintf(context, sizeof context, "\"verdicts\": \"%s\"", key);
        bool counted = false;
        if (!read_one_count(reader, context, "verdicts", "count", &series.verdicts[verdict].count, &counted))
            return false;
        if (!counted)
            return fault(reader, "\"verdicts\": \"%s\" has no \"count\"", key);
    }
    return !reader.failed;
}

bool read_errors(Reader &reader, SeriesStats &series)
{
    bool first = true;
    char key[KEY_SIZE];
    bool seen[FAILURE_KIND_COUNT] = {};
    if (!object_begin(reader, &first))
        return false;
    while (object_next(reader, &first, key)) {
        int kind = 1;
        while (kind < FAILURE_KIND_COUNT && strcmp(key, FAILURE_KIND_NAMES[kind]) != 0)
            kind++;
        if (kind == FAILURE_KIND_COUNT)
            return fault(reader, "\"errors\": '%s' is no kind of failure", key);
        if (seen[kind])
            return fault(reader, "\"errors\": \"%s\" is given twice", key);
        seen[kind] = true;
        if (!read_count(reader, "errors", &series.load.errors[kind]))
            return false;
    }
    return !reader.failed;
}

bool read_histogram_verdicts(Reader &reader, SeriesStats &series, SummaryRead &read)
{
    bool first = true;
    char key[KEY_SIZE];
    if (!object_begin(reader, &first))
        return false;
    while (object_next(reader, &first, key)) {
        int verdict = verdict_of(key);
        if (verdict < 0)
            return fault(reader, "\"histogram\": \"verdicts\": '%s' is no verdict", key);
        if (read.verdict_histogram[verdict])
            return fault(reader, "\"histogram\": \"verdicts\": \"%s\" is given twice", key);
        read.verdict_histogram[verdict] = true;
        char name[KEY_SIZE + 32];
        snprintf(name, sizeof name, "histogram of %s", key);
        if (!read_histogram(reader, name, series.verdicts[verdict].round_trips))
            return false;
    }
    return !reader.failed;
}

// The histogram object: its version first of all, the whole histogram's
// members, the verdicts' histograms and the lateness.
bool read_histograms(Reader &reader, SeriesStats &series, SummaryRead &read)
{
    HistogramRead whole;
    bool version_seen = false, verdicts_seen = false, lateness_seen = false;
    bool first = true;
    char key[KEY_SIZE];
    if (!object_begin(reader, &first))
        return false;
    while (object_next(reader, &first, key)) {
        bool known = true;
        if (strcmp(key, "version") == 0) {
            char version[KEY_SIZE];
            bool version_whole = true;
            if (version_seen)
                return fault(reader, "\"histogram\": \"version\" is given twice");
            version_seen = true;
            if (!read_string(reader, version, sizeof version, &version_whole))
                return false;
            if (!version_whole || strcmp(version, HISTOGRAM_VERSION) != 0)
                return fault(reader, "histogram version '%s%s' is not '%s'", version, version_whole ? "" : "...",
                             HISTOGRAM_VERSION);
        } else if (strcmp(key, "verdicts") == 0) {
            if (verdicts_seen)
                return fault(reader, "\"histogram\": \"verdicts\" is given twice");
            verdicts_seen = true;
            if (!read_histogram_verdicts(reader, series, read))
                return false;
        } else if (strcmp(key, "lateness") == 0) {
            if (lateness_seen)
                return fault(reader, "\"histogram\": \"lateness\" is given twice");
            lateness_seen = true;
            if (!read_histogram(reader, "histogram of the lateness", series.load.lateness))
                return false;
        } else if (!read_histogram_member(reader, "histogram", key, series.round_trip_histogram, whole, &known) ||
                   (!known && !skip_value(reader, 0))) {
            return false;
        }
    }
    if (reader.failed)
        return false;
    for (auto [seen, name] :
         {std::pair{version_seen, "version"}, {verdicts_seen, "verdicts"}, {lateness_seen, "lateness"}})
        if (!seen)
            return fault(reader, "\"histogram\": no \"%s\"", name);
    return histogram_whole(reader, "histogram", series.round_trip_histogram, whole);
}

bool read_moments(Reader &reader, SeriesStats &series, SummaryRead &read)
{
    constexpr const char *NAMES[] = {"count", "mean_us", "m2_us2"};
    bool first = true;
    char key[KEY_SIZE];
    if (!object_begin(reader, &first))
        return false;
    while (object_next(reader, &first, key)) {
        int which = 0;
        while (which < 3 && strcmp(key, NAMES[which]) != 0)
            which++;
        if (which == 3) {
            if (!skip_value(reader, 0))
                return false;
            continue;
        }
        if (read.moments_seen[which])
            return fault(reader, "\"moments\": \"%s\" is given twice", key);
        read.moments_seen[which] = true;
        RunningStats &trips = series.round_trips;
        bool ok = which == 0   ? read_count(reader, "moments", &trips.count)
                  : which == 1 ? read_real(reader, "moments", &trips.mean)
                               : read_real(reader, "moments", &trips.m2);
        if (!ok)
            return false;
    }
    if (reader.failed)
        return false;
    for (int which = 0; which < 3; which++)
        if (!read.moments_seen[which])
            return fault(reader, "\"moments\": no \"%s\"", NAMES[which]);
    return true;
}

// The figures of the connects: the tries made (others, of later runs, are
// passed over).
bool read_connects(Reader &reader, LoadFigures &load)
{
    bool seen = false;
    return read_one_count(reader, "\"connects\"", "connects", "tries", &load.connect_tries, &seen);
}

// A rate, null in a closed loop.
bool read_rate(Reader &reader, const char *name, double *rate)
{
    *rate = 0;
    return take_word(reader, "null") || read_real(reader, name, rate);
}

// What cut the load: "interrupt" or "grace" (the grace after the duration
// ran out).
bool read_cut_by(Reader &reader, bool *by_interrupt)
{
    char text[KEY_SIZE];
    bool whole = true;
    if (!read_string(reader, text, sizeof text, &whole))
        return false;
    *by_interrupt = whole && strcmp(text, "interrupt") == 0;
    if (!whole || (!*by_interrupt && strcmp(text, "grace") != 0))
        return fault(reader, "\"cut_by\": '%s%s' is neither \"interrupt\" nor \"grace\"", text, whole ? "" : "...");
    return true;
}

// The least or greatest round trip, null without replies.
bool read_round_trip(Reader &reader, const char *name, int64_t *us, bool *null)
{
    *null = take_word(reader, "null");
    return *null || read_microseconds(reader, name, 3, us);
}

bool read_key(Reader &reader, SummaryKey key, SeriesStats &series, SummaryRead &read)
{
    const char *name = KEY_NAMES[key];
    LoadFigures &load = series.load;
    switch (key) {
    case KEY_SUMMARY: return take_word(reader, "true") || fault(reader, "\"summary\" is not true");
    case KEY_REQUESTS: return read_count(reader, name, &series.sent);
    case KEY_REPLIES: return read_count(reader, name, &read.replies);
    case KEY_FAILED: return read_count(reader, name, &series.failed);
    case KEY_MIN: return read_round_trip(reader, name, &series.round_trips.min_us, &read.min_null);
    case KEY_MAX: return read_round_trip(reader, name, &series.round_trips.max_us, &read.max_null);
    case KEY_STATUSES: return read_statuses(reader, series);
    case KEY_CONNECTIONS: return read_count(reader, name, &series.connections);
    case KEY_RESENT: return read_count(reader, name, &series.resent);
    case KEY_REQUESTS_PER_S: return read_real(reader, name, &load.requests_per_s);
    case KEY_BYTES_PER_S: return read_real(reader, name, &load.bytes_per_s);
    case KEY_BYTES: return read_count(reader, name, &load.bytes);
    case KEY_DURATION: return read_microseconds(reader, name, 6, &load.elapsed_us);
    case KEY_RATE_ASKED: return read_rate(reader, name, &load.rate_asked);
    case KEY_RATE_ACHIEVED: return read_rate(reader, name, &load.rate_achieved);
    case KEY_LATE: return read_count(reader, name, &load.late);
    case KEY_VERDICTS: return read_verdicts(reader, series, read);
    case KEY_ERRORS: return read_errors(reader, series);
    case KEY_HISTOGRAM: return read_histograms(reader, series, read);
    case KEY_MOMENTS: return read_moments(reader, series, read);
    case KEY_CONNECTS: return read_connects(reader, load);
    case KEY_CUT: load.cut = true; return read_microseconds(reader, name, 6, &load.cut_us);
    case KEY_CUT_BY: return read_cut_by(reader, &load.cut_by_interrupt);
    case KEY_COUNT: break;
    }
    return false;
}

// The runner's identity, which a summary may hold or not: when its first
// request was due, its label and its shard, each a string. Returns false
// for a key of none of them (*known false) or a value that is no string; a
// string that tells nothing readable leaves its figure untold.
bool read_identity_key(Reader &reader, const char *key, RunIdentity &identity, bool *known)
{
    *known = strcmp(key, "started_at") == 0 || strcmp(key, "label") == 0 || strcmp(key, "shard") == 0;
    if (!*known)
        return false;
    char text[2 * MOST_LABEL_BYTES + 1];
    bool whole = false;
    if (!read_string(reader, text, sizeof text, &whole))
        return false;
    if (strcmp(key, "label") == 0) {
        memcpy(identity.label.data(), text, strlen(text) + 1);
    } else if (strcmp(key, "started_at") == 0) {
        if (!whole || !parse_start_time(text, &identity.started_wall_us))
            identity.started_wall_us = 0;
    } else if (!whole || !parse_shard(text, &identity.shard_index, &identity.shard_count)) {
        identity.shard_index = 0;
        identity.shard_count = 0;
    }
    return true;
}

// Whether the figures read agree with each other as a run's do.
bool summary_agrees(Reader &reader, SeriesStats &series, const SummaryRead &read)
{
    if (!read.seen[KEY_HISTOGRAM])
        return fault(reader, "no \"histogram\" in the summary: not the summary of a load run");
    for (int key = 0; key < KEY_CONNECTS; key++)
        if (!read.seen[key])
            return fault(reader, "no \"%s\" in the summary", KEY_NAMES[key]);
    if (read.seen[KEY_CUT] != read.seen[KEY_CUT_BY])
        return fault(reader, "\"cut_s\" and \"cut_by\" come together");
    if (series.failed > series.sent || read.replies != series.sent - series.failed)
        return fault(reader, "the replies (%lld) are not the requests (%lld) less the failed (%lld)",
                     static_cast<long long>(read.replies), static_cast<long long>(series.sent),
                     static_cast<long long>(series.failed));
    const RunningStats &trips = series.round_trips;
    if (trips.count != read.replies)
        return fault(reader, "the moments count %lld values, not the %lld replies", static_cast<long long>(trips.count),
                     static_cast<long long>(read.replies));
    if (series.round_trip_histogram.total != static_cast<uint64_t>(read.replies))
        return fault(reader, "the histogram holds %llu values, not the %lld replies",
                     static_cast<unsigned long long>(series.round_trip_histogram.total),
                     static_cast<long long>(read.replies));
    bool empty = read.replies == 0;
    if (read.min_null != empty || read.max_null != empty)
        return fault(reader, "min_ms and max_ms are null when, and only when, there is no reply");
    if (trips.min_us > trips.max_us)
        return fault(reader, "min_ms is above max_ms");
    uint64_t verdicts = 0;
    for (int verdict = 0; verdict < VERDICT_COUNT; verdict++) {
        const auto &counted = series.verdicts[verdict];
        const char *name = verdict_name(static_cast<Verdict>(verdict));
        if (read.verdict_counted[verdict] != read.verdict_histogram[verdict])
            return fault(reader, "verdict %s: %s", name,
                         read.verdict_counted[verdict] ? "no histogram" : "a histogram but no count");
        if (counted.round_trips.total != static_cast<uint64_t>(counted.count))
            return fault(reader, "verdict %s: the histogram holds %llu values, not its count %lld", name,
                         static_cast<unsigned long long>(counted.round_trips.total),
                         static_cast<long long>(counted.count));
        verdicts += static_cast<uint64_t>(counted.count);
    }
    if (verdicts != static_cast<uint64_t>(read.replies))
        return fault(reader, "the verdicts count %llu replies, not %lld", static_cast<unsigned long long>(verdicts),
                     static_cast<long long>(read.replies));
    uint64_t statuses = 0;
    for (int64_t count : series.statuses)
        if (__builtin_add_overflow(statuses, static_cast<uint64_t>(count), &statuses))
            return fault(reader, "the statuses count more than %lld replies", static_cast<long long>(read.replies));
    if (statuses > static_cast<uint64_t>(read.replies))
        return fault(reader, "the statuses count %llu replies, more than %lld",
                     static_cast<unsigned long long>(statuses), static_cast<long long>(read.replies));
    return true;
}

} // namespace

bool parse_load_summary(const char *text, size_t length, SeriesStats &series, TextBuffer &reason)
{
    series = SeriesStats{};
    reason[0] = '\0';
    Reader reader{text, text, text + length, &reason};
    SummaryRead read;
    bool first = true;
    char key[KEY_SIZE];
    if (!object_begin(reader, &first))
        return false;
    while (object_next(reader, &first, key)) {
        bool identity_key = false;
        if (read_identity_key(reader, key, series.load.identity, &identity_key))
            continue;
        if (identity_key)
            return false;
        int known = 0;
        while (known < KEY_COUNT && strcmp(key, KEY_NAMES[known]) != 0)
            known++;
        if (known == KEY_COUNT) {
            if (!skip_value(reader, 0))
                return false;
            continue;
        }
        if (read.seen[known])
            return fault(reader, "\"%s\" is given twice", key);
        read.seen[known] = true;
        if (!read_key(reader, static_cast<SummaryKey>(known), series, read))
            return false;
    }
    if (reader.failed)
        return false;
    skip_space(reader);
    if (reader.at != reader.end)
        return syntax_fault(reader, "the end of the line");
    return summary_agrees(reader, series, read);
}

bool is_summary_line(const char *text, size_t length)
{
    TextBuffer unused_reason;
    Reader reader{text, text, text + length, &unused_reason};
    bool first = true;
    char key[KEY_SIZE];
    if (!object_begin(reader, &first))
        return false;
    while (object_next(reader, &first, key)) {
        if (strcmp(key, KEY_NAMES[KEY_SUMMARY]) == 0)
            return take_word(reader, "true");
        if (!skip_value(reader, 0))
            return false;
    }
    return false;
}
