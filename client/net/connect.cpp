// SPDX-License-Identifier: MIT
// Connecting to the cache. Names are looked up once per run, in any family;
// the addresses are tried one after another, the families in turn, each
// attempt starting ATTEMPT_DELAY_US (250 ms) after the one before unless that
// one has already failed, and the first connection wins (RFC 8305). A lone
// address is a race of one. The address that connected is kept for the
// run's later connections and tried first; the others follow when it fails.
// A race is a plain record moved on by race_step, so that the blocking
// series (open_cache_connection, through wait_for) and the load engine's
// event loops drive the same attempts.
#include "client/net/connect.h"
#include "client/net/lookup.h"
#include "client/records.h"
#include "client/report/report.h"
#include "client/net/wait.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

constexpr int64_t ATTEMPT_DELAY_US = 250000;

// The results of the two look-ups, kept for the whole run, and the address
// that connected last, shared by the threads of a load under kept_lock.
const addrinfo *cache_addresses = nullptr;
const addrinfo *local_addresses = nullptr;
pthread_mutex_t kept_lock = PTHREAD_MUTEX_INITIALIZER;
sockaddr_storage kept_storage{};
socklen_t kept_length = 0;

using Attempt = ConnectAttempt;

void keep_address(const Attempt &winner)
{
    pthread_mutex_lock(&kept_lock);
    kept_storage = winner.address;
    kept_length = winner.length;
    pthread_mutex_unlock(&kept_lock);
}

// The kept address as a list of one in the race's own storage; false when
// no address is kept yet.
bool copy_kept_address(ConnectRace &race)
{
    pthread_mutex_lock(&kept_lock);
    race.kept_storage = kept_storage;
    socklen_t length = kept_length;
    pthread_mutex_unlock(&kept_lock);
    if (length == 0)
        return false;
    race.kept = addrinfo{};
    race.kept.ai_family = race.kept_storage.ss_family;
    race.kept.ai_socktype = SOCK_STREAM;
    race.kept.ai_addrlen = length;
    race.kept.ai_addr = reinterpret_cast<sockaddr *>(&race.kept_storage);
    return true;
}

