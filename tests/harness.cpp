// SPDX-License-Identifier: MIT
// The scripted cache and the client runner used by the tests.
#include "tests/harness.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sstream>
#include <strings.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// The time starts again with each read that brings bytes, so a slow request is not cut off as long
// as its pauses stay shorter than this.
constexpr int IDLE_REQUEST_MS = 300; // a request without an empty line ends after this quiet time
// Also part of the wait in finished_connections, which allows 5000 ms more, so that a drain that
// runs to its bound still ends within that wait.
constexpr int DRAIN_MS = 5000;       // bound on waiting for the client to close

// Writes to a peer that has gone must fail, not end the test program.
const bool sigpipe_ignored = signal(SIGPIPE, SIG_IGN) != SIG_ERR;

// The product repeats every 256 bytes, and the shifted term adds one for every 4096, so
// neighbouring blocks differ. Offset 1 gives 131, offset 2 gives 262 - 256 = 6, and offset 4096
// gives 0 + 1 = 1.
unsigned char payload_byte(size_t offset)
{
    // Makes the payload repeat with PAYLOAD_PERIOD, which lets send_reply send one stored period
    // over and over and still match generated_payload of any size.
    offset %= PAYLOAD_PERIOD;
    return static_cast<unsigned char>(offset * 131 + (offset >> 12));
}

// One period of the payload, made once and sent as often as needed.
const std::string &payload_period()
{
    // A local static is initialised once even when several threads arrive together, which matters
    // as the worker threads of different caches may call this.
    static const std::string period = generated_payload(PAYLOAD_PERIOD);
    return period;
}


// Reads whatever arrives within wait_ms; false on end of stream or error.
bool read_some(int fd, std::string &into, int wait_ms)
{
    // A wait that runs out returns true and leaves into as it was, so callers compare its size
    // before and after to tell silence from data.
    pollfd entry{fd, POLLIN, 0};
    if (poll(&entry, 1, wait_ms) <= 0)
        return true;
    char buffer[65536];
    ssize_t count = read(fd, buffer, sizeof buffer);
    if (count <= 0)
        return false;
    into.append(buffer, static_cast<size_t>(count));
    return true;
}

// The request is complete after its empty line and any Content-length body,
// at end of stream, or after a quiet spell. True when it ended with the stream.
bool read_request(ScriptedCache &cache, const CacheScript &script, int fd, std::string &into)
{
    auto quiet_since = Clock::now();
    while (elapsed_ms(quiet_since) < IDLE_REQUEST_MS) {
        size_t before = into.size();
        // The results are turned round here: false from read_some means that the stream ended,
        // which this function reports as true.
        if (!read_some(fd, into, 20))
            return true;
        // Counted as the bytes arrive, before the request is complete, so that
        // wait_for_request_bytes can see a request that is still under way.
        cache.request_bytes += into.size() - before;
        if (into.size() != before)
            quiet_since = Clock::now();
        // Slows the reading, so that a large request backs up in the client. The quiet time
        // already runs during this sleep: a gap of IDLE_REQUEST_MS or more ends the request after
        // a single read.
        if (script.read_gap_ms > 0 && into.size() != before)
            std::this_thread::sleep_for(std::chrono::milliseconds(script.read_gap_ms));
        // Searched from the start each time, so that an empty line split between two reads is
        // found as well.
        size_t head_end = into.find("\r\n\r\n");
        if (head_end == std::string::npos)
            continue;
        // Returns with the rest of the body still unread in the socket; only what came along with
        // the head is in the request.
        if (script.headers_only)
            return false;
        size_t body_length = 0;
        std::string head = into.substr(0, head_end);
        // The head was cut before its empty line, so its last line has no CR LF and find returns
        // npos there; both uses of line_end allow for that. If the field occurs more than once,
        // the last one counts.
        for (size_t at = 0; at < head.size();) {
            size_t line_end = head.find("\r\n", at);
            std::string line = head.substr(at, line_end == std::string::npos ? std::string::npos : line_end - at);
            if (strncasecmp(line.c_str(), "Content-length:", 15) == 0)
                body_length = strtoull(line.c_str() + 15, nullptr, 10);
            at = line_end == std::string::npos ? head.size() : line_end + 2;
        }
        // The 4 is the empty line's CR LF CR LF: with the head ending at 100 and a body of 10, the
        // request is complete at 114 bytes. Without a Content-length the body counts as empty.
        if (into.size() >= head_end + 4 + body_length)
            return false;
    }
    return false;
}


bool send_piece(int fd, const CacheScript &script, const char *data, size_t length, StreamDigest &sent)
{
    // Taken before the write, so after a failed write the digest also covers bytes that never
    // left. It is a measure of what was sent only where every write succeeded.
    digest_feed(sent, data, length);
    if (script.trickle_bytes == 0)
        return write_all(fd, data, length);
    // Ten bytes with trickle_bytes 4 go out as 4, 4 and 2, with a pause after each, the last
    // included.
    for (size_t at = 0; at < length; at += script.trickle_bytes) {
        if (!write_all(fd, data + at, std::min(script.trickle_bytes, length - at)))
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(script.trickle_gap_ms));
    }
    return true;
}

// Sends the literal reply, then the generated payload, then the endless part, and stops at the
// first write that fails. All three go through send_piece, so trickling and the digest apply to
// each.
bool send_reply(const ScriptedCache &cache, int fd, const CacheScript &script, StreamDigest &sent)
{
    if (!send_piece(fd, script, script.reply.data(), script.reply.size(), sent))
        return false;
    const std::string &period = payload_period();
    for (size_t offset = 0; offset < script.generated_bytes;) {
        // Every piece starts at the beginning of the period, and only the last may be shorter: two
        // periods and 10 bytes go out as two whole pieces and one of 10.
        size_t length = std::min(PAYLOAD_PERIOD, script.generated_bytes - offset);
        if (!send_piece(fd, script, period.data(), length, sent))
            return false;
        offset += length;
    }
    // A write blocks only while the client does not read; it fails once
    // the client has gone.
    while (!script.endless.empty() && !cache.stopping)
        if (!send_piece(fd, script, script.endless.data(), script.endless.size(), sent))
            return false;
    // With an endless part this is reached only when the cache is being stopped.
    return true;
}

