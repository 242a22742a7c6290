/* SPDX-License-Identifier: MIT */
/* The limits a relay or an upload can reach on this machine: the least code
 * that moves the same bytes with each kernel interface.
 *   limits PORT copy            64 KiB reads, each written to standard output
 *   limits PORT splice          splice(2) from the socket into standard output
 *                               when it is a pipe, else through a pipe of its own
 *   limits PORT drain           recv with MSG_TRUNC: the kernel drops the bytes
 *   limits PORT sendfile FILE   FILE as the body of a PUT with sendfile(2), then
 *                               the reply dropped */
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

static char buffer[1 << 16];

static int connect_to(int port)
{
    struct sockaddr_in address = {0};
    address.sin_family = AF_INET;
    address.sin_port = htons((unsigned short)port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0 || connect(fd, (struct sockaddr *)&address, sizeof address) != 0)
        exit(1);
    return fd;
}

static void send_all(int fd, const char *data, size_t length)
{
    while (length > 0) {
        ssize_t n = write(fd, data, length);
        if (n <= 0)
            exit(1);
        data += n;
        length -= (size_t)n;
    }
}

int main(int argc, char **argv)
{
    if (argc < 3)
        return 2;
    int fd = connect_to(atoi(argv[1]));
    const char *mode = argv[2];
    char request[256];
    if (strcmp(mode, "sendfile") == 0) {
        int file = open(argc > 3 ? argv[3] : "", O_RDONLY);
        struct stat status;
        if (file < 0 || fstat(file, &status) != 0)
            return 1;
        int length = snprintf(request, sizeof request,
                              "PUT http://bench/ HTTP/1.0\r\nContent-length: %lld\r\n\r\n",
                              (long long)status.st_size);
        send_all(fd, request, (size_t)length);
        off_t offset = 0;
        while (offset < status.st_size)
            if (sendfile(fd, file, &offset, (size_t)(status.st_size - offset)) <= 0)
                return 1;
        mode = "drain";
    } else {
        int length = snprintf(request, sizeof request, "GET http://bench/ HTTP/1.0\r\n\r\n");
        send_all(fd, request, (size_t)length);
    }
    ssize_t n;
    if (strcmp(mode, "copy") == 0) {
        while ((n = read(fd, buffer, sizeof buffer)) > 0)
            send_all(1, buffer, (size_t)n);
    } else if (strcmp(mode, "drain") == 0) {
        while ((n = recv(fd, buffer, sizeof buffer, MSG_TRUNC)) > 0) {
        }
    } else if (strcmp(mode, "splice") == 0) {
        struct stat out;
        int through[2] = {-1, 1};
        if (fstat(1, &out) != 0 || !S_ISFIFO(out.st_mode)) {
            if (pipe(through) != 0)
                return 1;
            fcntl(through[1], F_SETPIPE_SZ, 1 << 20);
        } else {
            fcntl(1, F_SETPIPE_SZ, 1 << 20);
        }
        while ((n = splice(fd, NULL, through[1], NULL, 1 << 20, SPLICE_F_MOVE)) > 0)
            if (through[0] >= 0)
                for (ssize_t left = n; left > 0; left -= n)
                    if ((n = splice(through[0], NULL, 1, NULL, (size_t)left, SPLICE_F_MOVE)) <= 0)
                        return 1;
    } else {
        return 2;
    }
    close(fd);
    return n < 0;
}
