// SPDX-License-Identifier: MIT
// Connecting to the cache. Names are looked up once per run, in any family;
// a name with several addresses is tried address after address, the families
// in turn, each attempt starting ATTEMPT_DELAY_MS after the one before unless
// that one has already failed, and the first connection wins (RFC 8305). In
// ping mode the address that connected is kept for every later pass.
#include "client/client.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <netdb.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

constexpr int ATTEMPT_DELAY_MS = 250;
constexpr int MAX_PENDING_ATTEMPTS = 16; // then the oldest is given up for a new one

// The results of the two look-ups, kept for the whole run, and the address
// that connected in the first pass.
const addrinfo *cache_addresses = nullptr;
const addrinfo *local_addresses = nullptr;
sockaddr_storage kept_address{};
socklen_t kept_length = 0;

// Later passes of ping mode connect to the address that connected first.
void keep_address(const addrinfo *address)
{
    memcpy(&kept_address, address->ai_addr, address->ai_addrlen);
    kept_length = address->ai_addrlen;
}

// Which step of an attempt failed, and how, so that the last failure can be
// reported as that step always is.
enum class FailedStep { NONE, SOCKET, BIND, CONNECT };
struct AttemptFailure {
    FailedStep step = FailedStep::NONE;
    int error = 0;
};

void set_port(const addrinfo *address, uint16_t port)
{
    if (address->ai_family == AF_INET)
        reinterpret_cast<sockaddr_in *>(address->ai_addr)->sin_port = htons(port);
    else if (address->ai_family == AF_INET6)
        reinterpret_cast<sockaddr_in6 *>(address->ai_addr)->sin6_port = htons(port);
}

// The look-ups, made once per run. False when the name does not resolve:
// errno is then as it was, or the system error that failed the look-up.
bool resolve_cache(const char *host, uint16_t port)
{
    int failure = 0;
    if (cache_addresses == nullptr && (cache_addresses = look_up_host(host, false, &failure)) != nullptr)
        for (const addrinfo *address = cache_addresses; address != nullptr; address = address->ai_next)
            set_port(address, port);
    if (failure != 0)
        errno = failure;
    return cache_addresses != nullptr;
}

bool resolve_local(const char *host)
{
    int failure = 0;
    if (local_addresses == nullptr)
        local_addresses = look_up_host(host, true, &failure);
    if (failure != 0)
        errno = failure;
    return local_addresses != nullptr;
}

const addrinfo *first_of_family(const addrinfo *list, int family)
{
    for (const addrinfo *address = list; address != nullptr; address = address->ai_next)
        if (address->ai_family == family)
            return address;
    return nullptr;
}

// A stream socket that does not block: every wait goes through wait_for.
int nonblocking_socket(int family)
{
#if CLIENT_HAVE_SOCK_NONBLOCK
    return socket(family, SOCK_STREAM | SOCK_NONBLOCK, 0);
#else
    int sock = socket(family, SOCK_STREAM, 0);
    if (sock >= 0 && fcntl(sock, F_SETFL, fcntl(sock, F_GETFL) | O_NONBLOCK) != 0) {
        int error = errno;
        close(sock);
        errno = error;
        return -1;
    }
    return sock;
#endif
}

// Whether the local address can reach address: without -l any, with -l one
// of a family the local name has.
bool reachable(const addrinfo *address, bool binds)
{
    return !binds || first_of_family(local_addresses, address->ai_family) != nullptr;
}

// The cache addresses in the order they are tried: the resolver's first, then
// the first of the other family, then the second of the first family, and so
// on in turn (RFC 8305, section 4), skipping what the local address cannot
// reach. With one family it is the resolver's order.
struct CandidateOrder {
    const addrinfo *same = nullptr;  // the next of the first address's family
    const addrinfo *other = nullptr; // the next of any other family
    int first_family = AF_UNSPEC;
    bool other_turn = false;
    bool binds = false;
};

