// SPDX-License-Identifier: MIT
// A scripted TLS cache on a loopback address for the tests: it presents a
// certificate of tests/cache/certs.sh, records the request (and the name the
// client asked for), plays a canned reply and ends it as its script says,
// also in ways a good cache never does (no close_notify, an alert or a bad
// record in the middle of the reply, a reset), and notes how the client
// ended its side (close_notify or not). The test program links the
// TLS library for it; the client never does.
#ifndef TESTS_TLS_PEER_H
#define TESTS_TLS_PEER_H

#include "tests/harness.h"
#include "tests/load_peer.h"

#include <string>
#include <vector>

enum class TlsEnd {
    CLOSE_NOTIFY, // the reply, close_notify, then the TCP close
    TCP_CLOSE,    // the reply, then the TCP close without close_notify
    ALERT,        // part of the reply, then a fatal alert (bad_record_mac)
    BAD_RECORD,   // part of the reply, then a record that no key decrypts
    RESET,        // part of the reply, then a TCP reset
};

struct TlsScript {
    std::string certificate = "cache"; // NAME of NAME.pem and NAME.key in the certificates' directory
    int max_version = 0;               // the newest protocol the peer speaks (0: the library's newest)
    int min_version = 0;               // and the oldest (0: the library's default)
    std::string reply = "HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\n\r\n";
    size_t generated_bytes = 0;        // then this many bytes of generated_payload()
    TlsEnd end = TlsEnd::CLOSE_NOTIFY;
    size_t trickle_bytes = 0;          // the reply's bytes on the wire in pieces of this size (0: as written)
    int trickle_gap_ms = 0;            // with a pause between two pieces
    int read_gap_ms = 0;               // a pause after each read of the request: a slow reader
};

struct TlsConnection {
    bool handshake_done = false;
    std::string server_name; // the SNI that the client sent; empty without one
    std::string version;     // the protocol agreed on
    std::string received;    // the request (head and Content-length body)
    StreamDigest sent;       // every reply byte written before the end of the script
    // What the client sent after the end of the script: "close_notify" or
    // "alert" (its next record), "close" (a close with nothing), "data"
    // (anything else); empty where it was not watched (a reset, or no reply).
    std::string client_end;
};

struct TlsPeer {
    int listener = -1;
    int port = 0;
    std::string certificates; // the directory of certs.sh
    TlsScript script;
    void *context = nullptr; // the library's SSL_CTX
    std::thread worker;
    std::atomic<bool> stopping{false};
    std::mutex lock;
    std::vector<TlsConnection> connections;
    std::atomic<size_t> accepted{0};

    ~TlsPeer();
};

// The certificates of certs.sh in a new directory below /tmp, made once per
// test program; an empty text when they could not be made (*why says why).
const std::string &test_certificates(std::string *why = nullptr);
void remove_test_certificates();

// Starts the peer on an ephemeral port of address with the certificates of
// the directory; false when it cannot (its key or certificate do not load,
// or the address cannot be bound).
bool start_tls_peer(TlsPeer &peer, const TlsScript &script, const std::string &certificates,
                    const char *address = "127.0.0.1");
// The finished connections (waiting, bounded, for those under way).
std::vector<TlsConnection> tls_connections(TlsPeer &peer);

// Starts the load peer of load_peer.h over TLS, with the certificate
// cache.pem of the directory; false when it cannot.
bool start_tls_load_peer(LoadPeer &peer, const LoadScript &script, const std::string &certificates);

#endif
