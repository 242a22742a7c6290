/* SPDX-License-Identifier: MIT */
/* The floor of a series: COUNT exchanges back to back, each the least a
 * client can do for one request (socket, connect, one write, reads to the
 * close into a 64 KiB buffer, close), with nothing measured or written.
 *   series PORT COUNT */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

int main(int argc, char **argv)
{
    static const char request[] = "GET http://bench/ HTTP/1.0\r\nAccept: */*\r\n\r\n";
    static char buffer[65536];
    struct sockaddr_in address = {0};
    address.sin_family = AF_INET;
    address.sin_port = htons((unsigned short)atoi(argc > 1 ? argv[1] : "3128"));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    long count = argc > 2 ? atol(argv[2]) : 1;
    for (long i = 0; i < count; i++) {
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        if (fd < 0 || connect(fd, (struct sockaddr *)&address, sizeof address) != 0)
            return 1;
        if (write(fd, request, sizeof request - 1) != (ssize_t)(sizeof request - 1))
            return 1;
        while (read(fd, buffer, sizeof buffer) > 0) {
        }
        close(fd);
    }
    return 0;
}
