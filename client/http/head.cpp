// SPDX-License-Identifier: MIT
// The reply head. head_take holds the first bytes of a reply up to the empty
// line that ends its header fields; head_facts reads the status line and the
// cache's verdict from them. The verdict comes from one table of rules: the
// first rule of the table that tells decides, and where its field repeats or
// holds a list, its last member (the cache nearest to the client) counts.
// Nothing here can throw: parts of a text are taken with part_of and
// prefixes compared with begins_with, never with string_view's substr or
// starts_with (which compares through substr).
#include "client/http/head.h"

#include <algorithm>
#include <cstring>
#include <string_view>

namespace {

constexpr std::string_view STATUS_PREFIX = "HTTP/";

// The part of text that begins at from and is at most length bytes long,
// both cut to the end of text: substr without its exception.
std::string_view part_of(std::string_view text, size_t from, size_t length = std::string_view::npos)
{
    from = std::min(from, text.size());
    return {text.data() + from, std::min(length, text.size() - from)};
}

// Whether text begins with prefix.
bool begins_with(std::string_view text, std::string_view prefix)
{
    return text.size() >= prefix.size() && std::string_view(text.data(), prefix.size()) == prefix;
}

// Whether the bytes held so far can still begin a status line.
bool may_begin_status_line(const ReplyHead &head)
{
    return begins_with(STATUS_PREFIX, std::string_view(head.bytes.data(), std::min(head.length, STATUS_PREFIX.size())));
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

bool is_space(char c)
{
    return c == ' ' || c == '\t';
}

// Unfolds the folds that the bytes held from position from on complete: a
// line feed followed by a blank or a tab ends no line but continues it, and
// it and the carriage return before it become blanks. Each line feed is
// judged once, when the byte after it comes, so a fold split anywhere is
// unfolded alike. White space right after the status line joins that line,
// whose status stays as it was (a blank follows the code) and whose reason
// phrase is not read: it continues no field.
void unfold(ReplyHead &head, size_t from)
{
    // From position 2 on, so that the byte before a line feed exists: a
    // head begins with "HTTP/", and none of its line feeds stands earlier.
    for (size_t at = std::max(from, size_t{2}); at < head.length; at++) {
        if (head.bytes[at - 1] != '\n' || !is_space(head.bytes[at]))
            continue;
        head.bytes[at - 1] = ' ';
        if (head.bytes[at - 2] == '\r')
            head.bytes[at - 2] = ' ';
    }
}

void hold(ReplyHead &head, const char *data, size_t length)
{
    if (length == 0)
        return;
    size_t from = head.length;
    memcpy(head.bytes.data() + head.length, data, length);
    head.length += length;
    unfold(head, from);
}

// Reading field values.

char lower(char c)
{
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

} // namespace

bool same_ignoring_case(std::string_view a, std::string_view b)
{
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); i++)
        if (lower(a[i]) != lower(b[i]))
            return false;
    return true;
}

std::string_view trimmed(std::string_view text)
{
    while (!text.empty() && is_space(text.front()))
        text.remove_prefix(1);
    while (!text.empty() && is_space(text.back()))
        text.remove_suffix(1);
    return text;
}

