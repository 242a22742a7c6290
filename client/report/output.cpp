// SPDX-License-Identifier: MIT
// Renderings of the records and the statistics: the detail lines, JSON Lines
// and the line of a monitoring check. Each only reads what it renders.
#include "client/http/body.h"
#include "client/http/head.h"
#include "client/report/output.h"
#include "client/report/percentiles.h"
#include "client/records.h"
#include "client/report/report.h"
#include "client/report/stats.h"
#include "client/report/summary.h"

#include <array>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <unistd.h>

// Turns exchange records and run statistics into text, nearly all of it composed by append into a
// caller's buffer and then sent to standard output (JSON, the check line) or standard error
// (detail and classic). append keeps *length at most size - 1: text that does not fit is cut, and
// further calls add nothing, so a formatter can chain calls without testing each one. The format_
// functions return that length. Times pass through milliseconds_text, where a negative value means
// "not known" and becomes the caller's placeholder. The load summary in JSON extends the plain
// summary's object instead of composing its own.
void append(char *buffer, size_t size, size_t *length, const char *format, ...)
{
    // The guard comes before the subtraction below: size - *length is unsigned and would wrap to a
    // huge room if *length were past size. It also covers a size of 0.
    if (*length >= size)
        return;
    va_list args;
    va_start(args, format);
    int written = vsnprintf(buffer + *length, size - *length, format, args);
    va_end(args);
    // vsnprintf returns the length the whole text would have had, not what it stored. With size
    // 10, *length 6 and a text of 8 bytes it returns 8; 6 + 8 is not below 10, so the length
    // becomes 9, where the terminator stands. A negative result leaves the length as it was.
    if (written < 0)
        return;
    *length = *length + static_cast<size_t>(written) < size ? *length + static_cast<size_t>(written) : size - 1;
}