// Sleeps for ms, or less when the cache is being stopped.
void wait_unless_stopping(const ScriptedCache &cache, int ms)
{
    // Sleeps in short steps so that the destructor, which joins this thread, is not held up by a
    // long delay. With ms at 0 or below it returns at once.
    for (auto start = Clock::now(); !cache.stopping && elapsed_ms(start) < ms;)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

// The script of the next connection.
const CacheScript &next_script(ScriptedCache &cache)
{
    std::lock_guard<std::mutex> guard(cache.lock);
    // Connections are served one at a time and recorded after this call, so the number recorded so
    // far is the index of the connection just accepted.
    size_t n = cache.connections.size();
    if (cache.sequence.empty())
        return cache.script;
    // The last script serves all further connections: with two scripts, connections 0, 1, 2 and 3
    // get scripts 0, 1, 1 and 1. The reference is used after the lock is released, so the sequence
    // must not change while the worker runs.
    return cache.sequence[std::min(n, cache.sequence.size() - 1)];
}

// Serves the requests of a connection that is kept between them; returns
// whether the connection is to be closed at once (without the script's end).
bool serve_kept_connection(ScriptedCache &cache, const CacheScript &script, int fd, size_t slot,
                           StreamDigest &sent_digest)
{
    for (int n = 0; n < script.keep_requests && !cache.stopping; n++) {
        // The first request is waited for by read_request alone. Before each later one the
        // connection may stay idle for idle_close_ms, or 5000 ms when that is not set, and is then
        // closed from this side.
        if (n > 0) {
            // The next request, or the idle connection closed.
            pollfd entry{fd, POLLIN, 0};
            if (poll(&entry, 1, script.idle_close_ms > 0 ? script.idle_close_ms : 5000) <= 0)
                return true;
        }
        std::string request;
        bool ended = read_request(cache, script, fd, request);
        {
            std::lock_guard<std::mutex> guard(cache.lock);
            // All the requests of a connection are joined in one string, while requests counts
            // them. A client that closes an idle connection sends nothing and adds no request.
            cache.connections[slot].received += request;
            if (!request.empty())
                cache.connections[slot].requests++;
        }
        if (ended || request.empty())
            return true;
        // The last request is recorded and then met with a close instead of a reply. With
        // keep_requests at 2, the first is answered and the second is not.
        if (script.last_unanswered && n + 1 == script.keep_requests)
            return true;
        wait_unless_stopping(cache, script.delay_ms);
        if (!send_reply(cache, fd, script, sent_digest))
            return true;
    }
    // Every request was answered, or the cache is being stopped: the caller goes on to the end
    // that the script asks for.
    return false;
}

// Serves one connection from its request to the close of fd, which it owns. The entry in
// connections is made once the request has been read and completed when the connection is over.
void serve_connection(ScriptedCache &cache, int fd)
{
    const CacheScript &script = next_script(cache);
    CacheConnection connection;
    connection.accepted = Clock::now();
    bool kept = script.keep_requests > 0;
    // A kept connection reads its requests in serve_kept_connection instead, as there may be
    // several of them.
    if (script.end != ReplyEnd::CLOSE_AT_ONCE && script.read_request && !kept) {
        connection.peer_ended_request = read_request(cache, script, fd, connection.received);
        connection.requests = connection.received.empty() ? 0 : 1;
    }
    connection.request_read = Clock::now();
    size_t slot;
    {
        std::lock_guard<std::mutex> guard(cache.lock);
        // The index is kept rather than a reference, since a later push_back may move the entries.
        slot = cache.connections.size();
        cache.connections.push_back(connection);
    }
    if (script.end == ReplyEnd::CLOSE_AT_ONCE) {
        close(fd);
        return;
    }
    StreamDigest sent_digest;
    bool sent = true;
    if (kept && serve_kept_connection(cache, script, fd, slot, sent_digest)) {
        // Closed before finished is set, so a test that sees a finished connection knows that the
        // client's side has been given its end.
        close(fd);
        std::lock_guard<std::mutex> guard(cache.lock);
        cache.connections[slot].sent = sent_digest;
        cache.connections[slot].finished = true;
        return;
    }
    if (!kept) {
        wait_unless_stopping(cache, script.delay_ms);
        sent = send_reply(cache, fd, script, sent_digest);
    }
    std::string rest;
    if (script.end == ReplyEnd::RESET) {
        // Lingering for zero seconds makes close drop unsent data and send a reset instead of an
        // orderly end.
        linger hard{1, 0};
        setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    } else {
        // Holding makes sense only for a client that is still there, so a reply that could not be
        // sent skips the wait.
        if (sent && script.end == ReplyEnd::HOLD)
            wait_unless_stopping(cache, script.hold_ms);
        // Half-close and keep reading, so that whatever the client still
        // sends is recorded and never answered with a reset.
        shutdown(fd, SHUT_WR);
        auto start = Clock::now();
        // The loop has no body: read_some collects into rest until the client closes or DRAIN_MS
        // have passed, and each silent 50 ms just starts another round.
        while (elapsed_ms(start) < DRAIN_MS && read_some(fd, rest, 50)) {
        }
    }
    close(fd);
    // The fields and finished change under one lock, so that a reader who finds the connection
    // finished also finds the rest of its data.
    std::lock_guard<std::mutex> guard(cache.lock);
    cache.connections[slot].received += rest;
    cache.connections[slot].sent = sent_digest;
    cache.connections[slot].reply_sent = sent;
    cache.connections[slot].finished = true;
}

// The worker thread. It looks at stopping at least every 50 ms while idle and serves one
// connection at a time; further clients wait in the listener's backlog.
void serve(ScriptedCache *cache)
{
    while (!cache->stopping) {
        pollfd entry{cache->listener, POLLIN, 0};
        if (poll(&entry, 1, 50) <= 0)
            continue;
        int fd = accept(cache->listener, nullptr, nullptr);
        if (fd >= 0)
            serve_connection(*cache, fd);
    }
}

} // namespace

