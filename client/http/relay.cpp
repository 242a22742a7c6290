// SPDX-License-Identifier: MIT
// The reply relay: the cache's reply to standard output by the fastest path
// the output allows, with the same bytes and the same reports on each:
//   - a pipe: splice(2) from the socket straight into it (Linux);
//   - any other output: large reads, written straight out;
//   - no output (-s, ping mode, a writable /dev/null): the large reads, or on
//     Linux the kernel drops the bytes (recv with MSG_TRUNC).
// A path that the kernel refuses, or that the platform lacks, falls back to
// the large reads. The first bytes of every reply (its head, at most
// HEAD_LIMIT) come through one ordinary receive or more on every path, so
// that its status and the cache's verdict can be read; only then do the
// splice or the drain take over.
#include "client/http/body.h"
#include "client/http/framing.h"
#include "client/http/head.h"
#include "client/records.h"
#include "client/http/relay.h"
#include "client/report/report.h"
#include "client/net/tls.h"
#include "client/net/wait.h"

#include <cerrno>
#include <cstdio>
#include <climits>
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

enum class ReplySink { DISCARD, PIPE, DESCRIPTOR };
ReplySink reply_sink = ReplySink::DISCARD;

constexpr size_t COPY_CHUNK = 1 << 20;   // each receive of the plain path
constexpr size_t SPLICE_CHUNK = 1 << 20; // the widened pipe holds this much
std::array<char, COPY_CHUNK> copy_buffer;
bool output_may_stall = false; // a time limit holds and standard output is a pipe or a socket

#if CLIENT_HAVE_MSG_TRUNC_DRAIN
constexpr int DROP_FLAGS = MSG_TRUNC; // the kernel drops what it would copy
#else
constexpr int DROP_FLAGS = 0;
#endif

// The kernel cannot take this path for these descriptors; nothing was moved.
bool path_refused(int error)
{
    return error == EINVAL || error == ENOSYS || error == EOPNOTSUPP || error == EFAULT;
}

// Writes a piece of the reply to standard output. A pipe or a socket whose
// reader stalls would block a large write past the exchange's limit, so
// there it goes in pieces of PIPE_BUF, each after a wait for room, which
// never block.
bool write_reply(const char *data, size_t length)
{
    size_t most = output_may_stall ? PIPE_BUF : length;
    for (size_t at = 0; at < length; at += most)
        if (write_fully(STDOUT_FILENO, data + at, length - at < most ? length - at : most) <= 0)
            return false;
    return true;
}

// Notes count reply bytes that arrived.
void note_bytes(ExchangeRecord &record, ssize_t count)
{
    if (record.bytes == 0)
        record.first_byte_us = monotonic_us() - stamp_us(record.stamps.connect);
    record.bytes += count;
}

// The relay of one reply: the rules it follows, the framing it reads.
struct Relay {
    const ReplyRules &rules;
    ExchangeRecord &record;
    bool write_out;         // the bytes go to standard output
    bool splices;           // straight from the socket into the pipe on standard output
    bool after_end = false; // the framed end has passed; what follows is copied until the close
    int drop_flags = 0;     // of a receive whose bytes nobody reads
};

ReplyFraming framing;

RelayEnding read_failed(Relay &relay)
{
    // Only a reset is the cache's going: a time limit that passes is the
    // exchange's own failure, as on a new connection.
    if (relay.record.bytes == 0 && relay.rules.quiet_if_gone && (errno == ECONNRESET || errno == EPIPE))
        return {RelayEnd::GONE, false, false, errno};
    report_failure(relay.record, failure_of_step(FailureKind::READ), "client: ERROR: read: %s\n",
                   connection_error_text());
    return {RelayEnd::FAILED, false, framing_saw_reply(framing), 0};
}

// The close of the connection: the end of the reply, unless its framing
// says that more was due.
RelayEnding closed(Relay &relay)
{
    bool saw_reply = framing_saw_reply(framing);
    if (relay.record.bytes == 0 && relay.rules.quiet_if_gone)
        return {RelayEnd::GONE, false, false, 0};
    if (relay.after_end || !framing_cut_by_close(framing))
        return {RelayEnd::WHOLE, false, saw_reply, 0};
    note_reply_cut(framing, relay.record);
    fputs(relay.record.error.data(), stderr);
    return {RelayEnd::FAILED, false, saw_reply, 0};
}

RelayEnding ended(bool more_came)
{
    return {RelayEnd::WHOLE, framing.keep_alive && !more_came, true, 0};
}

// How many bytes may pass next without being read by the framing.
int64_t allowance(const Relay &relay)
{
    return relay.after_end ? INT64_MAX : framing_allowance(framing);
}

