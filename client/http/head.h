// SPDX-License-Identifier: MIT
// The reply head: the first bytes of a reply, taken as they pass, and what
// they tell: the status of the status line and the cache's verdict on the
// request. Pure: no I/O, no state of its own, no allocation.
#ifndef CLIENT_HTTP_HEAD_H
#define CLIENT_HTTP_HEAD_H

#include <array>
#include <cstddef>
#include <string_view>

// What the cache says it did with the request; NONE when the reply says nothing.
enum class Verdict { NONE, HIT, MISS, REVALIDATED, STALE, BYPASS };
constexpr int VERDICT_COUNT = 6;

// "-", "HIT", "MISS", "REVALIDATED", "STALE", "BYPASS"; "-" for a value outside the enum.
const char *verdict_name(Verdict verdict);

constexpr size_t HEAD_LIMIT = size_t{64} * 1024; // at most this much of a reply is looked at

// The bytes held are the reply's, but for its obsolete line folding (RFC
// 9112, section 5.2): the line end before a line that begins with a blank
// or a tab is held as blanks, so that a field folded over lines reads as
// one line, a blank where each fold stood.
struct ReplyHead {
    std::array<char, HEAD_LIMIT> bytes; // the first bytes of the reply
    size_t length = 0;                  // of them held
    bool ended = false;                 // the empty line after the header fields was seen
};

// Makes head ready for a new reply.
void head_start(ReplyHead &head);

// Takes the next bytes of the reply as they pass, in pieces of any size (one
// byte, or a megabyte of which only the start matters); only the bytes up to
// the end of the head are held, each fold unfolded as soon as the byte after
// its line end is held. Returns whether it still wants bytes: false
// once the head has ended, HEAD_LIMIT bytes are held, or the reply has shown
// that it does not begin with a status line (an HTTP/0.9 reply has no head).
bool head_take(ReplyHead &head, const char *data, size_t length);

struct HeadFacts {
    int status = 0; // of the status line "HTTP/x.y NNN" (100-999); 0 when none
    Verdict verdict = Verdict::NONE;
};

// What the bytes taken tell, whether the head ended or not (a reply that
// closed early, or a head longer than HEAD_LIMIT: the complete field lines
// that were taken count). A reply that does not begin with "HTTP/" has no
// head: no status and no verdict.
HeadFacts head_facts(const ReplyHead &head);

// Reading field lines, for the head reader and the framing reader alike.
bool same_ignoring_case(std::string_view a, std::string_view b);
std::string_view trimmed(std::string_view text); // without blanks and tabs around it
// The next field line of the head held, from *at (0: from the start, the
// status line passed over), its folded lines joined: its name and its value
// without white space around it. A line without a colon names no field: its
// name is empty. False at the empty line that ends the fields, or where no
// whole line follows.
bool head_next_field(const ReplyHead &head, size_t *at, std::string_view *name, std::string_view *value);

#endif
