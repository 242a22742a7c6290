// SPDX-License-Identifier: MIT
// The exchange loop: one pass per request, each on a connection of its own.
#include "client/client.h"
#include "client/ping.h"

#include <cerrno>
#include <cstring>
#include <unistd.h>

namespace {

// The request in one write. Where the socket does not block, a write that
// finds no room (which a new connection never lacks) waits for it and is
// made again.
void send_request(int sock, const char *text, size_t length)
{
    ssize_t sent;
    while ((sent = write(sock, text, length)) < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
        WaitOutcome outcome = wait_for_descriptor(sock, POLLOUT);
        if (outcome == WaitOutcome::INTERRUPTED)
            errno = EINTR;
        if (outcome == WaitOutcome::INTERRUPTED || outcome == WaitOutcome::FAILED)
            break;
    }
    if (sent < 0)
        fail_with_errno("client: ERROR: write");
    if (static_cast<size_t>(sent) != length)
        fail("client: ERROR: Cannot send request?: %s\n", text);
}

} // namespace

void run_exchange_loop(const RunSettings &settings, const TextBuffer &request_text)
{
    TextBuffer line_buf;
    size_t request_length = strlen(request_text.data());
    int32_t limit = settings.ping_mode ? settings.ping_count : 1;
    ConnectStamps stamps{};
    choose_reply_sink(settings.print_reply);

    for (int32_t index = 0; limit == 0 || index < limit; index++) {
        // Each step begins where the one before ends, so that an interrupt
        // cuts only the step under way when it comes.
        begin_step();
        int sock = open_cache_connection(settings, settings.ping_mode ? &stamps : nullptr);
        begin_step();
        send_request(sock, request_text.data(), request_length);
        if (body_file != nullptr) {
            begin_step();
            upload_body(sock, line_buf);
        }
        begin_step();
        relay_reply(sock);
        close(sock);

        // The pause begins here: an interrupt from now on cuts it.
        begin_step();
        if (stop_requested)
            break;
        if (settings.ping_mode)
            account_request(settings, stamps, index);
    }
}
