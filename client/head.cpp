// SPDX-License-Identifier: MIT
// The reply head. head_take holds the first bytes of a reply up to the empty
// line that ends its header fields; head_facts reads the status line and the
// cache's verdict from them. The verdict comes from one table of rules: the
// first field of the table that tells decides, and where a field repeats or
// holds a list, its last member (the cache nearest to the client) counts.
#include "client/head.h"

#include <algorithm>
#include <cstring>
#include <string_view>

namespace {

constexpr std::string_view STATUS_PREFIX = "HTTP/";

// Whether the bytes held so far can still begin a status line.
bool may_begin_status_line(const ReplyHead &head)
{
    size_t compared = std::min(head.length, STATUS_PREFIX.size());
    return std::string_view(head.bytes.data(), compared) == STATUS_PREFIX.substr(0, compared);
}

bool head_wants(const ReplyHead &head)
{
    return !head.ended && head.length < HEAD_LIMIT && may_begin_status_line(head);
}

// The byte at position at of the reply, among those held or in the piece
// data that follows them.
char reply_byte(const ReplyHead &head, const char *data, size_t at)
{
    return at < head.length ? head.bytes[at] : data[at - head.length];
}

// How many bytes of data, which follows the bytes held, belong to the head:
// up to and including the line feed of the empty line that ends it, or all
// of them when it does not end there. *ended tells which.
size_t head_part(const ReplyHead &head, const char *data, size_t length, bool *ended)
{
    *ended = false;
    size_t at = 0;
    while (at < length) {
        const void *found = memchr(data + at, '\n', length - at);
        if (found == nullptr)
            break;
        size_t line_feed = static_cast<size_t>(static_cast<const char *>(found) - data);
        // The bytes held begin with "HTTP/", so a line feed stands at
        // position 5 or later: the two bytes before it exist.
        size_t position = head.length + line_feed;
        char before = reply_byte(head, data, position - 1);
        if (before == '\n' || (before == '\r' && reply_byte(head, data, position - 2) == '\n')) {
            *ended = true;
            return line_feed + 1;
        }
        at = line_feed + 1;
    }
    return length;
}

void hold(ReplyHead &head, const char *data, size_t length)
{
    if (length == 0)
        return;
    memcpy(head.bytes.data() + head.length, data, length);
    head.length += length;
}

// Reading field values.

char lower(char c)
{
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

bool same_ignoring_case(std::string_view a, std::string_view b)
{
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); i++)
        if (lower(a[i]) != lower(b[i]))
            return false;
    return true;
}

bool holds_ignoring_case(std::string_view text, std::string_view word)
{
    for (size_t at = 0; at + word.size() <= text.size(); at++)
        if (same_ignoring_case(text.substr(at, word.size()), word))
            return true;
    return false;
}

bool is_space(char c)
{
    return c == ' ' || c == '\t';
}

bool is_digit(char c)
{
    return c >= '0' && c <= '9';
}

std::string_view trimmed(std::string_view text)
{
    while (!text.empty() && is_space(text.front()))
        text.remove_prefix(1);
    while (!text.empty() && is_space(text.back()))
        text.remove_suffix(1);
    return text;
}

// The first word of text (after any white space), and text after it in *rest.
std::string_view first_word(std::string_view text, std::string_view *rest)
{
    text = trimmed(text);
    size_t end = 0;
    while (end < text.size() && !is_space(text[end]))
        end++;
    *rest = text.substr(end);
    return text.substr(0, end);
}

bool all_digits(std::string_view text)
{
    return !text.empty() && std::all_of(text.begin(), text.end(), is_digit);
}

// Where a quoted string that opens at text[at] ends: past its closing quote,
// or at the end of text when it has none. A backslash escapes the next byte.
size_t skip_quoted(std::string_view text, size_t at)
{
    for (at++; at < text.size(); at++) {
        if (text[at] == '\\')
            at++;
        else if (text[at] == '"')
            return at + 1;
    }
    return text.size();
}

// How the members of a field's list are separated: by commas, but not by a
// comma inside a quoted string (Cache-Status) or a comment in parentheses
// (Via).
enum class ListSyntax { PLAIN, QUOTED_STRINGS, COMMENTS };

