// SPDX-License-Identifier: MIT
// The relay of a reply to standard output.
#ifndef CLIENT_HTTP_RELAY_H
#define CLIENT_HTTP_RELAY_H

#include "client/records.h"

struct ReplyFraming;

// The reply relay (relay.cpp). choose_reply_sink picks the path once per run
// by what standard output is; relay_reply copies one reply to its end as
// the rules say: its framed end, or the close. A failed read, a reply cut
// short and a broken framing are the exchange's failures (reported as
// such); a failed write to standard output ends the run.
struct ReplyRules {
    int sock = -1;
    bool stop_at_end = false;   // the reply ends at its framed end (-k, --persistent)
    bool head_request = false;  // the request was HEAD: no reply has a body
    bool quiet_if_gone = false; // a close or reset before the first byte is told, not reported
};
enum class RelayEnd {
    WHOLE,       // at its framed end, or at the close where nothing more was due
    GONE,        // with quiet_if_gone: the connection ended before any byte came
    FAILED,      // reported as such
    INTERRUPTED, // the interrupt of ping mode ended it
};
struct RelayEnding {
    RelayEnd end = RelayEnd::WHOLE;
    bool keep = false;       // the connection may serve another request
    bool http_reply = false; // a status line came
    int error = 0;           // with GONE: how it ended (errno; 0 for a close)
};
void choose_reply_sink(bool print_reply);
RelayEnding relay_reply(const ReplyRules &rules, ExchangeRecord &record);
// Notes in the record how a close cut a reply whose framing says more was
// due: in its head, in a Content-Length body, or in chunked data.
void note_reply_cut(const ReplyFraming &framing, ExchangeRecord &record);

#endif