const addrinfo *next_of_group(const addrinfo *from, const CandidateOrder &order, bool same_family)
{
    while (from != nullptr &&
           ((from->ai_family == order.first_family) != same_family || !reachable(from, order.binds)))
        from = from->ai_next;
    return from;
}

CandidateOrder order_candidates(const addrinfo *list, bool binds)
{
    CandidateOrder order;
    order.binds = binds;
    while (list != nullptr && !reachable(list, binds))
        list = list->ai_next;
    if (list == nullptr)
        return order;
    order.first_family = list->ai_family;
    order.same = list;
    order.other = next_of_group(list, order, false);
    return order;
}

// The next address to try; null when every one has been taken.
const addrinfo *take_candidate(CandidateOrder &order)
{
    bool from_other = order.other_turn ? order.other != nullptr : order.same == nullptr;
    const addrinfo *taken = from_other ? order.other : order.same;
    if (taken == nullptr)
        return nullptr;
    if (from_other)
        order.other = next_of_group(taken->ai_next, order, false);
    else
        order.same = next_of_group(taken->ai_next, order, true);
    order.other_turn = !from_other;
    return taken;
}

[[noreturn]] void report_connect_failure(const RunSettings &settings)
{
    TextBuffer shown;
    if (errno == 0)
        fail("client: ERROR: Cannot connect to %s:%d: Host unknown.\n",
             shown_host(settings.cache_host, shown), settings.port);
    TextBuffer message;
    snprintf(message.data(), message.size(), "client: ERROR: Cannot connect to %s:%d",
             shown_host(settings.cache_host, shown), settings.port);
    fail_with_errno(message.data());
}

[[noreturn]] void report_attempt_failure(const RunSettings &settings, AttemptFailure failure)
{
    errno = failure.error;
    if (failure.step == FailedStep::SOCKET)
        fail_with_errno("client: socket");
    if (failure.step == FailedStep::BIND)
        fail_with_errno("client: bind");
    report_connect_failure(settings);
}

// One attempt of the race: its socket, its address, and the stamps of ping
// mode taken on its way.
struct Attempt {
    int fd = -1;
    const addrinfo *address = nullptr;
    ConnectStamps stamps{};
};

enum class AttemptStart {
    CONNECTED,     // the connect is done already
    PENDING,       // the connect is under way
    FAILED,        // *failure says which step failed, and how
    NO_DESCRIPTOR, // socket() found no free descriptor
};

// Starts one attempt: a non-blocking socket, bound with -l, its connect under
// way.
AttemptStart start_attempt(const RunSettings &settings, const addrinfo *address, Attempt *attempt,
                           AttemptFailure *failure)
{
    *attempt = Attempt{};
    attempt->address = address;
    stamp_time(&attempt->stamps.socket);
    int sock = nonblocking_socket(address->ai_family);
    if (sock < 0) {
        *failure = {FailedStep::SOCKET, errno};
        return errno == EMFILE || errno == ENFILE ? AttemptStart::NO_DESCRIPTOR : AttemptStart::FAILED;
    }
    if (settings.bind_host != nullptr && client_bind_local(sock, settings.bind_host, address->ai_family) < 0) {
        *failure = {FailedStep::BIND, errno};
        close(sock);
        return AttemptStart::FAILED;
    }
    attempt->fd = sock;
    stamp_time(&attempt->stamps.connect);
    if (connect(sock, address->ai_addr, address->ai_addrlen) == 0)
        return AttemptStart::CONNECTED;
    if (errno == EINPROGRESS)
        return AttemptStart::PENDING;
    *failure = {FailedStep::CONNECT, errno};
    close(sock);
    return AttemptStart::FAILED;
}

// The attempts under way, oldest first.
struct PendingAttempts {
    Attempt attempts[MAX_PENDING_ATTEMPTS];
    int count = 0;
};

// Takes attempt i out of the list, keeping the others in their order.
Attempt take_attempt(PendingAttempts &pending, int i)
{
    Attempt taken = pending.attempts[i];
    for (int j = i + 1; j < pending.count; j++)
        pending.attempts[j - 1] = pending.attempts[j];
    pending.count--;
    return taken;
}

