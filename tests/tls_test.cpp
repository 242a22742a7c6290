// SPDX-License-Identifier: MIT
// TLS to the cache: the client against the scripted TLS cache of
// tls_peer.cpp (certificates of tests/cache/certs.sh made for this run),
// handshakes that stall, replies that end well and badly, and that a run
// without --tls never loads the TLS library.
#include "tests/harness.h"
#include "tests/json.h"
#include "tests/skip.h"
#include "tests/tls_peer.h"

#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <openssl/ssl.h>
#include <gtest/gtest.h>
#include <regex>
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
        SKIP_UNLESS(false, "this build of the client has no TLS (no OpenSSL headers: Debian package libssl-dev)");
#endif
        std::string why;
        certs_dir = test_certificates(&why);
        SKIP_UNLESS(!certs_dir.empty(), why);
        SKIP_UNLESS(make_other_hashed_dir(), "openssl rehash failed (is the openssl command installed?)");
    }

    // CERTS/other-hashed: a hashed directory of the CA that signed none of
    // the peer's certificates, beside certs.sh's hashed/ of the test CA.
    static bool make_other_hashed_dir()
    {
        static const bool made =
            system(("mkdir -p " + certs_dir + "/other-hashed && cp " + certs_dir + "/other-ca.pem " + certs_dir +
                    "/other-hashed/ && openssl rehash " + certs_dir + "/other-hashed")
                       .c_str()) == 0;
        return made;
    }
};

using TlsCertificates = Tls;
using TlsReply = Tls;
using TlsHandshake = Tls;
using TlsLibrary = Tls;
using TlsCertificateExpiry = Tls;

