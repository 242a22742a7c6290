// SPDX-License-Identifier: MIT
// A strict recursive reader of JSON (RFC 8259): every rule checked, so that
// the client's output is read as any other program would read it.
#include "tests/json.h"

#include <cstdlib>
#include <cstring>

namespace {

// The state that the read functions share. They take turns moving at forward and do not step back,
// so a function that returns true leaves at just behind what it read. The text is held by
// reference and has to outlive the reader.
struct Reader {
    const std::string &text;
    size_t at = 0;
    std::string error;
};

// Returns false so that a caller can report and give up in one statement. The first message is
// kept: when the second half of a surrogate pair has a bad digit, read_hex4 reports it and the
// later "bad surrogate pair" is dropped.
bool fail(Reader &reader, const std::string &what)
{
    if (reader.error.empty())
        reader.error = what + " at " + std::to_string(reader.at);
    return false;
}

void skip_space(Reader &reader)
{
    while (reader.at < reader.text.size() && strchr(" \t\r\n", reader.text[reader.at]) != nullptr)
        reader.at++;
}

bool read_value(Reader &reader, JsonValue &value, int depth);

// Splits the code into groups of 6 bits behind a lead byte that tells the length. 0x20AC takes
// three bytes: E2, 82, AC. read_string sorts out surrogates before it calls this.
void append_utf8(std::string &out, unsigned code)
{
    if (code < 0x80) {
        out += static_cast<char>(code);
    } else if (code < 0x800) {
        out += static_cast<char>(0xC0 | (code >> 6));
        out += static_cast<char>(0x80 | (code & 0x3F));
    } else if (code < 0x10000) {
        out += static_cast<char>(0xE0 | (code >> 12));
        out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (code & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (code >> 18));
        out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (code & 0x3F));
    }
}

bool read_hex4(Reader &reader, unsigned *code)
{
    // Checked for all four digits at once, so the loop can read without looking at the end again.
    if (reader.at + 4 > reader.text.size())
        return fail(reader, "short \\u escape");
    *code = 0;
    for (int i = 0; i < 4; i++) {
        char c = reader.text[reader.at++];
        // 16 is no value of a hex digit and so marks any other character.
        unsigned digit = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : 16;
        if (digit == 16)
            return fail(reader, "bad \\u escape");
        *code = *code * 16 + digit;
    }
    return true;
}

// A UTF-8 sequence at reader.at, checked and copied.
bool read_utf8(Reader &reader, std::string &out)
{
    auto lead = static_cast<unsigned char>(reader.text[reader.at]);
    size_t length = lead >= 0xF0 && lead <= 0xF4 ? 4 : lead >= 0xE0 && lead <= 0xEF ? 3 : lead >= 0xC2 && lead <= 0xDF ? 2 : 0;
    // The length is checked against the end of the text first, as the loop below reads that many
    // bytes.
    if (length == 0 || reader.at + length > reader.text.size())
        return fail(reader, "bad UTF-8");
    for (size_t i = 1; i < length; i++)
        if ((static_cast<unsigned char>(reader.text[reader.at + i]) & 0xC0) != 0x80)
            return fail(reader, "bad UTF-8");
    out.append(reader.text, reader.at, length);
    reader.at += length;
    return true;
}

