// SPDX-License-Identifier: MIT
// The scripted TLS cache of the tests, on the TLS library (OpenSSL).
#include "tests/tls_peer.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

constexpr int IO_LIMIT_S = 10;     // no read or write of the peer blocks longer
constexpr int DRAIN_MS = 5000;     // bound on waiting for the client to close
constexpr int FINISH_WAIT_MS = 20000;

// A TLS 1.2 and 1.3 record of application data that no key decrypts.
const std::string &undecryptable_record()
{
    static const std::string record = std::string("\x17\x03\x03\x00\x20", 5) + std::string(32, '\x5a');
    return record;
}

// The directory of certs.sh's files, removed when the test program ends.
struct Certificates {
    std::string dir;
    std::string why;
    ~Certificates()
    {
        if (!dir.empty() && system(("rm -rf " + dir).c_str()) != 0)
            fprintf(stderr, "could not remove %s\n", dir.c_str());
    }
};
Certificates certificates_made;

// Reads the request: its head and any Content-length body. False when the
// stream failed or ended first.
bool read_request(SSL *ssl, const TlsScript &script, std::string &into)
{
    char buffer[65536];
    for (;;) {
        size_t head_end = into.find("\r\n\r\n");
        if (head_end != std::string::npos) {
            size_t body_length = 0;
            for (size_t at = into.find("\r\n") + 2; at < head_end;) {
                size_t line_end = into.find("\r\n", at);
                if (strncasecmp(into.c_str() + at, "Content-length:", 15) == 0)
                    body_length = strtoull(into.c_str() + at + 15, nullptr, 10);
                at = line_end + 2;
            }
            if (into.size() >= head_end + 4 + body_length)
                return true;
        }
        int count = SSL_read(ssl, buffer, sizeof buffer);
        if (count <= 0)
            return false;
        into.append(buffer, static_cast<size_t>(count));
        std::this_thread::sleep_for(std::chrono::milliseconds(script.read_gap_ms));
    }
}

// With a trickle, the records that the library wrote into memory go onto
// the wire in small pieces, cut anywhere, also inside a record.
bool flush_trickle(SSL *ssl, int fd, const TlsScript &script)
{
    if (script.trickle_bytes == 0)
        return true;
    BIO *written = SSL_get_wbio(ssl);
    std::vector<char> piece(script.trickle_bytes);
    int count;
    while ((count = BIO_read(written, piece.data(), static_cast<int>(piece.size()))) > 0) {
        if (!write_all(fd, piece.data(), static_cast<size_t>(count)))
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(script.trickle_gap_ms));
    }
    return true;
}

bool write_reply(SSL *ssl, int fd, const TlsScript &script, StreamDigest &sent)
{
    if (script.trickle_bytes != 0)
        SSL_set0_wbio(ssl, BIO_new(BIO_s_mem())); // the socket stays the read side
    std::string reply = script.reply + generated_payload(script.generated_bytes);
    for (size_t at = 0; at < reply.size();) {
        int count = SSL_write(ssl, reply.data() + at, static_cast<int>(std::min<size_t>(reply.size() - at, 1 << 20)));
        if (count <= 0 || !flush_trickle(ssl, fd, script))
            return false;
        digest_feed(sent, reply.data() + at, static_cast<size_t>(count));
        at += static_cast<size_t>(count);
    }
    return true;
}

// Makes the library itself send a fatal alert, encrypted as any record of
// the connection is: it is handed an undecryptable record as if the client
// had sent it, and answers it with bad_record_mac.
void send_alert(SSL *ssl)
{
    BIO *fake_input = BIO_new(BIO_s_mem());
    BIO_write(fake_input, undecryptable_record().data(), static_cast<int>(undecryptable_record().size()));
    SSL_set0_rbio(ssl, fake_input); // the socket stays the write side
    char byte;
    SSL_read(ssl, &byte, 1);
    ERR_clear_error();
}

// Reads until the client closes (the peer has half-closed), so that nothing
// it still sends is answered with a reset; the count of bytes read.
size_t drain(int fd)
{
    char buffer[65536];
    size_t total = 0;
    for (auto start = Clock::now(); elapsed_ms(start) < DRAIN_MS;) {
        pollfd entry{fd, POLLIN, 0};
        if (poll(&entry, 1, 50) <= 0)
            continue;
        ssize_t count = read(fd, buffer, sizeof buffer);
        if (count <= 0)
            break;
        total += static_cast<size_t>(count);
    }
    return total;
}

