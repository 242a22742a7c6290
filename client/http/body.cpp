// SPDX-License-Identifier: MIT
// The body file of -P: opening it, its SIGPIPE handler, storing a body that
// cannot be read twice, and sending exactly its announced length.
#include "client/http/body.h"
#include "client/records.h"
#include "client/report/report.h"
#include "client/net/tls.h"
#include "client/net/wait.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#if CLIENT_HAVE_SENDFILE
#include <sys/sendfile.h>
#endif
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

const char *body_file = nullptr;
int body_fd = 0;
off_t body_size = 0;

namespace {

off_t body_start = 0; // the offset the body begins at: where -P - found standard input

volatile std::sig_atomic_t broken_pipe_message_lost = 0; // standard error is gone

void on_broken_pipe(int)
{
    static const char message[] = "SIGPIPE received.\n";
    int saved_errno = errno;
    // A failed write is not tried again: when standard error is the pipe that
    // broke, each try would raise SIGPIPE anew, for ever.
    if (!broken_pipe_message_lost && write(STDERR_FILENO, message, sizeof message - 1) != sizeof message - 1)
        broken_pipe_message_lost = 1;
    errno = saved_errno;
}

// SA_RESTART: a SIGPIPE sent from outside must not cut a read or write short.
// A write to a peer that has gone still fails with EPIPE.
bool install_broken_pipe_handler()
{
    struct sigaction action {};
    action.sa_handler = on_broken_pipe;
    action.sa_flags = SA_RESTART;
    sigemptyset(&action.sa_mask);
    return sigaction(SIGPIPE, &action, nullptr) == 0;
}

// A named file in dir, unlinked at once; -1 with errno on failure. The
// signals that end the process by default from outside (a terminal's hang-up,
// Ctrl-C, Ctrl-\, kill) are held back from the create to the unlink, so that
// none can leave the name behind; the mask is then restored exactly as it
// was, and one that came meanwhile is delivered there.
int open_unlinked_named_file(const char *dir)
{
    TextBuffer path;
    int length = snprintf(path.data(), path.size(), "%s/client-body-XXXXXX", dir);
    if (length < 0 || length >= TEXT_BUF_SIZE) {
        errno = ENAMETOOLONG;
        return -1;
    }
    sigset_t ending, saved;
    sigemptyset(&ending);
    for (int signal_number : {SIGHUP, SIGINT, SIGQUIT, SIGTERM})
        sigaddset(&ending, signal_number);
    sigprocmask(SIG_BLOCK, &ending, &saved);
#if CLIENT_HAVE_MKOSTEMP
    int named = mkostemp(path.data(), O_CLOEXEC);
#else
    int named = mkstemp(path.data());
    if (named >= 0)
        fcntl(named, F_SETFD, FD_CLOEXEC);
#endif
    int saved_errno = errno;
    if (named >= 0)
        unlink(path.data());
    sigprocmask(SIG_SETMASK, &saved, nullptr);
    errno = saved_errno;
    return named;
}

// An anonymous file in $TMPDIR (or /tmp), never seen in the directory where
// the file system allows (O_TMPFILE), else gone from it at once.
int open_anonymous_file()
{
    const char *dir = getenv("TMPDIR");
    if (dir == nullptr || dir[0] == '\0')
        dir = "/tmp";
#if CLIENT_HAVE_O_TMPFILE
    int fd = open(dir, O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd >= 0 || (errno != EOPNOTSUPP && errno != EISDIR))
        return fd;
#endif
    return open_unlinked_named_file(dir);
}

// Reads source to its end into an anonymous file, so that its length is known
// before anything is sent and every pass can send the same bytes. Returns the
// new descriptor; a failure ends the run.
int store_body(int source)
{
    int stored = open_anonymous_file();
    if (stored < 0)
        fail_with_errno("client: ERROR: Cannot store body file");
    TextBuffer chunk;
    ssize_t count;
    while ((count = read(source, chunk.data(), chunk.size())) != 0) {
        if (resume_after(count))
            continue;
        if (count < 0)
            fail_with_errno("client: ERROR: Cannot read body file");
        if (write_fully(stored, chunk.data(), static_cast<size_t>(count)) <= 0)
            fail_with_errno("client: ERROR: Cannot store body file");
        body_size += count;
    }
    return stored;
}

// Whether a regular file holds what its size says, as far as one read from
// offset tells. Files of procfs, sysfs and the like report a size (0, or a
// page) that is not their content; an ordinary file reads its size in full.
bool size_is_content(int fd, off_t offset, off_t length)
{
    TextBuffer chunk;
    bool short_file = length < off_t{TEXT_BUF_SIZE};
    size_t want = short_file ? static_cast<size_t>(length) + 1 : chunk.size();
    ssize_t count;
    while ((count = pread(fd, chunk.data(), want, offset)) < 0 && errno == EINTR) {
    }
    if (count < 0)
        return false; // storing it reads it as it can be read, or reports why not
    return short_file ? count == length : static_cast<size_t>(count) == want;
}

// The descriptor of the body: "-" is standard input (a file of that name is
// reached as "./-"), shared with whoever gave it; -1 with errno on failure.
int open_body_source(const char *name)
{
    return strcmp(name, "-") == 0 ? dup(STDIN_FILENO) : open(name, O_RDONLY);
}

// A directory opens, but is no body: it is closed and refused as EISDIR.
// Returns what fstat says of a descriptor that is kept.
struct stat refuse_directory(int &fd)
{
    struct stat status {};
    if (fd >= 0 && fstat(fd, &status) == 0 && S_ISDIR(status.st_mode)) {
        close(fd);
        fd = -1;
        errno = EISDIR;
    }
    return status;
}

// Takes body_start and body_size from a regular file: it is sent from where
// its offset stands, as cat would send it. False when the size is not its
// content (a pseudo-file), which then must be read to be known.
bool sized_by_file(const struct stat &status)
{
    off_t offset = lseek(body_fd, 0, SEEK_CUR);
    body_start = offset > 0 ? offset : 0;
    body_size = status.st_size > body_start ? status.st_size - body_start : 0;
    if (!size_is_content(body_fd, body_start, body_size)) {
        body_size = 0;
        return false;
    }
    // Every upload reads at its own offsets, so the offset (shared with the
    // caller for -P -) is left where cat leaves it: at the end.
    lseek(body_fd, body_start + body_size, SEEK_SET);
    return true;
}

// A pipe, a FIFO, a socket, a device or a pseudo-file can be read only once,
// or has no true size: it is stored, and sent from the store.
void store_in_place_of_source()
{
    int source = body_fd;
    body_fd = store_body(source);
    body_start = 0;
    close(source);
}

} // namespace