// Goes on after a short write until everything is out. A false result does not tell how much was
// written before the failure. A length of 0 succeeds without a write.
bool write_all(int fd, const char *data, size_t length)
{
    while (length > 0) {
        ssize_t count = write(fd, data, length);
        if (count <= 0)
            return false;
        data += count;
        length -= static_cast<size_t>(count);
    }
    return true;
}

// The worker is joined before the listener is closed, as it still polls that descriptor and a
// closed number could be given to another file meanwhile. A client that keeps its connection open
// can delay the join by up to DRAIN_MS.
ScriptedCache::~ScriptedCache()
{
    stopping = true;
    if (worker.joinable())
        worker.join();
    if (listener >= 0)
        close(listener);
}

namespace {

// address (numeric, of either family) and port as a socket address; its
// length, 0 when address is no numeric address.
socklen_t socket_address(const char *address, int port, sockaddr_storage &storage)
{
    // Cleared first, so that the fields not set below, such as the scope of an IPv6 address, are
    // zero.
    storage = sockaddr_storage{};
    auto *v4 = reinterpret_cast<sockaddr_in *>(&storage);
    auto *v6 = reinterpret_cast<sockaddr_in6 *>(&storage);
    // Both pointers view the same storage, and the family that accepts the text fills it in. Names
    // are not looked up, so "localhost" gives 0.
    if (inet_pton(AF_INET, address, &v4->sin_addr) == 1) {
        v4->sin_family = AF_INET;
        v4->sin_port = htons(static_cast<uint16_t>(port));
        return sizeof *v4;
    }
    if (inet_pton(AF_INET6, address, &v6->sin6_addr) == 1) {
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(static_cast<uint16_t>(port));
        return sizeof *v6;
    }
    return 0;
}

// The port that fd is bound to.
int bound_port_of(int fd)
{
    // Needed when a socket was bound to port 0 and the kernel chose the number. 0 means that it
    // could not be found out.
    sockaddr_storage storage{};
    socklen_t length = sizeof storage;
    if (getsockname(fd, reinterpret_cast<sockaddr *>(&storage), &length) != 0)
        return 0;
    return ntohs(storage.ss_family == AF_INET ? reinterpret_cast<sockaddr_in *>(&storage)->sin_port
                                              : reinterpret_cast<sockaddr_in6 *>(&storage)->sin6_port);
}

// A socket bound to address:port (0: any) that never listens, without
// SO_REUSEADDR, so that no other socket can be bound there: a connect to it
// is refused. -1 when the port is taken there (or address is no address).
int bind_closed(const char *address, int port)
{
    sockaddr_storage storage{};
    socklen_t length = socket_address(address, port, storage);
    if (length == 0)
        return -1;
    // SOCK_CLOEXEC keeps a program started by a test from inheriting the held socket, which would
    // keep the port taken for as long as that program ran.
    int fd = socket(storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd >= 0 && bind(fd, reinterpret_cast<sockaddr *>(&storage), length) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// Binds port on every address of others with bind_closed; true when all
// are bound, which then stay so for the rest of the test program. Where one
// is taken, those bound so far are closed again.
bool hold_beside(int port, const std::vector<const char *> &others)
{
    // The list serves only to undo a partial success. When all are bound, the descriptors are
    // deliberately left open, and an empty list of others succeeds at once.
    std::vector<int> held;
    for (const char *address : others) {
        int fd = bind_closed(address, port);
        if (fd < 0) {
            for (int bound : held)
                close(bound);
            return false;
        }
        held.push_back(fd);
    }
    return true;
}

} // namespace

// Returns a listening socket that the caller has to close, or -1. Port 0 lets the kernel choose,
// and bound_port, which may be null, receives the real number.
int listen_on(const char *address, int port, int backlog, int *bound_port)
{
    sockaddr_storage storage{};
    socklen_t length = socket_address(address, port, storage);
    if (length == 0)
        return -1;
    int fd = socket(storage.ss_family, SOCK_STREAM, 0);
    int on = 1;
    // Allows a fixed port to be bound again while old connections on it are still in TIME_WAIT. If
    // socket failed, this call and bind fail as well and the function returns -1.
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (bind(fd, reinterpret_cast<sockaddr *>(&storage), length) != 0 || listen(fd, backlog) != 0) {
        close(fd);
        return -1;
    }
    if (bound_port != nullptr)
        *bound_port = bound_port_of(fd);
    return fd;
}

// Listens on the first address and holds the same port closed on the others, so that a client
// trying them all is refused everywhere but there. The list must hold at least one address.
int listen_beside_closed(const std::vector<const char *> &addresses, int backlog, int *bound_port)
{
    const std::vector<const char *> others(addresses.begin() + 1, addresses.end());
    for (int attempt = 0; attempt < PORT_ATTEMPTS; attempt++) {
        int port = 0;
        int listener = listen_on(addresses.front(), 0, backlog, &port);
        // Not tried again: the kernel chose the port itself, so a failure here is about the
        // address and another round would not help.
        if (listener < 0)
            return -1;
        if (hold_beside(port, others)) {
            if (bound_port != nullptr)
                *bound_port = port;
            return listener;
        }
        // The port was taken on one of the other addresses. The listener is given up, and the next
        // round lets the kernel choose again.
        close(listener);
    }
    return -1;
}

namespace {

// Serves script on listener, bound to port, from a worker thread.
void serve_on(ScriptedCache &cache, const CacheScript &script, int listener, int port)
{
    cache.script = script;
    cache.listener = listener;
    cache.port = port;
    // Started last, because the worker reads the script, the listener and the sequence without a
    // lock; all of them have to be in place before it runs.
    cache.worker = std::thread(serve, &cache);
}

} // namespace

bool start_cache(ScriptedCache &cache, const CacheScript &script, int port, const char *address)
{
    // The port goes in by value and is overwritten with the one really bound, so a caller who
    // passes 0 finds the number in cache.port.
    int listener = listen_on(address, port, 16, &port);
    if (listener < 0)
        return false;
    serve_on(cache, script, listener, port);
    return true;
}

bool start_cache_beside_closed(ScriptedCache &cache, const CacheScript &script,
                               const std::vector<const char *> &addresses)
{
    int port = 0;
    int listener = listen_beside_closed(addresses, 16, &port);
    if (listener < 0)
        return false;
    serve_on(cache, script, listener, port);
    return true;
}

bool start_cache_sequence(ScriptedCache &cache, const std::vector<CacheScript> &sequence)
{
    // Set before the worker starts. The sequence must not be empty, as its front is taken here;
    // next_script then uses the sequence and not the single script.
    cache.sequence = sequence;
    return start_cache(cache, sequence.front());
}

namespace {


// Waits until every accepted connection is finished; returns them, copied
// under the lock.
std::vector<CacheConnection> finished_connections(ScriptedCache &cache)
{
    // The lock is taken anew for each look, so that the worker can finish its entries in between.
    // With no connection recorded yet the condition holds at once, so a test should call this only
    // after the client has run.
    wait_until(DRAIN_MS + 5000, [&] {
        std::lock_guard<std::mutex> guard(cache.lock);
        return std::all_of(cache.connections.begin(), cache.connections.end(),
                           [](const CacheConnection &c) { return c.finished; });
    });
    // Copies whatever is there even when the wait ran out, so a connection in the result may still
    // be unfinished.
    std::lock_guard<std::mutex> guard(cache.lock);
    return cache.connections;
}

} // namespace

bool wait_for_requests(ScriptedCache &cache, size_t count, int timeout_ms)
{
    return wait_until(timeout_ms, [&] {
        std::lock_guard<std::mutex> guard(cache.lock);
        // Counts recorded connections, not requests: several requests on one kept connection count
        // once, and a kept connection is recorded before its first request is read.
        return cache.connections.size() >= count;
    });
}

bool wait_for_request_bytes(ScriptedCache &cache, size_t bytes, int timeout_ms)
{
    return wait_until(timeout_ms, [&] { return cache.request_bytes >= bytes; });
}

int closed_port(const char *address)
{
    return closed_port_on({address});
}

// Returns 0 when no port could be held on all the addresses. The list must hold at least one
// address, and the first one decides which port is tried on the others.
int closed_port_on(const std::vector<const char *> &addresses)
{
    // The sockets stay bound (without SO_REUSEADDR), but never listen, for
    // the rest of the test program: a connect to them is refused, and no
    // cache that another test starts meanwhile can be given the port.
    const std::vector<const char *> others(addresses.begin() + 1, addresses.end());
    for (int attempt = 0; attempt < PORT_ATTEMPTS; attempt++) {
        int first = bind_closed(addresses.front(), 0);
        if (first < 0)
            return 0;
        int port = bound_port_of(first);
        if (hold_beside(port, others))
            return port;
        close(first);
    }
    return 0;
}

std::vector<CacheConnection> cache_connections(ScriptedCache &cache)
{
    return finished_connections(cache);
}

std::string received(ScriptedCache &cache, size_t n)
{
    std::vector<CacheConnection> connections = finished_connections(cache);
    // An index past the last connection gives an empty string, the same as a connection on which
    // nothing came.
    return n < connections.size() ? connections[n].received : std::string();
}

namespace {

// The multiplication carries changes only towards the higher bits, so the shift brings them back
// down before the next word. As each word is mixed into the result of the one before, the order of
// the words matters.
void digest_word(StreamDigest &digest, uint64_t word)
{
    digest.state = (digest.state ^ word) * 1099511628211u;
    digest.state ^= digest.state >> 29;
}

} // namespace

// Gives the same state however the stream is cut: up to seven bytes wait in pending until a word
// is full. Feeds of 3 and 10 bytes leave 3 waiting, complete the word with 5 and leave 5, just as
// one feed of 13 takes one word and leaves 5.
void digest_feed(StreamDigest &digest, const char *data, size_t length)
{
    digest.size += length;
    // Runs only while a word is partly filled; once the eighth byte completes it, pending_bytes is
    // 0 and the whole words can be taken directly.
    while (length > 0 && digest.pending_bytes != 0) {
        digest.pending |= uint64_t{static_cast<unsigned char>(*data++)} << (8 * digest.pending_bytes);
        length--;
        if (++digest.pending_bytes == 8) {
            digest_word(digest, digest.pending);
            digest.pending = 0;
            digest.pending_bytes = 0;
        }
    }
    for (; length >= 8; data += 8, length -= 8) {
        uint64_t word;
        // Copied because data may not be aligned for a 64-bit read. On a little-endian machine the
        // word equals the one that the byte loops build, lowest byte first, and the result's
        // independence of the cuts rests on that.
        memcpy(&word, data, 8);
        digest_word(digest, word);
    }
    // Fewer than eight bytes are left here and pending is empty if there are any, so they fit
    // without completing a word.
    for (; length > 0; length--)
        digest.pending |= uint64_t{static_cast<unsigned char>(*data++)} << (8 * digest.pending_bytes++);
}

uint64_t digest_value(const StreamDigest &digest)
{
    // Works on a copy, so that the stream can be fed further after its value has been taken.
    StreamDigest last = digest;
    // At most seven bytes are pending and fill the low 56 bits, so their count fits in the top
    // byte without touching them. It tells "a" from "a" followed by a zero byte, which give the
    // same pending word.
    digest_word(last, last.pending ^ (uint64_t{last.pending_bytes} << 56));
    digest_word(last, last.size);
    return last.state;
}

// The same bytes that send_reply sends for generated_bytes of this size, so a test can compare a
// client's output with it.
std::string generated_payload(size_t size)
{
    std::string payload(size, '\0');
    for (size_t i = 0; i < size; i++)
        payload[i] = static_cast<char>(payload_byte(i));
    return payload;
}

namespace {

// Forks, sets up descriptors, limits, terminal, signals and environment in the child as the
// options ask, and executes program there. The parent gets the read ends of the output pipes,
// which finish_client later empties and closes.
ClientProcess start_program(const char *program, const char *argv0, const std::vector<std::string> &args,
                            const RunOptions &options)
{
    int out_pipe[2];
    int err_pipe[2];
    int in_pipe[2] = {-1, -1};
    // True when no input is wanted or when the pair was made. Either way in_pipe[0] becomes the
    // child's standard input and in_pipe[1] is written to by the feeder.
    bool input_made = !options.stdin_pipe ||
                      (options.stdin_socket ? socketpair(AF_UNIX, SOCK_STREAM, 0, in_pipe) : pipe(in_pipe)) == 0;
    int made_out = options.stdout_socket ? socketpair(AF_UNIX, SOCK_STREAM, 0, out_pipe) : pipe(out_pipe);
    if (made_out != 0 || pipe(err_pipe) != 0 || !input_made)
        abort();
    pid_t pid = fork();
    if (pid == 0) {
        if (options.stdin_pipe) {
            dup2(in_pipe[0], STDIN_FILENO);
            close(in_pipe[0]);
            close(in_pipe[1]);
        }
        // Comes after the pipe, so a file wins when both are given. The offset belongs to the open
        // file and therefore holds for the duplicate on standard input too.
        if (!options.stdin_file.empty()) {
            int fd = open(options.stdin_file.c_str(), O_RDONLY);
            lseek(fd, options.stdin_offset, SEEK_SET);
            dup2(fd, STDIN_FILENO);
            close(fd);
        }
        for (const auto &entry : options.environment)
            putenv(const_cast<char *>(entry.c_str()));
        dup2(out_pipe[1], STDOUT_FILENO);
        // With stderr_to_stdout nothing holds the write end of the error pipe once the child runs
        // the program, so the parent sees that pipe end at once and all the text arrives as
        // output.
        dup2(options.stderr_to_stdout ? out_pipe[1] : err_pipe[1], STDERR_FILENO);
        close(out_pipe[0]);
        close(out_pipe[1]);
        close(err_pipe[0]);
        close(err_pipe[1]);
        if (!options.stdout_file.empty()) {
            // Replaces the pipe set up above. The file has to exist, as it is not created, and
            // when opened read-only it makes every write to standard output fail.
            int fd = open(options.stdout_file.c_str(), options.stdout_read_only ? O_RDONLY : O_WRONLY);
            dup2(fd, STDOUT_FILENO);
            close(fd);
        } else if (options.stdout_read_only) {
            // The read end of a pipe as standard output gives the same failing writes without a
            // file. The spare descriptors go with the loop that closes everything from 3 up.
            int ends[2];
            if (pipe(ends) == 0)
                dup2(ends[0], STDOUT_FILENO);
        }
        if (!options.fault.empty()) {
            setenv("LD_PRELOAD", FAULT_INJECT_LIBRARY, 1);
            setenv("CLIENT_TEST_FAULT", options.fault.c_str(), 1);
        }
        if (options.open_files_limit > 0) {
            // Sets the hard limit too, so that an unprivileged program cannot raise it again; the
            // soft limit further down leaves it room to do so.
            rlimit limit{rlim_t(options.open_files_limit), rlim_t(options.open_files_limit)};
            setrlimit(RLIMIT_NOFILE, &limit);
        }
        if (options.open_files_soft_limit > 0) {
            rlimit limit{};
            getrlimit(RLIMIT_NOFILE, &limit);
            limit.rlim_cur = rlim_t(options.open_files_soft_limit);
            setrlimit(RLIMIT_NOFILE, &limit);
        }
        if (!options.stderr_file.empty()) {
            // O_NOCTTY keeps a terminal opened here for the messages from becoming the controlling
            // terminal.
            int fd = open(options.stderr_file.c_str(), O_WRONLY | O_NOCTTY);
            dup2(fd, STDERR_FILENO);
            close(fd);
        }
        // The new session has no controlling terminal, which is what TIOCSCTTY below needs in
        // order to hand it one.
        if (options.new_session)
            setsid();
        if (options.new_session && !options.terminal.empty()) {
            int terminal = open(options.terminal.c_str(), O_RDWR);
            ioctl(terminal, TIOCSCTTY, 0);
            // If one of the standard descriptors was free, open may have returned that number, and
            // it must then stay open.
            if (terminal > STDERR_FILENO)
                close(terminal);
        }
        // Done after all the opens above: open returns the lowest free number, so a descriptor
        // closed earlier would be filled again by the next file.
        if (options.close_stdin)
            close(STDIN_FILENO);
        if (options.close_stdout)
            close(STDOUT_FILENO);
        // Drops what the test program has open, such as the listeners and pipes of other runs, so
        // that the client starts with the standard descriptors only and holds no foreign pipe
        // open.
        for (int fd = 3; fd < 1024; fd++)
            close(fd);
        // Fills the numbers from 3 up with /dev/null after the loop above has emptied them. For 5,
        // with 0 to 2 open, open returns 3 and dup2 makes 4 to 7.
        if (options.inherited_descriptors > 0) {
            rlimit limit{};
            getrlimit(RLIMIT_NOFILE, &limit);
            // The 64 leaves the program some numbers of its own above the filled ones. Raising the
            // hard limit as well takes privileges.
            rlim_t wanted = rlim_t(options.inherited_descriptors) + 64;
            if (limit.rlim_cur < wanted) {
                limit.rlim_cur = wanted;
                limit.rlim_max = std::max(limit.rlim_max, wanted);
                setrlimit(RLIMIT_NOFILE, &limit);
            }
            int null_fd = open("/dev/null", O_RDONLY);
            for (int fd = null_fd + 1; fd < 3 + options.inherited_descriptors; fd++)
                dup2(null_fd, fd);
        }
        if (options.stdout_nonblocking)
            fcntl(STDOUT_FILENO, F_SETFL, fcntl(STDOUT_FILENO, F_GETFL) | O_NONBLOCK);
        sigset_t blocked;
        sigemptyset(&blocked);
        for (int signal_number : options.blocked_signals)
            sigaddset(&blocked, signal_number);
        // The mask survives execve. Setting it outright, also when the list is empty, keeps the
        // client from inheriting signals that the test program has blocked.
        sigprocmask(SIG_SETMASK, &blocked, nullptr);
        signal(SIGINT, options.ignore_sigint ? SIG_IGN : SIG_DFL);
        // An ignored signal stays ignored across execve, and the test program ignores SIGPIPE;
        // without this line the client would run with it ignored too.
        signal(SIGPIPE, SIG_DFL);
        std::vector<char *> argv;
        argv.push_back(const_cast<char *>(argv0));
        for (const auto &arg : args)
            argv.push_back(const_cast<char *>(arg.c_str()));
        argv.push_back(nullptr);
        std::vector<char *> environment;
        // Taken from environ, so it holds the entries set with putenv and setenv above. The extra
        // entries are appended without replacing any, which allows the same name to occur twice.
        for (char **entry = environ; *entry != nullptr; entry++)
            environment.push_back(*entry);
        for (const auto &entry : options.extra_environment)
            environment.push_back(const_cast<char *>(entry.c_str()));
        environment.push_back(nullptr);
        execve(program, argv.data(), environment.data());
        // Reached only when execve fails. _exit leaves out the exit handlers and the buffered
        // output copied from the test program, which would otherwise be run and printed a second
        // time.
        _exit(127);
    }
    // As long as the parent holds a write end itself, reading the pipes would never come to an end
    // of file.
    close(out_pipe[1]);
    close(err_pipe[1]);
    pid_t feeder = -1;
    if (options.stdin_pipe) {
        // Closed before the second fork, so that the feeder does not hold the read end: once the
        // client has gone, its write fails instead of blocking.
        close(in_pipe[0]);
        // A process of its own, so that a large input never blocks the test.
        feeder = fork();
        if (feeder == 0) {
            bool written = write_all(in_pipe[1], options.stdin_data.data(), options.stdin_data.size());
            _exit(written ? 0 : 1);
        }
        // Leaves the feeder as the only writer, so that the client sees the end of its input when
        // the feeder exits.
        close(in_pipe[1]);
    }
    return ClientProcess{pid, out_pipe[0], err_pipe[0], options.stdout_limit, options.timeout_ms,
                         options.digest_stdout, feeder};
}

} // namespace

ClientProcess start_client(const std::vector<std::string> &args, const RunOptions &options)
{
    // A preloaded library needs the dynamically linked twin.
    const char *binary = options.fault.empty() ? CLIENT_BINARY : CLIENT_DYNAMIC_BINARY;
    // The first argument is the same for both binaries, so messages that quote it do not depend on
    // which one runs.
    return start_program(binary, CLIENT_BINARY, args, options);
}

ClientProcess start_program_process(const std::string &program, const std::vector<std::string> &args,
                                    const RunOptions &options)
{
    return start_program(program.c_str(), program.c_str(), args, options);
}

RunResult run_program(const std::string &program, const std::vector<std::string> &args,
                      const RunOptions &options)
{
    ClientProcess process = start_program_process(program, args, options);
    return finish_client(process);
}

namespace {

// How each run of the test under way that a signal ended was ended, for the
// note under every failure of the test.
std::vector<std::string> &signal_endings()
{
    static std::vector<std::string> endings;
    return endings;
}

// GoogleTest calls this for each assertion result. A failure prints the signal endings gathered so
// far in the test, so runs that come after the failing assertion are not in its note.
class SignalNotes : public testing::EmptyTestEventListener {
    void OnTestPartResult(const testing::TestPartResult &result) override
    {
        if (!result.failed())
            return;
        for (const std::string &ending : signal_endings())
            printf("  (in this test %s)\n", ending.c_str());
        fflush(stdout);
    }
    void OnTestEnd(const testing::TestInfo &) override { signal_endings().clear(); }
};

const bool signal_notes_installed = [] {
    // Runs while the program's globals are initialised, before main. The listener list takes over
    // the object and deletes it.
    testing::UnitTest::GetInstance()->listeners().Append(new SignalNotes);
    return true;
}();

} // namespace

// Collects the output until both pipes end, then reaps the client and its feeder. One clock bounds
// the reading and the wait for the end together by timeout_ms. It takes the process over: its
// descriptors are closed afterwards.
RunResult finish_client(ClientProcess &process)
{
    RunResult result;
    auto start = Clock::now();
    while (process.out_fd >= 0 || process.err_fd >= 0) {
        int left = process.timeout_ms - elapsed_ms(start);
        if (left <= 0) {
            result.status.timed_out = true;
            kill(process.pid, SIGKILL);
            break;
        }
        // A pipe that has ended is -1 here. poll passes over negative descriptors and reports no
        // events for them, so one pipe can end long before the other.
        pollfd entries[2] = {{process.out_fd, POLLIN, 0}, {process.err_fd, POLLIN, 0}};
        if (poll(entries, 2, left) <= 0)
            continue;
        int *fds[2] = {&process.out_fd, &process.err_fd};
        std::string *into[2] = {&result.out, &result.err};
        for (int i = 0; i < 2; i++) {
            if (*fds[i] < 0 || entries[i].revents == 0)
                continue;
            char buffer[65536];
            ssize_t count = read(*fds[i], buffer, sizeof buffer);
            if (count > 0 && i == 0 && process.digest_stdout)
                digest_feed(result.out_digest, buffer, static_cast<size_t>(count));
            else if (count > 0) {
                into[i]->append(buffer, static_cast<size_t>(count));
            }
            // At the limit the pipe is closed, so that the client meets a reader that has gone.
            // The output may exceed the limit by the last read. With digest_stdout the text stays
            // empty, so only a limit of 0 takes effect.
            if (count <= 0 || (i == 0 && result.out.size() >= process.stdout_limit)) {
                close(*fds[i]);
                *fds[i] = -1;
            }
        }
    }
    for (int fd : {process.out_fd, process.err_fd})
        if (fd >= 0)
            close(fd);
    // The child may live on with its pipes closed (or given away): the wait
    // for its end is bounded too.
    int status = 0;
    rusage usage{};
    // wait4 reports the resources used by this child alone. A result of 0 means that it is still
    // running.
    while (wait4(process.pid, &status, WNOHANG, &usage) == 0) {
        if (elapsed_ms(start) >= process.timeout_ms) {
            result.status.timed_out = true;
            kill(process.pid, SIGKILL);
            // After the kill the wait may block, as the end is certain; it reaps the child and
            // fills in status and usage.
            wait4(process.pid, &status, 0, &usage);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // The feeder may still be blocked on input that the client never read. The test for a positive
    // number matters: it is -1 without a feeder, and kill with -1 signals every process it may.
    if (process.feeder_pid > 0) {
        kill(process.feeder_pid, SIGKILL);
        waitpid(process.feeder_pid, nullptr, 0);
    }
    // Linux reports this in kilobytes.
    result.peak_rss_kb = usage.ru_maxrss;
    // User and system time together, in whole milliseconds: 1.25 s and 0.5 s give 1000 + 750000 /
    // 1000 = 1750.
    result.cpu_ms = (usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1000 +
                    (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1000;
    if (WIFEXITED(status))
        result.status.code = WEXITSTATUS(status);
    else if (WIFSIGNALED(status))
        result.status.signal = WTERMSIG(status);
    if (result.status.signal != 0) {
        std::ostringstream ending;
        ending << "process " << process.pid << " was " << result.status;
        // Noted for every end by a signal, also one that the test expects; it is printed only if
        // the test fails.
        signal_endings().push_back(ending.str());
    }
    return result;
}

ExitStatus ended_by(int signal_number)
{
    // finish_client sets only the signal for such an end and leaves the code alone, so the -1 has
    // to agree with the code that an unset status carries.
    return ExitStatus{-1, signal_number};
}

bool operator==(const ExitStatus &a, const ExitStatus &b)
{
    // timed_out is left out, so a client killed when its time was up compares equal to
    // ended_by(SIGKILL). Only the printed form tells the two apart.
    return a.code == b.code && a.signal == b.signal;
}

std::ostream &operator<<(std::ostream &out, const ExitStatus &status)
{
    if (status.signal == 0)
        return out << "exit status " << status.code;
    out << "ended by signal " << status.signal << " (" << strsignal(status.signal) << ")";
    return status.timed_out ? out << " when its time was up" : out;
}

// Reads up to size bytes from a client that goes on running. It may return fewer, when the time
// runs out or the output ends, and leaves the process to be passed to finish_client.
std::string read_client_output(ClientProcess &process, size_t size, int timeout_ms)
{
    std::string out;
    auto start = Clock::now();
    while (process.out_fd >= 0 && out.size() < size) {
        int left = timeout_ms - elapsed_ms(start);
        if (left <= 0)
            break;
        pollfd entry{process.out_fd, POLLIN, 0};
        if (poll(&entry, 1, left) <= 0)
            continue;
        char buffer[65536];
        // Never asks for more than is still wanted, so later output stays in the pipe for
        // finish_client, whose result does not repeat what was read here.
        ssize_t count = read(process.out_fd, buffer, std::min(sizeof buffer, size - out.size()));
        if (count <= 0) {
            close(process.out_fd);
            // Tells finish_client that this pipe has ended, so it is neither polled nor closed a
            // second time.
            process.out_fd = -1;
            break;
        }
        out.append(buffer, static_cast<size_t>(count));
    }
    return out;
}

RunResult run_client(const std::vector<std::string> &args, const RunOptions &options)
{
    ClientProcess process = start_client(args, options);
    return finish_client(process);
}

std::vector<std::string> at_cache(const ScriptedCache &cache, std::vector<std::string> args)
{
    // The port is known only after the cache has started. The options go to the front of the copy,
    // ahead of the arguments of the test.
    args.insert(args.begin(), {"-h", "127.0.0.1", "-p", std::to_string(cache.port)});
    return args;
}

RunResult run_check(ScriptedCache &cache, const std::vector<CacheScript> &sequence,
                    const std::vector<std::string> &args, const std::string &refused_port)
{
    // The element at index 3 is the port. With an empty sequence no cache is started and it stays
    // refused_port, so the check meets a refused connection.
    std::vector<std::string> all = {"-h", "127.0.0.1", "-p", refused_port, "--check", "--interval=0"};
    if (!sequence.empty()) {
        if (!start_cache_sequence(cache, sequence))
            ADD_FAILURE() << "the scripted cache did not start";
        all[3] = std::to_string(cache.port);
    }
    // The caller's options come after the defaults and before the URL, which stays last.
    all.insert(all.end(), args.begin(), args.end());
    all.push_back("http://a/");
    return run_client(all);
}

std::string usage_text(const std::string &argv0)
{
    return "Usage: " + argv0 +
           " [-arsv] [-i IMS] [-h remote host] [-l local host] [-p port] [-m method] [-t count] [-I ping-interval] [-H 'strings'] url\n"
           "Options:\n"
           "    -P file      PUT request.\n"
           "    -a           Do NOT include Accept: header.\n"
           "    -r           Force cache to reload URL.\n"
           "    -s           Silent.  Do not print data to stdout.\n"
           "    -v           Verbose. Print outgoing message to stderr.\n"
           "    -i IMS       If-Modified-Since time (in Epoch seconds).\n"
           "    -h host      Retrieve URL from cache on hostname.  Default is localhost.\n"
           "    -l host      Specify a local IP address to bind to.  Default is none.\n"
           "    -p port      Port number of cache.  Default is 3128.\n"
           "    -m method    Request method, default is GET.\n"
           "    -t count     Trace count cache-hops\n"
           "    -g count     Ping mode, \"count\" iterations (0 to loop until interrupted).\n"
           "    -I interval  Ping interval in seconds (default 1 second).\n"
           "    -H 'string'  Extra headers to send. Use '\\n' for new lines.\n";
}

std::string try_help_text()
{
    return "Try 'client --help' for more information.\n";
}

namespace {

// The temporary files and directories of the test under way.
std::vector<std::string> &temporary_paths()
{
    static std::vector<std::string> paths;
    return paths;
}

// Removes what is left of them when a test ends, however it ended.
class TemporarySweeper : public testing::EmptyTestEventListener {
    void OnTestEnd(const testing::TestInfo &) override
    {
        // remove_all copes with files, whole directories and paths that have gone already, and the
        // error_code form does not throw. This runs after a failed test too, but not when the test
        // program itself is killed.
        for (const std::string &path : temporary_paths()) {
            std::error_code ignored;
            std::filesystem::remove_all(path, ignored);
        }
        temporary_paths().clear();
    }
};

const bool sweeper_installed = [] {
    testing::UnitTest::GetInstance()->listeners().Append(new TemporarySweeper);
    return true;
}();

// Why the probe (run by unshare) fails, or empty when it runs: the reason
// names what the test needs, then what unshare said.
std::string namespace_unavailable(const std::vector<std::string> &probe, const char *need)
{
    // The checks go from cheap to costly: the rights, the tool, and then a real trial, since a
    // container may forbid namespaces even to root.
    if (geteuid() != 0)
        return std::string("needs root for ") + need;
    if (access("/usr/bin/unshare", X_OK) != 0)
        return std::string("needs unshare (util-linux) for ") + need;
    RunResult result = run_program("/usr/bin/unshare", probe, {.timeout_ms = 10000});
    if (result.status == 0)
        return "";
    // Only the first line of the message. Without a line end find returns npos, and substr then
    // takes the whole text.
    std::string said = result.err.substr(0, result.err.find('\n'));
    return std::string(need) + " cannot be made here: " + (said.empty() ? "unshare failed" : said);
}

} // namespace

std::string private_mount_unavailable()
{
    // The trial runs on the first call only; later tests get the stored reason.
    static const std::string reason =
        namespace_unavailable({"--mount", "--propagation", "private", "true"}, "a mount namespace of its own");
    return reason;
}

std::string private_network_unavailable()
{
    // A missing ip command is reported on stderr, where namespace_unavailable picks up the reason.
    // If no interface of type dummy can be made, one of type ifb will do, and the status of that
    // last command decides.
    static const std::string reason = namespace_unavailable(
        {"--net", "sh", "-c",
         "command -v ip >/dev/null || { echo 'no ip command (iproute2)' >&2; exit 1; }; "
         "ip link add probe0 type dummy 2>/dev/null || ip link add probe0 type ifb"},
        "a network namespace of its own with a dummy interface");
    return reason;
}

std::string make_temp_file(const std::string &content)
{
    // An array and not a pointer to the literal, because mkstemp writes the chosen name over the X
    // characters.
    char path[] = "/tmp/client-test-XXXXXX";
    int fd = mkstemp(path);
    if (fd < 0)
        abort();
    // Entered before the content is written, so the sweeper knows the file from the moment it
    // exists.
    temporary_paths().push_back(path);
    if (!write_all(fd, content.data(), content.size()))
        abort();
    close(fd);
    return path;
}

std::string make_temp_dir()
{
    char path[] = "/tmp/client-test-XXXXXX";
    if (mkdtemp(path) == nullptr)
        abort();
    temporary_paths().push_back(path);
    return path;
}

void remove_temp_file(const std::string &path)
{
    // For files only: unlink does not remove a directory, yet the path is taken off the list
    // below, so the sweeper would leave a directory from make_temp_dir behind.
    unlink(path.c_str());
    auto &paths = temporary_paths();
    paths.erase(std::remove(paths.begin(), paths.end(), path), paths.end());
}

int elapsed_ms(Clock::time_point since)
{
    // Rounds down to whole milliseconds. An int holds about 24 days of them, far more than the
    // bounds used here.
    return static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since).count());
}
