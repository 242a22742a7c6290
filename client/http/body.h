// SPDX-License-Identifier: MIT
// The body file of -P and the writes that send it.
#ifndef CLIENT_HTTP_BODY_H
#define CLIENT_HTTP_BODY_H

#include <cstddef>
#include <sys/types.h>

#include "client/records.h"

// The body file of -P: its name (none without -P), descriptor and size.
extern const char *body_file;
extern int body_fd;
extern off_t body_size;

// Body file (body.cpp). prepare_body_file opens it, or ends the run; a body
// that cannot be read twice is stored first, so its length is known.
void prepare_body_file(const char *argv0);
// Sends exactly body_size bytes from the first; a failure is reported, and
// the pass goes on with the reply. False when the exchange's time limit
// passed during the upload: the exchange then fails with the upload's message.
// With gone_is_told, a connection that the cache has closed or reset (EPIPE,
// ECONNRESET) is told (GONE), not reported.
enum class UploadEnd { SENT, FAILED, GONE };
UploadEnd upload_body(int sock, TextBuffer &line_buf, ExchangeRecord &record, bool gone_is_told = false);
// Writes all of data, resuming after a partial or interrupted write. Returns
// the last count: positive when all went out, 0 or negative where it stopped.
ssize_t write_fully(int fd, const char *data, size_t length);

#endif
