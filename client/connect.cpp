// SPDX-License-Identifier: MIT
// Connecting to the cache. Names are looked up once per run, in any family;
// the addresses are tried one after another, the families in turn, each
// attempt starting ATTEMPT_DELAY_US (250 ms) after the one before unless that
// one has already failed, and the first connection wins (RFC 8305). A lone
// address is a race of one. In ping mode the address that connected is kept
// for every later pass.
#include "client/client.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

constexpr int64_t ATTEMPT_DELAY_US = 250000;
constexpr int MAX_PENDING_ATTEMPTS = 16; // then the oldest is given up for a new one

// The results of the two look-ups, kept for the whole run, and the address
// that connected in the first pass, as a list of one.
const addrinfo *cache_addresses = nullptr;
const addrinfo *local_addresses = nullptr;
sockaddr_storage kept_storage{};
addrinfo kept_address{};

// One attempt of the race: its socket, its own copy of the address (with the
// cache's port), and the stamps taken on its way.
struct Attempt {
    int fd = -1;
    sockaddr_storage address{};
    socklen_t length = 0;
    ConnectStamps stamps{};
};

// Later passes of ping mode connect to the address that connected first.
void keep_address(const Attempt &winner)
{
    kept_storage = winner.address;
    kept_address = addrinfo{};
    kept_address.ai_family = winner.address.ss_family;
    kept_address.ai_socktype = SOCK_STREAM;
    kept_address.ai_addrlen = winner.length;
    kept_address.ai_addr = reinterpret_cast<sockaddr *>(&kept_storage);
}

// A look-up of host, made once per run into addresses. False when the name
// does not resolve: *failure is then the system error behind it, or 0 when
// the name is unknown. errno is left alone.
bool resolve(const char *host, bool local, const addrinfo *&addresses, int *failure)
{
    *failure = 0;
    if (addresses == nullptr)
        addresses = look_up_host(host, local, failure);
    return addresses != nullptr;
}

const addrinfo *first_of_family(const addrinfo *list, int family)
{
    for (const addrinfo *address = list; address != nullptr; address = address->ai_next)
        if (address->ai_family == family)
            return address;
    return nullptr;
}

// Copies address into the attempt, with the cache's port.
void aim_attempt(Attempt &attempt, const addrinfo *address, uint16_t port)
{
    attempt = Attempt{};
    memcpy(&attempt.address, address->ai_addr, address->ai_addrlen);
    attempt.length = address->ai_addrlen;
    if (address->ai_family == AF_INET)
        reinterpret_cast<sockaddr_in *>(&attempt.address)->sin_port = htons(port);
    else if (address->ai_family == AF_INET6)
        reinterpret_cast<sockaddr_in6 *>(&attempt.address)->sin6_port = htons(port);
}