namespace {

// Both the size of the row array in print_detail_summary and the limit handed to histogram_rows,
// so the two cannot drift apart.
constexpr int MOST_HISTOGRAM_ROWS = 12;
// Must not exceed the number of # signs in the literal that print_detail_summary cuts its bars
// from: the precision of %.*s can shorten that string but not lengthen it.
constexpr int WIDEST_BAR = 40;

// The message of a failed record without its line feed.
size_t message_length(const ExchangeRecord &record)
{
    // strnlen stops at the array's end, so a message that fills the array without a terminator is
    // still measured within bounds. Callers pass the result as a precision or a byte count; the
    // record itself is not changed to drop the line feed.
    size_t length = strnlen(record.error.data(), record.error.size());
    return length > 0 && record.error[length - 1] == '\n' ? length - 1 : length;
}

// The local date and time of a wall-clock time, as the timing line shows it.
void append_local_time(char *buffer, size_t size, size_t *length, int64_t wall_us)
{
    // Whole seconds are enough here, as the line shows no fraction. localtime_r fills the caller's
    // own struct, unlike localtime, whose shared result a later call may overwrite.
    time_t seconds = static_cast<time_t>(wall_us / 1000000);
    struct tm local {};
    localtime_r(&seconds, &local);
    append(buffer, size, length, "%d-%02d-%02d %02d:%02d:%02d", local.tm_year + 1900, local.tm_mon + 1, local.tm_mday,
           local.tm_hour, local.tm_min, local.tm_sec);
}

// A JSON string of text (length bytes), or null for none.
void append_json_string(char *buffer, size_t size, size_t *length, const char *text, size_t text_length)
{
    // null is written without quotes, so a reader can tell a missing text from an empty one, which
    // becomes a pair of quotes.
    if (text == nullptr) {
        append(buffer, size, length, "null");
        return;
    }
    std::array<char, TEXT_BUF_SIZE> copy;
    if (text_length >= copy.size())
        text_length = copy.size() - 1;
    memcpy(copy.data(), text, text_length);
    copy[text_length] = '\0';
    append(buffer, size, length, "\"");
    // json_escape is told only the room that is left and returns what it wrote, which is less than
    // that room, so *length stays below size and the closing quote can be appended under the usual
    // rule.
    if (*length < size)
        *length += json_escape(copy.data(), buffer + *length, size - *length);
    append(buffer, size, length, "\"");
}

// The length of the UTF-8 sequence that starts text, 0 when it is none.
size_t utf8_sequence_length(const unsigned char *text)
{
    // The caller relies on 0 for every byte that cannot start a sequence: continuation bytes (0x80
    // to 0xBF) and the leads 0xC0 and 0xC1, which could only begin overlong forms. ASCII bytes
    // also give 0 here, but json_escape handles those before it asks.
    unsigned char lead = text[0];
    size_t length = lead >= 0xF0 && lead <= 0xF4 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC2 && lead <= 0xDF ? 2 : 0;
    // The chain above gives 3 to leads from 0xF5 up, because they fail the four-byte test and then
    // pass the one for 0xE0 and above. They start no sequence, so they must be turned away before
    // that length is used.
    if (lead >= 0xF5)
        return 0;
    // A terminator is not a continuation byte (0x00 & 0xC0 is 0), so a sequence cut off by the end
    // of the string returns here and nothing past the terminator is read. The checks on text[1]
    // below depend on this loop having passed.
    for (size_t i = 1; i < length; i++)
        if ((text[i] & 0xC0) != 0x80)
            return 0;
    // Overlong forms, surrogates and code points past U+10FFFF are no UTF-8.
    if ((lead == 0xE0 && text[1] < 0xA0) || (lead == 0xED && text[1] >= 0xA0) || (lead == 0xF0 && text[1] < 0x90) ||
        (lead == 0xF4 && text[1] >= 0x90))
        return 0;
    return length;
}

// The average round trip, rounded to the microsecond; -1 without replies.
int64_t average_round_trip_us(const SeriesStats &series)
{
    // The -1 is not a time but the mark that milliseconds_text turns into its placeholder, so
    // callers can pass the result on without testing for replies themselves.
    return series_replies(series) > 0 ? llround(series.round_trips.mean) : -1;
}

// The verdicts in the order the detail summary lists them.
constexpr Verdict SHOWN_VERDICTS[] = {Verdict::HIT,  Verdict::STALE,  Verdict::REVALIDATED,
                                      Verdict::MISS, Verdict::BYPASS, Verdict::NONE};

// A record or summary on standard output, whole (an output that does not
// block is waited for), or the run ends with the output's failure.
void write_output(const char *text, size_t length)
{
    // The text goes straight to the descriptor and not through stdout's buffer. Anything printed
    // with stdio before it appears later unless it was flushed, so the two ways should not be
    // mixed carelessly in one output.
    if (write_fully(STDOUT_FILENO, text, length) <= 0)
        fail_standard_output();
}

// Separate from print_detail_summary because that function ends in two places, with and without
// replies, and the connections are shown in both.
void print_connections_line(const SeriesStats &series)
{
    fprintf(stderr, "connections %lld, resent %lld\n", static_cast<long long>(series.connections),
            static_cast<long long>(series.resent));
}

// Writes to standard error, which leaves standard output to the run's data. The counts come first;
// without a reply there is nothing to say about times, verdicts or statuses, so only the
// connections line follows. The bar chart of round trips comes last.
void print_detail_summary(const SeriesStats &series)
{
    // Each milliseconds_text call within one fprintf needs its own buffer: all arguments are
    // evaluated before anything is printed, so a shared buffer would show the same figure several
    // times. Later statements can reuse the buffers, as the earlier text is out by then.
    char ms[6][32];
    int64_t replies = series_replies(series);
    fprintf(stderr, "%lld requests, %lld replies, %lld failed (%d%% lost)\n", static_cast<long long>(series.sent),
            static_cast<long long>(replies), static_cast<long long>(series.failed), loss_percent(series));
    if (replies == 0) {
        print_connections_line(series);
        return;
    }
    const RunningStats &trips = series.round_trips;
    fprintf(stderr, "round trip min/avg/max/stddev = %s/%s/%s/%s ms\n", milliseconds_text(trips.min_us, "-", ms[0]),
            milliseconds_text(average_round_trip_us(series), "-", ms[1]), milliseconds_text(trips.max_us, "-", ms[2]),
            milliseconds_text(llround(running_stddev_us(trips)), "-", ms[3]));
    fprintf(stderr, "percentiles p50/p90/p99 = %s/%s/%s ms\n",
            milliseconds_text(histogram_percentile(series.round_trip_histogram, 50), "-", ms[0]),
            milliseconds_text(histogram_percentile(series.round_trip_histogram, 90), "-", ms[1]),
            milliseconds_text(histogram_percentile(series.round_trip_histogram, 99), "-", ms[2]));
    // The ratio is a fraction, negative when no reply carried a verdict to judge by. In that case
    // the hit ratio is left out of the line rather than shown as 0%, which would read as all
    // misses.
    double ratio = series_hit_ratio(series);
    fprintf(stderr, "hits %lld, misses %lld", static_cast<long long>(series_hits(series)),
            static_cast<long long>(series_misses(series)));
    if (ratio >= 0)
        fprintf(stderr, ", hit ratio %.1f%%", ratio * 100);
    fputc('\n', stderr);
    for (Verdict verdict : SHOWN_VERDICTS) {
        const auto &counted = series.verdicts[static_cast<int>(verdict)];
        if (counted.count > 0)
            fprintf(stderr, "  %-11s %lld, median %s ms\n", verdict_name(verdict),
                    static_cast<long long>(counted.count),
                    milliseconds_text(histogram_percentile(counted.round_trips, 50), "-", ms[0]));
    }
    // The index into statuses is the status code itself, so the codes come out in ascending order,
    // for instance "200 x48 404 x2".
    fputs("statuses:", stderr);
    for (size_t status = 0; status < series.statuses.size(); status++)
        if (series.statuses[status] > 0)
            fprintf(stderr, " %zu x%lld", status, static_cast<long long>(series.statuses[status]));
    fputc('\n', stderr);
    print_connections_line(series);

    HistogramRow rows[MOST_HISTOGRAM_ROWS];
    int count = histogram_rows(series.round_trip_histogram, trips.min_us, trips.max_us, rows, MOST_HISTOGRAM_ROWS);
    // The fullest row sets the scale, so the chart fills its width whatever the number of replies.
    // If it stays 0, the division below is skipped.
    uint64_t most = 0;
    for (int i = 0; i < count; i++)
        most = rows[i].count > most ? rows[i].count : most;
    for (int i = 0; i < count; i++) {
        // Multiplied before dividing, since the other order would round down to 0 for every row
        // but the fullest. With 200 in the fullest row, a row of 50 gets 50 * 40 / 200 = 10 signs.
        // A row of 3 gets 120 / 200 = 0 and is raised to 1, so that a row with replies cannot look
        // empty.
        int bar = most == 0 ? 0 : static_cast<int>(rows[i].count * WIDEST_BAR / most);
        if (bar == 0 && rows[i].count > 0)
            bar = 1;
        fprintf(stderr, "%10s - %10s ms |%.*s %llu\n", milliseconds_text(rows[i].from_us, "-", ms[0]),
                milliseconds_text(rows[i].to_us, "-", ms[1]), bar, "########################################",
                static_cast<unsigned long long>(rows[i].count));
    }
}

// A message as a check's cause: without its "client: ERROR: " or
// "client: " and its line feed.
void append_message(char *buffer, size_t size, size_t *length, const char *message)
{
    // The longer prefix is tried first because the shorter one also matches its beginning: tried
    // the other way round, "client: ERROR: refused" would keep its "ERROR: ". The break means that
    // one prefix is removed at most, so a later occurrence in the message is left alone.
    for (const char *prefix : {"client: ERROR: ", "client: "}) {
        size_t prefix_length = strlen(prefix);
        if (strncmp(message, prefix, prefix_length) == 0) {
            message += prefix_length;
            break;
        }
    }
    size_t message_length = strlen(message);
    if (message_length > 0 && message[message_length - 1] == '\n')
        message_length--;
    append(buffer, size, length, "%.*s", static_cast<int>(message_length), message);
}

// A cause in a check's line: on one line, without the ";" that schedulers
// take for the end of the text or the "|" that begins the performance data,
// and of at most MOST_CHECK_CAUSE bytes (a longer one is cut at a character
// and ends in "...").
void append_cause_text(char *buffer, size_t size, size_t *length, const char *cause)
{
    constexpr char CUT_MARK[] = "...";
    size_t kept = strlen(cause);
    bool cut = kept > MOST_CHECK_CAUSE;
    if (cut) {
        // Makes room for the mark, so the cause with its "..." still keeps to MOST_CHECK_CAUSE
        // bytes.
        kept = MOST_CHECK_CAUSE - (sizeof CUT_MARK - 1);
        // cause[kept] is the first byte left out. If it is a continuation byte, the cut would fall
        // inside a character, so the cut moves back until that byte starts a character, which is
        // then dropped whole.
        while (kept > 0 && (static_cast<unsigned char>(cause[kept]) & 0xC0) == 0x80)
            kept--; // not within a UTF-8 sequence
    }
    // Copied byte by byte rather than through append because single bytes are replaced on the way.
    // Each replacement is one byte for one byte, so the length chosen above stays right. The + 1
    // keeps room for the terminator that is written after the loop.
    for (size_t i = 0; i < kept && *length + 1 < size; i++) {
        char byte = cause[i];
        buffer[(*length)++] = byte == '|' ? '/' : byte == ';' ? ',' : byte == '\n' || byte == '\r' ? ' ' : byte;
    }
    if (*length < size)
        buffer[*length] = '\0';
    if (cut)
        append(buffer, size, length, "%s", CUT_MARK);
}

// A bound of a threshold, given in thousandths, as the shortest decimal.
void append_bound(char *buffer, size_t size, size_t *length, int64_t thousandths)
{
    // The whole part first; the fraction follows only if there is one. 200000 is written as "200"
    // and 1500 as "1.5".
    append(buffer, size, length, "%lld", static_cast<long long>(thousandths / 1000));
    int64_t fraction = thousandths % 1000;
    if (fraction == 0)
        return;
    // Each trailing zero dropped from the fraction also takes one from the width, and the zero
    // padding keeps the leading ones. For 50 thousandths the fraction 50 becomes 5 with a width of
    // 2, giving "0.05"; without the width it would read "0.5".
    int digits = 3;
    for (; fraction % 10 == 0; fraction /= 10)
        digits--;
    append(buffer, size, length, ".%0*lld", digits, static_cast<long long>(fraction));
}

// How value crossed range: "below 50%", "above 200 ms", "inside @10:20 ms".
void append_crossing(char *buffer, size_t size, size_t *length, const ThresholdRange &range, double value,
                     const char *unit)
{
    // A range that alerts inside has no single bound that was crossed, so its text is shown as it
    // was given.
    if (range.alert_inside) {
        append(buffer, size, length, " inside %s%s", range.text.data(), unit);
        return;
    }
    // value must be on the scale of the bounds, thousandths of the unit shown, as the two are
    // compared directly. The function takes it for granted that the range did alert: whatever is
    // not below the lower bound is reported as above the upper one.
    bool below = range.has_low && value < static_cast<double>(range.low);
    append(buffer, size, length, below ? " below " : " above ");
    append_bound(buffer, size, length, below ? range.low : range.high);
    append(buffer, size, length, "%s", unit);
}

// How the certificate's expiry crossed --cert-days.
void append_certificate_expiry(char *buffer, size_t size, size_t *length, const SeriesStats &series)
{
    // Days left are whole: 1 or more is counted out, 0 means that less than a day remains, and a
    // negative number that the expiry has passed. The plural is dropped for exactly 1.
    int64_t days = certificate_days_left(series);
    if (days >= 1)
        append(buffer, size, length, "certificate expires in %lld day%s", static_cast<long long>(days),
               days == 1 ? "" : "s");
    else if (days == 0)
        append(buffer, size, length, "certificate expires within a day");
    else
        append(buffer, size, length, "certificate expired");
}

// The first cause of a state that is not OK, into cause: the message of the
// first failure or of the first reply outside the lists expected, a
// status, or the figure and the threshold it crossed.
void compose_cause(char *cause, size_t size, const CheckJudgement &judgement, const SeriesStats &series,
                   const CheckMessages &messages)
{
    // The order of the LOSS branches matters. The message of the first failure tells more than a
    // percentage, so it wins; without a message the loss is shown with the threshold it crossed,
    // and without a threshold either the text is "no reply". The result is raw text:
    // append_cause_text later cleans and shortens it for the check's line.
    size_t length = 0;
    cause[0] = '\0';
    if (judgement.cause == CheckCause::LOSS && messages.first_failure[0] != '\0') {
        append_message(cause, size, &length, messages.first_failure);
    } else if (judgement.cause == CheckCause::LOSS && judgement.range != nullptr) {
        append(cause, size, &length, "loss %d%%", loss_percent(series));
        append_crossing(cause, size, &length, *judgement.range, check_loss(series), "%");
    } else if (judgement.cause == CheckCause::LOSS) {
        append(cause, size, &length, "no reply");
    } else if (judgement.cause == CheckCause::STATUS) {
        append(cause, size, &length, "status %d", judgement.status);
    } else if (judgement.cause == CheckCause::UNEXPECTED) {
        append_message(cause, size, &length, messages.first_unexpected);
    } else if (judgement.cause == CheckCause::ROUND_TRIP) {
        char average[32];
        // The average shown is rounded to the microsecond for reading, whereas the crossing is
        // worded from check_round_trip.
        append(cause, size, &length, "rtt avg %s ms", milliseconds_text(average_round_trip_us(series), "-", average));
        append_crossing(cause, size, &length, *judgement.range, check_round_trip(series), " ms");
    } else if (judgement.cause == CheckCause::HIT_RATIO) {
        append(cause, size, &length, "hit ratio %d%%", static_cast<int>(lround(series_hit_ratio(series) * 100)));
        append_crossing(cause, size, &length, *judgement.range, check_hit_ratio(series), "%");
    } else if (judgement.cause == CheckCause::CERTIFICATE) {
        append_certificate_expiry(cause, size, &length, series);
    }
}

// A threshold in the performance data: a plain number where the range
// alerts above an upper bound alone (10, ~:10, 0:10 for figures that are
// never below 0), else nothing, as the readers of performance data take no
// other form; the state follows the range whatever its form.
void append_threshold(char *buffer, size_t size, size_t *length, const ThresholdRange &range)
{
    // When the range has no plain form nothing is written, and the field stays empty between its
    // semicolons. A lower bound alone, for instance, fails has_high. The caller writes the
    // semicolons in any case, so the fields after it keep their places.
    if (range.given && !range.alert_inside && range.has_high && (!range.has_low || range.low == 0))
        append_bound(buffer, size, length, range.high);
}

// The performance data of a check: each figure that can be told, with its
// thresholds; a figure that cannot (no reply, no verdict) is left out.
void append_performance_data(char *buffer, size_t size, size_t *length, const RunSettings &settings,
                             const SeriesStats &series)
{
    // Each figure is written as value, warning, critical, least and greatest, separated by
    // semicolons, and begins with a space that parts it from the one before. An average of 250 ms
    // with a warning above 200 and no critical threshold gives " rtt=250.000ms;200;;0".
    const CheckRules &rules = settings.check_rules;
    char ms[32];
    if (series_replies(series) > 0) {
        append(buffer, size, length, " rtt=%sms;", milliseconds_text(average_round_trip_us(series), "-", ms));
        append_threshold(buffer, size, length, rules.warning_rtt);
        append(buffer, size, length, ";");
        append_threshold(buffer, size, length, rules.critical_rtt);
        append(buffer, size, length, ";0");
    }
    // Loss can be told as soon as something was sent, even when no reply came, while the round
    // trip above needs a reply. A run in which everything failed therefore still reports its loss.
    if (series.sent > 0) {
        append(buffer, size, length, " loss=%d%%;", loss_percent(series));
        append_threshold(buffer, size, length, rules.warning_loss);
        append(buffer, size, length, ";");
        append_threshold(buffer, size, length, rules.critical_loss);
        append(buffer, size, length, ";0;100");
    }
    double ratio = series_hit_ratio(series);
    if (ratio >= 0) {
        append(buffer, size, length, " hit_ratio=%d%%;", static_cast<int>(lround(ratio * 100)));
        append_threshold(buffer, size, length, rules.warning_hit_ratio);
        append(buffer, size, length, ";");
        append_threshold(buffer, size, length, rules.critical_hit_ratio);
        append(buffer, size, length, ";0;100");
    }
    // These figures have no thresholds, so both fields stay empty and only the least value, 0, is
    // given. The test on count keeps an average of nothing from being shown as a measured 0.
    if (series.connects.count > 0)
        append(buffer, size, length, " connect=%sms;;;0", milliseconds_text(llround(series.connects.mean), "-", ms));
    if (series.first_bytes.count > 0)
        append(buffer, size, length, " first_byte=%sms;;;0",
               milliseconds_text(llround(series.first_bytes.mean), "-", ms));
    if (series.sizes.count > 0)
        append(buffer, size, length, " size=%lldB;;;0", static_cast<long long>(llround(series.sizes.mean)));
    // The thresholds of --cert-days are floors: no plain number tells them.
    if (rules.warning_certificate_days >= 0 && series.certificate_told)
        append(buffer, size, length, " cert_days=%lld", static_cast<long long>(certificate_days_left(series)));
}

} // namespace

