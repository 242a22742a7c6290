// SPDX-License-Identifier: MIT
// Keyboard interrupts of ping mode, and the one way the client waits.
//
// The rule: a keyboard interrupt cuts short the step under way when it
// arrives (look-up and connect, upload, reply, pause), whether that step is
// blocked in a call at that moment or between two calls, and it never cuts a
// later step. Each delivery is counted and writes its own message;
// begin_step notes the count, and every wait of the step ends as INTERRUPTED
// once the count has moved since. Where the platform has ppoll, SIGINT stays
// blocked everywhere but inside it, which lets it in with the mask the
// process started with: an interrupt can be delivered nowhere else, so it
// can never fall between a check and a wait. Elsewhere the waits are poll()
// with the self-pipe trick: the handler writes a byte into a pipe that every
// wait watches, so an interrupt that comes before the wait still ends it,
// and poll has no limit on descriptor numbers (as pselect has).
//
// SIGTERM in a series or a load is taken as an interrupt is, so that the
// run ends with its summary; the process then ends by SIGTERM's own
// action, whatever path its end takes, so that whoever sent it sees it.
//
// Waits end at absolute deadlines. A process that is stopped and continued
// would otherwise finish an interrupted wait with the timeout it had when it
// stopped; SIGCONT is caught as SIGINT is (blocked outside the waits, or
// through the pipe), so that every wake-up measures against the deadline.
#include "client/records.h"
#include "client/net/wait.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>
#if CLIENT_HAVE_TIMER_SLACK
#include <sys/prctl.h>
#endif

volatile std::sig_atomic_t stop_requested = 0;

