// SPDX-License-Identifier: MIT
// The exchange with the cache: the reply relay and the loop that runs one
// pass per request.
#include "client/client.h"
#include "client/ping.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

volatile std::sig_atomic_t stop_requested = 0;

namespace {

// Output that is not a terminal goes out in large writes, and a pipe is
// widened so that its reader and the client wake each other less often.
void buffer_standard_output()
{
    static char output_buffer[1 << 16];
    if (isatty(STDOUT_FILENO))
        return;
    setvbuf(stdout, output_buffer, _IOFBF, sizeof output_buffer);
    struct stat status {};
    if (fstat(STDOUT_FILENO, &status) == 0 && S_ISFIFO(status.st_mode))
        fcntl(STDOUT_FILENO, F_SETPIPE_SZ, 1 << 20);
}

// Copies the reply to standard output until the cache closes. A read cut
// short by the interrupt of ping mode ends the reply like its end does; any
// other failure ends the run.
void relay_reply(int sock, bool print_reply, TextBuffer &line_buf)
{
    ssize_t count;
    while ((count = read(sock, line_buf.data(), line_buf.size())) != 0) {
        if (count < 0 && errno == EINTR && !stop_requested)
            continue;
        if (count < 0)
            break;
        if (!print_reply)
            continue;
        if (fwrite(line_buf.data(), static_cast<size_t>(count), 1, stdout) != 1)
            fail_standard_output();
        // A short read means the cache has paused: show what came so far.
        if (static_cast<size_t>(count) < line_buf.size() && fflush(stdout) != 0)
            fail_standard_output();
    }
    if (count < 0 && errno != EINTR)
        fail_with_errno("client: ERROR: read");
}

} // namespace

void run_exchange_loop(const RunSettings &settings, const TextBuffer &request_text)
{
    TextBuffer line_buf;
    size_t request_length = strlen(request_text.data());
    int32_t limit = settings.ping_mode ? settings.ping_count : 1;
    TimeStamp connect_stamp{};
    if (settings.print_reply)
        buffer_standard_output();

    for (int32_t index = 0; limit == 0 || index < limit; index++) {
        int sock = open_cache_connection(settings, settings.ping_mode ? &connect_stamp : nullptr);

        ssize_t sent = write(sock, request_text.data(), request_length);
        if (sent < 0)
            fail_with_errno("client: ERROR: write");
        if (static_cast<size_t>(sent) != request_length)
            fail("client: ERROR: Cannot send request?: %s\n", request_text.data());

        if (body_file != nullptr)
            upload_body(sock, line_buf);
        relay_reply(sock, settings.print_reply, line_buf);
        close(sock);

        if (stop_requested)
            break;
        if (settings.ping_mode)
            account_request(settings, connect_stamp, index);
    }
}
