// SPDX-License-Identifier: MIT
// The writer of a load's records.
#ifndef CLIENT_RUN_RECORD_WRITER_H
#define CLIENT_RUN_RECORD_WRITER_H

#include <cstddef>
#include <cstdint>

// The records of a load on their way to standard output (record_writer.cpp):
// a queue of fixed size that a thread of its own writes out in order.
// stop_fd is readable once the run is cut; standard output that then takes
// nothing for half a second is given up, and so is one that has not taken
// everything by deadline_us (monotonic; NO_DEADLINE for none).
void start_record_writer(int stop_fd, int64_t deadline_us);
// Queues length bytes; false, with nothing queued, while the queue lacks the
// room. Once the output is given up, everything is taken (and dropped).
bool queue_records(const char *data, size_t length);
// Waits until the queue has room for length bytes; false once the output is
// given up.
bool wait_for_record_room(size_t length);
// Writes what is queued and ends the writer; an output given up ends the
// run as a failed standard output does.
void finish_record_writer();

#endif