// Gives microseconds as milliseconds with three decimals, using whole numbers only, so nothing is
// rounded: 1234567 becomes "1234.567" and 50 becomes "0.050". A negative time returns none_text
// itself and leaves the buffer untouched, so callers must use the returned pointer and not the
// buffer. The pointer is good for as long as the buffer is, and until the buffer's next use.
const char *milliseconds_text(int64_t us, const char *none_text, char (&buffer)[32])
{
    if (us < 0)
        return none_text;
    snprintf(buffer, sizeof buffer, "%lld.%03lld", static_cast<long long>(us / 1000),
             static_cast<long long>(us % 1000));
    return buffer;
}

// Writes text as the inside of a JSON string, without the quotes around it, and returns the bytes
// written, terminator not counted. Each turn of the loop builds one complete piece (a plain
// character, an escape or a whole UTF-8 sequence) and stores it entirely or not at all. The result
// is shorter than size, or 0 for a size of 0, when out is not written to.
size_t json_escape(const char *text, char *out, size_t size)
{
    size_t length = 0;
    const auto *bytes = reinterpret_cast<const unsigned char *>(text);
    for (size_t i = 0; bytes[i] != '\0';) {
        char piece[8];
        size_t piece_length = 0;
        // How many bytes of the input the piece stands for, which can differ from its length: a
        // line feed takes 1 byte and gives 2, a byte outside UTF-8 takes 1 and gives 6.
        size_t taken = 1;
        unsigned char byte = bytes[i];
        const char *named = byte == '"'    ? "\\\""
                            : byte == '\\' ? "\\\\"
                            : byte == '\n' ? "\\n"
                            : byte == '\r' ? "\\r"
                            : byte == '\t' ? "\\t"
                                           : nullptr;
        if (named != nullptr) {
            piece_length = strlen(named);
            memcpy(piece, named, piece_length);
        } else if (byte < 0x20 || byte == 0x7F) {
            piece_length = static_cast<size_t>(snprintf(piece, sizeof piece, "\\u%04x", byte));
        } else if (byte < 0x80) {
            piece[0] = static_cast<char>(byte);
            piece_length = 1;
        } else if ((taken = utf8_sequence_length(bytes + i)) != 0) {
            // A valid sequence is copied as it is, since JSON text may hold UTF-8 directly. taken
            // was set to its length, 2 to 4, by the condition of this branch.
            memcpy(piece, bytes + i, taken);
            piece_length = taken;
        } else {
            // A byte that is no UTF-8 stands for the character of its value.
            taken = 1;
            piece_length = static_cast<size_t>(snprintf(piece, sizeof piece, "\\u%04x", byte));
        }
        // The comparison is >= and not > because one byte is kept for the terminator.
        if (length + piece_length >= size)
            break; // cut at a character: what is written stays valid JSON
        memcpy(out + length, piece, piece_length);
        length += piece_length;
        i += taken;
    }
    if (size > 0)
        out[length] = '\0';
    return length;
}

