/* SPDX-License-Identifier: MIT */
/* A loopback peer that answers as fast as it can: for each connection it reads
 * to the end of the request headers, writes a reply of the given size, and
 * closes; a request body of its Content-length is read first. With a log file
 * it records, per connection, the monotonic microseconds of the accept and
 * those from accept to close.
 *   peer PORT_FILE REPLY_BYTES [LOG_FILE [DELAY_MS]]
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
        fprintf(stderr, "usage: peer PORT_FILE REPLY_BYTES [LOG_FILE [DELAY_MS]]\n");
        return 2;
    }
    long long reply_bytes = atoll(argv[2]);
    FILE *log = argc > 3 ? fopen(argv[3], "w") : NULL;
    long delay_ms = argc > 4 ? atol(argv[4]) : 0;
    signal(SIGPIPE, SIG_IGN);

    static const char head[] = "HTTP/1.0 200 OK\r\nContent-Type: application/octet-stream\r\n\r\n";
    for (size_t i = 0; i < sizeof chunk; i++)
        chunk[i] = (char)('a' + i % 26);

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
        size_t first = sizeof head - 1;
        if (write(fd, head, first) < 0)
            left = 0;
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
