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
#include "client/client.h"

#include <cerrno>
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
ReplyHead reply_head;
bool head_wanted = false;      // reply_head still takes the bytes that pass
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

// What a part of the relay came to.
enum class RelayEnd {
    CLOSED,      // the cache closed the connection: the reply is whole
    HEAD_TAKEN,  // the head has passed, and more may follow
    INTERRUPTED, // the interrupt of ping mode ended it there
    FAILED,      // a read failed, reported as such
    REFUSED,     // the kernel refused this path; nothing was moved
};

// Notes count reply bytes that arrived.
void note_bytes(ExchangeRecord &record, ssize_t count)
{
    if (record.bytes == 0)
        record.first_byte_us = monotonic_us() - stamp_us(record.stamps.connect);
    record.bytes += count;
}

RelayEnd read_failed(ExchangeRecord &record)
{
    report_failure(record, failure_of_step(FailureKind::READ), "client: ERROR: read: %s\n", connection_error_text());
    return RelayEnd::FAILED;
}

// Receives the reply to its end (or, with until_head, until its head has
// passed), writing it out, or without output letting the kernel drop it
// (MSG_TRUNC, once the head has passed; a kernel that refuses gets plain
// reads). Where calls wait first each receive waits first, so that an
// interrupt ends the reply there even while bytes keep coming.
RelayEnd receive_reply(int sock, bool write_out, ExchangeRecord &record, bool until_head = false)
{
    int flags = write_out ? 0 : DROP_FLAGS;
    for (;;) {
        if (until_head && !head_wanted)
            return RelayEnd::HEAD_TAKEN;
        // Bytes that TLS holds already are there without a wait.
        WaitOutcome outcome = connection_pending() ? WaitOutcome::READY : wait_before_call(sock, POLLIN);
        if (outcome == WaitOutcome::INTERRUPTED)
            return RelayEnd::INTERRUPTED;
        if (outcome != WaitOutcome::READY) {
            set_errno_of(outcome);
            return read_failed(record);
        }
        // With MSG_TRUNC the buffer is never written on TCP; it is passed for a
        // kernel that would copy after all, and for memory checkers.
        ssize_t count = connection_receive(sock, copy_buffer.data(), copy_buffer.size(), head_wanted ? 0 : flags);
        if (count > 0) {
            note_bytes(record, count);
            if (head_wanted)
                head_wanted = head_take(reply_head, copy_buffer.data(), static_cast<size_t>(count));
            // Written at once: a reply that pauses is shown as far as it has come.
            if (write_out && !write_reply(copy_buffer.data(), static_cast<size_t>(count)))
                fail_standard_output();
            continue;
        }
        if (count == 0)
            return RelayEnd::CLOSED;
        if (call_again(count))
            continue;
        if (flags != 0 && !head_wanted && path_refused(errno)) {
            flags = 0;
            continue;
        }
        return read_failed(record);
    }
}

#if CLIENT_HAVE_SPLICE
// Moves what the socket holds into the pipe. Only as much as is there is
// asked for, so that no kernel waits for more before it moves anything: a
// reply that pauses is shown as far as it has come. REFUSED when the kernel
// refuses to splice between these two descriptors.
RelayEnd splice_reply(int sock, ExchangeRecord &record)
{
    for (;;) {
        WaitOutcome outcome = wait_for_descriptor(sock, POLLIN);
        if (outcome == WaitOutcome::INTERRUPTED)
            return RelayEnd::INTERRUPTED;
        if (outcome == WaitOutcome::LIMIT_PASSED) {
            set_errno_of(outcome);
            return read_failed(record);
        }
        int waiting = 0;
        if (outcome == WaitOutcome::FAILED || ioctl(sock, FIONREAD, &waiting) < 0)
            return RelayEnd::REFUSED; // left to the plain reads to tell
        if (waiting == 0) {
            // The end of the reply, or a failure: a plain read tells which
            // (and copies what may have come in the meantime).
            return receive_reply(sock, true, record);
        }
        size_t want = static_cast<size_t>(waiting) < SPLICE_CHUNK ? static_cast<size_t>(waiting) : SPLICE_CHUNK;
        // Where calls wait first (a time limit), a pipe whose reader stalls
        // is waited for through the one routine, not inside the splice.
        unsigned flags = calls_wait_first() ? SPLICE_F_MOVE | SPLICE_F_NONBLOCK : SPLICE_F_MOVE;
        ssize_t count = splice(sock, nullptr, STDOUT_FILENO, nullptr, want, flags);
        if (count > 0)
            note_bytes(record, count);
        if (count >= 0 || resume_after(count))
            continue;
        if (path_refused(errno))
            return RelayEnd::REFUSED;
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
        return read_failed(record);
    }
}

#endif

// /dev/null takes anything: nothing need be copied there.
bool is_null_device(const struct stat &status)
{
    struct stat null_device {};
    return S_ISCHR(status.st_mode) && stat("/dev/null", &null_device) == 0 && status.st_rdev == null_device.st_rdev;
}

} // namespace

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

bool relay_reply(int sock, ExchangeRecord &record)
{
    head_start(reply_head);
    head_wanted = true;
    RelayEnd end = RelayEnd::REFUSED;
#if CLIENT_HAVE_SPLICE
    if (reply_sink == ReplySink::PIPE && !tls_active()) {
        end = receive_reply(sock, true, record, true);
        if (end == RelayEnd::HEAD_TAKEN)
            end = splice_reply(sock, record);
        if (end == RelayEnd::REFUSED)
            reply_sink = ReplySink::DESCRIPTOR; // for this pass and every later one
    }
#endif
    if (end == RelayEnd::REFUSED)
        end = receive_reply(sock, reply_sink != ReplySink::DISCARD, record);
    HeadFacts facts = head_facts(reply_head);
    record.status = facts.status;
    record.verdict = facts.verdict;
    return end != RelayEnd::FAILED;
}