// UTC with six decimals, so the time reads the same on every machine, unlike the local time of the
// detail line. Returns what snprintf returns, the length of the whole text even if it was cut, so
// the buffer must be large enough; the callers here use 40 bytes.
int format_rfc3339(char *buffer, size_t size, int64_t wall_us)
{
    time_t seconds = static_cast<time_t>(wall_us / 1000000);
    struct tm utc {};
    gmtime_r(&seconds, &utc);
    return snprintf(buffer, size, "%04d-%02d-%02dT%02d:%02d:%02d.%06lldZ", utc.tm_year + 1900, utc.tm_mon + 1,
                    utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, static_cast<long long>(wall_us % 1000000));
}

// The same form with three decimals. The remainder is cut and not rounded: 123987 microseconds
// give .123. Rounding could reach 1000, which would need a carry into the seconds.
int format_rfc3339_ms(char *buffer, size_t size, int64_t wall_us)
{
    time_t seconds = static_cast<time_t>(wall_us / 1000000);
    struct tm utc {};
    gmtime_r(&seconds, &utc);
    return snprintf(buffer, size, "%04d-%02d-%02dT%02d:%02d:%02d.%03lldZ", utc.tm_year + 1900, utc.tm_mon + 1,
                    utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, static_cast<long long>(wall_us % 1000000 / 1000));
}

// One exchange as one line: local time, sequence number, then either the failure's message or the
// figures. The URL closes the line in both forms, but only if with_url asks for it and the record
// has one. TLS figures appear only when the time for it is known.
int format_detail_line(char *buffer, size_t size, const ExchangeRecord &record, bool with_url)
{
    size_t length = 0;
    const char *url = with_url && record.url != nullptr ? record.url : nullptr;
    append_local_time(buffer, size, &length, record.started_wall_us);
    append(buffer, size, &length, " [%d]: ", record.seq);
    if (exchange_failed(record)) {
        // The message's own line feed is left out through the precision, because the URL may still
        // follow on the same line.
        append(buffer, size, &length, "failed: %.*s%s%s\n", static_cast<int>(message_length(record)),
               record.error.data(), url != nullptr ? " " : "", url != nullptr ? url : "");
        return static_cast<int>(length);
    }
    char total[32], connect[32], first_byte[32];
    // A status of 0 stands for none and is shown as a dash; the JSON record writes null for the
    // same case.
    char status[8] = "-";
    if (record.status != 0)
        snprintf(status, sizeof status, "%d", record.status);
    append(buffer, size, &length, "%s ms %s %s %lld bytes%s (connect %s ms, ",
           milliseconds_text(record.total_us, "-", total), status, verdict_name(record.verdict),
           static_cast<long long>(record.bytes), record.reused ? " reused" : "",
           milliseconds_text(record.connect_us, "-", connect));
    if (record.tls_us >= 0) {
        char tls[32];
        append(buffer, size, &length, "tls %s ms %s, ", milliseconds_text(record.tls_us, "-", tls), record.tls.data());
    }
    append(buffer, size, &length, "first byte %s ms)%s%s\n", milliseconds_text(record.first_byte_us, "-", first_byte),
           url != nullptr ? " " : "", url != nullptr ? url : "");
    return static_cast<int>(length);
}

