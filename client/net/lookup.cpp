// SPDX-License-Identifier: MIT
// Name look-ups. A numeric address needs none; a name is looked up so that
// the wait for the answer goes through wait_for, and an interrupt or the
// exchange's time limit cuts it as it cuts a connect. Where the C library
// has getaddrinfo_a, its answer is announced by a signal that stays blocked
// and is read from a signalfd. Elsewhere (and with the environment variable
// CLIENT_BLOCKING_LOOKUP=1, for the tests) the plain getaddrinfo runs on a
// helper thread of its own, which announces its answer through a socket
// pair; a look-up that is cut leaves the thread to finish on its own. Only
// when neither can be started does getaddrinfo block the process, with
// interrupts let in: one that comes is written and counted at once, and
// fails the look-up when it returns, as a time limit that passed meanwhile
// does.
#include "client/net/lookup.h"
#include "client/records.h"
#include "client/net/wait.h"

#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <netdb.h>
#include <new>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>
#if CLIENT_HAVE_GETADDRINFO_A
#include <dlfcn.h>
#include <sys/signalfd.h>
#endif

namespace {

// A look-up of one of the two roles (the cache, the local address): the
// name, the hints, and a numeric address where the name is one.
struct LookupSlot {
    TextBuffer name{};
    addrinfo hints{};
    addrinfo numeric{};
    sockaddr_storage numeric_storage{};
};
LookupSlot cache_slot;
LookupSlot local_slot;

// The host without the brackets of an IPv6 literal such as "[::1]"; false
// when it does not fit.
bool copy_bare_host(const char *host, TextBuffer &bare)
{
    size_t length = strlen(host);
    size_t from = 0;
    if (length >= 2 && host[0] == '[' && host[length - 1] == ']') {
        from = 1;
        length -= 2;
    }
    if (length >= bare.size())
        return false;
    memcpy(bare.data(), host + from, length);
    bare[length] = '\0';
    return true;
}

// A numeric address as a look-up would give it; null when text is none.
// Only a text with a colon can be an IPv6 address: a name or a dotted quad
// never needs the C library's parser (nor the pages it lies in).
const addrinfo *numeric_address(LookupSlot &slot)
{
    auto *v4 = reinterpret_cast<sockaddr_in *>(&slot.numeric_storage);
    auto *v6 = reinterpret_cast<sockaddr_in6 *>(&slot.numeric_storage);
    if (parse_dotted_quad(slot.name.data(), v4->sin_addr)) {
        v4->sin_family = AF_INET;
        slot.numeric.ai_addrlen = sizeof *v4;
    } else if (strchr(slot.name.data(), ':') != nullptr && inet_pton(AF_INET6, slot.name.data(), &v6->sin6_addr) == 1) {
        v6->sin6_family = AF_INET6;
        slot.numeric.ai_addrlen = sizeof *v6;
    } else {
        return nullptr;
    }
    slot.numeric.ai_family = slot.numeric_storage.ss_family;
    slot.numeric.ai_socktype = SOCK_STREAM;
    slot.numeric.ai_addr = reinterpret_cast<sockaddr *>(&slot.numeric_storage);
    return &slot.numeric;
}

// The system error behind a failed look-up, or 0 when the name is unknown.
// A resolver that runs out of descriptors may say only that the name is
// unknown (and on another thread's errno), so a descriptor is tried here.
int failure_cause(int status, int error)
{
    if (status == EAI_MEMORY)
        return ENOMEM;
    if (status == EAI_SYSTEM && error != 0)
        return error;
    if (error == EMFILE || error == ENFILE)
        return error;
    int probe = open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (probe >= 0) {
        close(probe);
        return 0;
    }
    return errno == EMFILE || errno == ENFILE ? errno : 0;
}

enum class AsyncLookup {
    NOT_STARTED, // the plain look-up must do it
    ANSWERED,    // *status holds the getaddrinfo status
    CUT,         // an interrupt or the exchange's limit cut the wait: *status is its errno
};

#if CLIENT_HAVE_GETADDRINFO_A
// The tests' switch to the helper thread's look-up, where getaddrinfo_a is
// there too.
bool blocking_lookup_forced()
{
    const char *forced = getenv("CLIENT_BLOCKING_LOOKUP");
    return forced != nullptr && strcmp(forced, "1") == 0;
}

int lookup_signal()
{
    return SIGRTMIN;
}

// glibc's helper thread unwinds through libgcc_s when it exits, and loads it
// then; with no descriptor free at that moment (the connect race may hold
// them all) the process would abort. Loaded now, it is there already.
enum class Unwinder { NOT_TRIED, LOADED, MISSING };
Unwinder unwinder = Unwinder::NOT_TRIED;

bool helper_can_exit()
{
    if (unwinder == Unwinder::NOT_TRIED)
        unwinder = dlopen("libgcc_s.so.1", RTLD_NOW | RTLD_NODELETE) != nullptr ? Unwinder::LOADED : Unwinder::MISSING;
    return unwinder == Unwinder::LOADED;
}

// One request of getaddrinfo_a with the name and hints it reads. A request
// that was cut and could not be cancelled is still being answered into: it
// is left as it is for the rest of the run, and a later look-up makes a new
// one (reusing it, the later look-up would get the earlier one's answer).
struct AsyncRequest {
    gaicb request{};
    TextBuffer name{};
    addrinfo hints{};
};

void release(AsyncRequest *job)
{
    job->~AsyncRequest();
    xdispose(job);
}

// Gives a request up: released unless the C library still answers into it.
void give_up(AsyncRequest *job)
{
    int cancelled = gai_cancel(&job->request);
    if (cancelled == EAI_NOTCANCELED)
        return;
    if (cancelled == EAI_ALLDONE && gai_error(&job->request) == 0)
        freeaddrinfo(job->request.ar_result);
    release(job);
}

// The look-up through getaddrinfo_a.
AsyncLookup look_up_async(LookupSlot &slot, addrinfo **result, int *status, int *cause)
{
    if (blocking_lookup_forced() || !helper_can_exit())
        return AsyncLookup::NOT_STARTED;
    keep_blocked_in_waits(lookup_signal());
    sigset_t answered;
    sigemptyset(&answered);
    sigaddset(&answered, lookup_signal());
    int answer_fd = signalfd(-1, &answered, SFD_NONBLOCK | SFD_CLOEXEC);
    if (answer_fd < 0)
        return AsyncLookup::NOT_STARTED;
    auto *job = new (xcalloc(1, sizeof(AsyncRequest))) AsyncRequest;
    job->name = slot.name;
    job->hints = slot.hints;
    job->request.ar_name = job->name.data();
    job->request.ar_request = &job->hints;
    gaicb *requests[] = {&job->request};
    sigevent notify{};
    notify.sigev_notify = SIGEV_SIGNAL;
    notify.sigev_signo = lookup_signal();
    if (getaddrinfo_a(GAI_NOWAIT, requests, 1, &notify) != 0) {
        release(job);
        close(answer_fd);
        return AsyncLookup::NOT_STARTED;
    }
    while ((*status = gai_error(&job->request)) == EAI_INPROGRESS) {
        WaitOutcome outcome = wait_for_descriptor(answer_fd, POLLIN);
        if (outcome == WaitOutcome::INTERRUPTED || outcome == WaitOutcome::LIMIT_PASSED) {
            give_up(job);
            close(answer_fd);
            *status = outcome == WaitOutcome::INTERRUPTED ? EINTR : ETIMEDOUT;
            return AsyncLookup::CUT;
        }
        if (outcome == WaitOutcome::FAILED) {
            gai_suspend(requests, 1, nullptr); // cannot wait for both: wait for the answer
            continue;
        }
        signalfd_siginfo announced;
        ssize_t ignored = read(answer_fd, &announced, sizeof announced);
        (void)ignored;
    }
    // The cause of a failure is looked for while the signalfd is still
    // open, as it was during the look-up: a look-up that found no free
    // descriptor leaves none now.
    if (*status != 0)
        *cause = failure_cause(*status, 0);
    close(answer_fd);
    *result = job->request.ar_result;
    release(job);
    return AsyncLookup::ANSWERED;
}
#else
AsyncLookup look_up_async(LookupSlot &, addrinfo **, int *, int *)
{
    return AsyncLookup::NOT_STARTED;
}
#endif

// A look-up on a helper thread. The job belongs to both sides until one of
// them lets go: the thread when it has answered, the process when it has
// taken the answer or given the look-up up. The side that lets go second
// releases it, so that a look-up that was cut can still be answered into it.
struct ThreadedLookup {
    TextBuffer name{};
    addrinfo hints{};
    int announce_fd = -1;        // the thread's end of the socket pair, closed by the thread
    addrinfo *result = nullptr;  // the answer, once announced
    int status = 0;              // of getaddrinfo
    int error = 0;               // the thread's errno after it
    std::atomic<int> holders{2}; // the thread and the process
};

void let_go(ThreadedLookup *job)
{
    if (job->holders.fetch_sub(1) != 1)
        return;
    if (job->status == 0 && job->result != nullptr)
        freeaddrinfo(job->result); // an answer that no one took
    job->~ThreadedLookup();
    xdispose(job);
}

void *look_up_on_thread(void *argument)
{
    auto *job = static_cast<ThreadedLookup *>(argument);
    errno = 0; // what the resolver leaves here may tell why it failed
    job->status = getaddrinfo(job->name.data(), nullptr, &job->hints, &job->result);
    job->error = errno;
    int announce_fd = job->announce_fd;
    // One byte says the answer is there. A process that gave the look-up up
    // has closed its end: the send then fails, without a SIGPIPE.
    ssize_t ignored = send(announce_fd, "", 1, MSG_NOSIGNAL);
    (void)ignored;
    close(announce_fd);
    let_go(job);
    return nullptr;
}

// Starts the thread with every signal blocked in it, so that each one is
// delivered to the process's own thread, in its waits. False when it could
// not be started.
bool start_lookup_thread(ThreadedLookup *job)
{
    sigset_t every_signal;
    sigset_t kept;
    sigfillset(&every_signal);
    pthread_sigmask(SIG_SETMASK, &every_signal, &kept);
    pthread_attr_t attributes;
    bool started = false;
    if (pthread_attr_init(&attributes) == 0) {
        pthread_t thread;
        started = pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED) == 0 &&
                  pthread_create(&thread, &attributes, look_up_on_thread, job) == 0;
        pthread_attr_destroy(&attributes);
    }
    pthread_sigmask(SIG_SETMASK, &kept, nullptr);
    return started;
}

