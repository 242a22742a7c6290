// SPDX-License-Identifier: MIT
// Keyboard interrupts of ping mode, and the one way the client waits.
//
// The rule: a keyboard interrupt cuts short the step under way when it
// arrives (look-up and connect, upload, reply, pause), whether that step is
// blocked in a call at that moment or between two calls, and it never cuts a
// later step. To make that exact, SIGINT stays blocked everywhere but inside
// wait_for's ppoll (or pselect), which lets it in with the mask the process
// started with:
// an interrupt can be delivered nowhere else, so it can never fall between a
// check and a wait. Each delivery is counted; begin_step notes the count, and
// every wait of the step ends as INTERRUPTED once the count has moved since.
#include "client/client.h"

#include <cerrno>
#include <ctime>
#include <poll.h>
#include <sys/select.h>
#include <unistd.h>
#if CLIENT_HAVE_TIMER_SLACK
#include <sys/prctl.h>
#endif

volatile std::sig_atomic_t stop_requested = 0;

namespace {

volatile std::sig_atomic_t interrupt_count = 0;
volatile std::sig_atomic_t interrupt_message_lost = 0; // standard error is gone
std::sig_atomic_t step_mark = 0;                       // the count when the step began
bool interrupts_caught = false;                        // SIGINT is caught, and let in only by waits
bool exchanges_limited = false;                        // --timeout or --connect-timeout was given
int64_t exchange_limit_us = NO_DEADLINE;               // where every wait of the exchange ends
sigset_t wait_mask;                                    // the mask inside the waits

void on_interrupt(int)
{
    static const char message[] = "Interrupted.\n";
    int saved_errno = errno;
    stop_requested = 1;
    interrupt_count = interrupt_count + 1;
    // A failed write is not tried again: with standard error gone, each
    // try could only fail (or raise SIGPIPE) again.
    if (!interrupt_message_lost && write(STDERR_FILENO, message, sizeof message - 1) != sizeof message - 1)
        interrupt_message_lost = 1;
    errno = saved_errno;
}

// Whether an interrupt came since the step began.
bool step_interrupted()
{
    return interrupt_count != step_mark;
}

// ppoll where the platform has it, else pselect: both take the mask for the
// wait itself, so that the signals it lets in can land nowhere else.
int wait_with_mask(pollfd *descriptors, nfds_t count, const struct timespec *timeout)
{
    // Without a caught interrupt the mask stays as it is.
    const sigset_t *mask = interrupts_caught ? &wait_mask : nullptr;
#if CLIENT_HAVE_PPOLL
    return ppoll(descriptors, count, timeout, mask);
#else
    fd_set readable, writable;
    FD_ZERO(&readable);
    FD_ZERO(&writable);
    int highest = -1;
    for (nfds_t i = 0; i < count; i++) {
        int fd = descriptors[i].fd;
        descriptors[i].revents = 0;
        if (fd < 0)
            continue;
        if (fd >= FD_SETSIZE) {
            errno = EINVAL;
            return -1;
        }
        if (descriptors[i].events & POLLIN)
            FD_SET(fd, &readable);
        if (descriptors[i].events & POLLOUT)
            FD_SET(fd, &writable);
        highest = fd > highest ? fd : highest;
    }
    int ready = pselect(highest + 1, &readable, &writable, nullptr, timeout, mask);
    if (ready <= 0)
        return ready;
    ready = 0;
    for (nfds_t i = 0; i < count; i++) {
        int fd = descriptors[i].fd;
        if (fd < 0)
            continue;
        if (FD_ISSET(fd, &readable))
            descriptors[i].revents |= POLLIN;
        if (FD_ISSET(fd, &writable))
            descriptors[i].revents |= POLLOUT;
        ready += descriptors[i].revents != 0;
    }
    return ready;
#endif
}

// Lets in an interrupt that is already pending, without waiting.
void let_pending_interrupt_in()
{
    sigset_t pending;
    if (sigpending(&pending) != 0 || sigismember(&pending, SIGINT) != 1)
        return;
    struct timespec no_time {};
    wait_with_mask(nullptr, 0, &no_time);
}

// In ping mode, installs on_interrupt over a default SIGINT action, with
// SIGINT blocked first, so that no interrupt lands outside a wait.
void install_interrupt_handler()
{
#if CLIENT_HAVE_TIMER_SLACK
    // The kernel may otherwise wake the pacing wait up to 50 us late.
    prctl(PR_SET_TIMERSLACK, 1UL);
#endif
    struct sigaction current {};
    if (sigaction(SIGINT, nullptr, &current) != 0 || current.sa_handler != SIG_DFL)
        return;
    sigset_t interrupt;
    sigemptyset(&interrupt);
    sigaddset(&interrupt, SIGINT);
    sigprocmask(SIG_BLOCK, &interrupt, &wait_mask);
    struct sigaction action {};
    action.sa_handler = on_interrupt;
    sigemptyset(&action.sa_mask);
    if (sigaction(SIGINT, &action, nullptr) != 0) {
        sigprocmask(SIG_UNBLOCK, &interrupt, nullptr);
        return;
    }
    interrupts_caught = true;
}

} // namespace