// One exchange as one JSON object on one line. All keys are written for each record, with null
// where a value is not known, so a reader need not test whether a key is there. Texts that come
// from outside go through append_json_string, while names and numbers made here are written
// directly.
int format_json_record(char *buffer, size_t size, const RunSettings &settings, const ExchangeRecord &record)
{
    size_t length = 0;
    char time[40];
    format_rfc3339(time, sizeof time, record.started_wall_us);
    append(buffer, size, &length, "{\"seq\":%d,\"time\":\"%s\",\"address\":", record.seq, time);
    // An empty address is passed as a null pointer, so it becomes null and not an empty string;
    // the TLS text below is treated the same way.
    append_json_string(buffer, size, &length, record.address[0] != '\0' ? record.address.data() : nullptr,
                       strnlen(record.address.data(), record.address.size()));
    append(buffer, size, &length, ",\"port\":%d,\"ok\":%s,\"status\":", settings.port,
           exchange_failed(record) ? "false" : "true");
    if (record.status != 0)
        append(buffer, size, &length, "%d", record.status);
    else
        append(buffer, size, &length, "null");
    char lookup[32], connect[32], tls[32], first_byte[32], total[32];
    append(buffer, size, &length,
           ",\"verdict\":\"%s\",\"bytes\":%lld,\"lookup_ms\":%s,\"connect_ms\":%s,\"tls_ms\":%s,\"tls\":",
           verdict_name(record.verdict), static_cast<long long>(record.bytes),
           milliseconds_text(record.lookup_us, "null", lookup), milliseconds_text(record.connect_us, "null", connect),
           milliseconds_text(record.tls_us, "null", tls));
    append_json_string(buffer, size, &length, record.tls[0] != '\0' ? record.tls.data() : nullptr,
                       strnlen(record.tls.data(), record.tls.size()));
    append(buffer, size, &length, ",\"first_byte_ms\":%s,\"total_ms\":%s,\"error\":",
           milliseconds_text(record.first_byte_us, "null", first_byte),
           milliseconds_text(record.total_us, "null", total));
    // For an exchange that did not fail the pointer is null, and then the length beside it is not
    // looked at.
    append_json_string(buffer, size, &length, exchange_failed(record) ? record.error.data() : nullptr,
                       message_length(record));
    append(buffer, size, &length, ",\"reused\":%s,\"connection\":", record.reused ? "true" : "false");
    if (record.connection > 0)
        append(buffer, size, &length, "%d", record.connection);
    else
        append(buffer, size, &length, "null");
    append(buffer, size, &length, ",\"url\":");
    append_json_string(buffer, size, &length, record.url, record.url != nullptr ? strlen(record.url) : 0);
    append(buffer, size, &length, ",\"method\":");
    append_json_string(buffer, size, &length, record.method, record.method != nullptr ? strlen(record.method) : 0);
    append(buffer, size, &length, "}\n");
    return static_cast<int>(length);
}

// The totals of a run as one JSON object that ends in "}\n". format_json_load_summary removes
// exactly that ending to add its own keys, so a change to how this object closes must be made
// there as well.
int format_json_summary(char *buffer, size_t size, const SeriesStats &series)
{
    size_t length = 0;
    int64_t replies = series_replies(series);
    // A percentage kept to three decimals, so 1 failure in 3 requests gives 33.333, where the
    // check's line shows a whole number. With nothing sent the loss is 0 and the division is
    // avoided.
    double loss = series.sent > 0 ? 100.0 * static_cast<double>(series.failed) / static_cast<double>(series.sent) : 0;
    append(buffer, size, &length,
           "{\"summary\":true,\"requests\":%lld,\"replies\":%lld,\"failed\":%lld,\"loss_pct\":%.3f",
           static_cast<long long>(series.sent), static_cast<long long>(replies), static_cast<long long>(series.failed),
           loss);
    const RunningStats &trips = series.round_trips;
    const LatencyHistogram &histogram = series.round_trip_histogram;
    // figures and names are matched by position, so a figure added to one needs its name at the
    // same place in the other.
    int64_t figures[] = {trips.min_us,
                         average_round_trip_us(series),
                         trips.max_us,
                         llround(running_stddev_us(trips)),
                         histogram_percentile(histogram, 50),
                         histogram_percentile(histogram, 90),
                         histogram_percentile(histogram, 99)};
    const char *names[] = {"min_ms", "avg_ms", "max_ms", "stddev_ms", "p50_ms", "p90_ms", "p99_ms"};
    for (size_t i = 0; i < sizeof figures / sizeof figures[0]; i++) {
        // Without replies each of these figures is replaced by -1 and so becomes null; otherwise
        // the 0 of empty statistics could pass for a measured time.
        char ms[32];
        append(buffer, size, &length, ",\"%s\":%s", names[i],
               milliseconds_text(replies > 0 ? figures[i] : -1, "null", ms));
    }
    append(buffer, size, &length,
           ",\"hits\":%lld,\"misses\":%lld,\"hit_ratio\":", static_cast<long long>(series_hits(series)),
           static_cast<long long>(series_misses(series)));
    double ratio = series_hit_ratio(series);
    if (ratio >= 0)
        append(buffer, size, &length, "%.4f", ratio);
    else
        append(buffer, size, &length, "null");
    append(buffer, size, &length, ",\"statuses\":{");
    // Empty before the first entry and a comma afterwards. Statuses that did not occur are
    // skipped, so the comma cannot be tied to the index. The lists further down use the same
    // device.
    const char *separator = "";
    for (size_t status = 0; status < series.statuses.size(); status++) {
        if (series.statuses[status] == 0)
            continue;
        append(buffer, size, &length, "%s\"%zu\":%lld", separator, status,
               static_cast<long long>(series.statuses[status]));
        separator = ",";
    }
    append(buffer, size, &length, "},\"connections\":%lld,\"resent\":%lld}\n",
           static_cast<long long>(series.connections), static_cast<long long>(series.resent));
    return static_cast<int>(length);
}