// The plain getaddrinfo on a helper thread, its answer waited for through
// wait_for. A wait that cannot be made waits for the answer alone.
AsyncLookup look_up_threaded(LookupSlot &slot, addrinfo **result, int *status, int *error)
{
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0)
        return AsyncLookup::NOT_STARTED;
    auto *job = new (xcalloc(1, sizeof(ThreadedLookup))) ThreadedLookup;
    job->name = slot.name;
    job->hints = slot.hints;
    job->announce_fd = pair[1];
    if (!start_lookup_thread(job)) {
        close(pair[0]);
        close(pair[1]);
        job->~ThreadedLookup();
        xdispose(job);
        return AsyncLookup::NOT_STARTED;
    }
    WaitOutcome outcome = wait_for_descriptor(pair[0], POLLIN);
    char announced = 0;
    if (outcome == WaitOutcome::FAILED)
        while (resume_after(read(pair[0], &announced, 1))) {
        }
    close(pair[0]);
    if (outcome == WaitOutcome::INTERRUPTED || outcome == WaitOutcome::LIMIT_PASSED) {
        let_go(job);
        *status = outcome == WaitOutcome::INTERRUPTED ? EINTR : ETIMEDOUT;
        return AsyncLookup::CUT;
    }
    // The byte came, or the thread closed its end: either way it is done
    // with the answer, and the process takes it.
    *status = job->status;
    *error = job->error;
    *result = job->result;
    job->result = nullptr;
    let_go(job);
    return AsyncLookup::ANSWERED;
}

