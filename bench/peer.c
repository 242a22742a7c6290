/* SPDX-License-Identifier: MIT */
/* A loopback peer that answers as fast as it can: for each connection it reads
 * to the end of the request headers, writes a reply of the given size, and
 * closes; a request body of its Content-length is read first. The reply is
 * framed by the close (an HTTP/1.0 reply, the default), by a Content-Length
 * (":length") or as chunks of 64 KiB (":chunked", HTTP/1.1); REPLY_BYTES
 * counts the body without the chunks' framing. With a log file it records,
 * per connection, the monotonic microseconds of the accept and those from
 * accept to close.
 *   peer PORT_FILE REPLY_BYTES[:length|:chunked] [LOG_FILE [DELAY_MS]]
 * It listens on an ephemeral port of 127.0.0.1, writes that port into
 * PORT_FILE, and serves until killed. */
#define _GNU_SOURCE
#include "listen.h"
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

static char chunk[1 << 20];

/* Chunks of 64 KiB, each with its size line and its CRLF, as many whole ones
 * as fill about 1 MiB; written whole, so that each write of the chunked reply
 * is as large as those of the others. */
enum { CHUNK_DATA = 65536, CHUNKS_PER_WRITE = 16 };
static const char chunk_size_line[] = "10000\r\n";
static char framed[CHUNKS_PER_WRITE * (sizeof chunk_size_line - 1 + CHUNK_DATA + 2)];

enum framing { BY_CLOSE, BY_LENGTH, BY_CHUNKS };

static size_t frame_chunks(void)
{
    size_t at = 0;
    for (int i = 0; i < CHUNKS_PER_WRITE; i++) {
        memcpy(framed + at, chunk_size_line, sizeof chunk_size_line - 1);
        at += sizeof chunk_size_line - 1;
        memcpy(framed + at, chunk, CHUNK_DATA);
        at += CHUNK_DATA;
        memcpy(framed + at, "\r\n", 2);
        at += 2;
    }
    return at;
}

/* Writes all of size bytes, or returns -1. */
static int write_all(int fd, const char *bytes, size_t size)
{
    while (size > 0) {
        ssize_t n = write(fd, bytes, size);
        if (n <= 0)
            return -1;
        bytes += n;
        size -= (size_t)n;
    }
    return 0;
}

/* The body of left bytes as 64 KiB chunks (the last one shorter), then the
 * last chunk. */
static void write_chunked(int fd, long long left)
{
    const long long per_write = (long long)CHUNKS_PER_WRITE * CHUNK_DATA;
    while (left >= per_write) {
        if (write_all(fd, framed, sizeof framed) != 0)
            return;
        left -= per_write;
    }
    while (left > 0) {
        size_t piece = left < CHUNK_DATA ? (size_t)left : CHUNK_DATA;
        char line[32];
        int length = snprintf(line, sizeof line, "%zx\r\n", piece);
        if (write_all(fd, line, (size_t)length) != 0 || write_all(fd, chunk, piece) != 0 ||
            write_all(fd, "\r\n", 2) != 0)
            return;
        left -= (long long)piece;
    }
    write_all(fd, "0\r\n\r\n", 5);
}

static long long now_us(void)
{
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (long long)t.tv_sec * 1000000 + t.tv_nsec / 1000;
}

/* Reads the request: its headers, and a body of its Content-length. */
static void read_request(int fd)
{
    char buffer[8192];
    size_t have = 0;
    ssize_t n;
    char *end = NULL;
    while (end == NULL && have < sizeof buffer - 1 && (n = read(fd, buffer + have, sizeof buffer - 1 - have)) > 0) {
        have += (size_t)n;
        buffer[have] = '\0';
        end = strstr(buffer, "\r\n\r\n");
    }
    if (end == NULL)
        return;
    const char *field = strcasestr(buffer, "\r\nContent-length:");
    long long body = field != NULL && field < end ? atoll(field + 17) : 0;
    body -= (long long)(buffer + have - (end + 4));
    while (body > 0 && (n = read(fd, chunk, body < (long long)sizeof chunk ? (size_t)body : sizeof chunk)) > 0)
        body -= n;
}

int main(int argc, char **argv)
{
    if (argc < 3) {
        fprintf(stderr, "usage: peer PORT_FILE REPLY_BYTES[:length|:chunked] [LOG_FILE [DELAY_MS]]\n");
        return 2;
    }
    long long reply_bytes = atoll(argv[2]);
    const char *mode = strchr(argv[2], ':');
    enum framing framing = mode == NULL ? BY_CLOSE : strcmp(mode, ":length") == 0 ? BY_LENGTH : BY_CHUNKS;
    if (mode != NULL && framing == BY_CHUNKS && strcmp(mode, ":chunked") != 0) {
        fprintf(stderr, "peer: unknown framing %s\n", mode + 1);
        return 2;
    }
    FILE *log = argc > 3 ? fopen(argv[3], "w") : NULL;
    long delay_ms = argc > 4 ? atol(argv[4]) : 0;
    signal(SIGPIPE, SIG_IGN);

    for (size_t i = 0; i < sizeof chunk; i++)
        chunk[i] = (char)('a' + i % 26);
    frame_chunks();
    char head[256];
    if (framing == BY_CLOSE)
        snprintf(head, sizeof head, "HTTP/1.0 200 OK\r\nContent-Type: application/octet-stream\r\n\r\n");
    else if (framing == BY_LENGTH)
        snprintf(head, sizeof head,
                 "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: %lld\r\n\r\n",
                 reply_bytes);
    else
        snprintf(head, sizeof head,
                 "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nTransfer-Encoding: chunked\r\n\r\n");

    int on = 1;
    int listener = listen_on_loopback(argv[1], "peer");
    if (listener < 0)
        return 1;

    for (;;) {
        int fd = accept(listener, NULL, NULL);
        if (fd < 0)
            continue;
        long long accepted = now_us();
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        read_request(fd);
        if (delay_ms > 0) {
            struct timespec pause = {delay_ms / 1000, (delay_ms % 1000) * 1000000};
            nanosleep(&pause, NULL);
        }
        long long left = reply_bytes;
        if (write_all(fd, head, strlen(head)) != 0)
            left = 0;
        if (framing == BY_CHUNKS) {
            write_chunked(fd, left);
            left = 0;
        }
        while (left > 0) {
            size_t piece = left < (long long)sizeof chunk ? (size_t)left : sizeof chunk;
            ssize_t n = write(fd, chunk, piece);
            if (n <= 0)
                break;
            left -= n;
        }
        close(fd);
        if (log != NULL) {
            fprintf(log, "%lld %lld\n", accepted, now_us() - accepted);
            fflush(log);
        }
    }
}