namespace {

// value in the fewest significant digits (15 to 17) that read back as the
// very same double, so that a merge reads what was counted; a value that is
// not finite stands as 0.
void append_exact(char *buffer, size_t size, size_t *length, double value)
{
    // Infinities and NaN have no form in JSON, and printing them would make the whole line
    // unreadable to a parser. NaN would also never equal itself in the test below.
    if (!std::isfinite(value))
        value = 0;
    char text[40];
    // 17 significant digits are enough for any double, so the last turn needs no test of its own.
    // 0.1 already reads back with 15 digits and stays "0.1", while the sum of 0.1 and 0.2 needs
    // all 17.
    for (int digits = 15; digits <= 17; digits++) {
        snprintf(text, sizeof text, "%.*g", digits, value);
        if (strtod(text, nullptr) == value)
            break;
    }
    append(buffer, size, length, "%s", text);
}

// The percentile of histogram in milliseconds, null (or none_text) when it is empty.
const char *percentile_text(const LatencyHistogram &histogram, double percent, const char *none_text, char (&text)[32])
{
    // The emptiness test looks at this histogram's own total, so it also serves the histograms of
    // single verdicts and of lateness, which can be empty in a run that had replies.
    return milliseconds_text(histogram.total > 0 ? histogram_percentile(histogram, percent) : -1, none_text, text);
}

// The members of a histogram as a merge reads it back: its least and
// greatest values counted (null when empty) and its non-empty buckets as
// [index, count] pairs.
void append_histogram_members(char *buffer, size_t size, size_t *length, const LatencyHistogram &histogram)
{
    if (histogram.total > 0)
        append(buffer, size, length, "\"min_us\":%lld,\"max_us\":%lld,\"buckets\":[",
               static_cast<long long>(histogram.min_us), static_cast<long long>(histogram.max_us));
    else
        append(buffer, size, length, "\"min_us\":null,\"max_us\":null,\"buckets\":[");
    const char *separator = "";
    // Empty buckets are left out to keep the line short, which is why each count must carry its
    // index: [7,3] says that bucket 7 holds 3 values. An index means something only under the same
    // bucket layout; the version written beside the histogram names that layout.
    for (int index = 0; index < HISTOGRAM_BUCKETS; index++) {
        if (histogram.counts[index] == 0)
            continue;
        append(buffer, size, length, "%s[%d,%llu]", separator, index,
               static_cast<unsigned long long>(histogram.counts[index]));
        separator = ",";
    }
    append(buffer, size, length, "]");
}

// The runner's identity as a merge reads it back: when its first request
// was due, its label (kept escaped) and its shard, each only where told.
void append_identity(char *buffer, size_t size, size_t *length, const RunIdentity &identity)
{
    if (identity.started_wall_us > 0) {
        char time[40];
        format_rfc3339_ms(time, sizeof time, identity.started_wall_us);
        append(buffer, size, length, ",\"started_at\":\"%s\"", time);
    }
    // The label is already in its escaped form, so it is written as it is. Passing it through
    // json_escape would double its backslashes.
    if (identity.label[0] != '\0')
        append(buffer, size, length, ",\"label\":\"%s\"", identity.label.data());
    if (identity.shard_count > 0)
        append(buffer, size, length, ",\"shard\":\"%d/%d\"", identity.shard_index, identity.shard_count);
}

// A load is an open loop when a rate was asked for; 0 means that none was. This one test decides
// whether rates and lateness are shown as figures, as null or not at all.
bool open_loop(const LoadFigures &load)
{
    return load.rate_asked > 0;
}

// Adds up the counters of load.errors. The classic summary uses the sum to decide whether to print
// an errors line, and the progress line shows it as a number.
int64_t errors_counted(const LoadFigures &load)
{
    int64_t count = 0;
    for (int64_t kind_count : load.errors)
        count += kind_count;
    return count;
}

// The failures by kind, "connect 3, timeout 1", or none_text when none was counted.
void append_errors(char *buffer, size_t size, size_t *length, const LoadFigures &load, const char *none_text)
{
    const char *separator = "";
    for (int kind = 1; kind < FAILURE_KIND_COUNT; kind++) {
        if (load.errors[kind] == 0)
            continue;
        append(buffer, size, length, "%s%s %lld", separator, FAILURE_KIND_NAMES[kind],
               static_cast<long long>(load.errors[kind]));
        separator = ", ";
    }
    // separator doubles as the sign that something was written: it is still empty only if every
    // kind was skipped.
    if (separator[0] == '\0')
        append(buffer, size, length, "%s", none_text);
}

// How long the run took, in seconds with three decimals.
const char *seconds_text(int64_t us, char (&text)[32])
{
    // A negative duration is shown as 0. The decimals are cut, not rounded: 12345678 microseconds
    // give "12.345".
    us = us < 0 ? 0 : us;
    snprintf(text, sizeof text, "%lld.%03lld", static_cast<long long>(us / 1000000),
             static_cast<long long>(us / 1000 % 1000));
    return text;
}

// Asked before the table of verdicts is printed, so that its heading does not stand alone above no
// rows.
bool any_verdict(const SeriesStats &series)
{
    for (const auto &counted : series.verdicts)
        if (counted.count > 0)
            return true;
    return false;
}

// The rate asked and achieved, and how late requests started: an open loop's line.
void print_open_loop_line(const LoadFigures &load)
{
    char ms[32];
    // The rate asked is printed with %g, which leaves out trailing zeros, so 50 shows as "50" and
    // not as "50.0"; the rate achieved is a measurement and has one fixed decimal.
    fprintf(stderr, "rate asked %.10g/s, achieved %.1f/s; %lld late by more than 1 ms, lateness p99 %s ms\n",
            load.rate_asked, load.rate_achieved, static_cast<long long>(load.late),
            percentile_text(load.lateness, 99, "-", ms));
}

// When the load was cut, and by what: a line only where it was.
void print_cut_line(const LoadFigures &load)
{
    // cut_us and the cause are read only when the load was cut, so they need no meaning otherwise.
    if (!load.cut)
        return;
    char seconds[32];
    fprintf(stderr, "cut at %s s: %s\n", seconds_text(load.cut_us, seconds),
            load.cut_by_interrupt ? "interrupted" : "the grace after the duration ran out");
}

// After the detail summary: the rates, a table of the verdicts with their
// percentiles, the failures by kind and an open loop's line.
void print_load_detail(const SeriesStats &series)
{
    const LoadFigures &load = series.load;
    // Three buffers serve every row, as each row is printed before the next one fills them again.
    char seconds[32], ms[3][32];
    fprintf(stderr, "%.1f requests/s, %.0f bytes/s, %lld bytes in %s s\n", load.requests_per_s, load.bytes_per_s,
            static_cast<long long>(load.bytes), seconds_text(load.elapsed_us, seconds));
    if (any_verdict(series)) {
        fprintf(stderr, "%-11s %10s %10s %10s %10s\n", "verdict", "count", "p50 ms", "p90 ms", "p99 ms");
        for (Verdict verdict : SHOWN_VERDICTS) {
            const auto &counted = series.verdicts[static_cast<int>(verdict)];
            if (counted.count > 0)
                fprintf(stderr, "%-11s %10lld %10s %10s %10s\n", verdict_name(verdict),
                        static_cast<long long>(counted.count), percentile_text(counted.round_trips, 50, "-", ms[0]),
                        percentile_text(counted.round_trips, 90, "-", ms[1]),
                        percentile_text(counted.round_trips, 99, "-", ms[2]));
        }
    }
    // The line is printed even without failures and then says "none"; the classic summary leaves
    // it out in that case.
    char errors[512];
    size_t length = 0;
    append_errors(errors, sizeof errors, &length, load, "none");
    fprintf(stderr, "errors: %s\n", errors);
    print_cut_line(load);
    if (open_loop(load))
        print_open_loop_line(load);
}

// The classic summary of a load: what was done and how fast, the round
// trips, each verdict's, the failures when there were any, and an open
// loop's line.
void print_load_classic(const SeriesStats &series)
{
    const LoadFigures &load = series.load;
    // Seven buffers, because the round trip line passes seven times to a single fprintf.
    char seconds[32], ms[7][32];
    fprintf(stderr, "%lld requests in %s s, %lld failed, %lld bytes; %.1f requests/s, %.0f bytes/s, %lld connections\n",
            static_cast<long long>(series.sent), seconds_text(load.elapsed_us, seconds),
            static_cast<long long>(series.failed), static_cast<long long>(load.bytes), load.requests_per_s,
            load.bytes_per_s, static_cast<long long>(series.connections));
    if (series_replies(series) > 0) {
        const RunningStats &trips = series.round_trips;
        const LatencyHistogram &histogram = series.round_trip_histogram;
        fprintf(stderr, "round trip min/avg/max/stddev = %s/%s/%s/%s ms, p50/p90/p99 = %s/%s/%s ms\n",
                milliseconds_text(trips.min_us, "-", ms[0]),
                milliseconds_text(average_round_trip_us(series), "-", ms[1]),
                milliseconds_text(trips.max_us, "-", ms[2]),
                milliseconds_text(llround(running_stddev_us(trips)), "-", ms[3]),
                percentile_text(histogram, 50, "-", ms[4]), percentile_text(histogram, 90, "-", ms[5]),
                percentile_text(histogram, 99, "-", ms[6]));
    }
    for (Verdict verdict : SHOWN_VERDICTS) {
        const auto &counted = series.verdicts[static_cast<int>(verdict)];
        if (counted.count > 0)
            fprintf(stderr, "%-11s %10lld, p50/p90/p99 = %s/%s/%s ms\n", verdict_name(verdict),
                    static_cast<long long>(counted.count), percentile_text(counted.round_trips, 50, "-", ms[0]),
                    percentile_text(counted.round_trips, 90, "-", ms[1]),
                    percentile_text(counted.round_trips, 99, "-", ms[2]));
    }
    if (errors_counted(load) > 0) {
        char errors[512];
        size_t length = 0;
        append_errors(errors, sizeof errors, &length, load, "none");
        fprintf(stderr, "errors: %s\n", errors);
    }
    print_cut_line(load);
    if (open_loop(load))
        print_open_loop_line(load);
}

} // namespace

