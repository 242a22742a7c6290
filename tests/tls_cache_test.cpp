// SPDX-License-Identifier: MIT
// The client over TLS against a real caching proxy: the nginx of
// tests/cache/cache.sh with its TLS listeners (certificates of certs.sh,
// made for this run), and its /private/ part that asks for credentials.
#include "tests/harness.h"
#include "tests/json.h"
#include "tests/real_cache.h"
#include "tests/skip.h"

#include <gtest/gtest.h>
#include <regex>

namespace {

NginxServers nginx;
std::string start_failure;

// -h localhost -p PORT --tls --cacert=the test CA ARGS...
std::vector<std::string> over_tls(const std::string &port, std::vector<std::string> args)
{
    args.insert(args.begin(), {"-h", "localhost", "-p", port, "--tls", "--cacert=" + nginx.dir + "/certs/ca.pem"});
    return args;
}

class TlsCache : public testing::Test {
protected:
    static void SetUpTestSuite()
    {
        if (nginx_installed())
            start_failure = start_nginx(nginx);
    }

    static void TearDownTestSuite()
    {
        stop_nginx(nginx);
    }

    void SetUp() override
    {
#if !CLIENT_HAVE_TLS
        SKIP_UNLESS(false, "this build of the client has no TLS (no OpenSSL headers: Debian package libssl-dev)");
#endif
        SKIP_UNLESS(nginx_installed(), "nginx is not installed (Debian package nginx-light)");
        ASSERT_TRUE(start_failure.empty()) << start_failure;
    }
};

// Through TLS the cache's verdicts are the same as over plain HTTP, and
// every byte of the body arrives.
TEST_F(TlsCache, MissThenHitByteForByte)
{
    const std::string fixture = read_file(nginx.dir + "/origin/big.bin");
    ASSERT_EQ(fixture.size(), 3000000u);
    struct Case {
        std::vector<std::string> args;
        const char *cache_status;
    } cases[] = {
        {{"http://origin.test/big.bin"}, "X-Cache: MISS\r\n"},
        {{"http://origin.test/big.bin"}, "X-Cache: HIT\r\n"},
        {{"-r", "http://origin.test/big.bin"}, "X-Cache: BYPASS\r\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.cache_status);
        RunResult result = run_client(over_tls(nginx.tls_port, c.args));
        EXPECT_EQ(status_line(result.out), "HTTP/1.1 200 OK");
        EXPECT_NE(result.out.find(c.cache_status), std::string::npos);
        EXPECT_TRUE(body_of(result.out) == fixture) << "body differs from the origin's file";
        EXPECT_EQ(result.err, "");
        EXPECT_EQ(result.status, 0);
    }
}

// The verdicts in the records, each with the version and cipher agreed on:
// TLS 1.3 on the cache's own port, TLS 1.2 on the port that speaks no more.
TEST_F(TlsCache, RecordsNameVerdictAndProtocol)
{
    struct Case {
        const char *what;
        std::string port;
        const char *version;
        const char *query; // an object of its own for each
    } cases[] = {
        {"TLS 1.3", nginx.tls_port, "TLSv1\\.3 TLS_[A-Z0-9_]+", "tls13"},
        {"TLS 1.2", nginx.tls12_port, "TLSv1\\.2 ECDHE-ECDSA-[A-Z0-9-]+", "tls12"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        std::string url = "http://origin.test/index.html?" + std::string(c.query);
        RunResult result = run_client(over_tls(c.port, {"-v", "-g", "2", "--interval=0", "--format=json", url}));
        std::string error;
        std::vector<JsonValue> records = parse_json_lines(result.out, &error);
        ASSERT_EQ(records.size(), 3u) << error << result.out;
        EXPECT_EQ(records[0]["verdict"].text, "MISS");
        EXPECT_EQ(records[1]["verdict"].text, "HIT");
        for (int i = 0; i < 2; i++) {
            EXPECT_EQ(records[i]["status"].number, 200);
            EXPECT_TRUE(std::regex_match(records[i]["tls"].text, std::regex(c.version))) << records[i]["tls"].text;
        }
        std::smatch line;
        ASSERT_TRUE(std::regex_search(result.err, line, std::regex("\ntls: ([^\n]*)\n"))) << result.err;
        EXPECT_EQ(line[1], records[0]["tls"].text) << "-v names the same version and cipher";
        EXPECT_EQ(result.err.find("\ntls: ", line.position(0) + 1), std::string::npos) << "once";
        EXPECT_EQ(result.status, 0);
    }
}

// /private/ answers 407 with Proxy-Authenticate without the right
// credentials, and the object with them; over plain HTTP and over TLS, the
// password on the command line or in the variable.
TEST_F(TlsCache, ProxyAuthentication)
{
    struct Case {
        const char *what;
        std::vector<std::string> args;
        std::vector<std::string> environment;
        int status;
    } cases[] = {
        {"no credentials", {}, {}, 407},
        {"a wrong password", {"--proxy-user=alice:wrong"}, {}, 407},
        {"a wrong user", {"--proxy-user=bob:s3cret"}, {}, 407},
        {"the right ones", {"--proxy-user=alice:s3cret"}, {}, 200},
        {"the right ones, the password from the variable", {"--proxy-user=alice"},
         {"CLIENT_PROXY_PASSWORD=s3cret"}, 200},
    };
    for (bool tls : {false, true}) {
        for (const auto &c : cases) {
            SCOPED_TRACE(std::string(c.what) + (tls ? ", over TLS" : ", plain"));
            std::vector<std::string> args = c.args;
            args.push_back("http://origin.test/private/index.html");
            if (tls) {
                args = over_tls(nginx.tls_port, args);
            } else {
                args.insert(args.begin(), {"-h", "127.0.0.1", "-p", nginx.cache_port});
            }
            RunOptions options;
            options.environment = c.environment;
            options.new_session = true; // no terminal to ask
            RunResult result = run_client(args, options);
            // (nginx 1.22 gives 407 no reason phrase)
            EXPECT_EQ(status_line(result.out).substr(0, 13), "HTTP/1.1 " + std::to_string(c.status) + " ");
            bool refused = c.status == 407;
            EXPECT_EQ(result.out.find("\r\nProxy-Authenticate: Basic realm=\"client test\"\r\n") != std::string::npos,
                      refused);
            EXPECT_EQ(body_of(result.out) == "for alice only\n", !refused);
            EXPECT_EQ(result.err, "");
            EXPECT_EQ(result.status, 0);
        }
    }
}

// Plain HTTP into the TLS port is what a user without --tls sees.
TEST_F(TlsCache, PlainHttpToTheTlsPortIsRefused)
{
    RunResult result = run_client({"-h", "127.0.0.1", "-p", nginx.tls_port, "http://origin.test/index.html"});
    EXPECT_EQ(status_line(result.out), "HTTP/1.1 400 Bad Request");
    EXPECT_NE(result.out.find("The plain HTTP request was sent to HTTPS port"), std::string::npos);
}

// A persistent series over TLS makes one handshake: the first record has
// its time, the others none to make; nginx counts one connection.
TEST_F(TlsCache, PersistentSeriesMakesOneHandshake)
{
    RunResult result = run_client(over_tls(nginx.tls_port, {"--persistent", "--format=json", "-g", "5", "--interval=0",
                                                            "http://origin.test/index.html?tls-persistent"}));
    ASSERT_EQ(result.status, 0) << result.err;
    std::string error;
    std::vector<JsonValue> records = parse_json_lines(result.out, &error);
    ASSERT_EQ(records.size(), 6u) << error << result.out;
    EXPECT_GT(records[0]["tls_ms"].number, 0);
    for (int i = 1; i < 5; i++) {
        EXPECT_TRUE(records[i]["reused"].boolean) << i;
        EXPECT_EQ(records[i]["tls_ms"].number_text, "0.000") << i;
        EXPECT_EQ(records[i]["tls"].text, records[0]["tls"].text) << i;
        EXPECT_EQ(records[i]["verdict"].text, "HIT") << i;
    }
    EXPECT_EQ(records[5]["connections"].number, 1);
}

} // namespace
