// SPDX-License-Identifier: MIT
// Connecting to the cache. Names are looked up once per run, in any family;
// a name with several addresses is tried address after address, each attempt
// starting ATTEMPT_DELAY_MS after the one before unless that one has already
// failed, and the first connection wins (RFC 8305). In ping mode the address
// that connected is kept for every later pass.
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
constexpr int MAX_PENDING_ATTEMPTS = 16; // more wait until one of them ends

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

// The next cache address from candidate on that the local address can reach:
// without -l any, with -l one of a family the local name has.
const addrinfo *next_candidate(const addrinfo *candidate, bool binds)
{
    while (candidate != nullptr && binds && first_of_family(local_addresses, candidate->ai_family) == nullptr)
        candidate = candidate->ai_next;
    return candidate;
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

// Starts one attempt: a non-blocking socket, bound with -l, its connect under
// way. Returns the socket (*connected when the connect is already done), or
// -1 with *failure set.
int start_attempt(const RunSettings &settings, const addrinfo *address, ConnectStamps *stamps,
                  bool *connected, AttemptFailure *failure)
{
    *connected = false;
    if (stamps != nullptr)
        stamp_time(&stamps->socket);
    int sock = socket(address->ai_family, SOCK_STREAM | SOCK_NONBLOCK, 0);
    if (sock < 0) {
        *failure = {FailedStep::SOCKET, errno};
        return -1;
    }
    if (settings.bind_host != nullptr && client_bind_local(sock, settings.bind_host, address->ai_family) < 0) {
        *failure = {FailedStep::BIND, errno};
        close(sock);
        return -1;
    }
    if (stamps != nullptr)
        stamp_time(&stamps->connect);
    if (connect(sock, address->ai_addr, address->ai_addrlen) == 0) {
        *connected = true;
        return sock;
    }
    if (errno == EINPROGRESS)
        return sock;
    *failure = {FailedStep::CONNECT, errno};
    close(sock);
    return -1;
}

// Runs the attempts over every candidate from first on; returns the socket
// that connected, or ends the run with the last failure.
int race_attempts(const RunSettings &settings, const addrinfo *first, ConnectStamps *stamps)
{
    bool binds = settings.bind_host != nullptr;
    pollfd pending[MAX_PENDING_ATTEMPTS];
    const addrinfo *pending_address[MAX_PENDING_ATTEMPTS];
    int pending_count = 0;
    const addrinfo *next = first;
    AttemptFailure last_failure;
    int64_t last_start_us = 0;
    bool start_at_once = true; // at the first attempt, and after a failure
    int winner = -1;
    const addrinfo *winner_address = nullptr;

    while (winner < 0) {
        bool may_start = next != nullptr && pending_count < MAX_PENDING_ATTEMPTS;
        int64_t next_start_us = may_start ? last_start_us + ATTEMPT_DELAY_MS * 1000 : NO_DEADLINE;
        if (may_start && (pending_count == 0 || start_at_once || monotonic_us() >= next_start_us)) {
            start_at_once = false;
            bool connected = false;
            // The stamps come with the first attempt only.
            int sock = start_attempt(settings, next, next == first ? stamps : nullptr, &connected, &last_failure);
            last_start_us = monotonic_us();
            if (connected) {
                winner = sock;
                winner_address = next;
            } else if (sock >= 0) {
                pending[pending_count] = {sock, POLLOUT, 0};
                pending_address[pending_count++] = next;
            } else {
                start_at_once = true;
            }
            next = next_candidate(next->ai_next, binds);
            continue;
        }
        if (pending_count == 0)
            report_attempt_failure(settings, last_failure);

        WaitOutcome outcome = wait_for(pending, static_cast<nfds_t>(pending_count), next_start_us);
        if (outcome == WaitOutcome::INTERRUPTED)
            errno = EINTR;
        // The interrupt of ping mode fails the pass as an interrupted connect does.
        if (outcome == WaitOutcome::INTERRUPTED || outcome == WaitOutcome::FAILED)
            report_connect_failure(settings);
        if (outcome == WaitOutcome::TIMED_OUT)
            continue;
        for (int i = 0; i < pending_count && winner < 0; i++) {
            if (pending[i].revents == 0)
                continue;
            int error = 0;
            socklen_t length = sizeof error;
            getsockopt(pending[i].fd, SOL_SOCKET, SO_ERROR, &error, &length);
            if (error == 0) {
                winner = pending[i].fd;
                winner_address = pending_address[i];
                pending[i] = pending[--pending_count];
                break;
            }
            close(pending[i].fd);
            last_failure = {FailedStep::CONNECT, error};
            start_at_once = true;
            pending[i] = pending[pending_count - 1];
            pending_address[i] = pending_address[--pending_count];
            i--;
        }
    }
    for (int i = 0; i < pending_count; i++)
        close(pending[i].fd);
    keep_address(winner_address);
    return winner;
}

// One attempt, step by step as a single address always went: socket, bind,
// stamp, connect.
int connect_once(const RunSettings &settings, int family, ConnectStamps *stamps)
{
    if (stamps != nullptr)
        stamp_time(&stamps->socket);
    int sock = socket(family, SOCK_STREAM | SOCK_NONBLOCK, 0);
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
    int error = 0;
    socklen_t length = sizeof error;
    if (getsockopt(sock, SOL_SOCKET, SO_ERROR, &error, &length) != 0)
        return -1;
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

    const addrinfo *first = next_candidate(cache_addresses, binds);
    if (first == nullptr) {
        TextBuffer shown_cache;
        TextBuffer shown_local;
        fail("client: ERROR: Cannot connect to %s:%d: no address in a family of local host %s\n",
             shown_host(settings.cache_host, shown_cache), settings.port,
             shown_host(settings.bind_host, shown_local));
    }
    if (next_candidate(first->ai_next, binds) == nullptr) {
        int sock = connect_once(settings, first->ai_family, stamps);
        keep_address(first);
        return sock;
    }
    return race_attempts(settings, first, stamps);
}
