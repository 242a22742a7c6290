// SPDX-License-Identifier: MIT
// The connect to the cache: one blocking connect, or a race of its addresses.
#ifndef CLIENT_NET_CONNECT_H
#define CLIENT_NET_CONNECT_H

#include <cstdint>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>

#include "client/records.h"
#include "support/support.h"

// Connections (connect.cpp). The look-ups are made once per run and leave
// errno as they found it; a name that does not resolve gives -1.
void stamp_time(TimeStamp *stamp);
// Binds socket to the first address of host in the given family.
int client_bind_local(int socket, const char *host, int family = AF_INET);
// Connects socket to the address kept from an earlier pass, else to the
// first address of host in the given family; stamps just before the connect.
int client_connect(int socket, const char *host, uint16_t port, TimeStamp *stamp, int family = AF_INET);
// A socket connected to the cache for one pass, with the look-up time, the
// connect time, the stamps and the address in the record; -1 when the pass
// failed, reported as such.
int open_cache_connection(const RunSettings &settings, ExchangeRecord &record);

// The race of the cache's addresses for one connection, as a plain record
// that a caller drives without blocking: race_start makes the first
// attempt, and race_step moves the race on whenever a pending attempt's
// socket is writable or the next attempt is due (race_next_start_us). The
// blocking series drives it through wait_for; the load engine from its event
// loop. The address that connected is kept for the run's later connections:
// it is tried first, and the others follow when it fails.
constexpr int MAX_PENDING_ATTEMPTS = 16; // then the oldest is given up for a new one

// One attempt: its socket, its own copy of the address (with the cache's
// port), and the stamps taken on its way.
struct ConnectAttempt {
    int fd = -1;
    sockaddr_storage address{};
    socklen_t length = 0;
    ConnectStamps stamps{};
    bool watched = false; // a caller's note: its event loop waits for the socket
};

// The cache addresses in the order they are tried: the kept one first, then
// the resolver's first, the first of the other family, the second of the
// first family, and so on in turn, skipping what the local address cannot
// reach.
struct CandidateOrder {
    const addrinfo *kept = nullptr; // tried first, and left out among the others
    bool kept_taken = false;
    const addrinfo *same = nullptr;  // the next of the first address's family
    const addrinfo *other = nullptr; // the next of any other family
    int first_family = AF_UNSPEC;
    bool other_turn = false;
    bool binds = false;
    uint16_t port = 0;
};

enum class RaceFailedStep { NONE, SOCKET, BIND, CONNECT };

// The record of a race. It points into itself (the kept address): it is
// made in place and never copied while it runs.
struct ConnectRace {
    bool blocking = false; // a lone address whose connect may simply block
    bool tells = true;     // a failure is told on standard error as it is noted
    CandidateOrder order;
    addrinfo kept{};
    sockaddr_storage kept_storage{};
    int count = 0;         // of pending
    ConnectAttempt next{}; // the next to start, when has_next
    bool has_next = false;
    RaceFailedStep failed_step = RaceFailedStep::NONE; // of the last failed attempt
    int failed_error = 0;
    int64_t last_start_us = 0;
    int64_t first_connect_us = -1; // just before the first connect call
    bool start_at_once = true;     // at the first attempt, and after a failure
    ConnectAttempt winner{};       // the attempt that connected
    // Under way, oldest first: room for capacity (at most
    // MAX_PENDING_ATTEMPTS), the caller's, so that a connection of a load to
    // a name of one address holds room for one.
    ConnectAttempt *pending = nullptr;
    int capacity = 0;
};

enum class RaceState {
    WAITING,   // attempts are pending: wait for their sockets, or the next start
    CONNECTED, // race.winner.fd is connected; nothing else is left open
    FAILED,    // every attempt failed: the last failure is in the record
};

// The cache's addresses for the run's connections: looked up once per run
// (timed into the record when it looks up), null when the name does not
// resolve or no address is of a family the local name has, with the
// failure noted in the record (and told, with tell).
const addrinfo *cache_candidates(const RunSettings &settings, ExchangeRecord &record, bool tell);
// Starts a race over candidates (those of cache_candidates); race.blocking,
// race.tells and the room for its pending attempts are the caller's to set
// before.
RaceState race_start(const RunSettings &settings, ConnectRace &race, const addrinfo *candidates,
                     ExchangeRecord &record);
// Moves the race on: the pending attempts whose sockets are ready end
// (ready: their revents from a wait, in the order of race.pending; null to
// look at them without waiting), then the attempts due start. On
// CONNECTED the winner's address is kept for the run.
RaceState race_step(const RunSettings &settings, ConnectRace &race, const pollfd *ready, ExchangeRecord &record);
// When the next attempt is due (of monotonic_us); NO_DEADLINE for none.
int64_t race_next_start_us(const ConnectRace &race);
// The pending attempts' sockets as waits for writing; returns their number.
int race_waits(const ConnectRace &race, pollfd *waits);
// Closes every pending attempt: the race is given up.
void race_give_up(ConnectRace &race);

// The host as messages show it: an IPv6 literal in brackets, all else as given.
const char *shown_host(const char *host, TextBuffer &shown);

#endif