// Where the member of value that begins at from ends: at the next comma
// outside quoted strings or comments, or at the end of value.
size_t member_end(std::string_view value, size_t from, ListSyntax syntax)
{
    int depth = 0; // of nested comments
    size_t at = from;
    while (at < value.size()) {
        char c = value[at];
        if (syntax == ListSyntax::QUOTED_STRINGS && c == '"') {
            at = skip_quoted(value, at);
            continue;
        }
        if (syntax == ListSyntax::COMMENTS) {
            if (c == '(')
                depth++;
            else if (c == ')' && depth > 0)
                depth--;
            else if (c == '\\' && depth > 0)
                at++;
        }
        if (c == ',' && depth == 0)
            return at;
        at++;
    }
    return value.size();
}

// What one member of a field says. applies: it is the member whose word
// counts, when it is the last such one; verdict: NONE when it cannot tell.
struct Reading {
    bool applies = false;
    Verdict verdict = Verdict::NONE;
};

// Cache-Status (RFC 9211): an item (a token or a quoted string naming the
// cache) followed by parameters ";key" or ";key=value".
struct FwdWord {
    std::string_view word;
    Verdict verdict;
};
constexpr FwdWord FWD_WORDS[] = {
    {"bypass", Verdict::BYPASS}, {"method", Verdict::BYPASS}, {"request", Verdict::BYPASS},
    // any other reason to forward: MISS
};

Reading read_cache_status(std::string_view member)
{
    size_t at = member[0] == '"' ? skip_quoted(member, 0) : member.find(';');
    bool hit = false;
    bool forwarded = false;
    std::string_view fwd;
    std::string_view fwd_status;
    while (at < member.size()) {
        at = member.find(';', at);
        if (at == std::string_view::npos)
            break;
        size_t end = at + 1;
        while (end < member.size() && member[end] != ';' && member[end] != '=')
            end++;
        std::string_view key = trimmed(member.substr(at + 1, end - at - 1));
        std::string_view value;
        if (end < member.size() && member[end] == '=') {
            size_t value_start = end + 1;
            while (value_start < member.size() && is_space(member[value_start]))
                value_start++;
            end = value_start < member.size() && member[value_start] == '"'
                      ? skip_quoted(member, value_start)
                      : std::min(member.find(';', value_start), member.size());
            value = trimmed(member.substr(value_start, end - value_start));
        }
        // A bare key is the boolean true; "?0" is false.
        if (same_ignoring_case(key, "hit")) {
            hit = value.empty() || value == "?1";
        } else if (same_ignoring_case(key, "fwd")) {
            forwarded = true;
            fwd = value;
        } else if (same_ignoring_case(key, "fwd-status")) {
            fwd_status = value;
        }
        at = end;
    }
    if (hit)
        return {true, Verdict::HIT};
    if (same_ignoring_case(fwd, "stale") && fwd_status == "304")
        return {true, Verdict::REVALIDATED};
    for (const FwdWord &word : FWD_WORDS)
        if (same_ignoring_case(fwd, word.word))
            return {true, word.verdict};
    // A member with neither hit nor fwd cannot tell: the next rule decides.
    return {true, forwarded ? Verdict::MISS : Verdict::NONE};
}

// X-Cache and X-Cache-Status, by their first word, in the order of the table.
struct CacheWord {
    std::string_view word;
    bool anywhere; // the word may be part of a longer one (TCP_MEM_HIT)
    Verdict verdict;
};
constexpr CacheWord X_CACHE_WORDS[] = {
    {"REVALIDATED", false, Verdict::REVALIDATED},
    {"REVALIDATE", false, Verdict::REVALIDATED},
    {"TCP_REFRESH_UNMODIFIED", false, Verdict::REVALIDATED},
    {"HIT", true, Verdict::HIT},
    {"STALE", false, Verdict::STALE},
    {"UPDATING", false, Verdict::STALE},
    {"BYPASS", false, Verdict::BYPASS},
    // any other word (MISS, EXPIRED, TCP_MISS): MISS
};

Reading read_x_cache(std::string_view member)
{
    std::string_view rest;
    std::string_view word = first_word(member, &rest);
    for (const CacheWord &row : X_CACHE_WORDS)
        if (row.anywhere ? holds_ignoring_case(word, row.word) : same_ignoring_case(word, row.word))
            return {true, row.verdict};
    return {true, Verdict::MISS};
}