// How the client ended a session that is still good on the peer's side:
// its next record is its close_notify (SSL_read gives 0 and the shutdown is
// received) or a fatal alert, or the connection closes without either, or
// it sends more.
std::string client_end_of_session(SSL *ssl)
{
    char byte;
    int count = SSL_read(ssl, &byte, 1);
    unsigned long error = ERR_peek_error();
    ERR_clear_error();
    if (count > 0)
        return "data";
    // A fatal alert, too, gives 0 with the shutdown received, and leaves
    // its number in the error queue; close_notify leaves nothing.
    if (ERR_GET_LIB(error) == ERR_LIB_SSL && ERR_GET_REASON(error) >= SSL_AD_REASON_OFFSET)
        return "alert";
    if (count == 0 && error == 0 && (SSL_get_shutdown(ssl) & SSL_RECEIVED_SHUTDOWN) != 0)
        return "close_notify";
    return "close";
}

void serve_connection(TlsPeer &peer, int fd)
{
    timeval limit{IO_LIMIT_S, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    // A neighbour that probes whether the port is in use connects and closes
    // without a byte: that is not one of the client's connections.
    char first = 0;
    if (recv(fd, &first, 1, MSG_PEEK) == 0) {
        close(fd);
        return;
    }
    const TlsScript &script = peer.script;
    TlsConnection connection;
    SSL *ssl = SSL_new(static_cast<SSL_CTX *>(peer.context));
    SSL_set_fd(ssl, fd);
    connection.handshake_done = SSL_accept(ssl) == 1;
    if (connection.handshake_done) {
        const char *name = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name);
        connection.server_name = name != nullptr ? name : "";
        connection.version = SSL_get_version(ssl);
    }
    bool whole = connection.handshake_done && read_request(ssl, script, connection.received) &&
                 write_reply(ssl, fd, script, connection.sent);
    if (whole && script.end == TlsEnd::CLOSE_NOTIFY)
        SSL_shutdown(ssl);
    else if (whole && script.end == TlsEnd::ALERT)
        send_alert(ssl);
    if (whole)
        flush_trickle(ssl, fd, script);
    if (whole && script.end == TlsEnd::BAD_RECORD)
        write_all(fd, undecryptable_record().data(), undecryptable_record().size());
    ERR_clear_error();
    if (whole && script.end == TlsEnd::RESET) {
        linger hard{1, 0};
        setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    } else {
        shutdown(fd, SHUT_WR);
        // After its alert the peer's session takes no more reads: any byte
        // the client sends then is one too many.
        if (whole && script.end != TlsEnd::ALERT)
            connection.client_end = client_end_of_session(ssl);
        size_t after = drain(fd);
        if (whole && script.end == TlsEnd::ALERT)
            connection.client_end = after == 0 ? "close" : "data";
    }
    SSL_free(ssl);
    close(fd);
    std::lock_guard<std::mutex> guard(peer.lock);
    peer.connections.push_back(connection);
}

void serve(TlsPeer *peer)
{
    while (!peer->stopping) {
        pollfd entry{peer->listener, POLLIN, 0};
        if (poll(&entry, 1, 50) <= 0)
            continue;
        int fd = accept(peer->listener, nullptr, nullptr);
        if (fd < 0)
            continue;
        peer->accepted++;
        serve_connection(*peer, fd);
    }
}

} // namespace

const std::string &test_certificates(std::string *why)
{
    if (certificates_made.dir.empty() && certificates_made.why.empty()) {
        char dir[] = "/tmp/client-certs-XXXXXX";
        if (mkdtemp(dir) == nullptr) {
            certificates_made.why = "no temporary directory";
        } else {
            std::string command = std::string("bash " CERTS_SCRIPT " ") + dir + " 2>&1";
            if (system(command.c_str()) == 0)
                certificates_made.dir = dir;
            else
                certificates_made.why = "tests/cache/certs.sh failed (is the openssl command installed?)";
        }
    }
    if (why != nullptr)
        *why = certificates_made.why;
    return certificates_made.dir;
}

