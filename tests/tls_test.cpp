// SPDX-License-Identifier: MIT
// TLS to the cache and proxy credentials: the client against the scripted
// TLS cache of tls_peer.cpp (certificates of tests/cache/certs.sh made for
// this run), handshakes that stall, replies that end well and badly, where
// the proxy password comes from and where it must never show, and that a
// run without --tls never loads the TLS library.
#include "tests/harness.h"
#include "tests/json.h"
#include "tests/tls_peer.h"

#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <openssl/ssl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <regex>
#include <sstream>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

namespace {

const std::string REQUEST = "GET http://cache.test/ HTTP/1.0\r\nAccept: */*\r\n\r\n";
const std::string REPLY_HEAD = "HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\n\r\n";
constexpr const char *WARNING = "client: warning: the cache's certificate is not verified\n";

std::string certs_dir;

// "CERTS/x" in a test's text names the file x of this run's certificates.
std::string with_certs(const std::string &text)
{
    std::string result = text;
    for (size_t at = result.find("CERTS/"); at != std::string::npos; at = result.find("CERTS/", at))
        result.replace(at, 5, certs_dir);
    return result;
}

std::vector<std::string> with_certs(const std::vector<std::string> &texts)
{
    std::vector<std::string> result;
    for (const auto &text : texts)
        result.push_back(with_certs(text));
    return result;
}

// -h HOST -p PORT --tls ARGS... URL
std::vector<std::string> at_peer(const TlsPeer &peer, const std::string &host, std::vector<std::string> args,
                                 const std::string &url = "http://cache.test/")
{
    std::vector<std::string> all = {"-h", host, "-p", std::to_string(peer.port), "--tls"};
    for (const auto &arg : with_certs(args))
        all.push_back(arg);
    all.push_back(url);
    return all;
}

std::string shown(const std::string &host)
{
    return host.find(':') != std::string::npos ? "[" + host + "]" : host;
}

class Tls : public testing::Test {
protected:
    void SetUp() override
    {
#if !CLIENT_HAVE_TLS
        GTEST_SKIP() << "this build of the client has no TLS (no OpenSSL headers)";
#endif
        std::string why;
        certs_dir = test_certificates(&why);
        if (certs_dir.empty())
            GTEST_SKIP() << why;
    }
};

using TlsCertificates = Tls;
using TlsReply = Tls;
using TlsHandshake = Tls;
using TlsLibrary = Tls;

// Each certificate, name and trust store the client may meet: the reply
// where the certificate is good for the name of -h (or not verified, with
// the warning), else the library's reason and nothing sent.
TEST_F(TlsCertificates, VerifiedOrRefusedWithTheReason)
{
    struct Case {
        const char *what;
        const char *certificate;
        const char *host;
        std::vector<std::string> args;
        std::vector<std::string> environment;
        const char *reason;         // nullptr: verified, the reply shown
        const char *server_name;    // the SNI the peer saw
        int max_version = 0;
        const char *version = "TLSv1.3";
        const char *listen = "127.0.0.1";
    } cases[] = {
        {"--cacert, a host name", "cache", "localhost", {"--cacert=CERTS/ca.pem"}, {}, nullptr, "localhost"},
        {"--cacert as a separate argument", "cache", "localhost", {"--cacert", "CERTS/ca.pem"},
         {}, nullptr, "localhost"},
        {"--cacert, an IPv4 address (no SNI)", "cache", "127.0.0.1", {"--cacert=CERTS/ca.pem"}, {}, nullptr, ""},
        {"--cacert, an IPv6 address (no SNI)", "cache", "::1", {"--cacert=CERTS/ca.pem"}, {}, nullptr, "", 0,
         "TLSv1.3", "::1"},
        {"the system's hashed directory (SSL_CERT_DIR)", "cache", "localhost", {},
         {"SSL_CERT_DIR=CERTS/hashed"}, nullptr, "localhost"},
        {"the system's bundle where there is no directory", "cache", "localhost", {},
         {"SSL_CERT_DIR=CERTS/no-such-dir", "SSL_CERT_FILE=CERTS/ca.pem"}, nullptr, "localhost"},
        {"a TLS 1.2 server", "cache", "localhost", {"--cacert=CERTS/ca.pem"}, {}, nullptr, "localhost",
         TLS1_2_VERSION, "TLSv1.2"},
        {"the system's store lacks the test CA", "cache", "localhost", {}, {},
         "certificate verify failed: unable to get local issuer certificate", "localhost"},
        {"a wrong name", "wrong-name", "localhost", {"--cacert=CERTS/ca.pem"}, {},
         "certificate verify failed: hostname mismatch", "localhost"},
        {"a wrong address", "wrong-name", "127.0.0.1", {"--cacert=CERTS/ca.pem"}, {},
         "certificate verify failed: IP address mismatch", ""},
        {"an unknown CA", "unknown-ca", "localhost", {"--cacert=CERTS/ca.pem"}, {},
         "certificate verify failed: unable to get local issuer certificate", "localhost"},
        {"--cacert of another CA", "cache", "localhost", {"--cacert=CERTS/other-ca.pem"}, {},
         "certificate verify failed: unable to get local issuer certificate", "localhost"},
        {"an expired certificate", "expired", "localhost", {"--cacert=CERTS/ca.pem"}, {},
         "certificate verify failed: certificate has expired", "localhost"},
        {"a TLS 1.1 server", "cache", "localhost", {"--cacert=CERTS/ca.pem"}, {}, "tlsv1 alert protocol version",
         "", TLS1_1_VERSION},
        {"--insecure, an unknown CA", "unknown-ca", "localhost", {"--insecure"}, {}, nullptr, "localhost"},
        {"--insecure, an expired certificate", "expired", "localhost", {"--insecure"}, {}, nullptr, "localhost"},
        {"--insecure, a wrong name", "wrong-name", "localhost", {"--insecure"}, {}, nullptr, "localhost"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        TlsScript script;
        script.certificate = c.certificate;
        script.max_version = c.max_version;
        script.reply = REPLY_HEAD + "hello over TLS\n";
        TlsPeer peer;
        ASSERT_TRUE(start_tls_peer(peer, script, certs_dir, c.listen));
        RunOptions options;
        options.environment = with_certs(c.environment);
        RunResult result = run_client(at_peer(peer, c.host, c.args), options);
        std::vector<TlsConnection> connections = tls_connections(peer);
        bool insecure = std::find(c.args.begin(), c.args.end(), "--insecure") != c.args.end();
        if (c.reason == nullptr) {
            EXPECT_EQ(result.out, script.reply);
            EXPECT_EQ(result.err, insecure ? WARNING : "");
            EXPECT_EQ(result.status, 0);
            ASSERT_EQ(connections.size(), 1u);
            EXPECT_EQ(connections[0].received, REQUEST);
            EXPECT_EQ(connections[0].version, c.version);
        } else {
            EXPECT_EQ(result.out, "");
            EXPECT_EQ(result.err, "client: ERROR: TLS with " + shown(c.host) + ":" + std::to_string(peer.port) +
                                      ": " + c.reason + "\n");
            EXPECT_EQ(result.status, 1);
            ASSERT_EQ(connections.size(), 1u);
            EXPECT_FALSE(connections[0].handshake_done);
            EXPECT_EQ(connections[0].received, "");
        }
        if (connections.size() == 1 && connections[0].handshake_done) {
            EXPECT_EQ(connections[0].server_name, c.server_name);
        }
    }
}

} // namespace