// Traffic Server's code in Via: key/value letter pairs in brackets inside
// the hop's comment, "[cMsSf ]" or "[uScMsSfWpSeN:t cCMp sS]"; the pairs end
// at ':' (the detail part, whose keys mean other things) or ']'. The value
// of key c is the cache-lookup letter, of key s the server letter (0: any).
struct CodeLetters {
    char lookup;
    char server;
    Verdict verdict;
};
constexpr CodeLetters VIA_CODES[] = {
    {'H', 0, Verdict::HIT},           // fresh in the cache
    {'R', 0, Verdict::HIT},           // fresh in the cache's memory
    {'S', 'N', Verdict::REVALIDATED}, // stale, and the server said not modified
    {'S', 0, Verdict::MISS},          // stale, fetched again
    {'M', 0, Verdict::MISS},          // not in the cache
    {'A', 0, Verdict::MISS},          // in the cache, not acceptable
    // any other lookup letter (' ': no look-up): no verdict
};

// Reads the code that begins after the '[' at code[0]; false when the
// brackets hold no cache-lookup pair, or pairs of other letters than a
// lower-case key and an upper-case or blank value, so they are no such code.
bool read_code(std::string_view code, Reading *reading)
{
    char lookup = 0;
    char server = 0;
    for (size_t at = 1; at + 1 < code.size(); at += 2) {
        char key = code[at];
        char value = code[at + 1];
        if (key < 'a' || key > 'z')
            break;
        if (value != ' ' && (value < 'A' || value > 'Z'))
            return false;
        if (key == 'c')
            lookup = value;
        else if (key == 's')
            server = value;
    }
    if (lookup == 0)
        return false;
    *reading = {true, Verdict::NONE};
    for (const CodeLetters &row : VIA_CODES)
        if (row.lookup == lookup && (row.server == 0 || row.server == server)) {
            reading->verdict = row.verdict;
            break;
        }
    return true;
}

// A hop applies when its comment holds a code: the nearest hop that has one
// counts, whatever hops without one stand nearer. A Via with no code at all
// cannot tell: the next rule decides. Brackets outside comments are an IPv6
// address ("1.1 [::1]:3128").
Reading read_via(std::string_view member)
{
    int depth = 0;
    for (size_t at = 0; at < member.size(); at++) {
        char c = member[at];
        if (c == '(')
            depth++;
        else if (c == ')' && depth > 0)
            depth--;
        else if (c == '\\' && depth > 0)
            at++;
        else if (c == '[' && depth > 0) {
            Reading reading;
            if (read_code(member.substr(at), &reading))
                return reading;
        }
    }
    return {};
}

// X-Varnish: the request's own number, then that of the request that
// stored the object when it came from the cache.
Reading read_x_varnish(std::string_view member)
{
    int numbers = 0;
    std::string_view rest = member;
    for (std::string_view word = first_word(rest, &rest); !word.empty(); word = first_word(rest, &rest)) {
        if (!all_digits(word))
            return {true, Verdict::NONE};
        numbers++;
    }
    return {true, numbers == 2 ? Verdict::HIT : numbers == 1 ? Verdict::MISS : Verdict::NONE};
}

// Age above 0: the reply was stored for a while. Age 0 cannot tell.
Reading read_age(std::string_view member)
{
    bool above_zero = all_digits(member) && member.find_first_not_of('0') != std::string_view::npos;
    return {true, above_zero ? Verdict::HIT : Verdict::NONE};
}

// The rules, in the order in which they are asked: the first field present
// whose counting member tells decides.
struct Rule {
    std::string_view field; // matched without regard to case
    ListSyntax syntax;
    Reading (*read)(std::string_view member); // of a non-empty member
};
constexpr Rule RULES[] = {
    {"Cache-Status", ListSyntax::QUOTED_STRINGS, read_cache_status},
    {"X-Cache", ListSyntax::PLAIN, read_x_cache},
    {"X-Cache-Status", ListSyntax::PLAIN, read_x_cache},
    {"Via", ListSyntax::COMMENTS, read_via},
    {"X-Varnish", ListSyntax::PLAIN, read_x_varnish},
    {"Age", ListSyntax::PLAIN, read_age},
};
constexpr size_t RULE_COUNT = sizeof RULES / sizeof RULES[0];

