// SPDX-License-Identifier: MIT
// A scripted cache for load tests on 127.0.0.1: it takes many connections at
// once (a thread each), keeps every one open for as many HTTP/1.1 requests
// as come, answers each with a Content-Length reply and an X-Cache verdict,
// and records every request (its URL, its connection, when it came). It can
// hold each connection's first reply back once, and delay every reply. A
// transport other than the plain socket (TLS) plugs in through its four
// functions.
#ifndef TESTS_LOAD_PEER_H
#define TESTS_LOAD_PEER_H

#include "tests/harness.h"

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

struct LoadScript {
    std::string status = "200 OK"; // the status of every reply
    std::string body = "hello\n";   // and its body
    std::string miss_marker;      // a request whose URL holds this is a MISS; every other a HIT
    int delay_ms = 0;             // before every reply
    int stall_ms = 0;             // once per connection, before the reply to its first request
    int silent_after_ms = 0;      // from the peer's start: no reply is written after this long, the
                                  // connections held open unanswered until the client closes them
};

struct LoadRequest {
    std::string url;           // the request target
    size_t connection = 0;     // the connection it came on, counted from 0 in accept order
    Clock::time_point arrived; // when its head (and body) had come
};

// A session over an accepted socket. open makes one (nullptr when its
// handshake fails); pending tells how many bytes it holds already read, so
// that a read is tried without waiting for the socket; read gives bytes, 0
// at the end, below 0 on failure.
struct LoadTransport {
    void *context = nullptr;
    void *(*open)(void *context, int fd) = nullptr;
    size_t (*pending)(void *session) = nullptr;
    long (*read)(void *session, char *into, size_t size) = nullptr;
    bool (*write)(void *session, const char *data, size_t size) = nullptr;
    void (*close)(void *session) = nullptr;
};

struct LoadPeer {
    int listener = -1;
    int port = 0;
    LoadScript script;
    LoadTransport transport; // its open unset: the plain socket
    std::thread acceptor;
    std::atomic<bool> stopping{false};
    std::mutex lock;
    std::vector<std::thread> workers;  // one per connection, under lock
    std::vector<LoadRequest> requests; // in the order they came, under lock
    std::atomic<size_t> accepted{0};   // connections accepted so far
    std::atomic<size_t> sessions{0};   // of them, those whose session opened (the handshake done)
    std::atomic<size_t> open{0};       // connections open now
    std::atomic<size_t> replies{0};    // replies written whole
    Clock::time_point started;         // when the peer began to listen

    ~LoadPeer();
};

// Starts the peer on an ephemeral port of 127.0.0.1, or on address and port
// where given (raising this process's soft limit of open files to its hard
// one, for the connections); false when it cannot listen.
bool start_load_peer(LoadPeer &peer, const LoadScript &script, const LoadTransport &transport = {},
                     const char *address = "127.0.0.1", int port = 0);
// Stops taking connections and closes the listener, so that connects to it
// are refused; the connections open end too.
void stop_listening(LoadPeer &peer);
// Waits up to timeout_ms until count connections are open at once.
bool wait_for_open_connections(LoadPeer &peer, size_t count, int timeout_ms);
// Waits up to timeout_ms until count connections have each carried at least
// requests requests.
bool wait_for_busy_connections(LoadPeer &peer, size_t count, size_t requests, int timeout_ms);
// Waits (bounded) until every connection accepted has been closed, and
// returns the requests that came.
std::vector<LoadRequest> load_requests(LoadPeer &peer);
// Arguments that point the client at the peer: -h 127.0.0.1 -p PORT.
std::vector<std::string> at_peer(const LoadPeer &peer, std::vector<std::string> args);
// The reply the peer gives to a request for url.
std::string load_reply(const LoadScript &script, const std::string &url);

#endif
