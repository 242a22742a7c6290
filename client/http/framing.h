// SPDX-License-Identifier: MIT
// Where a reply ends, as HTTP/1.1 frames it: read from the reply's bytes as
// they pass, fed in pieces of any size. The reader does no I/O: it says how
// many bytes of a piece belong to the reply, whether the reply has ended,
// and how many body bytes may go past it unseen (a splice, a drop) before
// it must look again. Pure: no I/O, no state of its own, no allocation.
#ifndef CLIENT_HTTP_FRAMING_H
#define CLIENT_HTTP_FRAMING_H

#include <cstddef>
#include <cstdint>

#include "client/http/head.h"

// The most bytes of a chunk-size line, its extensions and line end included;
// a trailer section may hold HEAD_LIMIT bytes, its last empty line included.
constexpr size_t MOST_CHUNK_LINE = 8192;

// Where the reader stands in the reply.
enum class FramingState {
    HEAD,            // in a head (an interim 1xx reply's, or the final one's)
    NOT_HTTP,        // the reply has no status line: it ends at the close
    FIXED,           // in a body of Content-Length bytes
    CHUNK_SIZE,      // in a chunk's size
    CHUNK_EXTENSION, // in a chunk's extensions, after its size
    CHUNK_SIZE_LF,   // after the CR of a chunk-size line
    CHUNK_DATA,      // in a chunk's data
    CHUNK_DATA_END,  // after a chunk's data, before its CRLF
    CHUNK_DATA_LF,   // after the CR that follows a chunk's data
    TRAILER_START,   // at the start of a line of the trailer section
    TRAILER_LINE,    // inside a trailer field line
    TRAILER_END_LF,  // after the CR of the empty line that ends the trailer
    TO_CLOSE,        // in a body that ends at the close
    DONE,            // the reply has ended at its framed end
    BAD,             // the framing is broken: error says how
};

struct ReplyFraming {
    FramingState state = FramingState::HEAD;
    bool head_request = false;   // the request was HEAD: no reply to it has a body
    bool end_needed = false;     // the reply must end at its framed end (the connection stays open)
    ReplyHead head;              // the head being read, then the final reply's head
    HeadFacts facts;             // the final reply's status and verdict, once its head has ended
    bool keep_alive = false;     // the final reply lets the connection serve another request
    int64_t body_length = -1;    // of a Content-Length body; -1 for another kind
    int64_t body_seen = 0;       // body bytes of it so far
    int64_t remaining = 0;       // body bytes left in FIXED or CHUNK_DATA
    int64_t chunk_size = 0;      // the size being read in CHUNK_SIZE
    bool size_digits = false;    // the size being read has a digit
    size_t line_length = 0;      // of the chunk-size or trailer line being read
    size_t trailer_length = 0;   // of the trailer section so far
    bool interim_seen = false;   // an interim 1xx reply came before
    const char *error = nullptr; // with BAD: the reason, a literal
};

// Makes framing ready for the reply to a new request. With end_needed the
// close cannot be waited for: a head too long to be read for its framing
// is a fault.
void framing_start(ReplyFraming &framing, bool head_request, bool end_needed = false);

// Takes the next bytes of the reply. Returns how many of them belong to it:
// all of them, or fewer when the reply ended (DONE) or its framing broke
// (BAD) within them; with BAD the bytes before the fault are counted.
size_t framing_feed(ReplyFraming &framing, const char *data, size_t length);

// How many body bytes may pass next without being fed: the rest of a
// Content-Length body or of a chunk's data, INT64_MAX for a body that ends
// at the close, 0 where the reader must see the bytes (a head, the lines of
// the chunked coding) or the reply has ended.
int64_t framing_allowance(const ReplyFraming &framing);
// Counts bytes that passed unseen, at most framing_allowance's count.
void framing_skip(ReplyFraming &framing, int64_t count);

// Whether the reply ended at its framed end (DONE).
bool framing_done(const ReplyFraming &framing);
// Whether the close of the connection now would cut the reply short: it
// has a framed end that has not come.
bool framing_cut_by_close(const ReplyFraming &framing);
// Whether a status line was seen.
bool framing_saw_reply(const ReplyFraming &framing);
// The status and verdict of the reply read so far: from its head while it
// is being read (a reply cut inside its head keeps the status of its
// status line), else from the head that ended.
HeadFacts framing_reply_facts(const ReplyFraming &framing);
// Whether a request's head asks for its connection's close (close in a
// Connection or Proxy-Connection field): the connection is not used again.
bool request_asks_close(const char *request, size_t length);

#endif