TlsPeer::~TlsPeer()
{
    stopping = true;
    if (worker.joinable())
        worker.join();
    if (listener >= 0)
        close(listener);
    SSL_CTX_free(static_cast<SSL_CTX *>(context));
}

bool start_tls_peer(TlsPeer &peer, const TlsScript &script, const std::string &certificates, const char *address)
{
    peer.script = script;
    peer.certificates = certificates;
    SSL_CTX *context = SSL_CTX_new(TLS_server_method());
    peer.context = context;
    if (context == nullptr)
        return false;
    std::string base = certificates + "/" + script.certificate;
    if (SSL_CTX_use_certificate_chain_file(context, (base + ".pem").c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(context, (base + ".key").c_str(), SSL_FILETYPE_PEM) != 1)
        return false;
    if (script.max_version != 0 && script.max_version < TLS1_2_VERSION) {
        // The library refuses protocols this old unless told otherwise.
        SSL_CTX_set_security_level(context, 0);
        SSL_CTX_set_cipher_list(context, "DEFAULT:@SECLEVEL=0");
    }
    if (script.min_version != 0)
        SSL_CTX_set_min_proto_version(context, script.min_version);
    if (script.max_version != 0)
        SSL_CTX_set_max_proto_version(context, script.max_version);
    peer.listener = listen_on(address, 0, 16, &peer.port);
    if (peer.listener < 0)
        return false;
    peer.worker = std::thread(serve, &peer);
    return true;
}

std::vector<TlsConnection> tls_connections(TlsPeer &peer)
{
    // A connection is stored once it is finished; those under way or not yet
    // accepted are waited for.
    for (auto start = Clock::now(); elapsed_ms(start) < FINISH_WAIT_MS;) {
        pollfd entry{peer.listener, POLLIN, 0};
        bool queued = poll(&entry, 1, 0) > 0;
        {
            std::lock_guard<std::mutex> guard(peer.lock);
            if (!queued && peer.connections.size() == peer.accepted)
                break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    std::lock_guard<std::mutex> guard(peer.lock);
    return peer.connections;
}

namespace {

// The load peer's sessions over the library: blocking, on a socket whose
// reads and writes the load peer bounds.
void *tls_open(void *context, int fd)
{
    SSL *ssl = SSL_new(static_cast<SSL_CTX *>(context));
    if (ssl != nullptr && SSL_set_fd(ssl, fd) == 1 && SSL_accept(ssl) == 1)
        return ssl;
    ERR_clear_error();
    SSL_free(ssl);
    return nullptr;
}

size_t tls_pending(void *session)
{
    return static_cast<size_t>(SSL_pending(static_cast<SSL *>(session)));
}

long tls_read(void *session, char *into, size_t size)
{
    int count = SSL_read(static_cast<SSL *>(session), into, static_cast<int>(size));
    ERR_clear_error();
    return count;
}

bool tls_write(void *session, const char *data, size_t size)
{
    for (size_t at = 0; at < size;) {
        int count = SSL_write(static_cast<SSL *>(session), data + at, static_cast<int>(size - at));
        if (count <= 0) {
            ERR_clear_error();
            return false;
        }
        at += static_cast<size_t>(count);
    }
    return true;
}

void tls_close(void *session)
{
    SSL_shutdown(static_cast<SSL *>(session));
    ERR_clear_error();
    SSL_free(static_cast<SSL *>(session));
}

} // namespace

bool start_tls_load_peer(LoadPeer &peer, const LoadScript &script, const std::string &certificates)
{
    // One context, made once for every load peer of the test program.
    static SSL_CTX *context = [&] {
        SSL_CTX *made = SSL_CTX_new(TLS_server_method());
        std::string base = certificates + "/cache";
        if (made != nullptr && (SSL_CTX_use_certificate_chain_file(made, (base + ".pem").c_str()) != 1 ||
                                SSL_CTX_use_PrivateKey_file(made, (base + ".key").c_str(), SSL_FILETYPE_PEM) != 1)) {
            SSL_CTX_free(made);
            made = nullptr;
        }
        return made;
    }();
    if (context == nullptr)
        return false;
    return start_load_peer(peer, script, LoadTransport{context, tls_open, tls_pending, tls_read, tls_write, tls_close});
}