// Reads each member of one field line's value; the last member that applies
// (over all the lines of the field, which come in order) stays in *reading.
// Empty members ("a, , b") are no members.
void read_members(const Rule &rule, std::string_view value, Reading *reading)
{
    for (size_t at = 0; at <= value.size(); at++) {
        size_t end = member_end(value, at, rule.syntax);
        std::string_view member = trimmed(value.substr(at, end - at));
        if (!member.empty()) {
            Reading said = rule.read(member);
            if (said.applies)
                *reading = said;
        }
        at = end;
    }
}

// A field line "name: value" read against the rules. A line without a colon
// tells nothing, and so does a continuation line of the obsolete line
// folding: it begins with white space, which no field name holds.
void read_field_line(std::string_view line, std::array<Reading, RULE_COUNT> &readings)
{
    size_t colon = line.find(':');
    if (colon == std::string_view::npos)
        return;
    std::string_view name = line.substr(0, colon);
    for (size_t i = 0; i < RULE_COUNT; i++)
        if (same_ignoring_case(name, RULES[i].field)) {
            read_members(RULES[i], trimmed(line.substr(colon + 1)), &readings[i]);
            return;
        }
}

// "HTTP/x.y NNN" followed by a space or the end of the line; 0 otherwise.
int status_of(std::string_view line)
{
    constexpr std::string_view shape = "HTTP/0.0 000";
    if (line.size() < shape.size() || (line.size() > shape.size() && line[shape.size()] != ' '))
        return 0;
    for (size_t i = 0; i < shape.size(); i++)
        if (shape[i] == '0' ? !is_digit(line[i]) : line[i] != shape[i])
            return 0;
    int status = (line[9] - '0') * 100 + (line[10] - '0') * 10 + (line[11] - '0');
    return status >= 100 ? status : 0;
}

// The line of text that begins at *at without its CRLF or LF, moving *at
// past it; false when no complete line begins there.
bool next_line(std::string_view text, size_t *at, std::string_view *line)
{
    size_t line_feed = text.find('\n', *at);
    if (line_feed == std::string_view::npos)
        return false;
    *line = text.substr(*at, line_feed - *at);
    if (!line->empty() && line->back() == '\r')
        line->remove_suffix(1);
    *at = line_feed + 1;
    return true;
}

} // namespace

const char *verdict_name(Verdict verdict)
{
    constexpr const char *names[VERDICT_COUNT] = {"-", "HIT", "MISS", "REVALIDATED", "STALE", "BYPASS"};
    int index = static_cast<int>(verdict);
    return index >= 0 && index < VERDICT_COUNT ? names[index] : names[0];
}

void head_start(ReplyHead &head)
{
    head.length = 0;
    head.ended = false;
}

bool head_take(ReplyHead &head, const char *data, size_t length)
{
    if (!head_wants(head))
        return false;
    length = std::min(length, HEAD_LIMIT - head.length);
    // The first bytes settle whether there is a status line at all, before
    // a reply without one is searched for the end of a head.
    while (head.length < STATUS_PREFIX.size() && length > 0) {
        hold(head, data, 1);
        data++;
        length--;
        if (!may_begin_status_line(head))
            return false;
    }
    bool ended = false;
    size_t part = head_part(head, data, length, &ended);
    hold(head, data, part);
    head.ended = ended;
    return head_wants(head);
}

HeadFacts head_facts(const ReplyHead &head)
{
    HeadFacts facts;
    std::string_view text(head.bytes.data(), head.length);
    if (!text.starts_with(STATUS_PREFIX))
        return facts;
    size_t at = 0;
    std::string_view line;
    if (!next_line(text, &at, &line)) {
        // A reply that closed inside its status line still has its status.
        std::string_view status_line = text;
        if (status_line.ends_with('\r'))
            status_line.remove_suffix(1);
        facts.status = status_of(status_line);
        return facts;
    }
    facts.status = status_of(line);
    std::array<Reading, RULE_COUNT> readings{};
    while (next_line(text, &at, &line) && !line.empty())
        read_field_line(line, readings);
    for (const Reading &reading : readings)
        if (reading.verdict != Verdict::NONE) {
            facts.verdict = reading.verdict;
            break;
        }
    return facts;
}