namespace {

// Whether a write to fd can wait for a reader: a pipe, a FIFO, a socket, a
// terminal; a regular file or /dev/null takes what it is given. Asked once
// for each standard descriptor, which a series writes to again and again.
bool may_stall(int fd)
{
    enum class Kind : char { UNKNOWN, STALLS, TAKES };
    static Kind standard[3] = {Kind::UNKNOWN, Kind::UNKNOWN, Kind::UNKNOWN};
    if (fd >= 0 && fd < 3 && standard[fd] != Kind::UNKNOWN)
        return standard[fd] == Kind::STALLS;
    struct stat status {};
    bool stalls = fstat(fd, &status) != 0 || S_ISFIFO(status.st_mode) || S_ISSOCK(status.st_mode) ||
                  (S_ISCHR(status.st_mode) && isatty(fd));
    if (fd >= 0 && fd < 3)
        standard[fd] = stalls ? Kind::STALLS : Kind::TAKES;
    return stalls;
}

} // namespace

ssize_t write_fully(int fd, const char *data, size_t length)
{
    ssize_t count = 0;
    while (length > 0) {
        // Where the exchange has a time limit, an output whose reader stalls
        // is waited for through it, before the write that would block.
        WaitOutcome room = calls_wait_first() && may_stall(fd) ? wait_for_room(fd) : WaitOutcome::READY;
        if (room != WaitOutcome::READY) {
            set_errno_of(room);
            return -1;
        }
        count = write(fd, data, length);
        // A descriptor that does not block (a standard output set so by
        // another program) is waited for until it takes more.
        if (call_again(count)) {
            room = errno == EINTR ? WaitOutcome::READY : wait_for_room(fd);
            if (room == WaitOutcome::READY)
                continue;
            set_errno_of(room);
            return count;
        }
        if (count <= 0)
            return count;
        data += count;
        length -= static_cast<size_t>(count);
    }
    return count;
}