void prepare_waits(const RunSettings &settings)
{
    exchanges_limited = settings.timeout_us > 0 || settings.connect_timeout_us > 0;
    if (settings.ping_mode)
        install_interrupt_handler();
}

void keep_blocked_in_waits(int signal_number)
{
    sigset_t blocked;
    sigemptyset(&blocked);
    sigaddset(&blocked, signal_number);
    sigprocmask(SIG_BLOCK, &blocked, nullptr);
    sigaddset(&wait_mask, signal_number); // in use only while SIGINT is caught
}

void begin_step()
{
    // An interrupt that came before the step belongs to what came before.
    if (interrupts_caught)
        let_pending_interrupt_in();
    step_mark = interrupt_count;
}

int64_t monotonic_us()
{
    struct timespec now {};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return int64_t{now.tv_sec} * 1000000 + now.tv_nsec / 1000;
}

void limit_waits(int64_t limit_us)
{
    exchange_limit_us = limit_us;
}

WaitOutcome wait_for(pollfd *descriptors, nfds_t count, int64_t deadline_us)
{
    bool limited = exchange_limit_us != NO_DEADLINE && (deadline_us == NO_DEADLINE || exchange_limit_us < deadline_us);
    int64_t until_us = limited ? exchange_limit_us : deadline_us;
    for (;;) {
        if (step_interrupted())
            return WaitOutcome::INTERRUPTED;
        struct timespec timeout {};
        bool timed = until_us != NO_DEADLINE;
        int64_t left_us = timed ? until_us - monotonic_us() : 0;
        if (left_us > 0) {
            // The kernel lets a poll's timeout end up to a thousandth late (its
            // slack for them): ask for that much less, and wait again for the
            // little that is left, so that the deadline is met to the
            // microsecond.
            int64_t ask_us = left_us - left_us / 1000;
            timeout.tv_sec = static_cast<time_t>(ask_us / 1000000);
            timeout.tv_nsec = static_cast<long>(ask_us % 1000000) * 1000;
        }
        int ready = wait_with_mask(descriptors, count, timed ? &timeout : nullptr);
        if (ready > 0)
            return WaitOutcome::READY;
        if (ready == 0 && left_us <= 0)
            return limited ? WaitOutcome::LIMIT_PASSED : WaitOutcome::TIMED_OUT;
        // Woken early, or by a signal: an interrupt is seen at the top.
        if (ready < 0 && errno != EINTR)
            return WaitOutcome::FAILED;
    }
}

WaitOutcome wait_for_descriptor(int fd, short events)
{
    pollfd entry{fd, events, 0};
    return wait_for(&entry, 1, NO_DEADLINE);
}

bool calls_wait_first()
{
    return interrupts_caught || exchanges_limited;
}

WaitOutcome wait_before_call(int fd, short events)
{
    return calls_wait_first() ? wait_for_descriptor(fd, events) : WaitOutcome::READY;
}

void set_errno_of(WaitOutcome outcome)
{
    if (outcome == WaitOutcome::INTERRUPTED)
        errno = EINTR;
    else if (outcome == WaitOutcome::LIMIT_PASSED || outcome == WaitOutcome::TIMED_OUT)
        errno = ETIMEDOUT;
}
