/* SPDX-License-Identifier: MIT */
/* The TLS floor: the least a client can do for one request through a TLS
 * cache. socket, connect, a handshake verified against CA_FILE for the name
 * localhost (OpenSSL, linked), one SSL_write, a loop of SSL_read into a
 * 64 KiB buffer, each piece written to standard output, close. With -t it
 * writes "HANDSHAKE_MS" to standard error after the handshake.
 *   tls_floor [-t] PORT CA_FILE [PATH]   (PATH: the URL's path, default /) */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

static double now_ms(void)
{
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t.tv_sec * 1e3 + t.tv_nsec / 1e6;
}

int main(int argc, char **argv)
{
    int timed = argc > 1 && strcmp(argv[1], "-t") == 0;
    if (argc < 3 + timed)
        return 2;
    const char *port = argv[1 + timed];
    const char *ca_file = argv[2 + timed];
    const char *path = argc > 3 + timed ? argv[3 + timed] : "/";
    char request[1024];
    int length = snprintf(request, sizeof request, "GET http://origin.test%s HTTP/1.0\r\nAccept: */*\r\n\r\n", path);
    static char buffer[65536];
    struct sockaddr_in address = {0};
    address.sin_family = AF_INET;
    address.sin_port = htons((unsigned short)atoi(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);

    SSL_CTX *context = SSL_CTX_new(TLS_client_method());
    if (context == NULL || SSL_CTX_load_verify_locations(context, ca_file, NULL) != 1)
        return 1;
    SSL_CTX_set_verify(context, SSL_VERIFY_PEER, NULL);
    SSL_CTX_set_options(context, SSL_OP_IGNORE_UNEXPECTED_EOF);
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0 || connect(fd, (struct sockaddr *)&address, sizeof address) != 0)
        return 1;
    double start = now_ms();
    SSL *ssl = SSL_new(context);
    SSL_set_fd(ssl, fd);
    SSL_set_tlsext_host_name(ssl, "localhost");
    SSL_set1_host(ssl, "localhost");
    if (SSL_connect(ssl) != 1)
        return 1;
    if (timed)
        fprintf(stderr, "%.3f\n", now_ms() - start);
    if (SSL_write(ssl, request, length) != length)
        return 1;
    int n;
    while ((n = SSL_read(ssl, buffer, sizeof buffer)) > 0)
        if (write(1, buffer, (size_t)n) != n)
            return 1;
    SSL_free(ssl);
    close(fd);
    SSL_CTX_free(context);
    return 0;
}