// How the connect of a pending attempt ended: 0 when it connected, else the
// error (a failed query counts as a failed attempt).
int connect_result(int sock)
{
    int error = 0;
    socklen_t length = sizeof error;
    if (getsockopt(sock, SOL_SOCKET, SO_ERROR, &error, &length) != 0)
        return errno != 0 ? errno : EINVAL;
    return error;
}

// Runs the attempts over every candidate in order; returns the socket that
// connected (blocking again unless interrupts are caught), or ends the run
// with the last failure. A new attempt is due
// ATTEMPT_DELAY_MS after the one before, at once after a failure; when the
// most that may be pending already are, or no descriptor is free for its
// socket, the oldest pending attempt is given up for it.
int race_attempts(const RunSettings &settings, CandidateOrder order, ConnectStamps *stamps)
{
    PendingAttempts pending;
    const addrinfo *next = take_candidate(order);
    AttemptFailure last_failure;
    int64_t last_start_us = 0;
    bool start_at_once = true; // at the first attempt, and after a failure
    Attempt winner;

    while (winner.fd < 0) {
        int64_t next_start_us = next != nullptr ? last_start_us + ATTEMPT_DELAY_MS * 1000 : NO_DEADLINE;
        if (next != nullptr && (pending.count == 0 || start_at_once || monotonic_us() >= next_start_us)) {
            if (pending.count == MAX_PENDING_ATTEMPTS)
                close(take_attempt(pending, 0).fd);
            Attempt attempt;
            AttemptStart start = start_attempt(settings, next, &attempt, &last_failure);
            if (start == AttemptStart::NO_DESCRIPTOR && pending.count > 0) {
                close(take_attempt(pending, 0).fd);
                continue; // the same address again, with the descriptor freed
            }
            start_at_once = start == AttemptStart::FAILED || start == AttemptStart::NO_DESCRIPTOR;
            last_start_us = monotonic_us();
            next = take_candidate(order);
            if (start == AttemptStart::CONNECTED)
                winner = attempt;
            else if (start == AttemptStart::PENDING)
                pending.attempts[pending.count++] = attempt;
            continue;
        }
        if (pending.count == 0)
            report_attempt_failure(settings, last_failure);

        pollfd waits[MAX_PENDING_ATTEMPTS];
        for (int i = 0; i < pending.count; i++)
            waits[i] = {pending.attempts[i].fd, POLLOUT, 0};
        WaitOutcome outcome = wait_for(waits, static_cast<nfds_t>(pending.count), next_start_us);
        if (outcome == WaitOutcome::INTERRUPTED)
            errno = EINTR;
        // The interrupt of ping mode fails the pass as an interrupted connect does.
        if (outcome == WaitOutcome::INTERRUPTED || outcome == WaitOutcome::FAILED)
            report_connect_failure(settings);
        for (int i = pending.count - 1; i >= 0 && winner.fd < 0; i--) {
            if (waits[i].revents == 0)
                continue;
            Attempt ended = take_attempt(pending, i);
            int error = connect_result(ended.fd);
            if (error == 0) {
                winner = ended;
                break;
            }
            close(ended.fd);
            last_failure = {FailedStep::CONNECT, error};
            start_at_once = true;
        }
    }
    for (int i = 0; i < pending.count; i++)
        close(pending.attempts[i].fd);
    if (!interrupts_are_caught())
        fcntl(winner.fd, F_SETFL, fcntl(winner.fd, F_GETFL) & ~O_NONBLOCK);
    keep_address(winner.address);
    if (stamps != nullptr)
        *stamps = winner.stamps;
    return winner.fd;
}

