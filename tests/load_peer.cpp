// SPDX-License-Identifier: MIT
// The scripted cache of the load tests: a thread per connection, each
// reading requests and answering them for as long as the client keeps the
// connection.
#include "tests/load_peer.h"

#include <algorithm>
#include <cstdlib>
#include <poll.h>
#include <strings.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

namespace {

constexpr int POLL_STEP_MS = 50;       // how often a waiting thread looks whether the peer stops
constexpr int FINISH_WAIT_MS = 10000;  // bound on waiting for the client to close its connections
constexpr int IO_LIMIT_S = 10;         // no read or write of a connection blocks longer


// The plain socket as a transport: the session is the descriptor.
struct PlainSession {
    int fd;
};

void *plain_open(void *, int fd)
{
    return new PlainSession{fd};
}

size_t plain_pending(void *)
{
    return 0;
}

long plain_read(void *session, char *into, size_t size)
{
    return read(static_cast<PlainSession *>(session)->fd, into, size);
}

bool plain_write(void *session, const char *data, size_t size)
{
    return write_all(static_cast<PlainSession *>(session)->fd, data, size);
}

void plain_close(void *session)
{
    delete static_cast<PlainSession *>(session);
}

// The length of the first request in input, head and Content-length body;
// 0 while it is not all there.
size_t request_length(const std::string &input)
{
    size_t head_end = input.find("\r\n\r\n");
    if (head_end == std::string::npos)
        return 0;
    size_t body_length = 0;
    for (size_t at = input.find("\r\n") + 2; at < head_end + 2;) {
        size_t line_end = input.find("\r\n", at);
        if (strncasecmp(input.c_str() + at, "Content-length:", 15) == 0)
            body_length = strtoull(input.c_str() + at + 15, nullptr, 10);
        at = line_end + 2;
    }
    size_t length = head_end + 4 + body_length;
    return input.size() >= length ? length : 0;
}

// The target of the request line "METHOD TARGET VERSION".
std::string request_target(const std::string &input)
{
    size_t start = input.find(' ');
    if (start == std::string::npos)
        return "";
    size_t end = input.find_first_of(" \r", start + 1);
    return input.substr(start + 1, end == std::string::npos ? std::string::npos : end - start - 1);
}

// Sleeps for ms, or less when the peer stops.
void pause_unless_stopping(const LoadPeer &peer, int ms)
{
    for (auto start = Clock::now(); !peer.stopping && elapsed_ms(start) < ms;)
        std::this_thread::sleep_for(std::chrono::milliseconds(std::min(5, ms)));
}

// More bytes of the connection into input; false at its end, on a failure
// or when the peer stops.
bool read_more(LoadPeer &peer, int fd, void *session, std::string &input)
{
    const LoadTransport &transport = peer.transport;
    while (!peer.stopping && transport.pending(session) == 0) {
        pollfd entry{fd, POLLIN, 0};
        if (poll(&entry, 1, POLL_STEP_MS) > 0)
            break;
    }
    if (peer.stopping)
        return false;
    char buffer[16384];
    long count = transport.read(session, buffer, sizeof buffer);
    if (count <= 0)
        return false;
    input.append(buffer, static_cast<size_t>(count));
    return true;
}

// Whether the script has the peer answer no more.
bool gone_silent(const LoadPeer &peer)
{
    return peer.script.silent_after_ms > 0 && elapsed_ms(peer.started) >= peer.script.silent_after_ms;
}

void serve_connection(LoadPeer *peer, int fd, size_t index)
{
    // No read or write blocks for long: a client that stops reading cannot
    // hold the peer past its end.
    timeval limit{IO_LIMIT_S, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    const LoadTransport &transport = peer->transport;
    void *session = transport.open(transport.context, fd);
    if (session != nullptr) {
        peer->sessions++;
        std::string input;
        bool stalled = false;
        while (!peer->stopping) {
            size_t length = request_length(input);
            if (length == 0) {
                if (!read_more(*peer, fd, session, input))
                    break;
                continue;
            }
            std::string url = request_target(input);
            input.erase(0, length);
            {
                std::lock_guard<std::mutex> guard(peer->lock);
                peer->requests.push_back(LoadRequest{url, index, Clock::now()});
            }
            if (!stalled && peer->script.stall_ms > 0)
                pause_unless_stopping(*peer, peer->script.stall_ms);
            stalled = true;
            pause_unless_stopping(*peer, peer->script.delay_ms);
            if (gone_silent(*peer)) {
                // Unanswered: what else comes is read and dropped, until the close.
                while (read_more(*peer, fd, session, input))
                    input.clear();
                break;
            }
            std::string reply = load_reply(peer->script, url);
            if (!transport.write(session, reply.data(), reply.size()))
                break;
            peer->replies++;
        }
        transport.close(session);
    }
    close(fd);
    peer->open--;
}

void accept_connections(LoadPeer *peer)
{
    while (!peer->stopping) {
        pollfd entry{peer->listener, POLLIN, 0};
        if (poll(&entry, 1, POLL_STEP_MS) <= 0)
            continue;
        int fd = accept4(peer->listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1)); // out of descriptors, for a moment
            continue;
        }
        size_t index = peer->accepted++;
        peer->open++;
        std::lock_guard<std::mutex> guard(peer->lock);
        peer->workers.emplace_back(serve_connection, peer, fd, index);
    }
}


} // namespace