// Appends the lower-case hexadecimal digits of value, without leading zeros.
char *put_hex(char *at, unsigned value)
{
    static const char DIGITS[] = "0123456789abcdef";
    bool begun = false;
    for (int shift = 12; shift >= 0; shift -= 4) {
        unsigned digit = (value >> shift) & 0xf;
        begun = begun || digit != 0 || shift == 0;
        if (begun)
            *at++ = DIGITS[digit];
    }
    return at;
}

// Appends the decimal digits of a byte.
char *put_decimal(char *at, unsigned value)
{
    if (value >= 100)
        *at++ = static_cast<char>('0' + value / 100);
    if (value >= 10)
        *at++ = static_cast<char>('0' + value / 10 % 10);
    *at++ = static_cast<char>('0' + value % 10);
    return at;
}

// Appends the dotted quad of four bytes.
char *put_dotted_quad(char *at, const unsigned char *bytes)
{
    for (int i = 0; i < 4; i++) {
        if (i > 0)
            *at++ = '.';
        at = put_decimal(at, bytes[i]);
    }
    return at;
}

// Appends an IPv6 address as inet_ntop writes it: groups in lower-case hex,
// the longest run of two or more zero groups (the first of equal ones) as
// "::", and an IPv4-compatible or IPv4-mapped address with its dotted quad.
char *put_ipv6(char *at, const unsigned char *bytes)
{
    unsigned groups[8];
    for (size_t i = 0; i < 8; i++)
        groups[i] = static_cast<unsigned>(bytes[2 * i] << 8 | bytes[2 * i + 1]);
    int run_start = -1;
    int run_length = 0;
    for (int i = 0; i < 8;) {
        int j = i;
        while (j < 8 && groups[j] == 0)
            j++;
        if (j - i > run_length && j - i >= 2) {
            run_start = i;
            run_length = j - i;
        }
        i = j == i ? i + 1 : j;
    }
    for (int i = 0; i < 8; i++) {
        if (i == run_start) {
            *at++ = ':';
            i += run_length - 1;
            if (i == 7)
                *at++ = ':';
            continue;
        }
        if (i > 0)
            *at++ = ':';
        if (i == 6 && run_start == 0 && (run_length == 6 || (run_length == 5 && groups[5] == 0xffff)))
            return put_dotted_quad(at, bytes + 12);
        at = put_hex(at, groups[i]);
    }
    return at;
}

} // namespace

