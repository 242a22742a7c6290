// SPDX-License-Identifier: MIT
// The exchange loop: one pass per request, each on a connection of its own.
#include "client/client.h"
#include "client/ping.h"

#include <cstring>
#include <unistd.h>

volatile std::sig_atomic_t stop_requested = 0;

void run_exchange_loop(const RunSettings &settings, const TextBuffer &request_text)
{
    TextBuffer line_buf;
    size_t request_length = strlen(request_text.data());
    int32_t limit = settings.ping_mode ? settings.ping_count : 1;
    ConnectStamps stamps{};
    choose_reply_sink(settings.print_reply);

    for (int32_t index = 0; limit == 0 || index < limit; index++) {
        int sock = open_cache_connection(settings, settings.ping_mode ? &stamps : nullptr);

        ssize_t sent = write(sock, request_text.data(), request_length);
        if (sent < 0)
            fail_with_errno("client: ERROR: write");
        if (static_cast<size_t>(sent) != request_length)
            fail("client: ERROR: Cannot send request?: %s\n", request_text.data());

        if (body_file != nullptr)
            upload_body(sock, line_buf);
        relay_reply(sock);
        close(sock);

        if (stop_requested)
            break;
        if (settings.ping_mode)
            account_request(settings, stamps, index);
    }
}
