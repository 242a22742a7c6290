// SPDX-License-Identifier: MIT
// TLS to the cache, and the connection's calls in TLS or not.
#ifndef CLIENT_NET_TLS_H
#define CLIENT_NET_TLS_H

#include <cstddef>
#include <sys/types.h>

#include "client/records.h"

// TLS to the cache (tls.cpp). tls_prepare loads the library and makes the
// context once per run (or ends the run when TLS cannot be had); each pass
// makes its session on the connected socket with tls_handshake (false when
// it failed, reported as such) and ends it with tls_finish.
void tls_prepare(const RunSettings &settings);
bool tls_handshake(int sock, const RunSettings &settings, ExchangeRecord &record);
void tls_finish();
bool tls_active();
// The pass's connection, in TLS or not: calls as write and recv make them
// (-1 with EAGAIN when the call must wait for the socket), and the text of
// the last failure, the TLS library's own reason where it failed.
ssize_t connection_send(int sock, const char *data, size_t length);
ssize_t connection_receive(int sock, char *buffer, size_t size, int flags);
// Whether the connection holds received bytes that no wait would see.
bool connection_pending();
const char *connection_error_text();

// TLS sessions of their own, one per connection, for connections driven by
// an event loop (tls.cpp): nothing here waits or blocks, and nothing writes
// to a shared buffer (each reason goes to the caller's, and the library's
// error queue is the calling thread's), so sessions can be driven by several
// threads at once, each session by one thread at a time. A session is made
// on a connected socket that does not block, once tls_prepare has made the
// context. Its socket calls are its own: a write to a cache that has gone
// fails with EPIPE and raises no SIGPIPE (MSG_NOSIGNAL, or SO_NOSIGPIPE on
// the socket where the system has that instead), whatever the thread's
// signal mask; the kernel's record layer is not used for them.
struct TlsSession;
// Makes the session on sock for the cache of the settings (its name sent
// and verified as the blocking handshake does); null, with the reason in
// reason, when the library refuses.
TlsSession *tls_session_start(int sock, const RunSettings &settings, TextBuffer &reason);
// Drives the handshake on: 0 once it is up, POLLIN or POLLOUT for what it
// waits for before the next call, -1 when it failed (the library's reason,
// or the socket's, in reason: the text that follows "TLS with HOST:PORT: ",
// such as "certificate verify failed: hostname mismatch").
int tls_session_handshake(TlsSession *session, TextBuffer &reason);
// The protocol and cipher the handshake agreed on ("TLSv1.3 TLS_AES_...").
void tls_session_protocol(const TlsSession *session, TextBuffer &text);
// As recv and send on a socket that does not block: -1 with EAGAIN when the
// call must wait (POLLIN for a receive, POLLOUT for a send), 0 at the end of
// the session's data (close_notify, or a close without it); -1 with errno
// (EPROTO with the library's reason in reason) for a failure, after which
// the session takes no more calls but its end. A receive returns what the
// library holds decrypted, up to size: where tls_session_pending says it
// holds more, the caller receives again before it waits.
ssize_t tls_session_receive(TlsSession *session, char *buffer, size_t size, TextBuffer &reason);
ssize_t tls_session_send(TlsSession *session, const char *data, size_t length, TextBuffer &reason);
// Whether the session holds received bytes that no wait would see.
bool tls_session_pending(const TlsSession *session);
// Sends close_notify where the session is up and the socket takes it at
// once, and frees the session (the socket is the caller's to close); null
// is ignored.
void tls_session_end(TlsSession *session);

#endif