bool parse_dotted_quad(const char *text, in_addr &address)
{
    unsigned char bytes[4] = {};
    int parts = 0;
    bool in_part = false;
    for (const char *at = text;; at++) {
        if (*at >= '0' && *at <= '9') {
            if (!in_part) {
                if (++parts > 4)
                    return false;
                in_part = true;
            } else if (bytes[parts - 1] == 0) {
                return false; // a leading zero
            }
            unsigned value = bytes[parts - 1] * 10U + static_cast<unsigned>(*at - '0');
            if (value > 255)
                return false;
            bytes[parts - 1] = static_cast<unsigned char>(value);
        } else if (*at == '.' && in_part && parts < 4) {
            in_part = false;
        } else if (*at == '\0' && in_part && parts == 4) {
            memcpy(&address, bytes, sizeof bytes);
            return true;
        } else {
            return false;
        }
    }
}

void format_address(const sockaddr_storage &address, TextBuffer &text)
{
    // Written by hand: the C library's inet_ntop formats through printf,
    // whose machinery a run would otherwise load for this alone.
    char *at = text.data();
    if (address.ss_family == AF_INET)
        at = put_dotted_quad(
            at, reinterpret_cast<const unsigned char *>(&reinterpret_cast<const sockaddr_in *>(&address)->sin_addr));
    else if (address.ss_family == AF_INET6)
        at = put_ipv6(at, reinterpret_cast<const sockaddr_in6 *>(&address)->sin6_addr.s6_addr);
    *at = '\0';
}

const addrinfo *look_up_host(const char *host, bool local, int *failure)
{
    LookupSlot &slot = local ? local_slot : cache_slot;
    *failure = 0;
    if (!copy_bare_host(host, slot.name))
        return nullptr; // longer than any name
    if (const addrinfo *address = numeric_address(slot))
        return address;
    slot.hints = addrinfo{};
    slot.hints.ai_family = AF_UNSPEC;
    slot.hints.ai_socktype = SOCK_STREAM;
    slot.hints.ai_flags = local ? AI_PASSIVE : 0;

    addrinfo *result = nullptr;
    int status = 0;
    int error = 0;
    int saved_errno = errno;
    int cause = 0;
    AsyncLookup async = look_up_async(slot, &result, &status, &cause);
    if (async == AsyncLookup::NOT_STARTED) {
        async = look_up_threaded(slot, &result, &status, &error);
        if (async == AsyncLookup::ANSWERED && status != 0)
            cause = failure_cause(status, error);
    }
    if (async == AsyncLookup::NOT_STARTED) {
        errno = 0; // what the resolver leaves here may tell why it failed
        let_interrupts_in(true);
        status = getaddrinfo(slot.name.data(), nullptr, &slot.hints, &result);
        error = errno;
        let_interrupts_in(false);
        if (status != 0)
            cause = failure_cause(status, error);
        // The blocking call cannot be cut short; what came or passed while it
        // blocked counts when it returns: an interrupt, or the exchange's limit.
        bool interrupted = step_interrupted();
        if (interrupted || limit_passed()) {
            if (status == 0)
                freeaddrinfo(result);
            async = AsyncLookup::CUT;
            status = interrupted ? EINTR : ETIMEDOUT;
        }
    }
    bool answered = async != AsyncLookup::CUT && status == 0;
    if (!answered)
        *failure = async == AsyncLookup::CUT ? status : cause;
    errno = saved_errno;
    return answered ? result : nullptr;
}