// What a receive that the framing must see asks for: where the body goes
// into a pipe by splice, only a little, so that a chunk's data is spliced.
constexpr size_t FRAMING_READ = 1024;

// One receive, and the bytes it brought relayed: those of the reply
// written out (or dropped), the framing fed or told. Returns false with
// *ending when the reply's relay is over.
bool receive_some(Relay &relay, RelayEnding *ending)
{
    // Bytes that TLS holds already are there without a wait, though not
    // past a limit or an interrupt.
    WaitOutcome outcome = connection_pending() ? ready_unless_cut() : wait_before_call(relay.rules.sock, POLLIN);
    if (outcome == WaitOutcome::INTERRUPTED) {
        *ending = {RelayEnd::INTERRUPTED, false, framing_saw_reply(framing), 0};
        return false;
    }
    if (outcome != WaitOutcome::READY) {
        set_errno_of(outcome);
        *ending = read_failed(relay);
        return false;
    }
    int64_t allowed = allowance(relay);
    size_t want = copy_buffer.size();
    if (allowed > 0 && allowed < static_cast<int64_t>(want))
        want = static_cast<size_t>(allowed);
    else if (allowed == 0 && relay.splices && framing.state != FramingState::HEAD)
        want = FRAMING_READ;
    // With MSG_TRUNC the buffer is never written on TCP; it is passed for a
    // kernel that would copy after all, and for memory checkers.
    int flags = allowed > 0 ? relay.drop_flags : 0;
    ssize_t count = connection_receive(relay.rules.sock, copy_buffer.data(), want, flags);
    if (count == 0) {
        *ending = closed(relay);
        return false;
    }
    if (count < 0) {
        if (call_again(count))
            return true;
        if (flags != 0 && path_refused(errno)) {
            relay.drop_flags = 0;
            return true;
        }
        *ending = read_failed(relay);
        return false;
    }
    size_t relayed = static_cast<size_t>(count);
    bool more_came = false;
    if (allowed > 0) {
        framing_skip(framing, count);
    } else {
        size_t used = framing_feed(framing, copy_buffer.data(), relayed);
        // Past the framed end: the bytes of something else, which a reply
        // that ends there leaves out, and which the classic relay copies.
        if (used < relayed && (framing.state == FramingState::BAD || relay.rules.stop_at_end)) {
            more_came = framing.state != FramingState::BAD;
            relayed = used;
        }
    }
    if (relayed > 0)
        note_bytes(relay.record, static_cast<ssize_t>(relayed));
    // Written at once: a reply that pauses is shown as far as it has come.
    if (relay.write_out && !write_reply(copy_buffer.data(), relayed))
        fail_standard_output();
    if (more_came) {
        *ending = ended(true);
        return false;
    }
    return true;
}

enum class SpliceStep {
    MOVED,       // bytes went into the pipe
    READ,        // a plain receive must tell what comes (the end, a failure)
    REFUSED,     // the kernel refuses to splice these two descriptors
    INTERRUPTED, // the interrupt of ping mode ended it there
    FAILED,      // reported as such
};

#if CLIENT_HAVE_SPLICE
// Moves what the socket holds into the pipe, at most allowed bytes. Only as
// much as is there is asked for, so that no kernel waits for more before it
// moves anything: a reply that pauses is shown as far as it has come.
SpliceStep splice_some(Relay &relay, int64_t allowed)
{
    int sock = relay.rules.sock;
    WaitOutcome outcome = wait_for_descriptor(sock, POLLIN);
    if (outcome == WaitOutcome::INTERRUPTED)
        return SpliceStep::INTERRUPTED;
    if (outcome == WaitOutcome::LIMIT_PASSED) {
        set_errno_of(outcome);
        return SpliceStep::FAILED;
    }
    int waiting = 0;
    if (outcome == WaitOutcome::FAILED || ioctl(sock, FIONREAD, &waiting) < 0)
        return SpliceStep::REFUSED; // left to the plain reads to tell
    if (waiting == 0)
        return SpliceStep::READ;
    size_t want = static_cast<size_t>(waiting) < SPLICE_CHUNK ? static_cast<size_t>(waiting) : SPLICE_CHUNK;
    if (allowed < static_cast<int64_t>(want))
        want = static_cast<size_t>(allowed);
    // Where calls wait first (a time limit), a pipe whose reader stalls is
    // waited for through the one routine, not inside the splice.
    unsigned flags = calls_wait_first() ? SPLICE_F_MOVE | SPLICE_F_NONBLOCK : SPLICE_F_MOVE;
    for (;;) {
        ssize_t count = splice(sock, nullptr, STDOUT_FILENO, nullptr, want, flags);
        if (count > 0) {
            note_bytes(relay.record, count);
            if (!relay.after_end)
                framing_skip(framing, count);
            return SpliceStep::MOVED;
        }
        if (count == 0 || resume_after(count))
            return SpliceStep::READ;
        if (path_refused(errno))
            return SpliceStep::REFUSED;
        // The socket holds bytes, so a pipe that does not block is full:
        // wait until its reader makes room.
        if (errno == EAGAIN) {
            WaitOutcome room = wait_for_room(STDOUT_FILENO);
            if (room == WaitOutcome::READY)
                continue;
            set_errno_of(room);
            fail_standard_output();
        }
        // A socket read never fails with these; the pipe does when its reader
        // has gone, or when it is not open for writing.
        if (errno == EPIPE || errno == EBADF)
            fail_standard_output();
        return SpliceStep::FAILED;
    }
}
#else
SpliceStep splice_some(Relay &, int64_t)
{
    return SpliceStep::REFUSED;
}
#endif

