/* SPDX-License-Identifier: MIT */
/* A loopback TLS peer that answers as fast as the library lets it: for each
 * connection a handshake with CERT and KEY, the request read to the end of
 * its headers, a reply of the given size written from memory in 1 MiB
 * SSL_writes (16 KiB records), close_notify, close. It stands beside the
 * nginx cache as a TLS source that is not itself the limit: it reads no
 * file and copies nothing but into the library.
 *   tls_peer PORT_FILE REPLY_BYTES CERT KEY
 * It listens on an ephemeral port of 127.0.0.1, writes that port into
 * PORT_FILE, and serves until killed. */
#define _GNU_SOURCE
#include "listen.h"
#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

static char chunk[1 << 20];

int main(int argc, char **argv)
{
    if (argc < 5) {
        fprintf(stderr, "usage: tls_peer PORT_FILE REPLY_BYTES CERT KEY\n");
        return 2;
    }
    long long reply_bytes = atoll(argv[2]);
    signal(SIGPIPE, SIG_IGN);
    static const char head[] = "HTTP/1.0 200 OK\r\nContent-Type: application/octet-stream\r\n\r\n";
    for (size_t i = 0; i < sizeof chunk; i++)
        chunk[i] = (char)('a' + i % 26);

    SSL_CTX *context = SSL_CTX_new(TLS_server_method());
    if (context == NULL || SSL_CTX_use_certificate_chain_file(context, argv[3]) != 1 ||
        SSL_CTX_use_PrivateKey_file(context, argv[4], SSL_FILETYPE_PEM) != 1) {
        fprintf(stderr, "tls_peer: cannot load %s and %s\n", argv[3], argv[4]);
        return 1;
    }
    int listener = listen_on_loopback(argv[1], "tls_peer");
    if (listener < 0)
        return 1;

    for (;;) {
        int fd = accept(listener, NULL, NULL);
        if (fd < 0)
            continue;
        SSL *ssl = SSL_new(context);
        SSL_set_fd(ssl, fd);
        char request[8192];
        size_t have = 0;
        int n = 0;
        if (SSL_accept(ssl) == 1) {
            while (have < sizeof request - 1 && (n = SSL_read(ssl, request + have, (int)(sizeof request - 1 - have))) > 0) {
                have += (size_t)n;
                request[have] = '\0';
                if (strstr(request, "\r\n\r\n") != NULL)
                    break;
            }
        }
        long long left = n > 0 && SSL_write(ssl, head, (int)sizeof head - 1) > 0 ? reply_bytes : 0;
        while (left > 0) {
            int piece = left < (long long)sizeof chunk ? (int)left : (int)sizeof chunk;
            int written = SSL_write(ssl, chunk, piece);
            if (written <= 0)
                break;
            left -= written;
        }
        if (left == 0 && n > 0)
            SSL_shutdown(ssl);
        SSL_free(ssl);
        close(fd);
    }
}