// Whether two addresses are the same host address, whatever their ports.
bool same_host_address(const addrinfo *a, const addrinfo *b)
{
    if (a->ai_family != b->ai_family)
        return false;
    if (a->ai_family == AF_INET)
        return reinterpret_cast<const sockaddr_in *>(a->ai_addr)->sin_addr.s_addr ==
               reinterpret_cast<const sockaddr_in *>(b->ai_addr)->sin_addr.s_addr;
    if (a->ai_family == AF_INET6) {
        const auto *six_a = reinterpret_cast<const sockaddr_in6 *>(a->ai_addr);
        const auto *six_b = reinterpret_cast<const sockaddr_in6 *>(b->ai_addr);
        return memcmp(&six_a->sin6_addr, &six_b->sin6_addr, sizeof six_a->sin6_addr) == 0 &&
               six_a->sin6_scope_id == six_b->sin6_scope_id;
    }
    return false;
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

// The next candidate of a group (RFC 8305, section 4) from from on: of the
// first address's family or of the others, one the local address reaches,
// and not the kept one (tried first already).
const addrinfo *next_of_group(const addrinfo *from, const CandidateOrder &order, bool same_family)
{
    while (from != nullptr &&
           ((from->ai_family == order.first_family) != same_family || !reachable(from, order.binds) ||
            (order.kept != nullptr && same_host_address(from, order.kept))))
        from = from->ai_next;
    return from;
}

// The order of list, after kept (null for none; left out where the local
// address cannot reach it). With one family it is the resolver's order.
CandidateOrder order_candidates(const addrinfo *list, const addrinfo *kept, bool binds, uint16_t port)
{
    CandidateOrder order;
    order.binds = binds;
    order.port = port;
    order.kept = kept != nullptr && reachable(kept, binds) ? kept : nullptr;
    while (list != nullptr && !reachable(list, binds))
        list = list->ai_next;
    if (list == nullptr)
        return order;
    order.first_family = list->ai_family;
    order.same = next_of_group(list, order, true);
    order.other = next_of_group(list, order, false);
    return order;
}

// Aims attempt at the next address to try; false when every one has been taken.
bool take_candidate(CandidateOrder &order, Attempt &attempt)
{
    if (order.kept != nullptr && !order.kept_taken) {
        order.kept_taken = true;
        aim_attempt(attempt, order.kept, order.port);
        return true;
    }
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
// for 0, else the system's reason; told as well as noted with tell.
void report_connect_failure(const RunSettings &settings, FailureKind kind, ExchangeRecord &record, bool tell)
{
    TextBuffer shown;
    if (errno == 0) {
        if (tell)
            report_failure(record, kind, "client: ERROR: Cannot connect to %s:%d: Host unknown.\n",
                           shown_host(settings.cache_host, shown), settings.port);
        else
            note_failure(record, kind, "client: ERROR: Cannot connect to %s:%d: Host unknown.\n",
                         shown_host(settings.cache_host, shown), settings.port);
        return;
    }
    TextBuffer message;
    snprintf(message.data(), message.size(), "client: ERROR: Cannot connect to %s:%d",
             shown_host(settings.cache_host, shown), settings.port);
    if (tell)
        report_failure_errno(record, kind, message.data());
    else
        note_failure_errno(record, kind, message.data(), errno);
}

void report_errno(ExchangeRecord &record, FailureKind kind, const char *text, bool tell)
{
    if (tell)
        report_failure_errno(record, kind, text);
    else
        note_failure_errno(record, kind, text, errno);
}

// The last failure of the race, reported as that step always is.
void report_attempt_failure(const RunSettings &settings, const ConnectRace &race, ExchangeRecord &record)
{
    FailureKind kind = failure_of_step(FailureKind::CONNECT);
    errno = race.failed_error;
    if (race.failed_step == RaceFailedStep::SOCKET)
        report_errno(record, kind, "client: socket", race.tells);
    else if (race.failed_step == RaceFailedStep::BIND)
        report_errno(record, kind, "client: bind", race.tells);
    else
        report_connect_failure(settings, kind, record, race.tells);
}

enum class AttemptStart {
    CONNECTED,     // the connect is done already
    PENDING,       // the connect is under way
    FAILED,        // the race's failed step and error say which step failed, and how
    NO_DESCRIPTOR, // socket() found no free descriptor
};

void note_attempt_failure(ConnectRace &race, RaceFailedStep step, int error)
{
    race.failed_step = step;
    race.failed_error = error;
}

// Starts one attempt: its socket, bound with -l, its connect made (and, on a
// socket that blocks, finished).
AttemptStart start_attempt(const RunSettings &settings, ConnectRace &race, Attempt &attempt)
{
    int family = attempt.address.ss_family;
    stamp_time(&attempt.stamps.socket);
    int sock = make_socket(family, race.blocking);
    if (sock < 0) {
        note_attempt_failure(race, RaceFailedStep::SOCKET, errno);
        return errno == EMFILE || errno == ENFILE ? AttemptStart::NO_DESCRIPTOR : AttemptStart::FAILED;
    }
    if (settings.bind_host != nullptr && client_bind_local(sock, settings.bind_host, family) < 0) {
        note_attempt_failure(race, RaceFailedStep::BIND, errno);
        close(sock);
        return AttemptStart::FAILED;
    }
    attempt.fd = sock;
    if (start_connect(sock, reinterpret_cast<const sockaddr *>(&attempt.address), attempt.length,
                      &attempt.stamps.connect) == 0)
        return AttemptStart::CONNECTED;
    if (errno == EINPROGRESS)
        return AttemptStart::PENDING;
    note_attempt_failure(race, RaceFailedStep::CONNECT, errno);
    close(sock);
    attempt.fd = -1;
    return AttemptStart::FAILED;
}

// Takes attempt i out of the pending ones, keeping the others in their order.
Attempt take_attempt(ConnectRace &race, int i)
{
    Attempt taken = race.pending[i];
    for (int j = i + 1; j < race.count; j++)
        race.pending[j - 1] = race.pending[j];
    race.count--;
    return taken;
}

// Fills the record from the attempt that connected, and keeps its address.
RaceState note_winner(ConnectRace &race, ExchangeRecord &record)
{
    race_give_up(race);
    keep_address(race.winner);
    record.stamps = race.winner.stamps;
    record.connected = true;
    record.connect_us = monotonic_us() - race.first_connect_us;
    format_address(race.winner.address, record.address);
    return RaceState::CONNECTED;
}

// Ends the pending attempts that ready shows done: true when one connected
// (the winner), the failed ones closed and noted.
bool end_ready_attempts(ConnectRace &race, const pollfd *ready)
{
    for (int i = race.count - 1; i >= 0; i--) {
        if (ready[i].revents == 0)
            continue;
        Attempt ended = take_attempt(race, i);
        int error = connect_result(ended.fd);
        if (error == 0) {
            race.winner = ended;
            return true;
        }
        close(ended.fd);
        note_attempt_failure(race, RaceFailedStep::CONNECT, error);
        race.start_at_once = true;
    }
    return false;
}

// Starts the next attempt where it is due: at the first attempt, after a
// failure, when none is pending, or ATTEMPT_DELAY_US after the one before.
// When the most that may be pending already are, or no descriptor is free
// for its socket, the oldest pending attempt is given up for it. False when
// none was due.
bool start_due_attempt(const RunSettings &settings, ConnectRace &race)
{
    if (!race.has_next || !(race.count == 0 || race.start_at_once || monotonic_us() >= race_next_start_us(race)))
        return false;
    if (race.count == race.capacity)
        close(take_attempt(race, 0).fd);
    AttemptStart start = start_attempt(settings, race, race.next);
    if (start == AttemptStart::NO_DESCRIPTOR && race.count > 0) {
        close(take_attempt(race, 0).fd);
        return true; // the same address again, with the descriptor freed
    }
    bool reached_connect = start == AttemptStart::CONNECTED || start == AttemptStart::PENDING ||
                           race.failed_step == RaceFailedStep::CONNECT;
    if (race.first_connect_us < 0 && reached_connect)
        race.first_connect_us = stamp_us(race.next.stamps.connect);
    race.start_at_once = start == AttemptStart::FAILED || start == AttemptStart::NO_DESCRIPTOR;
    race.last_start_us = monotonic_us();
    if (start == AttemptStart::CONNECTED)
        race.winner = race.next;
    else if (start == AttemptStart::PENDING)
        race.pending[race.count++] = race.next;
    race.has_next = take_candidate(race.order, race.next);
    return true;
}

// The look-ups of the pass (none after the first successful one), timed
// into the record. Null when a name does not resolve, noted (and told).
const addrinfo *look_up_addresses(const RunSettings &settings, ExchangeRecord &record, bool tell)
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
        report_connect_failure(settings, FailureKind::LOOKUP, record, tell);
    else if (failure == 0 && tell)
        report_failure(record, FailureKind::LOOKUP, "client: bind: Host unknown.\n");
    else if (failure == 0)
        note_failure(record, FailureKind::LOOKUP, "client: bind: Host unknown.\n");
    else
        report_errno(record, FailureKind::LOOKUP, "client: bind", tell);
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
    ConnectRace race;
    const addrinfo *address = copy_kept_address(race) ? &race.kept : first_of_family(cache_addresses, family);
    if (address == nullptr) {
        errno = EAFNOSUPPORT;
        return -1;
    }
    Attempt target;
    aim_attempt(target, address, port);
    return start_connect(socket, reinterpret_cast<const sockaddr *>(&target.address), target.length, stamp);
}

const addrinfo *cache_candidates(const RunSettings &settings, ExchangeRecord &record, bool tell)
{
    const addrinfo *candidates = look_up_addresses(settings, record, tell);
    if (candidates == nullptr)
        return nullptr;
    if (candidate_count(order_candidates(candidates, nullptr, settings.bind_host != nullptr, 0)) > 0)
        return candidates;
    TextBuffer shown_cache;
    TextBuffer shown_local;
    const char *format = "client: ERROR: Cannot connect to %s:%d: no address in a family of local host %s\n";
    if (tell)
        report_failure(record, FailureKind::CONNECT, format, shown_host(settings.cache_host, shown_cache),
                       settings.port, shown_host(settings.bind_host, shown_local));
    else
        note_failure(record, FailureKind::CONNECT, format, shown_host(settings.cache_host, shown_cache), settings.port,
                     shown_host(settings.bind_host, shown_local));
    return nullptr;
}

RaceState race_start(const RunSettings &settings, ConnectRace &race, const addrinfo *candidates, ExchangeRecord &record)
{
    race.count = 0;
    race.failed_step = RaceFailedStep::NONE;
    race.failed_error = 0;
    race.last_start_us = 0;
    race.first_connect_us = -1;
    race.start_at_once = true;
    race.winner = Attempt{};
    const addrinfo *kept = copy_kept_address(race) ? &race.kept : nullptr;
    race.order =
        order_candidates(candidates, kept, settings.bind_host != nullptr, static_cast<uint16_t>(settings.port));
    race.has_next = take_candidate(race.order, race.next);
    return race_step(settings, race, nullptr, record);
}

RaceState race_step(const RunSettings &settings, ConnectRace &race, const pollfd *ready, ExchangeRecord &record)
{
    bool look = ready == nullptr && race.count > 0;
    if (ready != nullptr && end_ready_attempts(race, ready))
        return note_winner(race, record);
    for (;;) {
        if (start_due_attempt(settings, race)) {
            if (race.winner.fd >= 0)
                return note_winner(race, record);
            continue;
        }
        if (race.count == 0) {
            report_attempt_failure(settings, race, record);
            return RaceState::FAILED;
        }
        if (!look)
            return RaceState::WAITING;
        // Asked to look for itself: the pending sockets, without waiting.
        look = false;
        pollfd waits[MAX_PENDING_ATTEMPTS];
        int count = race_waits(race, waits);
        if (poll(waits, static_cast<nfds_t>(count), 0) > 0 && end_ready_attempts(race, waits))
            return note_winner(race, record);
    }
}

int64_t race_next_start_us(const ConnectRace &race)
{
    if (!race.has_next)
        return NO_DEADLINE;
    return race.count == 0 || race.start_at_once ? race.last_start_us : race.last_start_us + ATTEMPT_DELAY_US;
}

int race_waits(const ConnectRace &race, pollfd *waits)
{
    for (int i = 0; i < race.count; i++)
        waits[i] = {race.pending[i].fd, POLLOUT, 0};
    return race.count;
}

void race_give_up(ConnectRace &race)
{
    while (race.count > 0)
        close(take_attempt(race, 0).fd);
}

int open_cache_connection(const RunSettings &settings, ExchangeRecord &record)
{
    const addrinfo *candidates = cache_candidates(settings, record, true);
    if (candidates == nullptr)
        return -1;
    ConnectRace race;
    Attempt pending[MAX_PENDING_ATTEMPTS];
    race.pending = pending;
    race.capacity = MAX_PENDING_ATTEMPTS;
    // A lone address needs no race: where nothing else must be waited for,
    // its connect simply blocks.
    race.blocking = candidate_count(order_candidates(candidates, nullptr, settings.bind_host != nullptr, 0)) == 1 &&
                    !calls_wait_first();
    RaceState state = race_start(settings, race, candidates, record);
    while (state == RaceState::WAITING) {
        pollfd waits[MAX_PENDING_ATTEMPTS];
        int count = race_waits(race, waits);
        WaitOutcome outcome = wait_for(waits, static_cast<nfds_t>(count), race_next_start_us(race));
        if (outcome == WaitOutcome::INTERRUPTED || outcome == WaitOutcome::LIMIT_PASSED ||
            outcome == WaitOutcome::FAILED) {
            // An interrupt or the exchange's limit ends the race as a failed connect.
            set_errno_of(outcome);
            int error = errno;
            race_give_up(race);
            errno = error;
            report_connect_failure(settings, failure_of_step(FailureKind::CONNECT), record, true);
            return -1;
        }
        state = race_step(settings, race, waits, record);
    }
    if (state == RaceState::FAILED)
        return -1;
    if (!race.blocking && !calls_wait_first())
        fcntl(race.winner.fd, F_SETFL, fcntl(race.winner.fd, F_GETFL) & ~O_NONBLOCK);
    return race.winner.fd;
}