// Expects at on the opening quote, which the callers have checked. It appends to out without
// clearing it, and a failure leaves the part read so far in there.
bool read_string(Reader &reader, std::string &out)
{
    reader.at++; // the opening quote
    while (reader.at < reader.text.size()) {
        auto c = static_cast<unsigned char>(reader.text[reader.at]);
        if (c == '"') {
            reader.at++;
            return true;
        }
        if (c < 0x20)
            return fail(reader, "control character in a string");
        if (c >= 0x80) {
            if (!read_utf8(reader, out))
                return false;
            continue;
        }
        reader.at++;
        if (c != '\\') {
            out += static_cast<char>(c);
            continue;
        }
        if (reader.at >= reader.text.size())
            return fail(reader, "escape at the end");
        char escape = reader.text[reader.at++];
        // The two strings run in parallel: n is at index 5 of the first, and index 5 of the second
        // is the line feed.
        const char *from = "\"\\/bfnrt";
        const char *to = "\"\\/\b\f\n\r\t";
        // strchr also finds the NUL that ends the list, hence the extra test: a NUL after a
        // backslash is a bad escape.
        if (const char *found = strchr(from, escape); found != nullptr && escape != '\0') {
            out += to[found - from];
        } else if (escape == 'u') {
            unsigned code = 0;
            if (!read_hex4(reader, &code))
                return false;
            if (code >= 0xD800 && code <= 0xDBFF) {
                unsigned low = 0;
                // at is at most the size here, so compare does not throw; near the end it compares
                // fewer characters and finds them unequal.
                if (reader.text.compare(reader.at, 2, "\\u") != 0)
                    return fail(reader, "lone surrogate");
                reader.at += 2;
                if (!read_hex4(reader, &low) || low < 0xDC00 || low > 0xDFFF)
                    return fail(reader, "bad surrogate pair");
                // Each half carries 10 bits. D83D and DE00 give 0x10000 + (0x3D << 10) + 0x200 =
                // 0x1F600.
                code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
            } else if (code >= 0xDC00 && code <= 0xDFFF) {
                return fail(reader, "lone surrogate");
            }
            append_utf8(out, code);
        } else {
            return fail(reader, "bad escape");
        }
    }
    return fail(reader, "unterminated string");
}

bool read_number(Reader &reader, JsonValue &value)
{
    size_t start = reader.at;
    const std::string &t = reader.text;
    // False at the end of the text too, so the loops below need no check of their own.
    auto digit = [&](size_t i) { return i < t.size() && t[i] >= '0' && t[i] <= '9'; };
    if (reader.at < t.size() && t[reader.at] == '-')
        reader.at++;
    if (!digit(reader.at))
        return fail(reader, "bad number");
    // A leading 0 stands alone. Of "012" only the 0 is read, and the caller then stumbles over the
    // "12" that is left.
    if (t[reader.at] == '0')
        reader.at++;
    else
        while (digit(reader.at))
            reader.at++;
    if (reader.at < t.size() && t[reader.at] == '.') {
        reader.at++;
        if (!digit(reader.at))
            return fail(reader, "bad fraction");
        while (digit(reader.at))
            reader.at++;
    }
    if (reader.at < t.size() && (t[reader.at] == 'e' || t[reader.at] == 'E')) {
        reader.at++;
        if (reader.at < t.size() && (t[reader.at] == '+' || t[reader.at] == '-'))
            reader.at++;
        if (!digit(reader.at))
            return fail(reader, "bad exponent");
        while (digit(reader.at))
            reader.at++;
    }
    value.kind = JsonValue::Kind::NUMBER;
    // Keeps the digits as written, since a double may round them; 1e999 becomes infinity in number
    // and stays readable here.
    value.number_text = t.substr(start, reader.at - start);
    value.number = strtod(value.number_text.c_str(), nullptr);
    return true;
}

bool read_word(Reader &reader, const char *word)
{
    size_t length = strlen(word);
    // Looks only at the length of the word. "nullx" passes here and fails in the caller, which
    // finds an x where it expects a comma, a bracket or the end.
    if (reader.text.compare(reader.at, length, word) != 0)
        return fail(reader, "unknown word");
    reader.at += length;
    return true;
}

