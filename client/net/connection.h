// SPDX-License-Identifier: MIT
// A connection to the cache that may serve many requests.
#ifndef CLIENT_NET_CONNECTION_H
#define CLIENT_NET_CONNECTION_H

#include <cstdint>
#include <sys/types.h>

#include "client/records.h"

// A connection to the cache (connection.cpp): it outlives the exchange that
// opened it when the cache and the settings allow, and serves the next.
// The TLS session of an open connection is tls.cpp's.
struct ConnectionToCache {
    int sock = -1;        // -1 when closed
    int32_t number = 0;   // 1, 2, ... in the run
    int32_t requests = 0; // sent on it
    bool keep = false;    // the last reply lets it serve another request
    TextBuffer address{}; // the numeric address it is connected to
    TextBuffer tls{};     // its TLS protocol and cipher; empty without TLS
};
// Opens the connection of the pass: the look-ups, the connect race and the
// TLS handshake, timed into the record; false when it failed (reported).
bool connection_open(ConnectionToCache &connection, const RunSettings &settings, ExchangeRecord &record);
// A request that goes on the kept connection: no look-up, connect or
// handshake in its record, its span begun just before the request is written.
void connection_reuse(const ConnectionToCache &connection, const RunSettings &settings, ExchangeRecord &record);
// Whether a kept connection can take a request: the cache has not closed or
// reset it meanwhile, and nothing that nobody asked for waits on it.
bool connection_usable(const ConnectionToCache &connection);
// Whether a kept socket between two exchanges has nothing to read: neither
// closed nor reset by the cache, nor holding bytes that no request asked for.
bool kept_socket_quiet(int sock);
// Ends the connection (the TLS session with it) and closes its socket.
void connection_close(ConnectionToCache &connection);
// Sends on a kept connection whose cache may have gone meanwhile: a write
// that finds it gone fails with EPIPE, and raises no SIGPIPE.
ssize_t connection_send_quietly(int sock, const char *data, size_t length);
// Holds SIGPIPE back around writes to a kept connection (true), then lets
// it be again, taking off one that they raised (false).
void hold_broken_pipe(bool hold);
// How many connections the run has opened.
int32_t connections_opened();

#endif