// The summary of a load as one JSON line: the plain summary, then rates, verdicts and errors for
// people and tools, and finally the histograms, moments and identity from which a merge can
// rebuild the statistics. The nesting is spread over many calls, so the braces that open one
// object are often closed at the start of a later call; moving a block means moving its braces
// too.
int format_json_load_summary(char *buffer, size_t size, const SeriesStats &series)
{
    // Today's keys first, without the "}\n" that ends them.
    size_t length = static_cast<size_t>(format_json_summary(buffer, size, series));
    // The length is tested first so that buffer + length - 2 cannot point before the buffer. Text
    // that was cut lacks the ending, and removing two bytes from it would damage it further.
    if (length < 2 || strcmp(buffer + length - 2, "}\n") != 0)
        return static_cast<int>(length); // cut short already: nothing more fits
    // Steps back over the ending; the next append writes from there and overwrites it.
    length -= 2;
    const LoadFigures &load = series.load;
    append(buffer, size, &length, ",\"requests_per_s\":");
    append_exact(buffer, size, &length, load.requests_per_s);
    append(buffer, size, &length, ",\"bytes_per_s\":");
    append_exact(buffer, size, &length, load.bytes_per_s);
    // Held at 0 or more because the sign would otherwise appear in both parts of the number, in
    // the seconds and again after the point.
    int64_t elapsed_us = load.elapsed_us < 0 ? 0 : load.elapsed_us;
    append(buffer, size, &length, ",\"bytes\":%lld,\"duration_s\":%lld.%06lld", static_cast<long long>(load.bytes),
           static_cast<long long>(elapsed_us / 1000000), static_cast<long long>(elapsed_us % 1000000));
    append(buffer, size, &length, ",\"rate_asked\":");
    if (open_loop(load))
        append_exact(buffer, size, &length, load.rate_asked);
    else
        append(buffer, size, &length, "null");
    append(buffer, size, &length, ",\"rate_achieved\":");
    if (open_loop(load))
        append_exact(buffer, size, &length, load.rate_achieved);
    else
        append(buffer, size, &length, "null");
    char ms[3][32];
    // late is written as a number for every load, but its percentile is null without an asked
    // rate.
    append(buffer, size, &length, ",\"late\":%lld,\"late_p99_ms\":%s", static_cast<long long>(load.late),
           open_loop(load) ? percentile_text(load.lateness, 99, "null", ms[0]) : "null");
    // Only a load that was cut says when, and by what.
    if (load.cut)
        append(buffer, size, &length, ",\"cut_s\":%lld.%06lld,\"cut_by\":\"%s\"",
               static_cast<long long>(load.cut_us / 1000000), static_cast<long long>(load.cut_us % 1000000),
               load.cut_by_interrupt ? "interrupt" : "grace");

    append(buffer, size, &length, ",\"verdicts\":{");
    const char *separator = "";
    for (Verdict verdict : SHOWN_VERDICTS) {
        const auto &counted = series.verdicts[static_cast<int>(verdict)];
        if (counted.count == 0)
            continue;
        append(buffer, size, &length, "%s\"%s\":{\"count\":%lld,\"p50_ms\":%s,\"p90_ms\":%s,\"p99_ms\":%s}", separator,
               verdict_name(verdict), static_cast<long long>(counted.count),
               percentile_text(counted.round_trips, 50, "null", ms[0]),
               percentile_text(counted.round_trips, 90, "null", ms[1]),
               percentile_text(counted.round_trips, 99, "null", ms[2]));
        separator = ",";
    }
    // Closes the verdicts and opens the errors. Kinds that did not occur are left out, so an
    // absent key means 0.
    append(buffer, size, &length, "},\"errors\":{");
    separator = "";
    for (int kind = 1; kind < FAILURE_KIND_COUNT; kind++) {
        if (load.errors[kind] == 0)
            continue;
        append(buffer, size, &length, "%s\"%s\":%lld", separator, FAILURE_KIND_NAMES[kind],
               static_cast<long long>(load.errors[kind]));
        separator = ",";
    }

    // These verdicts are a second object of that name, inside the histogram: the first holds
    // percentiles for reading, this one the buckets behind them. Percentiles of separate runs
    // cannot be combined, whereas bucket counts can be added.
    append(buffer, size, &length, "},\"histogram\":{\"version\":\"%s\",", HISTOGRAM_VERSION);
    append_histogram_members(buffer, size, &length, series.round_trip_histogram);
    append(buffer, size, &length, ",\"verdicts\":{");
    separator = "";
    for (Verdict verdict : SHOWN_VERDICTS) {
        const auto &counted = series.verdicts[static_cast<int>(verdict)];
        if (counted.count == 0)
            continue;
        append(buffer, size, &length, "%s\"%s\":{", separator, verdict_name(verdict));
        append_histogram_members(buffer, size, &length, counted.round_trips);
        append(buffer, size, &length, "}");
        separator = ",";
    }
    append(buffer, size, &length, "},\"lateness\":{");
    append_histogram_members(buffer, size, &length, load.lateness);

    const RunningStats &trips = series.round_trips;
    // The two closing braces end the lateness and the histogram around it. The count, mean and m2
    // are written as they are kept, so that the average and the deviation over several runs can be
    // worked out without the single values.
    append(buffer, size, &length, "}},\"moments\":{\"count\":%lld,\"mean_us\":", static_cast<long long>(trips.count));
    append_exact(buffer, size, &length, trips.mean);
    append(buffer, size, &length, ",\"m2_us2\":");
    append_exact(buffer, size, &length, trips.m2);
    append(buffer, size, &length, "},\"connects\":{\"tries\":%lld}", static_cast<long long>(load.connect_tries));
    append_identity(buffer, size, &length, load.identity);
    append(buffer, size, &length, "}\n");
    return static_cast<int>(length);
}

