/* SPDX-License-Identifier: MIT */
/* A loopback peer for many kept connections at once, answering every request
 * as soon as its headers have come: THREADS threads, each an epoll loop over
 * the connections it accepted from one shared listener. Every request gets the
 * same HTTP/1.1 reply, a body of REPLY_BYTES framed by its Content-Length
 * (with "Connection: keep-alive", which ab -k looks for, and "X-Cache: HIT",
 * so that the client reads a verdict). Requests sent back to back on a
 * connection (pipelined) are answered in order. The connection is closed after
 * a request that asks for it ("Connection: close", or HTTP/1.0 without
 * keep-alive). Request bodies are not read: the loads it serves are GETs.
 *   load_peer PORT_FILE [REPLY_BYTES [THREADS]]   (defaults 1024 and 4)
 * It listens on an ephemeral port of 127.0.0.1, writes that port into
 * PORT_FILE, raises its descriptor limit to the hard limit, and serves until
 * killed. */
#define _GNU_SOURCE
#include "listen.h"
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

enum { REQUEST_BUFFER = 8192, MAX_REPLY_BYTES = 1 << 20, BATCH_BYTES = 1 << 16, EVENTS = 256, MAX_THREADS = 256 };

/* The reply, and as many copies of it back to back as fill BATCH_BYTES (at
 * least one): any run of whole replies from any offset within the first one
 * is a contiguous piece of it, so that owed replies go out in one write. */
static char *batch;
static size_t reply_length;
static size_t batch_replies;
static int listener;

struct connection {
    int fd;
    int closing;      /* close once the owed replies are written */
    uint32_t watched; /* the epoll events registered */
    size_t have;      /* bytes of request in buffer */
    long long owed;   /* replies not yet written whole */
    size_t offset;    /* bytes of the first owed reply already written */
    char buffer[REQUEST_BUFFER];
};

static void drop(int epoll, struct connection *connection)
{
    epoll_ctl(epoll, EPOLL_CTL_DEL, connection->fd, NULL);
    close(connection->fd);
    free(connection);
}

/* Whether [at, end) holds text, ignoring the case of letters. */
static int contains(const char *at, const char *end, const char *text)
{
    size_t length = strlen(text);
    for (; end - at >= (long)length; at++)
        if (strncasecmp(at, text, length) == 0)
            return 1;
    return 0;
}

/* Whether the request head [head, end) lets the connection stay open. */
static int keeps_alive(const char *head, const char *end)
{
    const char *line_end = memmem(head, (size_t)(end - head), "\r\n", 2);
    int http10 = line_end != NULL && line_end - head >= 8 && memcmp(line_end - 8, "HTTP/1.0", 8) == 0;
    if (contains(head, end, "\nconnection: close"))
        return 0;
    return !http10 || contains(head, end, "keep-alive");
}

/* Counts the whole request heads in the buffer as owed replies and keeps the
 * partial one that follows them; stops at a request that closes. */
static void take_requests(struct connection *connection)
{
    char *at = connection->buffer;
    char *end = connection->buffer + connection->have;
    char *head_end;
    while (!connection->closing && (head_end = memmem(at, (size_t)(end - at), "\r\n\r\n", 4)) != NULL) {
        connection->owed++;
        if (!keeps_alive(at, head_end))
            connection->closing = 1;
        at = head_end + 4;
    }
    connection->have = connection->closing ? 0 : (size_t)(end - at);
    memmove(connection->buffer, at, connection->have);
}

/* Writes the owed replies until they are all out (0), the socket is full (1)
 * or the connection failed (-1). */
static int send_owed(struct connection *connection)
{
    while (connection->owed > 0) {
        long long whole = connection->owed < (long long)batch_replies ? connection->owed : (long long)batch_replies;
        size_t length = (size_t)whole * reply_length - connection->offset;
        ssize_t n = send(connection->fd, batch + connection->offset, length, MSG_NOSIGNAL);
        if (n < 0)
            return errno == EAGAIN || errno == EWOULDBLOCK ? 1 : -1;
        size_t written = connection->offset + (size_t)n;
        connection->owed -= (long long)(written / reply_length);
        connection->offset = written % reply_length;
    }
    return 0;
}

static void accept_all(int epoll)
{
    int on = 1;
    for (;;) {
        int fd = accept4(listener, NULL, NULL, SOCK_NONBLOCK);
        if (fd < 0)
            return; /* EAGAIN: another thread took it, or none is left; else try again on the next event */
        struct connection *connection = calloc(1, sizeof *connection);
        if (connection == NULL) {
            close(fd);
            continue;
        }
        connection->fd = fd;
        connection->watched = EPOLLIN;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        struct epoll_event event = {.events = EPOLLIN, .data.ptr = connection};
        if (epoll_ctl(epoll, EPOLL_CTL_ADD, fd, &event) != 0) {
            close(fd);
            free(connection);
        }
    }
}

