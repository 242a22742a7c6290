// SPDX-License-Identifier: MIT
// TLS sessions of their own, in this process as an event loop drives them:
// several at once on sockets that do not block, each call made when a small
// poll loop finds its socket ready, against scripted TLS caches of
// tls_peer.cpp (one per session, so that their handshakes overlap).
#include "client/net/tls.h"
#include "client/records.h"
#include "client/report/output.h"
#include "tests/skip.h"
#include "tests/tls_peer.h"

#include <arpa/inet.h>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <memory>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <regex>
#include <sys/socket.h>
#include <unistd.h>

namespace {

constexpr int LOOP_LIMIT_MS = 10000;

// One connection of the loop, from the handshake to the reply's end.
struct Drive {
    enum class Step { HANDSHAKE, SEND, RECEIVE, DONE };
    std::string host; // -h's text: a name or an address literal, bracketed or not
    RunSettings settings;
    int sock = -1;
    TlsSession *session = nullptr;
    Step step = Step::HANDSHAKE;
    Step last = Step::DONE; // the step it ends after
    std::string request;
    size_t sent = 0;
    std::string received;
    std::string protocol;
    std::string failure; // the reason of a failed call
    short events = 0;    // what it waits for
    TextBuffer reason{};
};

// A loopback connection to address:port, that does not block once made.
int connect_to(const std::string &address, int port)
{
    sockaddr_storage peer{};
    socklen_t length = 0;
    auto *v4 = reinterpret_cast<sockaddr_in *>(&peer);
    auto *v6 = reinterpret_cast<sockaddr_in6 *>(&peer);
    if (inet_pton(AF_INET, address.c_str(), &v4->sin_addr) == 1) {
        v4->sin_family = AF_INET;
        v4->sin_port = htons(static_cast<uint16_t>(port));
        length = sizeof *v4;
    } else if (inet_pton(AF_INET6, address.c_str(), &v6->sin6_addr) == 1) {
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(static_cast<uint16_t>(port));
        length = sizeof *v6;
    } else {
        return -1;
    }
    int sock = socket(peer.ss_family, SOCK_STREAM, 0);
    if (sock < 0)
        return -1;
    if (connect(sock, reinterpret_cast<sockaddr *>(&peer), length) != 0 ||
        fcntl(sock, F_SETFL, fcntl(sock, F_GETFL) | O_NONBLOCK) != 0) {
        close(sock);
        return -1;
    }
    return sock;
}

// Makes the drive's calls until one must wait (its events then set) or it
// is done.
void advance(Drive &drive)
{
    char buffer[4096];
    while (drive.step != Drive::Step::DONE) {
        if (drive.step == Drive::Step::HANDSHAKE) {
            int events = tls_session_handshake(drive.session, drive.reason);
            if (events > 0) {
                drive.events = static_cast<short>(events);
                return;
            }
            if (events < 0) {
                drive.failure = drive.reason.data();
                drive.step = Drive::Step::DONE;
                return;
            }
            tls_session_protocol(drive.session, drive.reason);
            drive.protocol = drive.reason.data();
            drive.step = drive.last == Drive::Step::HANDSHAKE ? Drive::Step::DONE : Drive::Step::SEND;
            continue;
        }
        ssize_t count = 0;
        if (drive.step == Drive::Step::SEND) {
            count = tls_session_send(drive.session, drive.request.data() + drive.sent,
                                     drive.request.size() - drive.sent, drive.reason);
            if (count > 0 && (drive.sent += static_cast<size_t>(count)) == drive.request.size())
                drive.step = drive.last == Drive::Step::SEND ? Drive::Step::DONE : Drive::Step::RECEIVE;
        } else {
            count = tls_session_receive(drive.session, buffer, sizeof buffer, drive.reason);
            if (count > 0)
                drive.received.append(buffer, static_cast<size_t>(count));
            else if (count == 0)
                drive.step = Drive::Step::DONE;
        }
        if (count < 0 && errno == EAGAIN && tls_session_pending(drive.session))
            continue;
        if (count < 0 && errno == EAGAIN) {
            drive.events = drive.step == Drive::Step::SEND ? POLLOUT : POLLIN;
            return;
        }
        if (count < 0) {
            drive.failure = errno == EPROTO ? drive.reason.data() : strerror(errno);
            drive.step = Drive::Step::DONE;
        }
    }
}

// Drives them all at once to their ends, or to the loop's limit: each call
// is made when a wait of them all finds its socket ready.
void drive_all(std::vector<std::unique_ptr<Drive>> &drives)
{
    auto start = Clock::now();
    for (;;) {
        std::vector<pollfd> waiting;
        for (auto &drive : drives) {
            if (drive->step == Drive::Step::DONE)
                continue;
            advance(*drive);
            if (drive->step == Drive::Step::DONE)
                continue;
            waiting.push_back(pollfd{drive->sock, drive->events, 0});
        }
        if (waiting.empty() ||
            std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count() > LOOP_LIMIT_MS)
            return;
        poll(waiting.data(), waiting.size(), 100);
    }
}

// The peer's address for -h's text: a name is this host's IPv4 loopback.
std::string address_of(const std::string &host)
{
    if (host.front() == '[')
        return host.substr(1, host.size() - 2);
    return host == "localhost" ? "127.0.0.1" : host;
}

class TlsSessions : public testing::Test {
protected:
    void SetUp() override
    {
#if !CLIENT_HAVE_TLS
        SKIP_UNLESS(false, "this build of the client has no TLS (no OpenSSL headers: Debian package libssl-dev)");
#endif
        std::string why;
        certs = test_certificates(&why);
        SKIP_UNLESS(!certs.empty(), why);
        // The context of the whole test program: verified against the test CA.
        static std::string ca_file = certs + "/ca.pem";
        static bool prepared = false;
        if (!prepared) {
            RunSettings settings;
            settings.tls = true;
            settings.ca_file = ca_file.c_str();
            tls_prepare(settings);
            prepared = true;
        }
    }

