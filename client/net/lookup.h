// SPDX-License-Identifier: MIT
// Name look-ups and the text of addresses.
#ifndef CLIENT_NET_LOOKUP_H
#define CLIENT_NET_LOOKUP_H

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "client/records.h"

// Name look-ups (lookup.cpp). The addresses of host for stream sockets, the
// local (passive) ones for -l; null when it does not resolve, with *failure
// the system error behind it (EINTR when an interrupt cut the wait for the
// answer, ETIMEDOUT when the exchange's limit passed), or 0 when the name is
// unknown. errno is left as it was.
const addrinfo *look_up_host(const char *host, bool local, int *failure);
// Reads an IPv4 address in the one form inet_pton takes (four decimal
// parts of 0 to 255, no leading zero) into address; false for any other text.
bool parse_dotted_quad(const char *text, in_addr &address);
// The numeric text of an IPv4 or IPv6 address, as inet_ntop gives it; empty
// for another family.
void format_address(const sockaddr_storage &address, TextBuffer &text);

#endif