namespace {

bool holds_ignoring_case(std::string_view text, std::string_view word)
{
    for (size_t at = 0; at + word.size() <= text.size(); at++)
        if (same_ignoring_case(part_of(text, at, word.size()), word))
            return true;
    return false;
}

bool is_digit(char c)
{
    return c >= '0' && c <= '9';
}

// The first word of text (after any white space), and text after it in *rest.
std::string_view first_word(std::string_view text, std::string_view *rest)
{
    text = trimmed(text);
    size_t end = 0;
    while (end < text.size() && !is_space(text[end]))
        end++;
    *rest = part_of(text, end);
    return part_of(text, 0, end);
}

bool all_digits(std::string_view text)
{
    return !text.empty() && std::all_of(text.begin(), text.end(), is_digit);
}

// Digits that are not all 0.
bool above_zero(std::string_view text)
{
    return all_digits(text) && text.find_first_not_of('0') != std::string_view::npos;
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

// Where the next byte wanted stands in text, from position from on: where
// inside_comment, inside a comment, else outside every comment. Comments are
// in parentheses, nest, and hold quoted pairs (a backslash escapes the next
// byte). *depth is the nesting of comments at from, and is kept as the scan
// goes, so that a scan can go on after the byte it found (which must not be
// a parenthesis or a backslash). text.size() when there is none.
size_t find_by_comments(std::string_view text, size_t from, char wanted, bool inside_comment, int *depth)
{
    for (size_t at = from; at < text.size(); at++) {
        char c = text[at];
        if (c == '(')
            ++*depth;
        else if (c == ')' && *depth > 0)
            --*depth;
        else if (c == '\\' && *depth > 0)
            at++;
        else if (c == wanted && (*depth > 0) == inside_comment)
            return at;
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
    if (syntax == ListSyntax::COMMENTS) {
        int depth = 0;
        return find_by_comments(value, from, ',', false, &depth);
    }
    size_t at = from;
    while (at < value.size()) {
        char c = value[at];
        if (syntax == ListSyntax::QUOTED_STRINGS && c == '"') {
            at = skip_quoted(value, at);
            continue;
        }
        if (c == ',')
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
// cache) followed by parameters ";key" or ";key=value". What its member
// says, as the rows of CACHE_STATUS_ROWS ask it.
struct CacheStatusFacts {
    bool hit = false;            // the parameter hit, true
    bool expired = false;        // ttl below 0: the stored reply is past its freshness lifetime
    bool forwarded = false;      // the parameter fwd, whatever its value
    std::string_view fwd;        // the value of fwd
    std::string_view fwd_status; // the value of fwd-status
};

// The first row that a member matches gives its verdict; a member that
// matches none (neither hit nor fwd) cannot tell, and the next rule decides.
struct CacheStatusRow {
    bool hit;                    // the member says hit (and then nothing of fwd counts)
    bool expired;                // with hit: and its ttl is below 0; without: no matter
    std::string_view fwd;        // without hit: fwd is this word, without regard to case; "": any fwd
    std::string_view fwd_status; // without hit: fwd-status is this; "": any or none
    Verdict verdict;
};
constexpr CacheStatusRow CACHE_STATUS_ROWS[] = {
    {true, true, "", "", Verdict::STALE}, // served past its freshness lifetime
    {true, false, "", "", Verdict::HIT},
    {false, false, "stale", "304", Verdict::REVALIDATED},
    {false, false, "bypass", "", Verdict::BYPASS},
    {false, false, "method", "", Verdict::BYPASS},
    {false, false, "request", "", Verdict::BYPASS},
    {false, false, "", "", Verdict::MISS}, // any other reason to forward
};

bool row_matches(const CacheStatusRow &row, const CacheStatusFacts &facts)
{
    if (row.hit)
        return facts.hit && (!row.expired || facts.expired);
    return !facts.hit && facts.forwarded && (row.fwd.empty() || same_ignoring_case(facts.fwd, row.fwd)) &&
           (row.fwd_status.empty() || facts.fwd_status == row.fwd_status);
}

// An Integer below 0: "-" and digits that are not all 0.
bool below_zero(std::string_view value)
{
    return value.starts_with('-') && above_zero(part_of(value, 1));
}

CacheStatusFacts cache_status_facts(std::string_view member)
{
    CacheStatusFacts facts;
    size_t at = member[0] == '"' ? skip_quoted(member, 0) : member.find(';');
    while (at < member.size()) {
        at = member.find(';', at);
        if (at == std::string_view::npos)
            break;
        size_t end = at + 1;
        while (end < member.size() && member[end] != ';' && member[end] != '=')
            end++;
        std::string_view key = trimmed(part_of(member, at + 1, end - at - 1));
        std::string_view value;
        if (end < member.size() && member[end] == '=') {
            size_t value_start = end + 1;
            while (value_start < member.size() && is_space(member[value_start]))
                value_start++;
            end = value_start < member.size() && member[value_start] == '"'
                      ? skip_quoted(member, value_start)
                      : std::min(member.find(';', value_start), member.size());
            value = trimmed(part_of(member, value_start, end - value_start));
        }
        // A bare key is the boolean true; "?0" is false.
        if (same_ignoring_case(key, "hit")) {
            facts.hit = value.empty() || value == "?1";
        } else if (same_ignoring_case(key, "ttl")) {
            facts.expired = below_zero(value);
        } else if (same_ignoring_case(key, "fwd")) {
            facts.forwarded = true;
            facts.fwd = value;
        } else if (same_ignoring_case(key, "fwd-status")) {
            facts.fwd_status = value;
        }
        at = end;
    }
    return facts;
}

Reading read_cache_status(std::string_view member)
{
    CacheStatusFacts facts = cache_status_facts(member);
    for (const CacheStatusRow &row : CACHE_STATUS_ROWS)
        if (row_matches(row, facts))
            return {true, row.verdict};
    return {true, Verdict::NONE};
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
    for (size_t at = find_by_comments(member, 0, '[', true, &depth); at < member.size();
         at = find_by_comments(member, at + 1, '[', true, &depth)) {
        Reading reading;
        if (read_code(part_of(member, at), &reading))
            return reading;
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
    return {true, above_zero(member) ? Verdict::HIT : Verdict::NONE};
}

// The rules, in the order in which they are asked: the first rule whose
// counting member tells decides. A rule reads one field, or two names that
// caches give to the same field: a cache adds its own after those it passes
// on, so the member that comes last in the head counts, whichever the name.
struct Rule {
    std::array<std::string_view, 2> fields; // matched without regard to case; "" for none
    ListSyntax syntax;
    Reading (*read)(std::string_view member); // of a non-empty member
};
constexpr Rule RULES[] = {
    {{"Cache-Status", ""}, ListSyntax::QUOTED_STRINGS, read_cache_status},
    {{"X-Cache", "X-Cache-Status"}, ListSyntax::PLAIN, read_x_cache},
    {{"Via", ""}, ListSyntax::COMMENTS, read_via},
    {{"X-Varnish", ""}, ListSyntax::PLAIN, read_x_varnish},
    {{"Age", ""}, ListSyntax::PLAIN, read_age},
};
constexpr size_t RULE_COUNT = sizeof RULES / sizeof RULES[0];

// Reads each member of one field line's value; the last member that applies
// (over all the lines of the field, which come in order) stays in *reading.
// Empty members ("a, , b") are no members.
void read_members(const Rule &rule, std::string_view value, Reading *reading)
{
    for (size_t at = 0; at <= value.size(); at++) {
        size_t end = member_end(value, at, rule.syntax);
        std::string_view member = trimmed(part_of(value, at, end - at));
        if (!member.empty()) {
            Reading said = rule.read(member);
            if (said.applies)
                *reading = said;
        }
        at = end;
    }
}

// A field line read against the rules.
void read_field(std::string_view name, std::string_view value, std::array<Reading, RULE_COUNT> &readings)
{
    for (size_t i = 0; i < RULE_COUNT; i++)
        for (std::string_view field : RULES[i].fields)
            if (!field.empty() && same_ignoring_case(name, field)) {
                read_members(RULES[i], value, &readings[i]);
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
    *line = part_of(text, *at, line_feed - *at);
    if (!line->empty() && line->back() == '\r')
        line->remove_suffix(1);
    *at = line_feed + 1;
    return true;
}

} // namespace

bool head_next_field(const ReplyHead &head, size_t *at, std::string_view *name, std::string_view *value)
{
    std::string_view text(head.bytes.data(), head.length);
    std::string_view line;
    if (*at == 0 && !next_line(text, at, &line)) // the status line
        return false;
    if (!next_line(text, at, &line) || line.empty())
        return false;
    // A line without a colon names no field. No line begins with white
    // space: such a line was joined to the one before as it came.
    size_t colon = line.find(':');
    *name = colon == std::string_view::npos ? std::string_view() : part_of(line, 0, colon);
    *value = colon == std::string_view::npos ? std::string_view() : trimmed(part_of(line, colon + 1));
    return true;
}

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
    if (!begins_with(text, STATUS_PREFIX))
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
    std::string_view name;
    std::string_view value;
    while (head_next_field(head, &at, &name, &value))
        read_field(name, value, readings);
    for (const Reading &reading : readings)
        if (reading.verdict != Verdict::NONE) {
            facts.verdict = reading.verdict;
            break;
        }
    return facts;
}
