// The exchange with the cache: connection routines, body upload, reply relay
// and the loop that runs one pass per request.
#include "client/client.h"
#include "client/ping.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

volatile std::sig_atomic_t stop_requested = 0;

namespace {

// One resolved address per routine: looked up at the first successful call
// and reused by every later one.
struct ResolvedAddress {
    sockaddr_in address{};
    const hostent *resolved = nullptr;
};

ResolvedAddress local_address;
ResolvedAddress cache_address;

// Looks host up into slot, leaving errno as it found it; false on failure.
bool resolve_host(ResolvedAddress &slot, const char *host, uint16_t port)
{
    slot.address.sin_family = AF_INET;
    int saved_errno = errno;
    const hostent *entry = gethostbyname(host);
    errno = saved_errno;
    if (entry == nullptr)
        return false;
    size_t length = static_cast<size_t>(entry->h_length);
    if (length > sizeof slot.address.sin_addr)
        length = sizeof slot.address.sin_addr;
    memcpy(&slot.address.sin_addr, entry->h_addr_list[0], length);
    slot.address.sin_port = htons(port);
    slot.resolved = entry;
    return true;
}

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

void report_connect_failure(const RunSettings &settings)
{
    if (errno == 0)
        fail("client: ERROR: Cannot connect to %s:%d: Host unknown.\n", settings.cache_host,
             settings.port);
    TextBuffer message;
    snprintf(message.data(), message.size(), "client: ERROR: Cannot connect to %s:%d",
             settings.cache_host, settings.port);
    fail_with_errno(message.data());
}

} // namespace

void stamp_time(TimeStamp *stamp)
{
    struct timespec now {};
    clock_gettime(CLOCK_MONOTONIC, &now);
    stamp->seconds = static_cast<int32_t>(now.tv_sec);
    stamp->microseconds = static_cast<int32_t>(now.tv_nsec / 1000);
}

int client_bind_local(int socket, const char *host)
{
    if (local_address.resolved == nullptr && !resolve_host(local_address, host, 0))
        return -1;
    return bind(socket, reinterpret_cast<const sockaddr *>(&local_address.address),
                sizeof local_address.address);
}

int client_connect(int socket, const char *host, uint16_t port, TimeStamp *stamp)
{
    if (cache_address.resolved == nullptr && !resolve_host(cache_address, host, port))
        return -1;
    if (stamp != nullptr)
        stamp_time(stamp);
    return connect(socket, reinterpret_cast<const sockaddr *>(&cache_address.address),
                   sizeof cache_address.address);
}

void run_exchange_loop(const RunSettings &settings, const TextBuffer &request_text)
{
    TextBuffer line_buf;
    size_t request_length = strlen(request_text.data());
    int32_t limit = settings.ping_mode ? settings.ping_count : 1;
    TimeStamp connect_stamp{};
    if (settings.print_reply)
        buffer_standard_output();

    for (int32_t index = 0; limit == 0 || index < limit; index++) {
        int sock = socket(AF_INET, SOCK_STREAM, 0);
        if (sock < 0)
            fail_with_errno("client: socket");
        // errno is cleared first so that a failed lookup, which leaves errno
        // alone, is told apart from a failed system call.
        errno = 0;
        if (settings.bind_host != nullptr && client_bind_local(sock, settings.bind_host) < 0) {
            if (errno == 0)
                fail("client: bind: Host unknown.\n");
            fail_with_errno("client: bind");
        }
        errno = 0;
        if (client_connect(sock, settings.cache_host, static_cast<uint16_t>(settings.port),
                           settings.ping_mode ? &connect_stamp : nullptr) < 0)
            report_connect_failure(settings);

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