// /dev/null takes anything: nothing need be copied there.
bool is_null_device(const struct stat &status)
{
    struct stat null_device {};
    return S_ISCHR(status.st_mode) && stat("/dev/null", &null_device) == 0 && status.st_rdev == null_device.st_rdev;
}

} // namespace

void note_reply_cut(const ReplyFraming &framing, ExchangeRecord &record)
{
    if (framing.state == FramingState::FIXED)
        note_failure(record, FailureKind::READ, "client: ERROR: read: reply cut short after %lld of %lld body bytes\n",
                     static_cast<long long>(framing.body_seen), static_cast<long long>(framing.body_length));
    else if (framing.state == FramingState::HEAD)
        note_failure(record, FailureKind::READ, "client: ERROR: read: reply cut short inside its head\n");
    else
        note_failure(record, FailureKind::READ, "client: ERROR: read: reply cut short inside chunked data\n");
}

void choose_reply_sink(bool print_reply)
{
    reply_sink = ReplySink::DISCARD;
    if (!print_reply)
        return;
    struct stat status {};
    reply_sink = ReplySink::DESCRIPTOR;
    if (fstat(STDOUT_FILENO, &status) != 0)
        return; // the writes will fail, and be reported
    if ((fcntl(STDOUT_FILENO, F_GETFL) & O_ACCMODE) == O_RDONLY)
        return; // the first write fails, and is reported as the output's
    if (is_null_device(status)) {
        reply_sink = ReplySink::DISCARD;
        return;
    }
    output_may_stall = calls_wait_first() && (S_ISFIFO(status.st_mode) || S_ISSOCK(status.st_mode));
#if CLIENT_HAVE_SPLICE
    if (S_ISFIFO(status.st_mode)) {
#if CLIENT_HAVE_F_SETPIPE_SZ
        // A wide pipe: the client and its reader wake each other less often.
        fcntl(STDOUT_FILENO, F_SETPIPE_SZ, static_cast<int>(SPLICE_CHUNK));
#endif
        reply_sink = ReplySink::PIPE;
    }
#endif
}

RelayEnding relay_reply(const ReplyRules &rules, ExchangeRecord &record)
{
    framing_start(framing, rules.head_request, rules.stop_at_end);
    Relay relay{rules, record, reply_sink != ReplySink::DISCARD, false};
    relay.drop_flags = relay.write_out ? 0 : DROP_FLAGS;
    RelayEnding ending{};
    for (;;) {
        if (framing_done(framing)) {
            if (rules.stop_at_end) {
                ending = ended(false);
                break;
            }
            relay.after_end = true;
        }
        if (framing.state == FramingState::BAD) {
            report_failure(record, FailureKind::FRAMING, "client: ERROR: read: bad reply framing: %s\n", framing.error);
            ending = {RelayEnd::FAILED, false, true, 0};
            break;
        }
        int64_t allowed = allowance(relay);
        relay.splices = reply_sink == ReplySink::PIPE && !tls_active();
        if (relay.splices && allowed > 0) {
            SpliceStep step = splice_some(relay, allowed);
            if (step == SpliceStep::MOVED)
                continue;
            if (step == SpliceStep::INTERRUPTED) {
                ending = {RelayEnd::INTERRUPTED, false, framing_saw_reply(framing), 0};
                break;
            }
            if (step == SpliceStep::FAILED) {
                ending = read_failed(relay);
                break;
            }
            if (step == SpliceStep::REFUSED) {
                reply_sink = ReplySink::DESCRIPTOR; // for this pass and every later one
                relay.splices = false;
            }
        }
        if (!receive_some(relay, &ending))
            break;
    }
    HeadFacts facts = framing_reply_facts(framing);
    record.status = facts.status;
    record.verdict = facts.verdict;
    return ending;
}
