// SPDX-License-Identifier: MIT
// The harness's own promises about ports: a port that a test holds on
// several addresses is held on each of them, so that no other listener
// can take it there and a connect there is refused.
#include "tests/harness.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// What a bind of address:port meets, and what a connect to it meets: 0 or
// the errno of the failure.
struct Attempts {
    int bind_error = 0;
    int connect_error = 0;
};

Attempts attempts_on(const char *address, int port)
{
    sockaddr_in target{};
    target.sin_family = AF_INET;
    target.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, address, &target.sin_addr);
    Attempts seen;
    int binder = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int on = 1;
    setsockopt(binder, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (bind(binder, reinterpret_cast<sockaddr *>(&target), sizeof target) != 0)
        seen.bind_error = errno;
    close(binder);
    int connector = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (connect(connector, reinterpret_cast<sockaddr *>(&target), sizeof target) != 0)
        seen.connect_error = errno;
    close(connector);
    return seen;
}

TEST(Harness, PortHeldOnEveryAddress)
{
    ScriptedCache cache;
    ASSERT_TRUE(start_cache_beside_closed(cache, {"HTTP/1.0 200 OK\r\n\r\n"}, {"127.0.0.2", "127.0.0.1", "127.0.0.3"}));
    int listening_port = 0;
    int listener = listen_beside_closed({"127.0.0.1", "127.0.0.2"}, 1, &listening_port);
    ASSERT_GE(listener, 0);
    struct Case {
        const char *name;
        int port;
        std::vector<const char *> listening; // where a connect is taken
        std::vector<const char *> closed;    // where it is refused
    } cases[] = {
        {"closed_port_on", closed_port_on({"127.0.0.2", "127.0.0.1"}), {}, {"127.0.0.2", "127.0.0.1"}},
        {"start_cache_beside_closed", cache.port, {"127.0.0.2"}, {"127.0.0.1", "127.0.0.3"}},
        {"listen_beside_closed", listening_port, {"127.0.0.1"}, {"127.0.0.2"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_NE(c.port, 0);
        for (const char *address : c.listening) {
            Attempts seen = attempts_on(address, c.port);
            EXPECT_EQ(seen.bind_error, EADDRINUSE) << address;
            EXPECT_EQ(seen.connect_error, 0) << address;
        }
        for (const char *address : c.closed) {
            Attempts seen = attempts_on(address, c.port);
            EXPECT_EQ(seen.bind_error, EADDRINUSE) << address << ": " << strerror(seen.bind_error);
            EXPECT_EQ(seen.connect_error, ECONNREFUSED) << address << ": " << strerror(seen.connect_error);
        }
    }
    close(listener);
}

} // namespace