bool read_value(Reader &reader, JsonValue &value, int depth)
{
    // The outermost value has depth 0, so 65 levels are read and the next one is refused. This
    // bounds the recursion, and with it the stack, on deeply nested input.
    if (depth > 64)
        return fail(reader, "too deep");
    skip_space(reader);
    if (reader.at >= reader.text.size())
        return fail(reader, "no value");
    char c = reader.text[reader.at];
    if (c == '{') {
        value.kind = JsonValue::Kind::OBJECT;
        reader.at++;
        skip_space(reader);
        if (reader.at < reader.text.size() && reader.text[reader.at] == '}') {
            reader.at++;
            return true;
        }
        // A comma leads back to the top, where a quote is required, so {"a":1,} fails with "member
        // name expected".
        for (;;) {
            skip_space(reader);
            if (reader.at >= reader.text.size() || reader.text[reader.at] != '"')
                return fail(reader, "member name expected");
            std::string name;
            if (!read_string(reader, name))
                return false;
            if (value.members.count(name) != 0)
                return fail(reader, "repeated member " + name);
            skip_space(reader);
            if (reader.at >= reader.text.size() || reader.text[reader.at] != ':')
                return fail(reader, "colon expected");
            reader.at++;
            JsonValue member;
            if (!read_value(reader, member, depth + 1))
                return false;
            // members finds a value by name, and keys keeps the order of the text; both are filled
            // only once the value has been read in full.
            value.keys.push_back(name);
            value.members[name] = member;
            skip_space(reader);
            if (reader.at < reader.text.size() && reader.text[reader.at] == ',') {
                reader.at++;
                continue;
            }
            if (reader.at < reader.text.size() && reader.text[reader.at] == '}') {
                reader.at++;
                return true;
            }
            return fail(reader, "comma or } expected");
        }
    }
    if (c == '[') {
        value.kind = JsonValue::Kind::ARRAY;
        reader.at++;
        skip_space(reader);
        if (reader.at < reader.text.size() && reader.text[reader.at] == ']') {
            reader.at++;
            return true;
        }
        // After a comma another value is due: the ] in [1,] goes to read_number and fails as "bad
        // number".
        for (;;) {
            JsonValue item;
            if (!read_value(reader, item, depth + 1))
                return false;
            value.items.push_back(item);
            skip_space(reader);
            if (reader.at < reader.text.size() && reader.text[reader.at] == ',') {
                reader.at++;
                continue;
            }
            if (reader.at < reader.text.size() && reader.text[reader.at] == ']') {
                reader.at++;
                return true;
            }
            return fail(reader, "comma or ] expected");
        }
    }
    if (c == '"') {
        value.kind = JsonValue::Kind::STRING;
        return read_string(reader, value.text);
    }
    if (c == 't' || c == 'f') {
        value.kind = JsonValue::Kind::BOOLEAN;
        value.boolean = c == 't';
        return read_word(reader, c == 't' ? "true" : "false");
    }
    if (c == 'n') {
        value.kind = JsonValue::Kind::NULL_VALUE;
        return read_word(reader, "null");
    }
    // Anything that starts no other value ends up here, so a stray character is reported as "bad
    // number".
    return read_number(reader, value);
}

} // namespace

// A missing name gives a shared empty value and adds nothing, so lookups can be chained through
// members that do not exist.
const JsonValue &JsonValue::operator[](const std::string &name) const
{
    static const JsonValue none;
    auto found = members.find(name);
    return found == members.end() ? none : found->second;
}

// Clears value first; after a failure it may hold what was read up to then. error may be null and
// is left alone on success.
bool parse_json(const std::string &text, JsonValue *value, std::string *error)
{
    Reader reader{text};
    *value = JsonValue{};
    bool ok = read_value(reader, *value, 0);
    skip_space(reader);
    if (ok && reader.at != text.size())
        ok = fail(reader, "text after the value");
    if (!ok && error != nullptr)
        *error = reader.error;
    return ok;
}

// Expects a line feed after the last value too: "1\n2\n" gives two values, "1\n2" gives none and
// an error. One bad line drops them all. Empty text also gives an empty list but sets no error, so
// a caller tells the two apart by an error string that was empty before the call.
std::vector<JsonValue> parse_json_lines(const std::string &text, std::string *error)
{
    std::vector<JsonValue> values;
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos) {
            if (error != nullptr)
                *error = "the last line has no line feed";
            return {};
        }
        JsonValue value;
        // The line is parsed as a text of its own, so a position in the error counts from the
        // start of that line.
        if (!parse_json(text.substr(at, end - at), &value, error))
            return {};
        values.push_back(value);
        at = end + 1;
    }
    return values;
}
