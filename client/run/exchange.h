// SPDX-License-Identifier: MIT
// The exchange loop of a series.
#ifndef CLIENT_RUN_EXCHANGE_H
#define CLIENT_RUN_EXCHANGE_H

#include "client/records.h"
#include "client/run/urls.h"

// The exchange loop (exchange.cpp).
// Runs one pass, or the passes of ping mode.
void run_exchange_loop(const RunSettings &settings, const TextBuffer &request_text);
// Whether a request of method may be sent twice (RFC 9110, section 9.2.2).
bool idempotent(const char *method);
// Whether the reply is one that --expect-status and --expect-verdict allow;
// one that is not is noted in the record as a failure (not told).
bool note_if_unexpected(const RunSettings &settings, ExchangeRecord &record);
// The request of a URL read from a list into request_text (the URL
// rewritten as -m mgr: asks); false with the reason in message where the
// line cannot be sent (read is not URL, or the URL or its request does not fit).
bool compose_list_request(const RunSettings &settings, UrlRead read, TextBuffer &url, TextBuffer &message,
                          TextBuffer &request_text);

#endif