namespace {

volatile std::sig_atomic_t interrupt_count = 0;
volatile std::sig_atomic_t interrupt_message_lost = 0; // standard error is gone
volatile std::sig_atomic_t termination_requested = 0;  // a SIGTERM came: the process ends by it
std::sig_atomic_t step_mark = 0;                       // the count when the step began
bool interrupts_caught = false;                        // SIGINT is caught (ping mode)
bool terminations_caught = false;                      // SIGTERM is caught (ping mode)
bool exchanges_limited = false;                        // --timeout or --connect-timeout was given
bool signals_held = false;                             // the caught signals are blocked outside the waits
int64_t exchange_limit_us = NO_DEADLINE;               // where every wait of the exchange ends
int64_t run_deadline_us = NO_DEADLINE;                 // where every wait of the run ends (--deadline)
sigset_t wait_mask;                                    // the mask inside the waits, while signals are held
#if !CLIENT_HAVE_PPOLL
int wake_pipe[2] = {-1, -1}; // written by the handlers, watched by every wait
#endif

// Makes every wait under way or to come return at once.
void wake_waits()
{
#if !CLIENT_HAVE_PPOLL
    if (wake_pipe[1] >= 0) {
        ssize_t ignored = write(wake_pipe[1], "", 1); // a full pipe is awake already
        (void)ignored;
    }
#endif
}

void on_interrupt(int signal_number)
{
    static const char message[] = "Interrupted.\n";
    int saved_errno = errno;
    if (signal_number == SIGTERM)
        termination_requested = 1;
    stop_requested = 1;
    interrupt_count = interrupt_count + 1;
    // A failed write is not tried again: with standard error gone, each
    // try could only fail (or raise SIGPIPE) again.
    if (!interrupt_message_lost && write(STDERR_FILENO, message, sizeof message - 1) != sizeof message - 1)
        interrupt_message_lost = 1;
    wake_waits();
    errno = saved_errno;
}

// Only wakes the wait, which then measures its time left anew.
void on_continue(int)
{
    int saved_errno = errno;
    wake_waits();
    errno = saved_errno;
}

#if CLIENT_HAVE_PPOLL
// ppoll with the mask for the wait itself, so that the signals it lets in
// can land nowhere else.
int wait_with_mask(pollfd *descriptors, nfds_t count, const struct timespec *timeout)
{
    return ppoll(descriptors, count, timeout, signals_held ? &wait_mask : nullptr);
}
#else
constexpr nfds_t MOST_WAITED = 32; // the connect race waits for 16 at most

// poll on the descriptors and the wake-up pipe; a wake-up counts as a
// signal (EINTR), after the pipe is drained.
int wait_with_mask(pollfd *descriptors, nfds_t count, const struct timespec *timeout)
{
    pollfd waited[MOST_WAITED + 1];
    if (count > MOST_WAITED) {
        errno = EINVAL;
        return -1;
    }
    for (nfds_t i = 0; i < count; i++)
        waited[i] = descriptors[i];
    waited[count] = {wake_pipe[0], POLLIN, 0};
    int timeout_ms = -1;
    if (timeout != nullptr) {
        // Rounded up, so that a wait never ends before its deadline.
        int64_t ms = (int64_t{timeout->tv_sec} * 1000000000 + timeout->tv_nsec + 999999) / 1000000;
        timeout_ms = ms > 1000000000 ? 1000000000 : static_cast<int>(ms);
    }
    int ready = poll(waited, count + 1, timeout_ms);
    if (ready < 0)
        return ready;
    for (nfds_t i = 0; i < count; i++)
        descriptors[i].revents = waited[i].revents;
    if (wake_pipe[0] < 0 || waited[count].revents == 0)
        return ready;
    char drained[64];
    while (read(wake_pipe[0], drained, sizeof drained) > 0) {
    }
    if (ready > 1)
        return ready - 1;
    errno = EINTR;
    return -1;
}
#endif

// Lets in an interrupt that is already pending, without waiting.
void let_pending_interrupt_in()
{
    sigset_t pending;
    // Where neither SIGINT nor SIGTERM is caught neither is held back here:
    // no call is needed to know that none waits (a run with a time limit alone).
    if (!signals_held || (!interrupts_caught && !terminations_caught) || sigpending(&pending) != 0 ||
        (sigismember(&pending, SIGINT) != 1 && sigismember(&pending, SIGTERM) != 1))
        return;
    struct timespec no_time {};
    wait_with_mask(nullptr, 0, &no_time);
}

// Catches signal_number with handler; false when it cannot be.
bool catch_signal(int signal_number, void (*handler)(int))
{
    struct sigaction action {};
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
#if !CLIENT_HAVE_PPOLL
    // Never blocked, the signals must not cut the calls outside the waits
    // short (poll is not restarted, whatever the flag).
    action.sa_flags = SA_RESTART;
#endif
    return sigaction(signal_number, &action, nullptr) == 0;
}

// Whether signal_number has its default action.
bool left_to_default(int signal_number)
{
    struct sigaction current {};
    return sigaction(signal_number, nullptr, &current) == 0 && current.sa_handler == SIG_DFL;
}

// At the process's end, however it comes: one that a SIGTERM stopped ends
// by that signal's default action, its output written first.
void end_by_termination()
{
    if (termination_requested == 0)
        return;
    fflush(stdout);
    fflush(stderr);
    signal(SIGTERM, SIG_DFL);
    sigset_t termination;
    sigemptyset(&termination);
    sigaddset(&termination, SIGTERM);
    pthread_sigmask(SIG_UNBLOCK, &termination, nullptr);
    raise(SIGTERM);
}

// Catches SIGINT and SIGTERM over a default action (ping mode) and SIGCONT,
// all blocked first where ppoll lets them in, so that none lands outside a
// wait.
void catch_wait_signals(bool interrupts)
{
    bool terminations = interrupts && left_to_default(SIGTERM);
    interrupts = interrupts && left_to_default(SIGINT);
#if CLIENT_HAVE_PPOLL
    sigset_t held;
    sigemptyset(&held);
    sigaddset(&held, SIGCONT);
    if (interrupts)
        sigaddset(&held, SIGINT);
    if (terminations)
        sigaddset(&held, SIGTERM);
    sigprocmask(SIG_BLOCK, &held, &wait_mask);
    signals_held = true;
#else
    if (pipe(wake_pipe) != 0)
        return; // the waits then have no wake-ups: SIGINT keeps its default action
    for (int fd : wake_pipe) {
        fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
        fcntl(fd, F_SETFD, FD_CLOEXEC);
    }
#endif
    catch_signal(SIGCONT, on_continue);
    interrupts_caught = interrupts && catch_signal(SIGINT, on_interrupt);
    terminations_caught = terminations && atexit(end_by_termination) == 0 && catch_signal(SIGTERM, on_interrupt);
#if CLIENT_HAVE_PPOLL
    sigset_t uncaught;
    sigemptyset(&uncaught);
    if (interrupts && !interrupts_caught)
        sigaddset(&uncaught, SIGINT);
    if (terminations && !terminations_caught)
        sigaddset(&uncaught, SIGTERM);
    sigprocmask(SIG_UNBLOCK, &uncaught, nullptr);
#endif
}

} // namespace

void prepare_waits(const RunSettings &settings)
{
    exchanges_limited = settings.timeout_us > 0 || settings.connect_timeout_us > 0 || settings.deadline_us > 0;
    limit_run(settings.deadline_us > 0 ? monotonic_us() + settings.deadline_us : NO_DEADLINE);
    if (!settings.ping_mode && !exchanges_limited)
        return;
#if CLIENT_HAVE_TIMER_SLACK
    // The kernel may otherwise wake the pacing wait up to 50 us late.
    if (settings.ping_mode)
        prctl(PR_SET_TIMERSLACK, 1UL);
#endif
    catch_wait_signals(settings.ping_mode);
}