LoadPeer::~LoadPeer()
{
    stopping = true;
    if (acceptor.joinable())
        acceptor.join();
    for (std::thread &worker : workers)
        worker.join();
    if (listener >= 0)
        close(listener);
}

bool start_load_peer(LoadPeer &peer, const LoadScript &script, const LoadTransport &transport, const char *address,
                     int port)
{
    rlimit files{};
    if (getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
        files.rlim_cur = files.rlim_max;
        setrlimit(RLIMIT_NOFILE, &files);
    }
    peer.script = script;
    peer.transport = transport;
    if (peer.transport.open == nullptr)
        peer.transport = LoadTransport{nullptr, plain_open, plain_pending, plain_read, plain_write, plain_close};
    peer.started = Clock::now();
    peer.listener = listen_on(address, port, 4096, &peer.port);
    if (peer.listener < 0)
        return false;
    peer.acceptor = std::thread(accept_connections, &peer);
    return true;
}

void stop_listening(LoadPeer &peer)
{
    peer.stopping = true;
    if (peer.acceptor.joinable())
        peer.acceptor.join();
    if (peer.listener >= 0)
        close(peer.listener);
    peer.listener = -1;
}

bool wait_for_open_connections(LoadPeer &peer, size_t count, int timeout_ms)
{
    return wait_until(timeout_ms, [&] { return peer.open >= count; });
}

bool wait_for_busy_connections(LoadPeer &peer, size_t count, size_t requests, int timeout_ms)
{
    return wait_until(timeout_ms, [&] {
        std::vector<size_t> carried(peer.accepted);
        std::lock_guard<std::mutex> guard(peer.lock);
        for (const LoadRequest &request : peer.requests)
            if (request.connection < carried.size())
                carried[request.connection]++;
        return static_cast<size_t>(std::count_if(carried.begin(), carried.end(),
                                                 [&](size_t carried_here) { return carried_here >= requests; })) >=
               count;
    });
}

std::vector<LoadRequest> load_requests(LoadPeer &peer)
{
    wait_until(FINISH_WAIT_MS, [&] {
        pollfd entry{peer.listener, POLLIN, 0};
        return peer.open == 0 && poll(&entry, 1, 0) == 0;
    });
    std::lock_guard<std::mutex> guard(peer.lock);
    return peer.requests;
}

std::string load_reply(const LoadScript &script, const std::string &url)
{
    bool miss = !script.miss_marker.empty() && url.find(script.miss_marker) != std::string::npos;
    return "HTTP/1.1 " + script.status + "\r\nContent-Length: " + std::to_string(script.body.size()) +
           "\r\nX-Cache: " + (miss ? "MISS" : "HIT") + "\r\n\r\n" + script.body;
}

std::vector<std::string> at_peer(const LoadPeer &peer, std::vector<std::string> args)
{
    args.insert(args.begin(), {"-h", "127.0.0.1", "-p", std::to_string(peer.port)});
    return args;
}
