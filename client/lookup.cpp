// SPDX-License-Identifier: MIT
// Name look-ups. A numeric address needs none; a name is looked up with
// getaddrinfo_a where the C library has it, so that the wait for the answer
// goes through wait_for and an interrupt or the exchange's time limit cuts
// it as it cuts a connect. The answer is announced by a signal that stays
// blocked and is read from a signalfd. Elsewhere, and when the asynchronous
// call cannot be started, the plain getaddrinfo blocks until the resolver
// answers, with interrupts let in: one that comes is written and counted at
// once, and fails the look-up when it returns, as a time limit that passed
// meanwhile does. The environment variable
// CLIENT_BLOCKING_LOOKUP=1 (for the tests) takes that path everywhere.
#include "client/client.h"

#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <unistd.h>
#if CLIENT_HAVE_GETADDRINFO_A
#include <dlfcn.h>
#include <sys/signalfd.h>
#endif

namespace {

// A look-up of one of the two roles (the cache, the local address). It stays
// in place for the whole run: a look-up that an interrupt cut may still be
// answered into it while the process ends.
struct LookupSlot {
    TextBuffer name{};
    addrinfo hints{};
    addrinfo numeric{};
    sockaddr_storage numeric_storage{};
#if CLIENT_HAVE_GETADDRINFO_A
    gaicb request{};
#endif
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
const addrinfo *numeric_address(LookupSlot &slot)
{
    auto *v4 = reinterpret_cast<sockaddr_in *>(&slot.numeric_storage);
    auto *v6 = reinterpret_cast<sockaddr_in6 *>(&slot.numeric_storage);
    if (inet_pton(AF_INET, slot.name.data(), &v4->sin_addr) == 1) {
        v4->sin_family = AF_INET;
        slot.numeric.ai_addrlen = sizeof *v4;
    } else if (inet_pton(AF_INET6, slot.name.data(), &v6->sin6_addr) == 1) {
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

// The look-up through getaddrinfo_a.
AsyncLookup look_up_async(LookupSlot &slot, addrinfo **result, int *status, int *cause)
{
    const char *forced = getenv("CLIENT_BLOCKING_LOOKUP");
    if ((forced != nullptr && strcmp(forced, "1") == 0) || !helper_can_exit())
        return AsyncLookup::NOT_STARTED;
    keep_blocked_in_waits(lookup_signal());
    sigset_t answered;
    sigemptyset(&answered);
    sigaddset(&answered, lookup_signal());
    int answer_fd = signalfd(-1, &answered, SFD_NONBLOCK | SFD_CLOEXEC);
    if (answer_fd < 0)
        return AsyncLookup::NOT_STARTED;
    slot.request = gaicb{};
    slot.request.ar_name = slot.name.data();
    slot.request.ar_request = &slot.hints;
    gaicb *requests[] = {&slot.request};
    sigevent notify{};
    notify.sigev_notify = SIGEV_SIGNAL;
    notify.sigev_signo = lookup_signal();
    if (getaddrinfo_a(GAI_NOWAIT, requests, 1, &notify) != 0) {
        close(answer_fd);
        return AsyncLookup::NOT_STARTED;
    }
    while ((*status = gai_error(&slot.request)) == EAI_INPROGRESS) {
        WaitOutcome outcome = wait_for_descriptor(answer_fd, POLLIN);
        if (outcome == WaitOutcome::INTERRUPTED || outcome == WaitOutcome::LIMIT_PASSED) {
            gai_cancel(&slot.request);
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
    *result = slot.request.ar_result;
    return AsyncLookup::ANSWERED;
}
#else
AsyncLookup look_up_async(LookupSlot &, addrinfo **, int *, int *)
{
    return AsyncLookup::NOT_STARTED;
}
#endif

} // namespace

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