    void TearDown() override
    {
        for (auto &drive : drives) {
            tls_session_end(drive->session);
            if (drive->sock >= 0)
                close(drive->sock);
        }
    }

    // A drive of a new session to peer for host, with the request; false
    // where the connection or the session could not be made.
    bool start_drive(const TlsPeer &peer, const std::string &host, const std::string &request)
    {
        auto drive = std::make_unique<Drive>();
        drive->host = host;
        drive->settings.cache_host = drive->host.c_str();
        drive->settings.port = peer.port;
        drive->request = request;
        drive->sock = connect_to(address_of(host), peer.port);
        if (drive->sock >= 0)
            drive->session = tls_session_start(drive->sock, drive->settings, drive->reason);
        bool started = drive->session != nullptr;
        drives.push_back(std::move(drive));
        return started;
    }

    std::string certs;
    std::vector<std::unique_ptr<TlsPeer>> peers; // stopped after the drives' ends, which their last reads wait for
    std::vector<std::unique_ptr<Drive>> drives;
};

// Eight sessions at once, by name and by address (bracketed or not), each
// to a cache of its own: each comes up, sends its request, reads its own
// reply whole to close_notify, and its end sends close_notify.
TEST_F(TlsSessions, ManyAtOnceEachItsOwn)
{
    const char *hosts[] = {"localhost", "127.0.0.1", "[::1]", "::1"};
    for (int i = 0; i < 8; i++) {
        std::string host = hosts[i % 4];
        TlsScript script;
        script.reply = "HTTP/1.0 200 OK\r\n\r\nreply " + std::to_string(i) + " " + std::string(20000, 'a' + i);
        peers.push_back(std::make_unique<TlsPeer>());
        ASSERT_TRUE(start_tls_peer(*peers.back(), script, certs, address_of(host).c_str()));
        ASSERT_TRUE(
            start_drive(*peers.back(), host, "GET http://cache.test/" + std::to_string(i) + " HTTP/1.0\r\n\r\n"))
            << drives.back()->reason.data();
    }
    drive_all(drives);
    for (size_t i = 0; i < drives.size(); i++) {
        Drive &drive = *drives[i];
        SCOPED_TRACE(drive.host);
        EXPECT_EQ(drive.failure, "");
        EXPECT_TRUE(std::regex_match(drive.protocol, std::regex("TLSv1\\.3 TLS_[A-Z0-9_]+"))) << drive.protocol;
        EXPECT_EQ(drive.received, peers[i]->script.reply);
        tls_session_end(drive.session);
        drive.session = nullptr;
        close(drive.sock);
        drive.sock = -1;
        std::vector<TlsConnection> connections = tls_connections(*peers[i]);
        ASSERT_EQ(connections.size(), 1u);
        EXPECT_EQ(connections[0].received, drive.request);
        EXPECT_EQ(connections[0].server_name, drive.host == "localhost" ? "localhost" : "");
        EXPECT_EQ(connections[0].client_end, "close_notify");
    }
}

// A certificate that does not verify fails its session's handshake with
// the reason the blocking path gives, beside sessions that come up.
TEST_F(TlsSessions, AFailedVerificationGivesTheReason)
{
    struct Case {
        const char *certificate;
        const char *host;
        const char *reason; // "" for a session that comes up
    } cases[] = {
        {"unknown-ca", "localhost", "certificate verify failed: unable to get local issuer certificate"},
        {"wrong-name", "localhost", "certificate verify failed: hostname mismatch"},
        {"wrong-name", "127.0.0.1", "certificate verify failed: IP address mismatch"},
        {"wrong-name", "[::1]", "certificate verify failed: IP address mismatch"},
        {"expired", "localhost", "certificate verify failed: certificate has expired"},
        {"cache", "localhost", ""},
    };
    for (const auto &c : cases) {
        TlsScript script;
        script.certificate = c.certificate;
        peers.push_back(std::make_unique<TlsPeer>());
        ASSERT_TRUE(start_tls_peer(*peers.back(), script, certs, address_of(c.host).c_str()));
        ASSERT_TRUE(start_drive(*peers.back(), c.host, ""));
        drives.back()->last = Drive::Step::HANDSHAKE;
    }
    drive_all(drives);
    for (size_t i = 0; i < drives.size(); i++) {
        SCOPED_TRACE(std::string(cases[i].certificate) + " for " + cases[i].host);
        EXPECT_EQ(drives[i]->failure, cases[i].reason);
        EXPECT_EQ(drives[i]->protocol.empty(), cases[i].reason[0] != '\0');
    }
}

// A session whose cache has reset the connection: sends to it fail with
// the socket's reason, and neither they nor the session's end raise
// SIGPIPE. The signal is held back in this thread meanwhile, so that one
// raised is seen pending rather than ending the test program.
TEST_F(TlsSessions, AResetConnectionRaisesNoSignal)
{
    struct Case {
        const char *what;
        int sends_after_reset;
    } cases[] = {
        {"the end alone", 0},
        {"sends, then the end", 3},
    };
    sigset_t broken_pipe;
    sigset_t mask_before;
    sigemptyset(&broken_pipe);
    sigaddset(&broken_pipe, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &broken_pipe, &mask_before);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        TlsScript script;
        script.end = TlsEnd::RESET;
        TlsPeer peer;
        ASSERT_TRUE(start_tls_peer(peer, script, certs));
        ASSERT_TRUE(start_drive(peer, "127.0.0.1", "GET http://cache.test/ HTTP/1.0\r\n\r\n"));
        Drive &drive = *drives.back();
        drive.last = Drive::Step::SEND;
        drive_all(drives);
        ASSERT_EQ(drive.failure, "");
        ASSERT_EQ(tls_connections(peer).size(), 1u); // its reply written and the connection reset
        pollfd state{drive.sock, 0, 0};
        EXPECT_EQ(poll(&state, 1, 2000), 1) << "the reset has come";
        for (int i = 0; i < c.sends_after_reset; i++) {
            SCOPED_TRACE(i);
            EXPECT_EQ(tls_session_send(drive.session, "more", 4, drive.reason), -1);
            EXPECT_TRUE(errno == ECONNRESET || errno == EPIPE) << strerror(errno);
        }
        tls_session_end(drive.session);
        drive.session = nullptr;
        sigset_t pending;
        sigpending(&pending);
        EXPECT_EQ(sigismember(&pending, SIGPIPE), 0) << "SIGPIPE was raised";
        if (sigismember(&pending, SIGPIPE) == 1) {
            int taken = 0;
            sigwait(&broken_pipe, &taken);
        }
    }
    pthread_sigmask(SIG_SETMASK, &mask_before, nullptr);
}

} // namespace