// A short line for a load still under way. It has no line feed, so the caller decides how to show
// and end it. A size of 0 returns before the buffer is touched, since the next step writes a
// terminator.
int format_progress_line(char *buffer, size_t size, const SeriesStats &series, int64_t elapsed_us)
{
    size_t length = 0;
    if (size == 0)
        return 0;
    buffer[0] = '\0';
    // Counts requests sent, not replies: 500 requests after 2000000 microseconds give 500 * 1e6 /
    // 2000000 = 250.0 per second. Before any time has passed the rate is 0, which avoids a
    // division by zero.
    double rate = elapsed_us > 0 ? static_cast<double>(series.sent) * 1e6 / static_cast<double>(elapsed_us) : 0;
    append(buffer, size, &length, "%lld requests, %.1f/s", static_cast<long long>(series.sent), rate);
    char ms[2][32];
    // Both branches name the same fields, with dashes where nothing is known yet, so the line
    // keeps its shape from the first moment on.
    if (series_replies(series) > 0)
        append(buffer, size, &length, ", p50 %s ms, p99 %s ms",
               percentile_text(series.round_trip_histogram, 50, "-", ms[0]),
               percentile_text(series.round_trip_histogram, 99, "-", ms[1]));
    else
        append(buffer, size, &length, ", p50 -, p99 -");
    double ratio = series_hit_ratio(series);
    if (ratio >= 0)
        append(buffer, size, &length, ", hits %.1f%%", ratio * 100);
    else
        append(buffer, size, &length, ", hits -");
    append(buffer, size, &length, ", %lld errors", static_cast<long long>(errors_counted(series.load)));
    return static_cast<int>(length);
}

// Picks the rendering of a finished load. JSON goes to standard output, the other two to standard
// error. The percentile table comes after whichever was chosen and does not depend on the format.
void show_load_summary(const RunSettings &settings, const SeriesStats &series)
{
    if (settings.format == OutputFormat::JSON) {
        // Static because the histograms make the text large for a stack. The buffer is shared
        // between calls, so the function must not run in two threads at once.
        static std::array<char, LOAD_SUMMARY_TEXT_SIZE> text;
        int length = format_json_load_summary(text.data(), text.size(), series);
        write_output(text.data(), static_cast<size_t>(length));
    } else if (settings.format == OutputFormat::DETAIL) {
        print_detail_summary(series);
        print_load_detail(series);
    } else {
        print_load_classic(series);
    }
    if (settings.percentiles_hdr)
        show_percentile_table(series);
}

// Shows one exchange as it ends, in the detail and JSON formats; for any other format it does
// nothing. The static buffer is filled and written within the same call, so one record cannot
// disturb the next, as long as calls do not overlap.
void show_record(const RunSettings &settings, const ExchangeRecord &record)
{
    static std::array<char, RECORD_TEXT_SIZE> text;
    if (settings.format == OutputFormat::DETAIL) {
        // The URL is added only when the run takes its URLs from a file; with a single URL it
        // would be the same on each line.
        int length = format_detail_line(text.data(), text.size(), record, settings.urls_file != nullptr);
        fwrite(text.data(), 1, static_cast<size_t>(length), stderr);
    } else if (settings.format == OutputFormat::JSON) {
        int length = format_json_record(text.data(), text.size(), settings, record);
        write_output(text.data(), static_cast<size_t>(length));
    }
}

// The closing summary in the detail and JSON formats; other formats get nothing from here. The
// text has no histograms, so a buffer on the stack is enough, unlike in show_load_summary.
void show_series_summary(const RunSettings &settings, const SeriesStats &series)
{
    if (settings.format == OutputFormat::DETAIL) {
        print_detail_summary(series);
    } else if (settings.format == OutputFormat::JSON) {
        std::array<char, size_t{2} * TEXT_BUF_SIZE> text;
        int length = format_json_summary(text.data(), text.size(), series);
        write_output(text.data(), static_cast<size_t>(length));
    }
}

// One line in the form that monitoring schedulers read: the state, its cause if there is one, the
// figures for people, then after a bar the performance data. For example: CACHE WARNING - rtt avg
// 250.000 ms above 200 ms - 5/5 replies, rtt avg 250.000 ms, hit ratio 80% | rtt=250.000ms;200;;0
// loss=0%;;;0;100 hit_ratio=80%;;;0;100
int format_check_line(char *buffer, size_t size, const RunSettings &settings, const SeriesStats &series,
                      const CheckMessages &messages)
{
    // Indexed by the value of CheckState, so the order here must follow that of the enumeration.
    static const char *const STATE_NAMES[] = {"OK", "WARNING", "CRITICAL", "UNKNOWN"};
    CheckJudgement judgement = check_state(settings.check_rules, series);
    size_t length = 0;
    append(buffer, size, &length, "CACHE %s - ", STATE_NAMES[static_cast<int>(judgement.state)]);
    if (judgement.cause != CheckCause::NONE) {
        // The cause is composed apart and then copied through append_cause_text, so that a bar or
        // semicolon inside a server's or system's message cannot be taken for the start of the
        // performance data or the end of the text.
        TextBuffer cause;
        compose_cause(cause.data(), cause.size(), judgement, series, messages);
        append_cause_text(buffer, size, &length, cause.data());
        append(buffer, size, &length, " - ");
    }
    int64_t replies = series_replies(series);
    char average[32];
    append(buffer, size, &length, "%lld/%lld replies, rtt avg %s ms, hit ratio ", static_cast<long long>(replies),
           static_cast<long long>(series.sent), milliseconds_text(average_round_trip_us(series), "-", average));
    double ratio = series_hit_ratio(series);
    if (ratio >= 0)
        append(buffer, size, &length, "%d%%", static_cast<int>(lround(ratio * 100)));
    else
        append(buffer, size, &length, "-");
    // Also composed apart, so that the bar is written only when at least one figure follows. Each
    // figure begins with its own space, hence no space after the bar.
    std::array<char, TEXT_BUF_SIZE> performance_data;
    size_t performance_length = 0;
    performance_data[0] = '\0';
    append_performance_data(performance_data.data(), performance_data.size(), &performance_length, settings, series);
    if (performance_length > 0)
        append(buffer, size, &length, " |%s", performance_data.data());
    append(buffer, size, &length, "\n");
    return static_cast<int>(length);
}

// The line for a check that could not be judged: there are no statistics to show, so the message
// alone is the cause. It passes through the same two steps as any other cause, losing its prefix
// and line feed first and then being cleaned and shortened, which keeps the output on one line.
int format_unknown_check_line(char *buffer, size_t size, const char *message)
{
    size_t length = 0;
    append(buffer, size, &length, "CACHE UNKNOWN - ");
    TextBuffer cause;
    size_t cause_length = 0;
    cause[0] = '\0';
    append_message(cause.data(), cause.size(), &cause_length, message);
    append_cause_text(buffer, size, &length, cause.data());
    append(buffer, size, &length, "\n");
    return static_cast<int>(length);
}

// Goes through stdout's buffer and not through write_output, so the line appears when the buffer
// is flushed, at the latest on a normal exit. A failed write is not reported here.
void show_unknown_check_line(const char *message)
{
    std::array<char, size_t{2} * TEXT_BUF_SIZE> line;
    format_unknown_check_line(line.data(), line.size(), message);
    fputs(line.data(), stdout);
}
