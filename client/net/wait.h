// SPDX-License-Identifier: MIT
// Interrupts, time limits and the waits of every blocking step.
#ifndef CLIENT_NET_WAIT_H
#define CLIENT_NET_WAIT_H

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <poll.h>

#include "client/records.h"

// Set only by the SIGINT handler of ping mode; read once per pass.
extern volatile std::sig_atomic_t stop_requested;

// Whether a call that returned result was cut short by a caught signal and
// should be made again. The interrupt of ping mode never cuts a call: it is
// let in only by wait_for.
inline bool resume_after(long result)
{
    return result < 0 && errno == EINTR;
}

// Whether a call on a descriptor that may not block should be made again:
// it was cut short by a caught signal, or found nothing to do yet (the
// caller waits for the descriptor before the next try).
inline bool call_again(long result)
{
    return result < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK);
}

// Interrupts and waiting (wait.cpp). A keyboard interrupt cuts short the step
// under way when it arrives (look-up and connect, upload, reply, pause),
// whether the step is blocked at that moment or between two calls; it never
// cuts a later step. Every blocking call of a step goes through wait_for.
enum class WaitOutcome {
    READY,        // a descriptor is ready
    INTERRUPTED,  // an interrupt came since the step began
    TIMED_OUT,    // the caller's deadline passed
    LIMIT_PASSED, // the time limit of the exchange, or the run's end, passed
    FAILED,       // the wait itself failed; errno tells why
};
constexpr int64_t NO_DEADLINE = -1;

// Prepares the waits of the run: in ping mode installs on_interrupt over a
// default SIGINT action, keeping SIGINT blocked outside the waits, and asks
// for precise timer wake-ups; notes whether exchanges have time limits.
void prepare_waits(const RunSettings &settings);
// Blocks signal_number for good, in the waits too.
void keep_blocked_in_waits(int signal_number);
// Starts a step: an interrupt that is pending now belongs to what came before.
void begin_step();
// Whether an interrupt came since the step began.
bool step_interrupted();
// Lets interrupts in (true), or holds them back again (false), around a call
// that cannot wait through wait_for (a look-up that blocks): an interrupt is
// then delivered as it comes, and counted for the step.
void let_interrupts_in(bool let_in);
// The time limit (of monotonic_us) that every wait of the exchange ends at,
// as LIMIT_PASSED; NO_DEADLINE for none.
void limit_waits(int64_t limit_us);
// Waits until one of the descriptors is ready, the deadline (of monotonic_us)
// passes, the exchange's limit passes, or an interrupt cuts the step. Other
// signals are waited through.
WaitOutcome wait_for(pollfd *descriptors, nfds_t count, int64_t deadline_us);
WaitOutcome wait_for_descriptor(int fd, short events);
// What wait_for reports for a descriptor known to be ready without a wait
// (bytes that TLS holds already): INTERRUPTED or LIMIT_PASSED where the
// step is cut, else READY.
WaitOutcome ready_unless_cut();
// Waits until an output (standard output) takes more: only the exchange's
// limit ends it early, never an interrupt, since what is written must be
// written whole.
WaitOutcome wait_for_room(int fd);
// The end of the whole run (of monotonic_us), which every wait honours as
// it honours the exchange's limit, the pause included; NO_DEADLINE for none.
void limit_run(int64_t deadline_us);
// Whether the exchange's limit, or the run's end, has passed.
bool limit_passed();
// Whether the run's end has passed.
bool run_deadline_passed();
// The kind of a failure of step: TIMEOUT where a time limit has passed.
inline FailureKind failure_of_step(FailureKind step)
{
    return limit_passed() ? FailureKind::TIMEOUT : step;
}
int64_t monotonic_us();
// Whether every call on the connection waits first: where SIGINT or SIGTERM
// is caught (ping mode) or exchanges have time limits. The connection's socket
// then does not block, and every call on it is made after a
// wait_before_call, so that an interrupt or a limit between two calls is
// seen. Elsewhere the socket blocks, and wait_before_call returns READY at
// once.
bool calls_wait_first();
WaitOutcome wait_before_call(int fd, short events);
// The errno that stands for a wait that did not end READY: EINTR for an
// interrupt, ETIMEDOUT for a passed limit (a failed wait has set its own).
void set_errno_of(WaitOutcome outcome);

#endif
