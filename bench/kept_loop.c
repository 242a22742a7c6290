/* SPDX-License-Identifier: MIT */
/* The floor of a series on a kept connection: COUNT exchanges back to back on
 * one connection, each the least a client can do for one request (one write
 * of an HTTP/1.1 request, reads into a 64 KiB buffer until the reply's head
 * and the body its Content-Length announces have come), with nothing measured
 * or written. When the cache closes the connection (a reply that says
 * "Connection: close", or the close itself between two replies), the next
 * request goes on a new one. At the end it prints the number of connections
 * it opened.
 *   kept_loop PORT COUNT URL HOST */
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

static char buffer[65536];

static int connect_to(const struct sockaddr_in *address)
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    int on = 1;
    if (fd < 0 || connect(fd, (const struct sockaddr *)address, sizeof *address) != 0) {
        perror("kept_loop: connect");
        exit(1);
    }
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    return fd;
}

/* Reads one reply to its framed end. Returns 1 when the connection may carry
 * the next request, 0 when the cache closes it after this reply, -1 when it
 * was closed before any byte of a reply came. */
static int read_reply(int fd)
{
    size_t have = 0;
    char *end = NULL;
    while (end == NULL) {
        if (have == sizeof buffer - 1) {
            fprintf(stderr, "kept_loop: reply head too long\n");
            exit(1);
        }
        ssize_t n = read(fd, buffer + have, sizeof buffer - 1 - have);
        if (n <= 0) {
            if (have == 0)
                return -1;
            fprintf(stderr, "kept_loop: reply cut inside its head\n");
            exit(1);
        }
        have += (size_t)n;
        buffer[have] = '\0';
        end = strstr(buffer, "\r\n\r\n");
    }
    *end = '\0';
    const char *field = strcasestr(buffer, "\r\nContent-Length:");
    if (field == NULL) {
        fprintf(stderr, "kept_loop: a reply without Content-Length\n");
        exit(1);
    }
    int keep = strcasestr(buffer, "\r\nConnection: close") == NULL;
    long long body = atoll(field + 17) - (long long)(buffer + have - (end + 4));
    while (body > 0) {
        ssize_t n = read(fd, buffer, body < (long long)sizeof buffer ? (size_t)body : sizeof buffer);
        if (n <= 0) {
            fprintf(stderr, "kept_loop: reply cut inside its body\n");
            exit(1);
        }
        body -= n;
    }
    return keep;
}

int main(int argc, char **argv)
{
    if (argc < 5) {
        fprintf(stderr, "usage: kept_loop PORT COUNT URL HOST\n");
        return 2;
    }
    char request[4096];
    int length = snprintf(request, sizeof request, "GET %s HTTP/1.1\r\nHost: %s\r\nAccept: */*\r\n\r\n", argv[3], argv[4]);
    if (length < 0 || (size_t)length >= sizeof request) {
        fprintf(stderr, "kept_loop: URL too long\n");
        return 2;
    }
    struct sockaddr_in address = {0};
    address.sin_family = AF_INET;
    address.sin_port = htons((unsigned short)atoi(argv[1]));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    long count = atol(argv[2]);
    signal(SIGPIPE, SIG_IGN);
    long connections = 1;
    int fd = connect_to(&address);
    int fresh = 1;
    for (long i = 0; i < count; i++) {
        int kept = write(fd, request, (size_t)length) == length ? read_reply(fd) : -1;
        if (kept < 0 && fresh) {
            fprintf(stderr, "kept_loop: a new connection closed without a reply\n");
            return 1;
        }
        fresh = 0;
        if (kept < 0) {
            /* Closed between two replies (the write failed, or the read
             * found the close): the request goes again on a new connection. */
            close(fd);
            fd = connect_to(&address);
            connections++;
            fresh = 1;
            i--;
            continue;
        }
        if (kept == 0 && i + 1 < count) {
            close(fd);
            fd = connect_to(&address);
            connections++;
            fresh = 1;
        }
    }
    close(fd);
    printf("%ld\n", connections);
    return 0;
}
