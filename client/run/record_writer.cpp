// SPDX-License-Identifier: MIT
// The records of a load on their way to standard output. The loops hand
// them to a queue of fixed size and go on; a thread of its own writes them
// out in the order they came. A reader of standard output that is slow, or
// has stopped, fills the queue, and the loops then take no new request
// until it has room (see the engine); the replies under way are read all
// the same. Where standard output is a pipe or a socket, each write is of
// at most PIPE_BUF after a wait for room, so that the writer never blocks
// where it cannot see the run being cut: once the run is cut (its stop
// descriptor readable), an output that takes nothing for GIVE_UP_US is
// given up, and the run ends with that told; so it is at the run's
// --deadline.
//
// The queue serves a load whose records go to standard output; the other
// records of a load (the detail lines) and its messages go to standard
// error, written as they are flushed.
#include "client/run/record_writer.h"
#include "client/report/report.h"
#include "client/net/wait.h"

#include <cerrno>
#include <climits>
#include <cstring>
#include <poll.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr size_t QUEUE_SIZE = size_t{1} << 20;
constexpr int64_t GIVE_UP_US = int64_t{500} * 1000;

// A ring of the bytes not yet written. All zero until a load with records
// starts it.
struct RecordQueue {
    pthread_mutex_t lock;
    pthread_cond_t changed; // bytes came, or went out, or the writer ended
    char *bytes;            // QUEUE_SIZE of them
    size_t start;           // of the oldest byte not written
    size_t length;          // bytes not written
    bool closing;           // no more will come: write what is left and end
    bool given_up;          // the run was cut and standard output took nothing since
    bool in_pieces;         // standard output is a pipe or a socket
    int stop_fd;
    int64_t deadline_us; // the run's end (--deadline), NO_DEADLINE for none
    pthread_t writer;
};
RecordQueue queue;

// Waits until standard output takes more. False once the run has been cut
// and the output has taken nothing for GIVE_UP_US (*cut_us: when the
// writer saw the cut, or when the output last took something since), or
// once the run's deadline has passed.
bool wait_for_output(int64_t *cut_us)
{
    for (;;) {
        bool cut = *cut_us != NO_DEADLINE;
        pollfd watched[] = {{STDOUT_FILENO, POLLOUT, 0}, {queue.stop_fd, POLLIN, 0}};
        int64_t until_us = cut ? *cut_us + GIVE_UP_US : NO_DEADLINE;
        if (queue.deadline_us != NO_DEADLINE && (until_us == NO_DEADLINE || queue.deadline_us < until_us))
            until_us = queue.deadline_us;
        int timeout_ms = -1;
        if (until_us != NO_DEADLINE) {
            int64_t left_us = until_us - monotonic_us();
            if (left_us <= 0)
                return false;
            timeout_ms = static_cast<int>((left_us + 999) / 1000);
        }
        int ready = poll(watched, cut ? 1 : 2, timeout_ms);
        if (ready < 0 && errno != EINTR)
            return true; // the write tells what is wrong
        if (ready > 0 && watched[0].revents != 0)
            return true;
        if (ready > 0 && !cut && watched[1].revents != 0)
            *cut_us = monotonic_us();
    }
}

void *write_records(void *)
{
    int64_t cut_us = NO_DEADLINE;
    for (;;) {
        pthread_mutex_lock(&queue.lock);
        while (queue.length == 0 && !queue.closing)
            pthread_cond_wait(&queue.changed, &queue.lock);
        size_t piece = queue.length < QUEUE_SIZE - queue.start ? queue.length : QUEUE_SIZE - queue.start;
        const char *data = queue.bytes + queue.start;
        pthread_mutex_unlock(&queue.lock);
        if (piece == 0)
            return nullptr; // closing, and all written
        if (queue.in_pieces && piece > PIPE_BUF)
            piece = PIPE_BUF;
        if (!wait_for_output(&cut_us)) {
            pthread_mutex_lock(&queue.lock);
            queue.given_up = true;
            pthread_cond_broadcast(&queue.changed);
            pthread_mutex_unlock(&queue.lock);
            return nullptr;
        }
        // The bytes written from stay the writer's: the loops add only
        // where the ring is free.
        ssize_t count = write(STDOUT_FILENO, data, piece);
        if (call_again(count))
            continue;
        if (count <= 0)
            fail_standard_output();
        if (cut_us != NO_DEADLINE)
            cut_us = monotonic_us(); // a reader that still reads is waited for
        pthread_mutex_lock(&queue.lock);
        queue.start = (queue.start + static_cast<size_t>(count)) % QUEUE_SIZE;
        queue.length -= static_cast<size_t>(count);
        pthread_cond_broadcast(&queue.changed);
        pthread_mutex_unlock(&queue.lock);
    }
}

} // namespace

void start_record_writer(int stop_fd, int64_t deadline_us)
{
    pthread_mutex_init(&queue.lock, nullptr);
    pthread_cond_init(&queue.changed, nullptr);
    queue.bytes = static_cast<char *>(xmalloc(QUEUE_SIZE));
    queue.stop_fd = stop_fd;
    queue.deadline_us = deadline_us;
    struct stat status {};
    queue.in_pieces = fstat(STDOUT_FILENO, &status) == 0 && (S_ISFIFO(status.st_mode) || S_ISSOCK(status.st_mode));
    if (pthread_create(&queue.writer, nullptr, write_records, nullptr) != 0)
        fail("client: ERROR: a thread for the records could not be started\n");
}

bool queue_records(const char *data, size_t length)
{
    pthread_mutex_lock(&queue.lock);
    bool taken = queue.given_up || QUEUE_SIZE - queue.length >= length;
    if (taken && !queue.given_up) {
        size_t end = (queue.start + queue.length) % QUEUE_SIZE;
        size_t first = length < QUEUE_SIZE - end ? length : QUEUE_SIZE - end;
        memcpy(queue.bytes + end, data, first);
        memcpy(queue.bytes, data + first, length - first);
        queue.length += length;
        pthread_cond_broadcast(&queue.changed);
    }
    pthread_mutex_unlock(&queue.lock);
    return taken;
}

bool wait_for_record_room(size_t length)
{
    pthread_mutex_lock(&queue.lock);
    while (QUEUE_SIZE - queue.length < length && !queue.given_up)
        pthread_cond_wait(&queue.changed, &queue.lock);
    bool room = !queue.given_up;
    pthread_mutex_unlock(&queue.lock);
    return room;
}

void finish_record_writer()
{
    pthread_mutex_lock(&queue.lock);
    queue.closing = true;
    pthread_cond_broadcast(&queue.changed);
    pthread_mutex_unlock(&queue.lock);
    pthread_join(queue.writer, nullptr);
    if (queue.given_up) {
        errno = ETIMEDOUT;
        fail_standard_output();
    }
}
