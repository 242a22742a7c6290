// SPDX-License-Identifier: MIT
// The reply's framing (RFC 9112, section 6.3), read incrementally: the head
// through the head reader, then the body by its kind. No body follows a
// reply to HEAD, nor a 204 or a 304; interim 1xx replies come before the
// final one; a Transfer-Encoding whose last coding is chunked frames the
// body in chunks, a trailer section after the last; else a Content-Length
// does (equal values in a list count as one); else the body ends at the
// close. One state variable and one switch read the chunked coding, every
// size checked for overflow.
#include "client/http/framing.h"
#include "client/http/head.h"

#include <cstring>
#include <string_view>

namespace {

constexpr int64_t MOST_SIZE = INT64_MAX;

char lower(char c)
{
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

bool is_space(char c)
{
    return c == ' ' || c == '\t';
}

// The members of a comma-separated field value, one after another: the
// member that begins at *at (trimmed), *at moved past its comma.
std::string_view next_member(std::string_view value, size_t *at)
{
    size_t from = *at;
    size_t end = from;
    while (end < value.size() && value[end] != ',')
        end++;
    *at = end + 1;
    return trimmed(std::string_view(value.data() + from, end - from));
}

// What the head's fields say of the framing and of the connection.
struct FramingFields {
    bool transfer_encoding = false; // a Transfer-Encoding field is there
    bool chunked_last = false;      // its last coding is chunked
    bool content_length = false;    // a Content-Length field is there
    int64_t length = -1;            // its value, when valid
    const char *length_error = nullptr;
    bool close = false;      // "close" in Connection or Proxy-Connection
    bool keep_alive = false; // "keep-alive" there
};

void read_transfer_encoding(std::string_view value, FramingFields &fields)
{
    fields.transfer_encoding = true;
    for (size_t at = 0; at <= value.size();) {
        std::string_view member = next_member(value, &at);
        if (member.empty())
            continue;
        // A coding may carry parameters: "gzip;q=1".
        size_t name_end = 0;
        while (name_end < member.size() && member[name_end] != ';')
            name_end++;
        fields.chunked_last = same_ignoring_case(trimmed(std::string_view(member.data(), name_end)), "chunked");
    }
}

void read_content_length(std::string_view value, FramingFields &fields)
{
    fields.content_length = true;
    bool any = false;
    for (size_t at = 0; at <= value.size() && fields.length_error == nullptr;) {
        std::string_view member = next_member(value, &at);
        if (member.empty())
            continue;
        any = true;
        int64_t number = 0;
        for (char c : member) {
            if (c < '0' || c > '9') {
                fields.length_error = "Content-Length is not a number";
                return;
            }
            if (number > (MOST_SIZE - (c - '0')) / 10) {
                fields.length_error = "Content-Length is too large";
                return;
            }
            number = number * 10 + (c - '0');
        }
        if (fields.length >= 0 && number != fields.length) {
            fields.length_error = "Content-Length values differ";
            return;
        }
        fields.length = number;
    }
    if (!any && fields.length < 0)
        fields.length_error = "Content-Length is not a number";
}

void read_connection_options(std::string_view value, FramingFields &fields)
{
    for (size_t at = 0; at <= value.size();) {
        std::string_view member = next_member(value, &at);
        fields.close = fields.close || same_ignoring_case(member, "close");
        fields.keep_alive = fields.keep_alive || same_ignoring_case(member, "keep-alive");
    }
}

// Reads the field lines of the head that ended.
FramingFields read_fields(const ReplyHead &head)
{
    FramingFields fields;
    size_t at = 0;
    std::string_view name;
    std::string_view value;
    while (head_next_field(head, &at, &name, &value)) {
        if (same_ignoring_case(name, "Transfer-Encoding"))
            read_transfer_encoding(value, fields);
        else if (same_ignoring_case(name, "Content-Length"))
            read_content_length(value, fields);
        else if (same_ignoring_case(name, "Connection") || same_ignoring_case(name, "Proxy-Connection"))
            read_connection_options(value, fields);
    }
    return fields;
}

// HTTP/1.1 and later keep the connection unless told to close it; HTTP/1.0
// only when told to keep it (RFC 9112, section 9.3).
bool http_1_1_or_later(const ReplyHead &head)
{
    // The head begins "HTTP/x.y NNN": its status was read from that shape.
    char major = head.bytes[5];
    char minor = head.bytes[7];
    return major > '1' || (major == '1' && minor >= '1');
}

void end_reply(ReplyFraming &framing)
{
    framing.state = FramingState::DONE;
}

void fail_framing(ReplyFraming &framing, const char *reason)
{
    framing.state = FramingState::BAD;
    framing.error = reason;
    framing.keep_alive = false;
}

// The body that follows the final head, by its kind.
void begin_body(ReplyFraming &framing)
{
    int status = framing.facts.status;
    FramingFields fields = read_fields(framing.head);
    bool modern = http_1_1_or_later(framing.head);
    framing.keep_alive = !fields.close && (modern || fields.keep_alive);
    if (framing.head_request || status == 204 || status == 304) {
        end_reply(framing);
        return;
    }
    if (status == 101 || (fields.transfer_encoding && (!modern || !fields.chunked_last))) {
        // Another protocol follows, or a coding that only the close ends,
        // or (in HTTP/1.0) a Transfer-Encoding that cannot be trusted.
        framing.state = FramingState::TO_CLOSE;
        framing.keep_alive = false;
        return;
    }
    if (fields.transfer_encoding) {
        // A Content-Length beside it may be an attempt to smuggle a reply:
        // the chunks count, and the connection is not used again.
        framing.keep_alive = framing.keep_alive && !fields.content_length;
        framing.state = FramingState::CHUNK_SIZE;
        return;
    }
    if (fields.content_length) {
        if (fields.length_error != nullptr) {
            fail_framing(framing, fields.length_error);
            return;
        }
        framing.body_length = fields.length;
        framing.remaining = fields.length;
        framing.state = FramingState::FIXED;
        if (framing.remaining == 0)
            end_reply(framing);
        return;
    }
    framing.state = FramingState::TO_CLOSE;
    framing.keep_alive = false;
}

// Feeds the head; returns the bytes of data it took.
size_t feed_head(ReplyFraming &framing, const char *data, size_t length)
{
    size_t before = framing.head.length;
    bool wants = head_take(framing.head, data, length);
    size_t taken = framing.head.length - before;
    if (wants)
        return taken;
    if (!framing.head.ended) {
        // No status line at all, or a head longer than the reader holds:
        // either way nothing tells where the reply ends but the close.
        framing.facts = head_facts(framing.head);
        framing.state = framing.facts.status != 0 ? FramingState::TO_CLOSE : FramingState::NOT_HTTP;
        framing.keep_alive = false;
        if (framing.state == FramingState::TO_CLOSE && framing.end_needed) {
            fail_framing(framing, "head longer than 65536 bytes");
            return taken;
        }
        return length;
    }
    HeadFacts facts = head_facts(framing.head);
    if (facts.status == 0) {
        // "HTTP/" and a head, but no status line of the shape "HTTP/x.y NNN".
        framing.facts = facts;
        framing.state = FramingState::NOT_HTTP;
        framing.keep_alive = false;
        return length;
    }
    if (facts.status >= 100 && facts.status < 200 && facts.status != 101) {
        // An interim reply (100 Continue, 103 Early Hints): the final one follows.
        head_start(framing.head);
        framing.interim_seen = true;
        return taken;
    }
    framing.facts = facts;
    begin_body(framing);
    return taken;
}

int hex_value(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    c = lower(c);
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return -1;
}

// The end of a chunk-size line: the data of the chunk follows, or after the
// last chunk (size 0) the trailer section.
void end_size_line(ReplyFraming &framing)
{
    framing.line_length = 0;
    if (framing.chunk_size == 0) {
        framing.state = FramingState::TRAILER_START;
        return;
    }
    framing.remaining = framing.chunk_size;
    framing.state = FramingState::CHUNK_DATA;
}

void begin_size_line(ReplyFraming &framing)
{
    framing.state = FramingState::CHUNK_SIZE;
    framing.chunk_size = 0;
    framing.size_digits = false;
    framing.line_length = 0;
}

// Takes one byte of the chunked coding outside a chunk's data.
void chunk_byte(ReplyFraming &framing, char c)
{
    switch (framing.state) {
    case FramingState::CHUNK_SIZE: {
        int digit = hex_value(c);
        if (digit >= 0) {
            if (framing.chunk_size > (MOST_SIZE >> 4)) {
                fail_framing(framing, "chunk size is too large");
                return;
            }
            framing.chunk_size = framing.chunk_size * 16 + digit;
            framing.size_digits = true;
            return;
        }
        if (!framing.size_digits) {
            fail_framing(framing, "chunk size is not hexadecimal");
            return;
        }
        if (c == '\r')
            framing.state = FramingState::CHUNK_SIZE_LF;
        else if (c == '\n')
            end_size_line(framing);
        else if (c == ';' || is_space(c))
            framing.state = FramingState::CHUNK_EXTENSION;
        else
            fail_framing(framing, "chunk size is not hexadecimal");
        return;
    }
    case FramingState::CHUNK_EXTENSION:
        if (c == '\r')
            framing.state = FramingState::CHUNK_SIZE_LF;
        else if (c == '\n')
            end_size_line(framing);
        return;
    case FramingState::CHUNK_SIZE_LF:
        if (c == '\n')
            end_size_line(framing);
        else
            fail_framing(framing, "CR without LF in a chunk-size line");
        return;
    case FramingState::CHUNK_DATA_END:
        if (c == '\r')
            framing.state = FramingState::CHUNK_DATA_LF;
        else if (c == '\n')
            begin_size_line(framing);
        else
            fail_framing(framing, "no line end after chunk data");
        return;
    case FramingState::CHUNK_DATA_LF:
        if (c == '\n')
            begin_size_line(framing);
        else
            fail_framing(framing, "no line end after chunk data");
        return;
    case FramingState::TRAILER_START:
        if (c == '\r')
            framing.state = FramingState::TRAILER_END_LF;
        else if (c == '\n')
            end_reply(framing);
        else
            framing.state = FramingState::TRAILER_LINE;
        return;
    case FramingState::TRAILER_LINE:
        if (c == '\n')
            framing.state = FramingState::TRAILER_START;
        return;
    case FramingState::TRAILER_END_LF:
        if (c == '\n')
            end_reply(framing);
        else
            fail_framing(framing, "CR without LF at the end of the trailer section");
        return;
    default: return;
    }
}

bool in_trailer(FramingState state)
{
    return state == FramingState::TRAILER_START || state == FramingState::TRAILER_LINE ||
           state == FramingState::TRAILER_END_LF;
}

bool in_size_line(FramingState state)
{
    return state == FramingState::CHUNK_SIZE || state == FramingState::CHUNK_EXTENSION ||
           state == FramingState::CHUNK_SIZE_LF;
}

// Takes what of left bytes is body (of a Content-Length body or a chunk's
// data); returns how many.
size_t pass_body(ReplyFraming &framing, size_t left)
{
    size_t part = framing.remaining < static_cast<int64_t>(left) ? static_cast<size_t>(framing.remaining) : left;
    framing_skip(framing, static_cast<int64_t>(part));
    return part;
}

// Feeds bytes of the chunked coding; returns how many it took (fewer than
// length when the reply ended or the framing broke within them).
size_t feed_chunked(ReplyFraming &framing, const char *data, size_t length)
{
    size_t at = 0;
    while (at < length) {
        FramingState state = framing.state;
        if (state == FramingState::DONE || state == FramingState::BAD)
            break;
        if (state == FramingState::CHUNK_DATA) {
            at += pass_body(framing, length - at);
            continue;
        }
        if (in_size_line(state) && ++framing.line_length > MOST_CHUNK_LINE) {
            fail_framing(framing, "chunk-size line is too long");
            break;
        }
        if (in_trailer(state) && ++framing.trailer_length > HEAD_LIMIT) {
            fail_framing(framing, "trailer section is too long");
            break;
        }
        chunk_byte(framing, data[at]);
        if (framing.state == FramingState::BAD)
            break;
        at++;
    }
    return at;
}

} // namespace

void framing_start(ReplyFraming &framing, bool head_request, bool end_needed)
{
    framing.state = FramingState::HEAD;
    framing.head_request = head_request;
    framing.end_needed = end_needed;
    head_start(framing.head);
    framing.facts = HeadFacts{};
    framing.keep_alive = false;
    framing.body_length = -1;
    framing.body_seen = 0;
    framing.remaining = 0;
    framing.chunk_size = 0;
    framing.size_digits = false;
    framing.line_length = 0;
    framing.trailer_length = 0;
    framing.interim_seen = false;
    framing.error = nullptr;
}

size_t framing_feed(ReplyFraming &framing, const char *data, size_t length)
{
    size_t used = 0;
    while (used < length) {
        switch (framing.state) {
        case FramingState::HEAD: used += feed_head(framing, data + used, length - used); break;
        case FramingState::NOT_HTTP:
        case FramingState::TO_CLOSE: return length;
        case FramingState::FIXED: used += pass_body(framing, length - used); break;
        case FramingState::DONE:
        case FramingState::BAD: return used;
        default: used += feed_chunked(framing, data + used, length - used); break;
        }
        if (framing.state == FramingState::BAD)
            return used;
    }
    return used;
}

int64_t framing_allowance(const ReplyFraming &framing)
{
    switch (framing.state) {
    case FramingState::FIXED:
    case FramingState::CHUNK_DATA: return framing.remaining;
    case FramingState::NOT_HTTP:
    case FramingState::TO_CLOSE: return INT64_MAX;
    default: return 0;
    }
}

void framing_skip(ReplyFraming &framing, int64_t count)
{
    if (framing.state == FramingState::FIXED) {
        framing.remaining -= count;
        framing.body_seen += count;
        if (framing.remaining == 0)
            end_reply(framing);
    } else if (framing.state == FramingState::CHUNK_DATA) {
        framing.remaining -= count;
        if (framing.remaining == 0)
            framing.state = FramingState::CHUNK_DATA_END;
    }
}

bool framing_done(const ReplyFraming &framing)
{
    return framing.state == FramingState::DONE;
}

bool framing_cut_by_close(const ReplyFraming &framing)
{
    switch (framing.state) {
    case FramingState::NOT_HTTP:
    case FramingState::TO_CLOSE:
    case FramingState::DONE:
    case FramingState::BAD: return false;
    case FramingState::HEAD: return framing_saw_reply(framing);
    default: return true;
    }
}

bool framing_saw_reply(const ReplyFraming &framing)
{
    if (framing.state != FramingState::HEAD && framing.state != FramingState::NOT_HTTP)
        return true;
    // Within a head: a status line has come when its shape has.
    return framing.state == FramingState::HEAD && (framing.interim_seen || head_facts(framing.head).status != 0);
}

HeadFacts framing_reply_facts(const ReplyFraming &framing)
{
    return framing.state == FramingState::HEAD || framing.state == FramingState::NOT_HTTP ? head_facts(framing.head)
                                                                                          : framing.facts;
}

bool request_asks_close(const char *request, size_t length)
{
    std::string_view head(request, length);
    size_t head_end = head.find("\r\n\r\n");
    if (head_end != std::string_view::npos)
        head = std::string_view(request, head_end + 2);
    FramingFields fields;
    // The field lines after the request line, each "name: value" and its line end.
    for (size_t at = head.find("\r\n"); at != std::string_view::npos && at + 2 < head.size();) {
        at += 2;
        size_t line_end = head.find("\r\n", at);
        if (line_end == std::string_view::npos)
            line_end = head.size();
        std::string_view line(request + at, line_end - at);
        size_t colon = line.find(':');
        if (colon != std::string_view::npos) {
            std::string_view name = trimmed(std::string_view(line.data(), colon));
            if (same_ignoring_case(name, "Connection") || same_ignoring_case(name, "Proxy-Connection"))
                read_connection_options(std::string_view(line.data() + colon + 1, line.size() - colon - 1), fields);
        }
        at = line_end;
    }
    return fields.close;
}
