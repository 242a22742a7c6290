// SPDX-License-Identifier: MIT
// The connection to the cache as a thing of its own: opened by the connect
// race (and TLS on top), kept after a reply that allows it, checked before
// it takes the next request, and closed. A kept connection may have been
// closed by the cache at any moment, so whatever writes to it does so
// without the SIGPIPE that would otherwise end the process.
#include "client/client.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <poll.h>
#include <unistd.h>

namespace {

int32_t opened = 0; // connections of the run

// Runs call with SIGPIPE held back; a SIGPIPE that the call raised is taken
// off again, so that a write to a cache that has gone only fails (EPIPE).
template <typename Call>
auto without_sigpipe(Call call)
{
    sigset_t broken_pipe;
    sigemptyset(&broken_pipe);
    sigaddset(&broken_pipe, SIGPIPE);
    sigset_t pending;
    bool was_pending = sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE) == 1;
    sigset_t saved;
    sigprocmask(SIG_BLOCK, &broken_pipe, &saved);
    auto result = call();
    int error = errno;
    if (!was_pending && sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE) == 1) {
        int taken = 0;
        sigwait(&broken_pipe, &taken);
    }
    sigprocmask(SIG_SETMASK, &saved, nullptr);
    errno = error;
    return result;
}

void copy_text(TextBuffer &to, const TextBuffer &from)
{
    size_t length = strnlen(from.data(), from.size() - 1);
    memcpy(to.data(), from.data(), length);
    to[length] = '\0';
}

} // namespace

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
    if (!tls_handshake(sock, settings, record)) {
        connection_close(connection);
        return false;
    }
    copy_text(connection.address, record.address);
    copy_text(connection.tls, record.tls);
    return true;
}

bool connection_usable(const ConnectionToCache &connection)
{
    if (connection.sock < 0 || !connection.keep || connection_pending())
        return false;
    // Readable now means closed, reset, or holding bytes nobody asked for
    // (a 408 of a cache that gave up on the idle connection).
    pollfd entry{connection.sock, POLLIN, 0};
    return poll(&entry, 1, 0) == 0;
}

void connection_close(ConnectionToCache &connection)
{
    if (connection.sock < 0)
        return;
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
    return without_sigpipe([&] { return connection_send(sock, data, length); });
}

int32_t connections_opened()
{
    return opened;
}