/* One event on a connection: reads what has come, answers it, and watches for
 * room to write while replies are owed. */
static void serve(int epoll, struct connection *connection)
{
    if (!connection->closing) {
        ssize_t n = recv(connection->fd, connection->buffer + connection->have,
                         sizeof connection->buffer - connection->have, 0);
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) {
            drop(epoll, connection);
            return;
        }
        if (n > 0) {
            connection->have += (size_t)n;
            take_requests(connection);
            if (connection->have == sizeof connection->buffer) { /* a head longer than the buffer */
                drop(epoll, connection);
                return;
            }
        }
    }
    int sent = send_owed(connection);
    if (sent < 0 || (sent == 0 && connection->closing)) {
        drop(epoll, connection);
        return;
    }
    /* A closing connection reads nothing more: it waits only for room. */
    uint32_t wanted = connection->closing ? EPOLLOUT : sent == 1 ? EPOLLIN | EPOLLOUT : EPOLLIN;
    if (wanted != connection->watched) {
        connection->watched = wanted;
        struct epoll_event event = {.events = wanted, .data.ptr = connection};
        epoll_ctl(epoll, EPOLL_CTL_MOD, connection->fd, &event);
    }
}

static void *loop(void *unused)
{
    (void)unused;
    int epoll = epoll_create1(0);
    struct epoll_event event = {.events = EPOLLIN | EPOLLEXCLUSIVE, .data.ptr = NULL};
    if (epoll < 0 || epoll_ctl(epoll, EPOLL_CTL_ADD, listener, &event) != 0) {
        perror("load_peer: epoll");
        exit(1);
    }
    struct epoll_event events[EVENTS];
    for (;;) {
        int ready = epoll_wait(epoll, events, EVENTS, -1);
        for (int i = 0; i < ready; i++) {
            if (events[i].data.ptr == NULL)
                accept_all(epoll);
            else
                serve(epoll, events[i].data.ptr);
        }
    }
    return NULL;
}

int main(int argc, char **argv)
{
    if (argc < 2) {
        fprintf(stderr, "usage: load_peer PORT_FILE [REPLY_BYTES [THREADS]]\n");
        return 2;
    }
    long long body = argc > 2 ? atoll(argv[2]) : 1024;
    int threads = argc > 3 ? atoi(argv[3]) : 4;
    if (body < 0 || body > MAX_REPLY_BYTES || threads < 1 || threads > MAX_THREADS) {
        fprintf(stderr, "load_peer: REPLY_BYTES 0 to %d, THREADS 1 to %d\n", MAX_REPLY_BYTES, MAX_THREADS);
        return 2;
    }
    signal(SIGPIPE, SIG_IGN);
    struct rlimit limit;
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        setrlimit(RLIMIT_NOFILE, &limit);
    }

    char head[256];
    int head_length = snprintf(head, sizeof head,
                               "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: %lld\r\n"
                               "Connection: keep-alive\r\nX-Cache: HIT\r\n\r\n",
                               body);
    reply_length = (size_t)head_length + (size_t)body;
    batch_replies = reply_length < BATCH_BYTES ? BATCH_BYTES / reply_length : 1;
    batch = malloc(batch_replies * reply_length);
    if (batch == NULL) {
        perror("load_peer");
        return 1;
    }
    for (size_t copy = 0; copy < batch_replies; copy++) {
        char *reply = batch + copy * reply_length;
        memcpy(reply, head, (size_t)head_length);
        for (long long i = 0; i < body; i++)
            reply[head_length + i] = (char)('a' + i % 26);
    }

    listener = listen_on_loopback(argv[1], "load_peer");
    if (listener < 0)
        return 1;
    /* A second listen() only lengthens the queue: thousands of connections
     * opened at once must not overflow it (the kernel caps it at somaxconn). */
    listen(listener, 65535);
    if (fcntl(listener, F_SETFL, fcntl(listener, F_GETFL) | O_NONBLOCK) != 0) {
        perror("load_peer: listener");
        return 1;
    }
    pthread_t ids[MAX_THREADS];
    for (int i = 1; i < threads; i++)
        if (pthread_create(&ids[i], NULL, loop, NULL) != 0) {
            perror("load_peer: thread");
            return 1;
        }
    loop(NULL);
    return 0;
}