// One attempt, step by step as a single address always went: socket, bind,
// stamp, connect. The socket does not block where interrupts are caught.
int connect_once(const RunSettings &settings, int family, ConnectStamps *stamps)
{
    if (stamps != nullptr)
        stamp_time(&stamps->socket);
    int sock = interrupts_are_caught() ? nonblocking_socket(family) : socket(family, SOCK_STREAM, 0);
    if (sock < 0)
        fail_with_errno("client: socket");
    if (settings.bind_host != nullptr && client_bind_local(sock, settings.bind_host, family) < 0)
        fail_with_errno("client: bind");
    if (client_connect(sock, settings.cache_host, static_cast<uint16_t>(settings.port),
                       stamps != nullptr ? &stamps->connect : nullptr, family) < 0)
        report_connect_failure(settings);
    return sock;
}

// Waits for the connect under way on sock (which does not block) to end;
// 0 when it connected, else -1 with errno set (EINTR for an interrupt).
int finish_connect(int sock)
{
    WaitOutcome outcome = wait_for_descriptor(sock, POLLOUT);
    if (outcome == WaitOutcome::INTERRUPTED)
        errno = EINTR;
    if (outcome != WaitOutcome::READY)
        return -1;
    int error = connect_result(sock);
    if (error == 0)
        return 0;
    errno = error;
    return -1;
}

} // namespace

const char *shown_host(const char *host, TextBuffer &shown)
{
    if (host[0] == '[' || strchr(host, ':') == nullptr)
        return host;
    int length = snprintf(shown.data(), shown.size(), "[%s]", host);
    return length >= 0 && length < TEXT_BUF_SIZE ? shown.data() : host;
}

void stamp_time(TimeStamp *stamp)
{
    struct timespec now {};
    clock_gettime(CLOCK_MONOTONIC, &now);
    stamp->seconds = static_cast<int32_t>(now.tv_sec);
    stamp->microseconds = static_cast<int32_t>(now.tv_nsec / 1000);
}

int client_bind_local(int socket, const char *host, int family)
{
    if (!resolve_local(host))
        return -1;
    const addrinfo *address = first_of_family(local_addresses, family);
    if (address == nullptr) {
        errno = EAFNOSUPPORT;
        return -1;
    }
    return bind(socket, address->ai_addr, address->ai_addrlen);
}

int client_connect(int socket, const char *host, uint16_t port, TimeStamp *stamp, int family)
{
    if (!resolve_cache(host, port))
        return -1;
    const sockaddr *address = reinterpret_cast<const sockaddr *>(&kept_address);
    socklen_t length = kept_length;
    if (length == 0) {
        const addrinfo *first = first_of_family(cache_addresses, family);
        if (first == nullptr) {
            errno = EAFNOSUPPORT;
            return -1;
        }
        address = first->ai_addr;
        length = first->ai_addrlen;
    }
    if (stamp != nullptr)
        stamp_time(stamp);
    if (connect(socket, address, length) == 0)
        return 0;
    if (errno != EINPROGRESS)
        return -1;
    return finish_connect(socket);
}

int open_cache_connection(const RunSettings &settings, ConnectStamps *stamps)
{
    if (kept_length != 0)
        return connect_once(settings, kept_address.ss_family, stamps);

    // errno is cleared first so that a failed look-up, which leaves errno
    // alone, is told apart from a failed system call.
    errno = 0;
    bool binds = settings.bind_host != nullptr;
    if (binds && !resolve_local(settings.bind_host)) {
        if (errno == 0)
            fail("client: bind: Host unknown.\n");
        fail_with_errno("client: bind");
    }
    if (!resolve_cache(settings.cache_host, static_cast<uint16_t>(settings.port)))
        report_connect_failure(settings);

    CandidateOrder order = order_candidates(cache_addresses, binds);
    CandidateOrder rest = order;
    const addrinfo *first = take_candidate(rest);
    if (first == nullptr) {
        TextBuffer shown_cache;
        TextBuffer shown_local;
        fail("client: ERROR: Cannot connect to %s:%d: no address in a family of local host %s\n",
             shown_host(settings.cache_host, shown_cache), settings.port,
             shown_host(settings.bind_host, shown_local));
    }
    if (take_candidate(rest) == nullptr) {
        int sock = connect_once(settings, first->ai_family, stamps);
        keep_address(first);
        return sock;
    }
    return race_attempts(settings, order, stamps);
}