// --cert-days judges the certificate that the cache shows, made for this
// run: one valid for a year, one for ten days less an hour (nine whole days
// left), one long expired (seen with --insecure alone); the days left are
// in the cause and in the performance data.
TEST_F(TlsCertificateExpiry, JudgedByTheDaysLeft)
{
    struct Case {
        const char *name;
        const char *certificate;
        std::vector<std::string> args;
        std::string line; // a regular expression
        int status;
    } cases[] = {
        {"a year left", "cache", {"--cacert=CERTS/ca.pem", "--cert-days=30,7"},
         "CACHE OK - 5/5 replies, [^|]* \\| rtt=[^\n]* cert_days=36[45]\n", 0},
        {"within the warning", "expiring", {"--cacert=CERTS/ca.pem", "--cert-days=30,7"},
         "CACHE WARNING - certificate expires in 9 days - 5/5 replies, [^|]* \\| [^\n]* cert_days=9\n", 1},
        {"within the critical", "expiring", {"--cacert=CERTS/ca.pem", "--cert-days=30,10"},
         "CACHE CRITICAL - certificate expires in 9 days - 5/5 replies, [^|]* \\| [^\n]* cert_days=9\n", 2},
        {"a warning alone, not reached", "expiring", {"--cacert=CERTS/ca.pem", "--cert-days=9"},
         "CACHE OK - 5/5 replies, [^|]* \\| [^\n]* cert_days=9\n", 0},
        {"expired, not verified", "expired", {"--insecure", "--cert-days=30,7"},
         "CACHE CRITICAL - certificate expired - 5/5 replies, [^|]* \\| [^\n]* cert_days=-\\d+\n", 2},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        TlsPeer peer;
        TlsScript script;
        script.certificate = c.certificate;
        script.reply = REPLY_HEAD + "hello\n";
        ASSERT_TRUE(start_tls_peer(peer, script, certs_dir));
        std::vector<std::string> args = {"--check", "--interval=0"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        RunResult result = run_client(at_peer(peer, "localhost", args));
        EXPECT_TRUE(std::regex_match(result.out, std::regex(c.line))) << result.out;
        EXPECT_EQ(result.err, "");
        EXPECT_EQ(result.status, c.status);
    }
}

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
        {"SSL_CERT_FILE alone", "cache", "localhost", {}, {"SSL_CERT_FILE=CERTS/ca.pem"}, nullptr, "localhost"},
        {"SSL_CERT_DIR alone", "cache", "localhost", {}, {"SSL_CERT_DIR=CERTS/hashed"}, nullptr, "localhost"},
        {"SSL_CERT_DIR, the right directory second", "cache", "localhost", {},
         {"SSL_CERT_DIR=CERTS/other-hashed:CERTS/hashed"}, nullptr, "localhost"},
        {"SSL_CERT_DIR, a missing directory first", "cache", "localhost", {},
         {"SSL_CERT_DIR=CERTS/no-such-dir:CERTS/hashed"}, nullptr, "localhost"},
        {"both, the bundle right", "cache", "localhost", {},
         {"SSL_CERT_FILE=CERTS/ca.pem", "SSL_CERT_DIR=CERTS/other-hashed"}, nullptr, "localhost"},
        {"both, the directory right", "cache", "localhost", {},
         {"SSL_CERT_FILE=CERTS/other-ca.pem", "SSL_CERT_DIR=CERTS/other-hashed:CERTS/hashed"}, nullptr, "localhost"},
        {"both, the directory missing", "cache", "localhost", {},
         {"SSL_CERT_FILE=CERTS/ca.pem", "SSL_CERT_DIR=CERTS/no-such-dir"}, nullptr, "localhost"},
        {"both wrong", "cache", "localhost", {}, {"SSL_CERT_FILE=CERTS/other-ca.pem", "SSL_CERT_DIR=CERTS/other-hashed"},
         "certificate verify failed: unable to get local issuer certificate", "localhost"},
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

// A trust store that cannot be read ends the run before any connect, with
// the system's or the library's reason; the TLS options need --tls.
TEST_F(TlsCertificates, StoresThatCannotBeRead)
{
    struct Case {
        const char *what;
        std::vector<std::string> args;
        std::vector<std::string> environment;
        std::string error;   // a refused command line's reason, before the pointer to --help
        bool refused = false;
    } cases[] = {
        {"a missing --cacert", {"--tls", "--cacert=CERTS/missing.pem"}, {},
         "client: ERROR: TLS is not available: CERTS/missing.pem: No such file or directory\n"},
        {"a --cacert without certificates", {"--tls", "--cacert=CERTS/cache.key"}, {},
         "client: ERROR: TLS is not available: CERTS/cache.key: no certificate or crl found\n"},
        {"no system store", {"--tls"},
         {"SSL_CERT_DIR=CERTS/no-such-dir:CERTS/nor-this-one", "SSL_CERT_FILE=CERTS/missing.pem"},
         "client: ERROR: TLS is not available: the system's certificates: No such file or directory\n"},
        {"no system store, both variables empty", {"--tls"}, {"SSL_CERT_DIR=", "SSL_CERT_FILE="},
         "client: ERROR: TLS is not available: the system's certificates: No such file or directory\n"},
        {"--cacert without --tls", {"--cacert=CERTS/ca.pem"}, {}, "client: --cacert applies only with --tls\n", true},
        {"--insecure without --tls", {"--insecure"}, {}, "client: --insecure applies only with --tls\n", true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        ScriptedCache cache;
        ASSERT_TRUE(start_cache(cache, CacheScript{"HTTP/1.0 200 OK\r\n\r\n"}));
        std::vector<std::string> args = with_certs(c.args);
        args.push_back("http://a/");
        RunOptions options;
        options.environment = with_certs(c.environment);
        RunResult result = run_client(at_cache(cache, args), options);
        EXPECT_EQ(result.err, with_certs(c.error) + (c.refused ? try_help_text() : ""));
        EXPECT_EQ(result.out, "");
        EXPECT_EQ(result.status, 1);
        EXPECT_FALSE(wait_for_requests(cache, 1, 200)) << "no connection was made";
    }
}

// In a series every failed handshake is counted (--keep-going), and the
// warning of --insecure comes once for the run, not once per exchange.
TEST_F(TlsCertificates, FailuresCountedAndTheWarningOnce)
{
    TlsScript script;
    script.certificate = "unknown-ca";
    TlsPeer peer;
    ASSERT_TRUE(start_tls_peer(peer, script, certs_dir));
    RunResult refused = run_client(at_peer(peer, "localhost", {"--cacert=CERTS/ca.pem", "-g", "3", "--interval=0",
                                                               "--keep-going", "--format=json"}));
    std::string error;
    std::vector<JsonValue> records = parse_json_lines(refused.out, &error);
    ASSERT_EQ(records.size(), 4u) << error << refused.out;
    for (int i = 0; i < 3; i++) {
        EXPECT_FALSE(records[i]["ok"].boolean);
        EXPECT_EQ(records[i]["error"].text, "client: ERROR: TLS with localhost:" + std::to_string(peer.port) +
                                                ": certificate verify failed: unable to get local issuer certificate");
    }
    EXPECT_EQ(records[3]["failed"].number, 3);
    EXPECT_EQ(records[3]["loss_pct"].number, 100);
    EXPECT_EQ(refused.status, 1);

    RunResult insecure = run_client(at_peer(peer, "localhost", {"--insecure", "-g", "3", "--interval=0", "-s"}));
    EXPECT_EQ(insecure.err.find(WARNING), 0u) << insecure.err;
    EXPECT_EQ(insecure.err.find(WARNING, 1), std::string::npos) << "once";
    EXPECT_NE(insecure.err.find("3 requests, round-trip"), std::string::npos) << insecure.err;
    EXPECT_EQ(insecure.status, 0);
    EXPECT_EQ(tls_connections(peer).size(), 6u);
}

// However the cache ends the reply, the client shows every byte it got: a
// close with or without close_notify is the reply's end (HTTP/1.0 reads to
// the close), an alert, a bad record or a reset is a read failure with its
// own reason (no verification result beside it, also where the certificate
// was not verified). The client ends a good session with close_notify, and
// a failed one without it. Each on a socket that blocks, on one that waits
// first, and with --insecure.
TEST_F(TlsReply, EachEndOfAReply)
{
    struct Case {
        const char *what;
        TlsEnd end;
        const char *error;      // "" for a whole reply
        bool all_seen;          // every byte sent reaches the output before the end
        const char *client_end; // how the client ended its side, as the peer saw it
    } cases[] = {
        {"close_notify", TlsEnd::CLOSE_NOTIFY, "", true, "close_notify"},
        {"a TCP close without close_notify", TlsEnd::TCP_CLOSE, "", true, "close_notify"},
        {"an alert", TlsEnd::ALERT, "client: ERROR: read: sslv3 alert bad record mac\n", true, "close"},
        {"a bad record", TlsEnd::BAD_RECORD, "client: ERROR: read: decryption failed or bad record mac\n", true,
         "alert"}, // the library's answer to it
        {"a reset", TlsEnd::RESET, "client: ERROR: read: Connection reset by peer\n", false, ""},
    };
    struct Mode {
        const char *what;
        std::vector<std::string> args;
        const char *warning;
    } modes[] = {
        {"blocking", {"--cacert=CERTS/ca.pem"}, ""},
        {"waiting first", {"--timeout=20", "--cacert=CERTS/ca.pem"}, ""},
        {"--insecure", {"--insecure"}, WARNING},
    };
    for (const auto &c : cases) {
        for (const auto &mode : modes) {
            SCOPED_TRACE(std::string(c.what) + ", " + mode.what);
            TlsScript script;
            script.generated_bytes = (size_t{2} << 20) + 123;
            script.end = c.end;
            TlsPeer peer;
            ASSERT_TRUE(start_tls_peer(peer, script, certs_dir));
            RunOptions options;
            options.digest_stdout = true;
            RunResult result = run_client(at_peer(peer, "127.0.0.1", mode.args), options);
            std::vector<TlsConnection> connections = tls_connections(peer);
            ASSERT_EQ(connections.size(), 1u);
            if (c.all_seen) {
                EXPECT_EQ(result.out_digest.size, connections[0].sent.size);
                EXPECT_EQ(digest_value(result.out_digest), digest_value(connections[0].sent));
            } else {
                EXPECT_LE(result.out_digest.size, connections[0].sent.size);
            }
            EXPECT_EQ(result.err, std::string(mode.warning) + c.error);
            EXPECT_EQ(result.status, c.error[0] == '\0' ? 0 : 1);
            EXPECT_EQ(connections[0].client_end, c.client_end);
        }
    }
}

// A reply whose records arrive in pieces, cut also inside a record: the
// client waits for each piece (it does not spin while the library holds
// part of a record) and shows every byte, on either kind of socket.
TEST_F(TlsReply, ATrickleIsWaitedFor)
{
    struct Case {
        const char *what;
        std::vector<std::string> args;
        bool shown;
    } cases[] = {
        {"a socket that blocks", {}, true},
        {"a socket that waits first (--timeout)", {"--timeout=20"}, true},
        {"ping mode", {"-g", "1", "--format=detail"}, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        TlsScript script;
        script.generated_bytes = 100000; // about 100 pieces of 1000 bytes, 10 ms apart: 1 s
        script.trickle_bytes = 1000;
        script.trickle_gap_ms = 10;
        TlsPeer peer;
        ASSERT_TRUE(start_tls_peer(peer, script, certs_dir));
        std::vector<std::string> args = c.args;
        args.push_back("--cacert=CERTS/ca.pem");
        RunOptions options;
        options.digest_stdout = true;
        auto start = Clock::now();
        RunResult result = run_client(at_peer(peer, "127.0.0.1", args), options);
        long elapsed_ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
        std::vector<TlsConnection> connections = tls_connections(peer);
        ASSERT_EQ(connections.size(), 1u);
        EXPECT_EQ(result.status, 0) << result.err;
        EXPECT_GE(elapsed_ms, 800) << "the trickle took its time";
        EXPECT_LT(result.cpu_ms, elapsed_ms / 4) << "the client waited instead of spinning";
        if (c.shown) {
            EXPECT_EQ(result.out_digest.size, connections[0].sent.size);
            EXPECT_EQ(digest_value(result.out_digest), digest_value(connections[0].sent));
        } else {
            EXPECT_NE(result.err.find(" 200 - " + std::to_string(connections[0].sent.size) + " bytes "),
                      std::string::npos) << result.err;
        }
    }
}

// A reply through TLS that comes too slowly is cut by --timeout, or by
// Ctrl-C in ping mode, as a plain one is.
TEST_F(TlsReply, ASlowReplyIsCut)
{
    struct Case {
        const char *what;
        std::vector<std::string> args;
        int interrupt_after_ms; // 0: none
        const char *error;
        int status;
    } cases[] = {
        {"--timeout", {"--timeout=0.5"}, 0, "client: ERROR: read: Connection timed out\n", 1},
        {"Ctrl-C in ping mode", {"-g", "3"}, 500, "Interrupted.\n", 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        TlsScript script;
        script.generated_bytes = 100000; // 100 pieces, 50 ms apart: 5 s
        script.trickle_bytes = 1000;
        script.trickle_gap_ms = 50;
        TlsPeer peer;
        ASSERT_TRUE(start_tls_peer(peer, script, certs_dir));
        std::vector<std::string> args = c.args;
        args.push_back("--cacert=CERTS/ca.pem");
        auto start = Clock::now();
        ClientProcess process = start_client(at_peer(peer, "127.0.0.1", args));
        if (c.interrupt_after_ms > 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(c.interrupt_after_ms));
            kill(process.pid, SIGINT);
        }
        RunResult result = finish_client(process);
        long elapsed_ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
        EXPECT_EQ(result.err, c.error);
        EXPECT_EQ(result.status, c.status);
        EXPECT_GE(elapsed_ms, 450);
        EXPECT_LT(elapsed_ms, 3000) << "cut long before the reply's end";
    }
}

// A large reply through TLS is the same bytes on every kind of output, and
// counted the same in the record.
TEST_F(TlsReply, EveryOutputGetsTheSameBytes)
{
    std::string file = make_temp_file("");
    struct Case {
        const char *what;
        std::vector<std::string> args;
        std::string stdout_file;
        bool shown; // the bytes reach standard output
    } cases[] = {
        {"a pipe", {}, "", true},
        {"a file", {}, file, true},
        {"/dev/null", {"--format=detail"}, "/dev/null", false},
        {"-s", {"-s", "--format=detail"}, "", false},
        {"ping mode", {"-g", "2", "--interval=0", "--format=detail"}, "", false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        TlsScript script;
        script.generated_bytes = (size_t{5} << 20) + 7;
        TlsPeer peer;
        ASSERT_TRUE(start_tls_peer(peer, script, certs_dir));
        std::vector<std::string> args = c.args;
        args.push_back("--cacert=CERTS/ca.pem");
        RunOptions options;
        options.digest_stdout = true;
        options.stdout_file = c.stdout_file;
        RunResult result = run_client(at_peer(peer, "localhost", args), options);
        std::vector<TlsConnection> connections = tls_connections(peer);
        ASSERT_FALSE(connections.empty());
        const StreamDigest &sent = connections[0].sent;
        EXPECT_EQ(result.status, 0);
        if (c.shown) {
            StreamDigest out = result.out_digest;
            if (!c.stdout_file.empty()) {
                out = StreamDigest{};
                std::ifstream in(c.stdout_file, std::ios::binary);
                std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
                digest_feed(out, content.data(), content.size());
            }
            EXPECT_EQ(out.size, sent.size);
            EXPECT_EQ(digest_value(out), digest_value(sent));
        } else {
            EXPECT_EQ(result.out_digest.size, 0u);
            std::regex detail(" 200 - " + std::to_string(sent.size) + " bytes \\(connect [0-9.]+ ms, tls [0-9.]+ ms "
                              "TLSv1\\.3 TLS_[A-Z0-9_]+, first byte [0-9.]+ ms\\)\n");
            EXPECT_TRUE(std::regex_search(result.err, detail)) << result.err;
        }
    }
    remove_temp_file(file);
}

// An upload (-P) goes through TLS byte for byte, also to a cache that reads
// it slowly, on either kind of socket.
TEST_F(TlsReply, UploadThroughTls)
{
    std::string body = generated_payload((size_t{3} << 20) + 17);
    std::string file = make_temp_file(body);
    std::string head = "PUT http://cache.test/ HTTP/1.0\r\nContent-length: " + std::to_string(body.size()) +
                       "\r\nAccept: */*\r\n\r\n";
    for (const std::vector<std::string> &mode : {std::vector<std::string>{}, {"--timeout=20"}}) {
        SCOPED_TRACE(mode.empty() ? "blocking" : "waiting first");
        TlsScript script;
        script.read_gap_ms = 1;
        TlsPeer peer;
        ASSERT_TRUE(start_tls_peer(peer, script, certs_dir));
        std::vector<std::string> args = mode;
        args.insert(args.end(), {"--cacert=CERTS/ca.pem", "-m", "PUT", "-P", file});
        RunResult result = run_client(at_peer(peer, "localhost", args));
        std::vector<TlsConnection> connections = tls_connections(peer);
        ASSERT_EQ(connections.size(), 1u);
        EXPECT_EQ(connections[0].received.substr(0, head.size()), head);
        EXPECT_TRUE(connections[0].received.substr(head.size()) == body) << "the body differs from the file's";
        EXPECT_EQ(result.out, script.reply);
        EXPECT_EQ(result.err, "");
        EXPECT_EQ(result.status, 0);
    }
    remove_temp_file(file);
}

// The record of a TLS exchange: the handshake's time beside the connect's
// and within the first byte's, the version and cipher; -v adds them once
// after the first handshake.
TEST_F(TlsReply, RecordsAndEchoNameTheHandshake)
{
    TlsPeer peer;
    ASSERT_TRUE(start_tls_peer(peer, TlsScript{}, certs_dir));
    RunResult json = run_client(at_peer(peer, "localhost", {"--cacert=CERTS/ca.pem", "-g", "2", "--interval=0",
                                                            "--format=json"}));
    std::string error;
    std::vector<JsonValue> records = parse_json_lines(json.out, &error);
    ASSERT_EQ(records.size(), 3u) << error << json.out;
    for (int i = 0; i < 2; i++) {
        const JsonValue &record = records[i];
        EXPECT_TRUE(std::regex_match(record["tls"].text, std::regex("TLSv1\\.3 TLS_[A-Z0-9_]+"))) << record["tls"].text;
        EXPECT_GT(record["tls_ms"].number, 0);
        EXPECT_GE(record["first_byte_ms"].number, record["tls_ms"].number);
        EXPECT_GE(record["total_ms"].number, record["connect_ms"].number + record["tls_ms"].number);
    }
    EXPECT_EQ(json.status, 0);

    RunResult verbose = run_client(at_peer(peer, "localhost", {"--cacert=CERTS/ca.pem", "-v", "-g", "3",
                                                               "--interval=0"}));
    std::regex tls_line("(^|\n)tls: TLSv1\\.3 TLS_[A-Z0-9_]+\n");
    EXPECT_TRUE(std::regex_search(verbose.err, tls_line)) << verbose.err;
    size_t count = 0;
    for (size_t at = verbose.err.find("tls: "); at != std::string::npos; at = verbose.err.find("tls: ", at + 1))
        count++;
    EXPECT_EQ(count, 1u) << verbose.err;
    EXPECT_EQ(verbose.err.find("headers: 'GET http://cache.test/ HTTP/1.0\r\nAccept: */*\r\n\r\n'\ntls: "), 0u)
        << "the echo first, then the handshake's line";

    RunResult failed = run_client(at_peer(peer, "localhost", {"--format=json"}));
    records = parse_json_lines(failed.out, &error);
    ASSERT_EQ(records.size(), 1u) << error << failed.out;
    EXPECT_EQ(records[0]["ok"].boolean, false);
    EXPECT_EQ(records[0]["tls"].kind, JsonValue::Kind::NULL_VALUE);
    EXPECT_EQ(records[0]["tls_ms"].kind, JsonValue::Kind::NULL_VALUE);
    EXPECT_EQ(records[0]["error"].text, "client: ERROR: TLS with localhost:" + std::to_string(peer.port) +
                                            ": certificate verify failed: unable to get local issuer certificate");
    EXPECT_EQ(failed.status, 1);
}

// A cache that accepts and never answers the ClientHello: the handshake is
// cut as a connect is, by either time limit and by Ctrl-C in ping mode.
TEST_F(TlsHandshake, AStallIsCutAsAConnectIs)
{
    CacheScript silent;
    silent.read_request = false;
    silent.end = ReplyEnd::HOLD;
    silent.hold_ms = 5000;
    struct Case {
        const char *what;
        std::vector<std::string> args;
        int interrupt_after_ms; // 0: none
        const char *before;     // what comes before the message
        const char *reason;
        int least_ms;
    } cases[] = {
        {"--connect-timeout", {"--connect-timeout=0.3"}, 0, "", "Connection timed out", 300},
        {"--timeout", {"--timeout=0.3"}, 0, "", "Connection timed out", 300},
        {"Ctrl-C in ping mode", {"-g", "3"}, 300, "Interrupted.\n", "Interrupted system call", 300},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        ScriptedCache cache;
        ASSERT_TRUE(start_cache(cache, silent));
        std::vector<std::string> args = {"-h", "127.0.0.1", "-p", std::to_string(cache.port), "--tls",
                                         "--cacert=" + certs_dir + "/ca.pem"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        args.push_back("http://cache.test/");
        auto start = Clock::now();
        ClientProcess process = start_client(args);
        if (c.interrupt_after_ms > 0) {
            EXPECT_TRUE(wait_for_requests(cache, 1));
            std::this_thread::sleep_for(std::chrono::milliseconds(c.interrupt_after_ms));
            kill(process.pid, SIGINT);
        }
        RunResult result = finish_client(process);
        int elapsed = static_cast<int>(
            std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
        EXPECT_EQ(result.err, std::string(c.before) + "client: ERROR: Cannot connect to 127.0.0.1:" +
                                  std::to_string(cache.port) + ": " + c.reason + "\n");
        EXPECT_EQ(result.status, 1);
        EXPECT_GE(elapsed, c.least_ms);
        EXPECT_LT(elapsed, 4000) << "cut long before the cache gives up";
        EXPECT_TRUE(wait_for_requests(cache, 1, 100)) << "the connection was made";
    }
}

// A cache that is no TLS cache, or that ends the connection during the
// handshake: the handshake fails with the library's reason or the socket's,
// on a blocking socket and on one that waits first.
TEST_F(TlsHandshake, FailsWithTheReason)
{
    CacheScript plain{"HTTP/1.0 400 Bad Request\r\n\r\n"}; // after the ClientHello
    CacheScript closed;
    closed.end = ReplyEnd::CLOSE;
    CacheScript reset;
    reset.end = ReplyEnd::RESET;
    struct Case {
        const char *what;
        CacheScript script;
        const char *reason;
    } cases[] = {
        {"a plain HTTP cache", plain, "wrong version number"},
        {"a close after the ClientHello", closed, "unexpected eof while reading"},
        {"a reset after the ClientHello", reset, "Connection reset by peer"},
    };
    for (const auto &c : cases) {
        for (const std::vector<std::string> &mode : {std::vector<std::string>{}, {"--timeout=20"}}) {
            SCOPED_TRACE(std::string(c.what) + (mode.empty() ? ", blocking" : ", waiting first"));
            ScriptedCache cache;
            ASSERT_TRUE(start_cache(cache, c.script));
            std::vector<std::string> args = mode;
            args.insert(args.end(), {"--tls", "--insecure", "http://a/"});
            RunResult result = run_client(at_cache(cache, args));
            EXPECT_EQ(result.err, std::string(WARNING) + "client: ERROR: TLS with 127.0.0.1:" +
                                      std::to_string(cache.port) + ": " + c.reason + "\n");
            EXPECT_EQ(result.status, 1);
            EXPECT_EQ(result.out, "");
        }
    }
}

// The client links no TLS library, and a run without --tls maps none; with
// --tls it is loaded.
TEST_F(TlsLibrary, LoadedOnlyForTls)
{
    RunResult ldd = run_program("/usr/bin/ldd", {CLIENT_BINARY});
    for (const char *library : {"libssl", "libcrypto", "libgnutls"})
        EXPECT_EQ(ldd.out.find(library), std::string::npos) << ldd.out;

    CacheScript silent; // holds every connection: the client is caught waiting
    silent.read_request = false;
    silent.end = ReplyEnd::HOLD;
    silent.hold_ms = 3000;
    struct Case {
        std::vector<std::string> args;
        bool mapped;
    } cases[] = {
        {{"http://a/"}, false},
        {{"--tls", "--insecure", "http://a/"}, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.mapped ? "with --tls" : "without --tls");
        ScriptedCache cache;
        ASSERT_TRUE(start_cache(cache, silent));
        ClientProcess process = start_client(at_cache(cache, c.args));
        ASSERT_TRUE(wait_for_requests(cache, 1));
        std::ifstream maps("/proc/" + std::to_string(process.pid) + "/maps");
        std::string mapped((std::istreambuf_iterator<char>(maps)), std::istreambuf_iterator<char>());
        kill(process.pid, SIGKILL);
        finish_client(process);
        EXPECT_FALSE(mapped.empty());
        EXPECT_EQ(mapped.find("/libssl.so") != std::string::npos, c.mapped);
    }
}

// A library that lacks a function the client calls is named with the
// function, before anything is sent.
TEST_F(TlsLibrary, AMissingFunctionIsNamed)
{
#ifdef TLS_STANDIN_DIR
    ScriptedCache cache;
    ASSERT_TRUE(start_cache(cache, CacheScript{"HTTP/1.0 200 OK\r\n\r\n"}));
    RunOptions options;
    options.environment = {std::string("LD_LIBRARY_PATH=") + TLS_STANDIN_DIR};
    RunResult result = run_client(at_cache(cache, {"--tls", "--insecure", "http://a/"}), options);
    EXPECT_EQ(result.err, std::string("client: ERROR: TLS is not available: ") + CLIENT_TLS_SONAME +
                              " has no SSL_set1_host\n");
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.status, 1);
    EXPECT_FALSE(wait_for_requests(cache, 1, 200)) << "no connection was made";
#endif
}

} // namespace
