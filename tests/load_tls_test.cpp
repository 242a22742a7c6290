// SPDX-License-Identifier: MIT
// A load over TLS: many connections to the load peer of load_peer.h
// speaking TLS, a handshake each, every reply read whole with its verdict.
#include "tests/json.h"
#include "tests/load_peer.h"
#include "tests/skip.h"
#include "tests/tls_peer.h"

#include <gtest/gtest.h>
#include <map>
#include <set>

namespace {

// Sixteen connections, each with its own handshake, kept for the run: every
// reply whole, its verdict read from the reply, hits and misses counted apart.
TEST(LoadTls, SixteenConnectionsEachWithAHandshake)
{
#if !CLIENT_HAVE_TLS
    SKIP_UNLESS(false, "this build of the client has no TLS (no OpenSSL headers: Debian package libssl-dev)");
#endif
    std::string why;
    const std::string &certificates = test_certificates(&why);
    SKIP_UNLESS(!certificates.empty(), why);
    LoadPeer peer;
    LoadScript script;
    script.body = generated_payload(3000);
    script.miss_marker = "miss";
    ASSERT_TRUE(start_tls_load_peer(peer, script, certificates));
    std::string list = make_temp_file("http://a/hit\nhttp://a/miss\nhttp://a/hit2\nhttp://a/hit3\n");
    RunResult result = run_client({"-h", "127.0.0.1", "-p", std::to_string(peer.port), "--tls",
                                   "--cacert=" + certificates + "/ca.pem", "--concurrency=16", "-g", "160",
                                   "--urls=" + list, "--format=json"},
                                  {.timeout_ms = 15000});
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.err, "");
    std::vector<LoadRequest> requests = load_requests(peer);
    EXPECT_EQ(peer.accepted, 16u);
    EXPECT_EQ(peer.sessions, 16u) << "a handshake per connection";
    EXPECT_EQ(requests.size(), 160u);
    EXPECT_EQ(peer.replies, 160u);

    std::string error;
    std::vector<JsonValue> lines = parse_json_lines(result.out, &error);
    ASSERT_EQ(lines.size(), 161u) << error << result.out.substr(0, 2000);
    std::map<std::string, int> verdicts;
    std::set<double> connections;
    int handshakes = 0; // records of a request that opened its connection, with its handshake
    for (size_t n = 0; n + 1 < lines.size(); n++) {
        const JsonValue &record = lines[n];
        SCOPED_TRACE(n);
        EXPECT_TRUE(record["ok"].boolean) << record["error"].text;
        connections.insert(record["connection"].number);
        if (!record["reused"].boolean) {
            handshakes++;
            EXPECT_EQ(record["tls_ms"].kind, JsonValue::Kind::NUMBER);
            EXPECT_EQ(record["tls"].kind, JsonValue::Kind::STRING);
        }
        EXPECT_EQ(record["bytes"].number, static_cast<double>(load_reply(script, record["url"].text).size()));
        EXPECT_EQ(record["verdict"].text, record["url"].text == "http://a/miss" ? "MISS" : "HIT");
        verdicts[record["verdict"].text]++;
    }
    EXPECT_EQ(verdicts, (std::map<std::string, int>{{"HIT", 120}, {"MISS", 40}}));
    EXPECT_EQ(connections.size(), 16u);
    EXPECT_EQ(handshakes, 16);
    const JsonValue &summary = lines.back();
    EXPECT_TRUE(summary["summary"].boolean);
    EXPECT_EQ(summary["connections"].number, 16);
    EXPECT_EQ(summary["verdicts"]["HIT"]["count"].number, 120);
    EXPECT_EQ(summary["verdicts"]["MISS"]["count"].number, 40);
    EXPECT_TRUE(summary["errors"].members.empty());
}

} // namespace
