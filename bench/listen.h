/* SPDX-License-Identifier: MIT */
/* The listener of the bench peers: an ephemeral port of 127.0.0.1, written
 * into port_file for the scripts to read. Returns the listening socket, or
 * -1 with a message under name. */
#ifndef BENCH_LISTEN_H
#define BENCH_LISTEN_H

#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdio.h>
#include <sys/socket.h>

static int listen_on_loopback(const char *port_file, const char *name)
{
    int listener = socket(AF_INET, SOCK_STREAM, 0);
    int on = 1;
    setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    struct sockaddr_in address = {0};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(listener, (struct sockaddr *)&address, sizeof address) != 0 || listen(listener, 128) != 0) {
        perror(name);
        return -1;
    }
    socklen_t length = sizeof address;
    getsockname(listener, (struct sockaddr *)&address, &length);
    FILE *file = fopen(port_file, "w");
    if (file == NULL) {
        perror(port_file);
        return -1;
    }
    fprintf(file, "%d\n", ntohs(address.sin_port));
    fclose(file);
    return listener;
}

#endif