void keep_blocked_in_waits(int signal_number)
{
    sigset_t blocked;
    sigemptyset(&blocked);
    sigaddset(&blocked, signal_number);
    sigprocmask(SIG_BLOCK, &blocked, nullptr);
    sigaddset(&wait_mask, signal_number); // in use only while signals are held
}

void let_interrupts_in(bool let_in)
{
    if (!signals_held || (!interrupts_caught && !terminations_caught))
        return; // never blocked
    sigset_t interrupt;
    sigemptyset(&interrupt);
    if (interrupts_caught)
        sigaddset(&interrupt, SIGINT);
    if (terminations_caught)
        sigaddset(&interrupt, SIGTERM);
    sigprocmask(let_in ? SIG_UNBLOCK : SIG_BLOCK, &interrupt, nullptr);
}

void begin_step()
{
    // An interrupt that came before the step belongs to what came before.
    let_pending_interrupt_in();
    step_mark = interrupt_count;
}

bool step_interrupted()
{
    return interrupt_count != step_mark;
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

void limit_run(int64_t deadline_us)
{
    run_deadline_us = deadline_us;
}

namespace {

// The nearer of the exchange's limit and the run's end; NO_DEADLINE for none.
int64_t nearest_limit_us()
{
    if (exchange_limit_us == NO_DEADLINE)
        return run_deadline_us;
    if (run_deadline_us == NO_DEADLINE)
        return exchange_limit_us;
    return exchange_limit_us < run_deadline_us ? exchange_limit_us : run_deadline_us;
}

// What a wait whose descriptors are ready reports. A socket that is always
// readable (a cache that sends faster than it is read) would otherwise
// keep every limit from being seen: the interrupt, the exchange's limit and
// the run's end come first. ppoll leaves a signal pending when it returns
// ready descriptors (the mask it let the signal in with is gone again
// before the signal could be delivered), so a pending interrupt is let in
// here. A wait that no interrupt cuts (for room on standard output) is
// one whose bytes must go out whole: room is room, and the limit is seen
// by the wait for the socket that follows.
WaitOutcome outcome_of_ready(bool interruptible)
{
    if (!interruptible)
        return WaitOutcome::READY;
    let_pending_interrupt_in();
    if (step_interrupted())
        return WaitOutcome::INTERRUPTED;
    return limit_passed() ? WaitOutcome::LIMIT_PASSED : WaitOutcome::READY;
}

// The one wait: until a descriptor is ready, the deadline or the exchange's
// limit passes, or (where interruptible) an interrupt cuts the step.
WaitOutcome wait_until(pollfd *descriptors, nfds_t count, int64_t deadline_us, bool interruptible)
{
    int64_t limit_us = nearest_limit_us();
    bool limited = limit_us != NO_DEADLINE && (deadline_us == NO_DEADLINE || limit_us < deadline_us);
    int64_t until_us = limited ? limit_us : deadline_us;
    for (;;) {
        if (interruptible && step_interrupted())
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
            return outcome_of_ready(interruptible);
        if (ready == 0 && left_us <= 0)
            return limited ? WaitOutcome::LIMIT_PASSED : WaitOutcome::TIMED_OUT;
        // Woken early, or by a signal: an interrupt is seen at the top, and
        // the time left is measured anew.
        if (ready < 0 && errno != EINTR)
            return WaitOutcome::FAILED;
    }
}

} // namespace

WaitOutcome wait_for(pollfd *descriptors, nfds_t count, int64_t deadline_us)
{
    return wait_until(descriptors, count, deadline_us, true);
}

WaitOutcome ready_unless_cut()
{
    return outcome_of_ready(true);
}

WaitOutcome wait_for_room(int fd)
{
    pollfd entry{fd, POLLOUT, 0};
    return wait_until(&entry, 1, NO_DEADLINE, false);
}

bool limit_passed()
{
    int64_t limit_us = nearest_limit_us();
    return limit_us != NO_DEADLINE && monotonic_us() >= limit_us;
}

bool run_deadline_passed()
{
    return run_deadline_us != NO_DEADLINE && monotonic_us() >= run_deadline_us;
}

WaitOutcome wait_for_descriptor(int fd, short events)
{
    pollfd entry{fd, events, 0};
    return wait_for(&entry, 1, NO_DEADLINE);
}

bool calls_wait_first()
{
    return interrupts_caught || terminations_caught || exchanges_limited;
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