// A stream socket; one that does not block has every wait go through wait_for.
int make_socket(int family, bool blocking)
{
    if (blocking)
        return socket(family, SOCK_STREAM, 0);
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

// The one connect call, stamped just before it is made.
int start_connect(int sock, const sockaddr *address, socklen_t length, TimeStamp *stamp)
{
    if (stamp != nullptr)
        stamp_time(stamp);
    return connect(sock, address, length);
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
    uint16_t port = 0;
};

const addrinfo *next_of_group(const addrinfo *from, const CandidateOrder &order, bool same_family)
{
    while (from != nullptr && ((from->ai_family == order.first_family) != same_family || !reachable(from, order.binds)))
        from = from->ai_next;
    return from;
}

CandidateOrder order_candidates(const addrinfo *list, bool binds, uint16_t port)
{
    CandidateOrder order;
    order.binds = binds;
    order.port = port;
    while (list != nullptr && !reachable(list, binds))
        list = list->ai_next;
    if (list == nullptr)
        return order;
    order.first_family = list->ai_family;
    order.same = list;
    order.other = next_of_group(list, order, false);
    return order;
}

// Aims attempt at the next address to try; false when every one has been taken.
bool take_candidate(CandidateOrder &order, Attempt &attempt)
{
    bool from_other = order.other_turn ? order.other != nullptr : order.same == nullptr;
    const addrinfo *taken = from_other ? order.other : order.same;
    if (taken == nullptr)
        return false;
    if (from_other)
        order.other = next_of_group(taken->ai_next, order, false);
    else
        order.same = next_of_group(taken->ai_next, order, true);
    order.other_turn = !from_other;
    aim_attempt(attempt, taken, order.port);
    return true;
}

int candidate_count(CandidateOrder order)
{
    Attempt ignored;
    int count = 0;
    while (count < 2 && take_candidate(order, ignored))
        count++;
    return count;
}

// The connect failure of the pass, with errno as it stands: "Host unknown."
// for 0, else the system's reason.
void report_connect_failure(const RunSettings &settings, FailureKind kind, ExchangeRecord &record)
{
    TextBuffer shown;
    if (errno == 0) {
        report_failure(record, kind, "client: ERROR: Cannot connect to %s:%d: Host unknown.\n",
                       shown_host(settings.cache_host, shown), settings.port);
        return;
    }
    TextBuffer message;
    snprintf(message.data(), message.size(), "client: ERROR: Cannot connect to %s:%d",
             shown_host(settings.cache_host, shown), settings.port);
    report_failure_errno(record, kind, message.data());
}

// Which step of an attempt failed, and how, so that the last failure can be
// reported as that step always is.
enum class FailedStep { NONE, SOCKET, BIND, CONNECT };
struct AttemptFailure {
    FailedStep step = FailedStep::NONE;
    int error = 0;
};

void report_attempt_failure(const RunSettings &settings, AttemptFailure failure, ExchangeRecord &record)
{
    FailureKind kind = failure_of_step(FailureKind::CONNECT);
    errno = failure.error;
    if (failure.step == FailedStep::SOCKET)
        report_failure_errno(record, kind, "client: socket");
    else if (failure.step == FailedStep::BIND)
        report_failure_errno(record, kind, "client: bind");
    else
        report_connect_failure(settings, kind, record);
}

enum class AttemptStart {
    CONNECTED,     // the connect is done already
    PENDING,       // the connect is under way
    FAILED,        // *failure says which step failed, and how
    NO_DESCRIPTOR, // socket() found no free descriptor
};

// Starts one attempt: its socket, bound with -l, its connect made (and, on a
// socket that blocks, finished).
AttemptStart start_attempt(const RunSettings &settings, Attempt &attempt, bool blocking, AttemptFailure *failure)
{
    int family = attempt.address.ss_family;
    stamp_time(&attempt.stamps.socket);
    int sock = make_socket(family, blocking);
    if (sock < 0) {
        *failure = {FailedStep::SOCKET, errno};
        return errno == EMFILE || errno == ENFILE ? AttemptStart::NO_DESCRIPTOR : AttemptStart::FAILED;
    }
    if (settings.bind_host != nullptr && client_bind_local(sock, settings.bind_host, family) < 0) {
        *failure = {FailedStep::BIND, errno};
        close(sock);
        return AttemptStart::FAILED;
    }
    attempt.fd = sock;
    if (start_connect(sock, reinterpret_cast<const sockaddr *>(&attempt.address), attempt.length,
                      &attempt.stamps.connect) == 0)
        return AttemptStart::CONNECTED;
    if (errno == EINPROGRESS)
        return AttemptStart::PENDING;
    *failure = {FailedStep::CONNECT, errno};
    close(sock);
    attempt.fd = -1;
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

void close_pending(PendingAttempts &pending)
{
    while (pending.count > 0)
        close(take_attempt(pending, 0).fd);
}

// Fills the record from the attempt that connected.
void note_winner(ExchangeRecord &record, const Attempt &winner, int64_t first_connect_us)
{
    record.stamps = winner.stamps;
    record.connected = true;
    record.connect_us = monotonic_us() - first_connect_us;
    format_address(winner.address, record.address);
}

// Runs the attempts over every candidate in order; returns the socket that
// connected (blocking again unless calls wait first), or -1 with the last
// failure reported. A new attempt is due ATTEMPT_DELAY_US after the one
// before, at once after a failure; when the most that may be pending already
// are, or no descriptor is free for its socket, the oldest pending attempt
// is given up for it. An interrupt or the exchange's limit ends the race as
// a failed connect.
int race_attempts(const RunSettings &settings, CandidateOrder order, bool blocking, ExchangeRecord &record)
{
    PendingAttempts pending;
    Attempt next;
    bool has_next = take_candidate(order, next);
    AttemptFailure last_failure;
    int64_t last_start_us = 0;
    int64_t first_connect_us = -1;
    bool start_at_once = true; // at the first attempt, and after a failure
    Attempt winner;

    while (winner.fd < 0) {
        int64_t next_start_us = has_next ? last_start_us + ATTEMPT_DELAY_US : NO_DEADLINE;
        if (has_next && (pending.count == 0 || start_at_once || monotonic_us() >= next_start_us)) {
            if (pending.count == MAX_PENDING_ATTEMPTS)
                close(take_attempt(pending, 0).fd);
            AttemptStart start = start_attempt(settings, next, blocking, &last_failure);
            if (start == AttemptStart::NO_DESCRIPTOR && pending.count > 0) {
                close(take_attempt(pending, 0).fd);
                continue; // the same address again, with the descriptor freed
            }
            bool reached_connect = start == AttemptStart::CONNECTED || start == AttemptStart::PENDING ||
                                   last_failure.step == FailedStep::CONNECT;
            if (first_connect_us < 0 && reached_connect)
                first_connect_us = stamp_us(next.stamps.connect);
            start_at_once = start == AttemptStart::FAILED || start == AttemptStart::NO_DESCRIPTOR;
            last_start_us = monotonic_us();
            if (start == AttemptStart::CONNECTED)
                winner = next;
            else if (start == AttemptStart::PENDING)
                pending.attempts[pending.count++] = next;
            has_next = take_candidate(order, next);
            continue;
        }
        if (pending.count == 0) {
            report_attempt_failure(settings, last_failure, record);
            return -1;
        }

        pollfd waits[MAX_PENDING_ATTEMPTS];
        for (int i = 0; i < pending.count; i++)
            waits[i] = {pending.attempts[i].fd, POLLOUT, 0};
        WaitOutcome outcome = wait_for(waits, static_cast<nfds_t>(pending.count), next_start_us);
        if (outcome == WaitOutcome::INTERRUPTED || outcome == WaitOutcome::LIMIT_PASSED ||
            outcome == WaitOutcome::FAILED) {
            set_errno_of(outcome);
            int error = errno;
            close_pending(pending);
            errno = error;
            report_connect_failure(settings, failure_of_step(FailureKind::CONNECT), record);
            return -1;
        }
        for (int i = pending.count - 1; i >= 0 && outcome == WaitOutcome::READY; i--) {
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
    close_pending(pending);
    if (!blocking && !calls_wait_first())
        fcntl(winner.fd, F_SETFL, fcntl(winner.fd, F_GETFL) & ~O_NONBLOCK);
    keep_address(winner);
    note_winner(record, winner, first_connect_us);
    return winner.fd;
}

// The look-ups of the pass (none after the first successful one), timed
// into the record. Null when a name does not resolve, reported as such.
const addrinfo *look_up_addresses(const RunSettings &settings, ExchangeRecord &record)
{
    bool binds = settings.bind_host != nullptr;
    bool looks_up = cache_addresses == nullptr || (binds && local_addresses == nullptr);
    int64_t start_us = monotonic_us();
    int failure = 0;
    bool local_resolved = !binds || resolve(settings.bind_host, true, local_addresses, &failure);
    bool resolved = local_resolved && resolve(settings.cache_host, false, cache_addresses, &failure);
    if (looks_up)
        record.lookup_us = monotonic_us() - start_us;
    if (resolved)
        return cache_addresses;
    errno = failure;
    if (local_resolved)
        report_connect_failure(settings, FailureKind::LOOKUP, record);
    else if (failure == 0)
        report_failure(record, FailureKind::LOOKUP, "client: bind: Host unknown.\n");
    else
        report_failure_errno(record, FailureKind::LOOKUP, "client: bind");
    return nullptr;
}

} // namespace

const char *shown_host(const char *host, TextBuffer &shown)
{
    if (host == nullptr || host[0] == '[' || strchr(host, ':') == nullptr)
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
    int failure = 0;
    if (!resolve(host, true, local_addresses, &failure)) {
        if (failure != 0)
            errno = failure;
        return -1;
    }
    const addrinfo *address = first_of_family(local_addresses, family);
    if (address == nullptr) {
        errno = EAFNOSUPPORT;
        return -1;
    }
    return bind(socket, address->ai_addr, address->ai_addrlen);
}

int client_connect(int socket, const char *host, uint16_t port, TimeStamp *stamp, int family)
{
    int failure = 0;
    if (!resolve(host, false, cache_addresses, &failure)) {
        if (failure != 0)
            errno = failure;
        return -1;
    }
    const addrinfo *address = kept_address.ai_addrlen != 0 ? &kept_address : first_of_family(cache_addresses, family);
    if (address == nullptr) {
        errno = EAFNOSUPPORT;
        return -1;
    }
    Attempt target;
    aim_attempt(target, address, port);
    return start_connect(socket, reinterpret_cast<const sockaddr *>(&target.address), target.length, stamp);
}

int open_cache_connection(const RunSettings &settings, ExchangeRecord &record)
{
    const addrinfo *candidates = kept_address.ai_addrlen != 0 ? &kept_address : look_up_addresses(settings, record);
    if (candidates == nullptr)
        return -1;
    CandidateOrder order =
        order_candidates(candidates, settings.bind_host != nullptr, static_cast<uint16_t>(settings.port));
    int count = candidate_count(order);
    if (count == 0) {
        TextBuffer shown_cache;
        TextBuffer shown_local;
        report_failure(record, FailureKind::CONNECT,
                       "client: ERROR: Cannot connect to %s:%d: no address in a family of local host %s\n",
                       shown_host(settings.cache_host, shown_cache), settings.port,
                       shown_host(settings.bind_host, shown_local));
        return -1;
    }
    // A lone address needs no race: where nothing else must be waited for,
    // its connect simply blocks.
    bool blocking = count == 1 && !calls_wait_first();
    return race_attempts(settings, order, blocking, record);
}