void prepare_body_file(const char *argv0)
{
    if (body_file == nullptr)
        return;
    body_fd = open_body_source(body_file);
    // The handler comes before the open is judged, so its failure is reported first.
    if (!install_broken_pipe_handler()) {
        fputs("Cannot set PIPE signal.\n", stderr);
        tell_check_unknown("Cannot set PIPE signal.");
        exit(failure_status(-1));
    }
    struct stat status = refuse_directory(body_fd);
    if (body_fd < 0) {
        const char *reason = xerrtext();
        fprintf(stderr, "%s: can't open file (%s)\n", argv0, reason);
        tell_check_unknown("can't open file %s (%s)", body_file, reason);
        exit(failure_status(-1));
    }
    if (S_ISREG(status.st_mode) && sized_by_file(status))
        return;
    store_in_place_of_source();
}

namespace {

// Whether the socket can take more of the body; false when an interrupt cut
// the upload or the wait failed.
bool room_to_send(int sock)
{
    WaitOutcome outcome = wait_before_call(sock, POLLOUT);
    set_errno_of(outcome);
    return outcome == WaitOutcome::READY;
}

// Writes all of data to the socket. False when a write failed or an
// interrupt cut the upload.
bool send_fully(int sock, const char *data, size_t length)
{
    while (length > 0) {
        if (!room_to_send(sock))
            return false;
        ssize_t count = connection_send(sock, data, length);
        if (call_again(count))
            continue;
        if (count <= 0)
            return false;
        data += count;
        length -= static_cast<size_t>(count);
    }
    return true;
}

// Through TLS the body goes out in reads of this size, so that the library
// writes whole records of 16 KiB.
constexpr size_t TLS_UPLOAD_CHUNK = size_t{64} * 1024;
std::array<char, TLS_UPLOAD_CHUNK> tls_upload_buffer;

// The rest of the body from offset on by reads and writes of size bytes at
// most, for a file that sendfile cannot read or a connection it cannot
// write. The reads name their offsets, so the file's own offset never
// moves. False when it ended early or a call failed.
bool upload_by_reads(int sock, char *buffer, size_t size, off_t offset)
{
    for (off_t end = body_start + body_size; offset < end;) {
        off_t left = end - offset;
        size_t want = left < static_cast<off_t>(size) ? static_cast<size_t>(left) : size;
        ssize_t count = pread(body_fd, buffer, want, offset);
        if (resume_after(count))
            continue;
        if (count <= 0 || !send_fully(sock, buffer, static_cast<size_t>(count)))
            return false;
        offset += count;
    }
    return true;
}

#if CLIENT_HAVE_SENDFILE
// The body with sendfile(2), file to socket inside the kernel. False when it
// ended early or a call failed. Each call waits for room first, so that an
// interrupt ends the upload there even while the cache keeps reading.
bool upload_by_sendfile(int sock, TextBuffer &line_buf)
{
    constexpr size_t MOST_AT_ONCE = 1 << 30;
    off_t offset = body_start;
    off_t end = body_start + body_size;
    while (offset < end) {
        if (!room_to_send(sock))
            return false;
        off_t left = end - offset;
        size_t want = left < off_t{MOST_AT_ONCE} ? static_cast<size_t>(left) : MOST_AT_ONCE;
        ssize_t count = sendfile(sock, body_fd, &offset, want);
        if (count > 0)
            continue;
        if (call_again(count))
            continue;
        if (count < 0 && (errno == EINVAL || errno == ENOSYS))
            return upload_by_reads(sock, line_buf.data(), line_buf.size(), offset);
        return false;
    }
    return true;
}
#endif

} // namespace

UploadEnd upload_body(int sock, TextBuffer &line_buf, ExchangeRecord &record, bool gone_is_told)
{
    // Through TLS the library must see every byte.
    bool sent = tls_active() ? upload_by_reads(sock, tls_upload_buffer.data(), tls_upload_buffer.size(), body_start)
#if CLIENT_HAVE_SENDFILE
                             : upload_by_sendfile(sock, line_buf);
#else
                             : upload_by_reads(sock, line_buf.data(), line_buf.size(), body_start);
#endif
    if (sent)
        return UploadEnd::SENT;
    // The exchange's time is up: it fails here, with the upload's message.
    if (limit_passed()) {
        report_failure(record, FailureKind::TIMEOUT, "client: ERROR: Cannot send file.\n");
        return UploadEnd::FAILED;
    }
    // A kept connection that the cache closed meanwhile: the request may go
    // again on a new one.
    if (gone_is_told && (errno == EPIPE || errno == ECONNRESET))
        return UploadEnd::GONE;
    // The file ended early, a read or write failed, or an interrupt cut the
    // upload: end the body, so that the cache answers instead of waiting for
    // the rest.
    fputs("client: ERROR: Cannot send file.\n", stderr);
    shutdown(sock, SHUT_WR);
    return UploadEnd::SENT;
}
