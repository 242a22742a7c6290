// SPDX-License-Identifier: MIT
// The connection to the cache as a thing of its own: opened by the connect
// race (and TLS on top), kept after a reply that allows it, checked before
// it takes the next request, and closed. A kept connection may have been
// closed by the cache at any moment, so whatever writes to it does so
// without the SIGPIPE that would otherwise end the process.
#include "client/http/body.h"
#include "client/net/connect.h"
#include "client/net/connection.h"
#include "client/records.h"
#include "client/net/tls.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

int32_t opened = 0; // connections of the run

// The mask before SIGPIPE was held back, and whether one was pending then
// (which is not ours to take off).
sigset_t mask_before_hold;
bool pipe_signal_was_pending = false;

bool pipe_signal_pending()
{
    sigset_t pending;
    return sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE) == 1;
}

// Runs call with SIGPIPE held back, so that a write to a cache that has
// gone only fails (EPIPE).
template <typename Call>
auto without_sigpipe(Call call)
{
    hold_broken_pipe(true);
    auto result = call();
    hold_broken_pipe(false);
    return result;
}

void copy_text(TextBuffer &to, const TextBuffer &from)
{
    size_t length = strnlen(from.data(), from.size() - 1);
    memcpy(to.data(), from.data(), length);
    to[length] = '\0';
}

} // namespace

void hold_broken_pipe(bool hold)
{
    int error = errno;
    sigset_t broken_pipe;
    sigemptyset(&broken_pipe);
    sigaddset(&broken_pipe, SIGPIPE);
    if (hold) {
        pipe_signal_was_pending = pipe_signal_pending();
        sigprocmask(SIG_BLOCK, &broken_pipe, &mask_before_hold);
    } else {
        if (!pipe_signal_was_pending && pipe_signal_pending()) {
            int taken = 0;
            sigwait(&broken_pipe, &taken);
        }
        sigprocmask(SIG_SETMASK, &mask_before_hold, nullptr);
    }
    errno = error;
}

bool connection_open(ConnectionToCache &connection, const RunSettings &settings, ExchangeRecord &record)
{
    int sock = open_cache_connection(settings, record);
    if (sock < 0)
        return false;
    connection.sock = sock;
    connection.number = ++opened;
    connection.requests = 0;
    connection.keep = false;
    record.connection = connection.number;
    // The body follows the request's head at once: held back until the head
    // is acknowledged (Nagle), it would wait for the cache's delayed ACK on
    // every request of a kept connection.
    if (body_file != nullptr) {
        int on = 1;
        setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    }
    if (!tls_handshake(sock, settings, record)) {
        connection_close(connection);
        return false;
    }
    copy_text(connection.address, record.address);
    copy_text(connection.tls, record.tls);
    return true;
}

void connection_reuse(const ConnectionToCache &connection, const RunSettings &settings, ExchangeRecord &record)
{
    record.reused = true;
    record.connection = connection.number;
    record.lookup_us = 0;
    record.connect_us = 0;
    record.tls_us = settings.tls ? 0 : -1;
    copy_text(record.tls, connection.tls);
    copy_text(record.address, connection.address);
    stamp_time(&record.stamps.connect);
    record.stamps.socket = record.stamps.connect;
    record.connected = true;
}

bool connection_usable(const ConnectionToCache &connection)
{
    if (connection.sock < 0 || !connection.keep || connection_pending())
        return false;
    return kept_socket_quiet(connection.sock);
}

bool kept_socket_quiet(int sock)
{
    // Readable now means closed, reset, or holding bytes nobody asked for
    // (a 408 of a cache that gave up on the idle connection).
    pollfd entry{sock, POLLIN, 0};
    return poll(&entry, 1, 0) == 0;
}

void connection_close(ConnectionToCache &connection)
{
    if (connection.sock < 0)
        return;
    // The TLS session's close_notify is a write to a cache that may have gone.
    if (tls_active())
        without_sigpipe([] {
            tls_finish();
            return 0;
        });
    close(connection.sock);
    connection.sock = -1;
    connection.keep = false;
}

ssize_t connection_send_quietly(int sock, const char *data, size_t length)
{
#ifdef MSG_NOSIGNAL
    // Plain TCP asks the kernel for no signal, at no cost of its own; TLS
    // writes through the library, which writes as it will.
    if (!tls_active())
        return send(sock, data, length, MSG_NOSIGNAL);
#endif
    return without_sigpipe([&] { return connection_send(sock, data, length); });
}

int32_t connections_opened()
{
    return opened;
}
