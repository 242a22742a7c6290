// SPDX-License-Identifier: MIT
// TLS to the cache (--tls). The TLS library (OpenSSL 3) is loaded by its
// SONAME only when --tls is given, so a run without it loads nothing more
// than before; its context and trust store are made once per run, and each
// connection has one session on its socket, from the handshake to the
// close_notify that ends it. The trust store is the one the library's own
// defaults make ($SSL_CERT_FILE and $SSL_CERT_DIR, else its default bundle
// and directory), or the bundle of --cacert.
//
// A session is a TlsSession, driven by calls that never wait: the blocking
// path holds one for the connection under way and waits between the calls
// through the one waiting routine (a handshake that stalls is cut as a
// connect is; on a socket that blocks the library's calls block), and an
// event loop holds one per connection. Once the context is made nothing
// here writes to shared state: each call's reason goes to its caller's
// buffer, and the library's error queue is the calling thread's own.
#include "client/net/connect.h"
#include "client/records.h"
#include "client/report/report.h"
#include "client/net/tls.h"
#include "client/net/wait.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#if CLIENT_HAVE_TLS
#include <arpa/inet.h>
#include <dlfcn.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#endif

namespace {

// The blocking path's state: the one connection under way.
bool tls_in_use = false;        // --tls was given, and the library is loaded
bool tls_error_pending = false; // the last failure of a call here was the library's
TextBuffer tls_error_text{};    // its reason

} // namespace

#if CLIENT_HAVE_TLS

struct TlsSession {
    SSL *ssl = nullptr;
    int sock = -1;
    bool close_notify_due = false; // the session is up and no call on it has failed
    bool reason_noted = false;     // a call failed for the library's reason, in the caller's buffer
    bool peer_closed = false;      // the socket calls of a session of its own read the cache's close
};

namespace {

// The library's functions that the client calls, found in it by name once
// it is loaded.
struct TlsLibrary {
    decltype(&TLS_client_method) client_method;
    decltype(&SSL_CTX_new) ctx_new;
    decltype(&SSL_CTX_ctrl) ctx_ctrl;
    decltype(&SSL_CTX_set_options) ctx_set_options;
    decltype(&SSL_CTX_set_verify) ctx_set_verify;
    decltype(&SSL_CTX_load_verify_locations) ctx_load_verify_locations;
    decltype(&SSL_CTX_set_default_verify_paths) ctx_set_default_verify_paths;
    decltype(&X509_get_default_cert_dir_env) default_cert_dir_env;
    decltype(&X509_get_default_cert_dir) default_cert_dir;
    decltype(&X509_get_default_cert_file_env) default_cert_file_env;
    decltype(&X509_get_default_cert_file) default_cert_file;
    decltype(&SSL_new) ssl_new;
    decltype(&SSL_free) ssl_free;
    decltype(&SSL_set_fd) set_fd;
    decltype(&SSL_ctrl) ctrl;
    decltype(&SSL_set1_host) set1_host;
    decltype(&SSL_get0_param) get0_param;
    decltype(&X509_VERIFY_PARAM_set1_ip_asc) param_set1_ip_asc;
    decltype(&SSL_connect) connect;
    decltype(&SSL_get_error) get_error;
    decltype(&SSL_read) read;
    decltype(&SSL_write) write;
    decltype(&SSL_pending) pending;
    decltype(&SSL_shutdown) shutdown;
    decltype(&SSL_get_verify_result) get_verify_result;
    decltype(&X509_verify_cert_error_string) verify_error_string;
    decltype(&ERR_peek_error) err_peek_error;
    decltype(&ERR_reason_error_string) err_reason_string;
    decltype(&ERR_clear_error) err_clear_error;
    decltype(&SSL_get_version) get_version;
    decltype(&SSL_get_current_cipher) get_current_cipher;
    decltype(&SSL_CIPHER_get_name) cipher_get_name;
    decltype(&SSL_set_bio) set_bio;
    decltype(&BIO_get_new_index) bio_get_new_index;
    decltype(&BIO_meth_new) bio_meth_new;
    decltype(&BIO_meth_set_write) bio_meth_set_write;
    decltype(&BIO_meth_set_read) bio_meth_set_read;
    decltype(&BIO_meth_set_ctrl) bio_meth_set_ctrl;
    decltype(&BIO_new) bio_new;
    decltype(&BIO_set_data) bio_set_data;
    decltype(&BIO_get_data) bio_get_data;
    decltype(&BIO_set_init) bio_set_init;
    decltype(&BIO_set_flags) bio_set_flags;
    decltype(&BIO_clear_flags) bio_clear_flags;
    decltype(&SSL_get1_peer_certificate) get1_peer_certificate;
    decltype(&X509_get0_notAfter) get0_not_after;
    decltype(&ASN1_TIME_diff) time_diff;
    decltype(&X509_free) certificate_free;
};
TlsLibrary ssl;
SSL_CTX *context = nullptr;
BIO_METHOD *quiet_socket = nullptr; // the socket calls of the sessions of their own
TlsSession connection_session;      // the blocking path's, of the connection under way
bool version_shown = false;

// A write to a socket whose cache has gone fails with EPIPE and raises no
// SIGPIPE: the kernel is asked for none on each write, or, where it has no
// such flag, told so once for the socket.
#ifdef MSG_NOSIGNAL
constexpr int QUIET_SEND = MSG_NOSIGNAL;
#else
constexpr int QUIET_SEND = 0;
#endif

// Finds the function name in the library, or ends the run naming both.
template <typename Function>
void find_function(void *library, const char *name, Function &function)
{
    function = reinterpret_cast<Function>(dlsym(library, name));
    if (function == nullptr)
        fail("client: ERROR: TLS is not available: %s has no %s\n", CLIENT_TLS_SONAME, name);
}

// Loads the library and finds its functions, or ends the run saying why.
void load_library()
{
    void *library = dlopen(CLIENT_TLS_SONAME, RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr)
        fail("client: ERROR: TLS is not available: %s\n", dlerror());
    find_function(library, "TLS_client_method", ssl.client_method);
    find_function(library, "SSL_CTX_new", ssl.ctx_new);
    find_function(library, "SSL_CTX_ctrl", ssl.ctx_ctrl);
    find_function(library, "SSL_CTX_set_options", ssl.ctx_set_options);
    find_function(library, "SSL_CTX_set_verify", ssl.ctx_set_verify);
    find_function(library, "SSL_CTX_load_verify_locations", ssl.ctx_load_verify_locations);
    find_function(library, "SSL_CTX_set_default_verify_paths", ssl.ctx_set_default_verify_paths);
    find_function(library, "X509_get_default_cert_dir_env", ssl.default_cert_dir_env);
    find_function(library, "X509_get_default_cert_dir", ssl.default_cert_dir);
    find_function(library, "X509_get_default_cert_file_env", ssl.default_cert_file_env);
    find_function(library, "X509_get_default_cert_file", ssl.default_cert_file);
    find_function(library, "SSL_new", ssl.ssl_new);
    find_function(library, "SSL_free", ssl.ssl_free);
    find_function(library, "SSL_set_fd", ssl.set_fd);
    find_function(library, "SSL_ctrl", ssl.ctrl);
    find_function(library, "SSL_set1_host", ssl.set1_host);
    find_function(library, "SSL_get0_param", ssl.get0_param);
    find_function(library, "X509_VERIFY_PARAM_set1_ip_asc", ssl.param_set1_ip_asc);
    find_function(library, "SSL_connect", ssl.connect);
    find_function(library, "SSL_get_error", ssl.get_error);
    find_function(library, "SSL_read", ssl.read);
    find_function(library, "SSL_write", ssl.write);
    find_function(library, "SSL_pending", ssl.pending);
    find_function(library, "SSL_shutdown", ssl.shutdown);
    find_function(library, "SSL_get_verify_result", ssl.get_verify_result);
    find_function(library, "X509_verify_cert_error_string", ssl.verify_error_string);
    find_function(library, "ERR_peek_error", ssl.err_peek_error);
    find_function(library, "ERR_reason_error_string", ssl.err_reason_string);
    find_function(library, "ERR_clear_error", ssl.err_clear_error);
    find_function(library, "SSL_get_version", ssl.get_version);
    find_function(library, "SSL_get_current_cipher", ssl.get_current_cipher);
    find_function(library, "SSL_CIPHER_get_name", ssl.cipher_get_name);
    find_function(library, "SSL_set_bio", ssl.set_bio);
    find_function(library, "BIO_get_new_index", ssl.bio_get_new_index);
    find_function(library, "BIO_meth_new", ssl.bio_meth_new);
    find_function(library, "BIO_meth_set_write", ssl.bio_meth_set_write);
    find_function(library, "BIO_meth_set_read", ssl.bio_meth_set_read);
    find_function(library, "BIO_meth_set_ctrl", ssl.bio_meth_set_ctrl);
    find_function(library, "BIO_new", ssl.bio_new);
    find_function(library, "BIO_set_data", ssl.bio_set_data);
    find_function(library, "BIO_get_data", ssl.bio_get_data);
    find_function(library, "BIO_set_init", ssl.bio_set_init);
    find_function(library, "BIO_set_flags", ssl.bio_set_flags);
    find_function(library, "BIO_clear_flags", ssl.bio_clear_flags);
    find_function(library, "SSL_get1_peer_certificate", ssl.get1_peer_certificate);
    find_function(library, "X509_get0_notAfter", ssl.get0_not_after);
    find_function(library, "ASN1_TIME_diff", ssl.time_diff);
    find_function(library, "X509_free", ssl.certificate_free);
}

// The library's reason for the last failure into reason: its error queue's
// reason, and where that is a failed verification of session, the
// verifier's cause after it. The queue's first entry is the cause; those
// after it say which callers it passed through ("system lib" after "No such
// file or directory").
void note_library_error(const SSL *session, const char *fallback, TextBuffer &reason)
{
    unsigned long code = ssl.err_peek_error();
    const char *text = nullptr;
    if (code != 0 && ERR_SYSTEM_ERROR(code))
        text = strerror(ERR_GET_REASON(code)); // a failed call of the system's: its errno
    else if (code != 0)
        text = ssl.err_reason_string(code);
    bool verification_failed = code != 0 && ERR_GET_LIB(code) == ERR_LIB_SSL &&
                               ERR_GET_REASON(code) == SSL_R_CERTIFICATE_VERIFY_FAILED && session != nullptr;
    int length = snprintf(reason.data(), reason.size(), "%s", text != nullptr ? text : fallback);
    if (verification_failed && length >= 0 && length < TEXT_BUF_SIZE)
        snprintf(reason.data() + length, reason.size() - static_cast<size_t>(length), ": %s",
                 ssl.verify_error_string(ssl.get_verify_result(session)));
    ssl.err_clear_error();
}

// Whether one of the colon-separated directories exists. A name longer
// than the buffer is longer than any path, so no directory.
bool any_directory(const char *list)
{
    for (const char *at = list; *at != '\0';) {
        const char *end = strchr(at, ':');
        size_t length = end != nullptr ? static_cast<size_t>(end - at) : strlen(at);
        TextBuffer dir;
        struct stat status {};
        if (length > 0 && length < dir.size()) {
            snprintf(dir.data(), dir.size(), "%.*s", static_cast<int>(length), at);
            if (stat(dir.data(), &status) == 0 && S_ISDIR(status.st_mode))
                return true;
        }
        at += length;
        if (*at == ':')
            at++;
    }
    return false;
}

// The system's trust store, as the library's own defaults make it: the
// bundle of $SSL_CERT_FILE (else the library's default bundle), read now,
// and the hashed directories of $SSL_CERT_DIR, a colon-separated list (else
// the library's default directory), whose certificates are read as they are
// needed. The library takes a store that is not there calmly, and every
// verification would fail for want of an issuer: where neither the bundle
// can be read nor one of the directories exists, the run ends here.
void load_system_store()
{
    if (ssl.ctx_set_default_verify_paths(context) != 1) {
        note_library_error(nullptr, "no certificates", tls_error_text);
        fail("client: ERROR: TLS is not available: the system's certificates: %s\n", tls_error_text.data());
    }
    // As the library reads them: a variable that is set counts, even empty.
    const char *file = getenv(ssl.default_cert_file_env());
    if (access(file != nullptr ? file : ssl.default_cert_file(), R_OK) == 0)
        return;
    int file_error = errno;
    const char *dirs = getenv(ssl.default_cert_dir_env());
    if (any_directory(dirs != nullptr ? dirs : ssl.default_cert_dir()))
        return;
    fail("client: ERROR: TLS is not available: the system's certificates: %s\n", strerror(file_error));
}

// The socket calls of a session of its own, as the library's socket BIO
// makes them (errno cleared first, so that a close leaves none; a call that
// would block asks to be made again), but each write without SIGPIPE. A
// call cut short by a signal is made again at once: on a socket that does
// not block it does not wait.
int quiet_write(BIO *bio, const char *data, int length)
{
    const auto *session = static_cast<const TlsSession *>(ssl.bio_get_data(bio));
    ssl.bio_clear_flags(bio, BIO_FLAGS_RWS | BIO_FLAGS_SHOULD_RETRY);
    ssize_t count = 0;
    do {
        errno = 0;
        count = send(session->sock, data, static_cast<size_t>(length), QUIET_SEND);
    } while (resume_after(count));
    if (count < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
        ssl.bio_set_flags(bio, BIO_FLAGS_WRITE | BIO_FLAGS_SHOULD_RETRY);
    return static_cast<int>(count);
}

int quiet_read(BIO *bio, char *buffer, int size)
{
    auto *session = static_cast<TlsSession *>(ssl.bio_get_data(bio));
    ssl.bio_clear_flags(bio, BIO_FLAGS_RWS | BIO_FLAGS_SHOULD_RETRY);
    ssize_t count = 0;
    do {
        errno = 0;
        count = recv(session->sock, buffer, static_cast<size_t>(size), 0);
    } while (resume_after(count));
    if (count == 0 && size > 0)
        session->peer_closed = true;
    else if (count < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
        ssl.bio_set_flags(bio, BIO_FLAGS_READ | BIO_FLAGS_SHOULD_RETRY);
    return static_cast<int>(count);
}

// The library asks whether the cache has closed (a close without
// close_notify is taken as the end of the data) and flushes after its
// handshake messages; nothing else applies to a socket.
long quiet_control(BIO *bio, int command, long, void *)
{
    if (command == BIO_CTRL_FLUSH || command == BIO_CTRL_DUP)
        return 1;
    if (command == BIO_CTRL_EOF)
        return static_cast<const TlsSession *>(ssl.bio_get_data(bio))->peer_closed ? 1 : 0;
    return 0;
}

// The socket calls of the sessions of their own, made once with the
// context; where the library cannot make them, those sessions fail to start.
void make_quiet_socket()
{
    int type = ssl.bio_get_new_index();
    if (type < 0)
        return;
    BIO_METHOD *method = ssl.bio_meth_new(type | BIO_TYPE_SOURCE_SINK, "socket without SIGPIPE");
    if (method != nullptr && ssl.bio_meth_set_write(method, quiet_write) == 1 &&
        ssl.bio_meth_set_read(method, quiet_read) == 1 && ssl.bio_meth_set_ctrl(method, quiet_control) == 1)
        quiet_socket = method;
}

// Puts the session's SSL on its socket: through the library's own socket
// calls (which may use the kernel's record layer, and whose writes raise
// SIGPIPE for a cache that has gone), or with quiet, through those above.
bool attach_socket(TlsSession &session, bool quiet)
{
    if (!quiet)
        return ssl.set_fd(session.ssl, session.sock) == 1;
    BIO *bio = quiet_socket != nullptr ? ssl.bio_new(quiet_socket) : nullptr;
    if (bio == nullptr)
        return false;
    ssl.bio_set_data(bio, &session);
    ssl.bio_set_init(bio, 1);
    ssl.set_bio(session.ssl, bio, bio); // one reference, for both ways
    return true;
}

// Names the peer the session must reach: -h's name, sent as SNI and
// verified, or an address literal (bracketed or not) verified as an
// address, with no SNI, which names hosts only.
bool name_peer(SSL *session, const char *host)
{
    TextBuffer name;
    size_t length = strlen(host);
    bool bracketed = length >= 2 && host[0] == '[' && host[length - 1] == ']';
    snprintf(name.data(), name.size(), "%.*s", static_cast<int>(bracketed ? length - 2 : length),
             bracketed ? host + 1 : host);
    unsigned char address[16];
    if (inet_pton(AF_INET, name.data(), address) == 1 || inet_pton(AF_INET6, name.data(), address) == 1)
        return ssl.param_set1_ip_asc(ssl.get0_param(session), name.data()) == 1;
    return ssl.ctrl(session, SSL_CTRL_SET_TLSEXT_HOSTNAME, TLSEXT_NAMETYPE_host_name, name.data()) == 1 &&
           ssl.set1_host(session, name.data()) == 1;
}

// Makes session on sock for host (see attach_socket for quiet). False when
// the library refuses, with its reason (or the socket's) in reason, and the
// session empty again. The caller has cleared errno and the error queue.
bool start_session(TlsSession &session, int sock, const char *host, bool quiet, TextBuffer &reason)
{
    session = TlsSession{};
    session.sock = sock;
    session.ssl = ssl.ssl_new(context);
    if (session.ssl != nullptr && attach_socket(session, quiet) && name_peer(session.ssl, host)) {
        ssl.ctrl(session.ssl, SSL_CTRL_MODE, SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER | SSL_MODE_ENABLE_PARTIAL_WRITE,
                 nullptr);
        return true;
    }
    note_library_error(session.ssl, errno != 0 ? strerror(errno) : "handshake failed", reason);
    if (session.ssl != nullptr)
        ssl.ssl_free(session.ssl);
    session = TlsSession{};
    return false;
}

// A receive or send whose call returned result without data: -1 with
// EAGAIN where it must wait for the socket, else the session has failed
// and takes no more calls but its end: -1 with the socket's errno, or with
// EPROTO and the library's reason in reason.
ssize_t call_not_done(TlsSession &session, int result, TextBuffer &reason)
{
    int error = ssl.get_error(session.ssl, result);
    if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) {
        errno = EAGAIN;
        return -1;
    }
    session.close_notify_due = false;
    if (error == SSL_ERROR_SYSCALL && errno != 0)
        return -1;
    note_library_error(session.ssl, "bad record", reason);
    session.reason_noted = true;
    errno = EPROTO;
    return -1;
}

// Ends session: close_notify where it is up, sent once (the cache's own is
// not waited for, and one that does not go out at once is given up). A
// session that failed takes no more calls, and a connection that the cache
// has reset no more writes (through the library's own socket calls, one
// would raise SIGPIPE).
void end_session(TlsSession &session)
{
    if (session.ssl == nullptr)
        return;
    pollfd state{session.sock, 0, 0};
    if (session.close_notify_due && poll(&state, 1, 0) == 0)
        ssl.shutdown(session.ssl);
    ssl.err_clear_error();
    ssl.ssl_free(session.ssl);
    session = TlsSession{};
}

// The blocking path's handshake, each wait through the one waiting routine;
// false where it did not come up: cut by the wait in cut, else with the
// reason in tls_error_text.
bool drive_handshake(int sock, WaitOutcome &cut)
{
    for (;;) {
        int events = tls_session_handshake(&connection_session, tls_error_text);
        if (events <= 0)
            return events == 0;
        if (!calls_wait_first()) { // a socket that blocks is waited for by the library
            note_library_error(connection_session.ssl, errno != 0 ? strerror(errno) : "handshake failed",
                               tls_error_text);
            return false;
        }
        cut = wait_for_descriptor(sock, static_cast<short>(events));
        if (cut != WaitOutcome::READY)
            return false;
    }
}

// Reports a handshake that did not come up: one cut by an interrupt or the
// connect's limit as a connect that was cut, else with the library's reason
// or the socket's.
void report_handshake_failure(WaitOutcome cut, const RunSettings &settings, ExchangeRecord &record)
{
    TextBuffer shown;
    if (cut != WaitOutcome::READY) {
        set_errno_of(cut);
        TextBuffer message;
        snprintf(message.data(), message.size(), "client: ERROR: Cannot connect to %s:%d",
                 shown_host(settings.cache_host, shown), settings.port);
        report_failure_errno(record, failure_of_step(FailureKind::TLS), message.data());
        return;
    }
    tls_error_pending = true;
    report_failure(record, FailureKind::TLS, "client: ERROR: TLS with %s:%d: %s\n",
                   shown_host(settings.cache_host, shown), settings.port, tls_error_text.data());
}

// Notes in the record how long the cache's certificate has left, where the
// check judges it (--cert-days).
void note_certificate_expiry(const RunSettings &settings, ExchangeRecord &record)
{
    if (settings.check_rules.warning_certificate_days < 0)
        return;
    X509 *certificate = ssl.get1_peer_certificate(connection_session.ssl);
    if (certificate == nullptr)
        return;
    int days = 0;
    int seconds = 0;
    // From now (a null time) to its end; negative once it has passed.
    if (ssl.time_diff(&days, &seconds, nullptr, ssl.get0_not_after(certificate)) == 1) {
        record.certificate_told = true;
        record.certificate_left_s = int64_t{days} * 86400 + seconds;
    }
    ssl.certificate_free(certificate);
}

// Notes what the handshake agreed on in the record (its time since
// start_us, the protocol and cipher, the certificate's expiry), and with -v
// once per run.
void note_protocol(const RunSettings &settings, ExchangeRecord &record, int64_t start_us)
{
    record.tls_us = monotonic_us() - start_us;
    tls_session_protocol(&connection_session, record.tls);
    note_certificate_expiry(settings, record);
    if (settings.verbose != 0 && !version_shown) {
        fprintf(stderr, "tls: %s\n", record.tls.data());
        version_shown = true;
    }
}

} // namespace

void tls_prepare(const RunSettings &settings)
{
    if (!settings.tls)
        return;
    load_library();
    context = ssl.ctx_new(ssl.client_method());
    if (context == nullptr)
        fail("client: ERROR: TLS is not available: no context\n");
    ssl.ctx_ctrl(context, SSL_CTRL_SET_MIN_PROTO_VERSION, TLS1_2_VERSION, nullptr);
    // A cache that closes without close_notify ends the reply as a TCP close
    // does: HTTP/1.0 reads to the close. The kernel's record layer is used
    // where it has one (by the library's own socket calls only).
    ssl.ctx_set_options(context, SSL_OP_IGNORE_UNEXPECTED_EOF | SSL_OP_ENABLE_KTLS);
    if (settings.insecure) {
        ssl.ctx_set_verify(context, SSL_VERIFY_NONE, nullptr);
        fputs("client: warning: the cache's certificate is not verified\n", stderr);
    } else if (settings.ca_file != nullptr) {
        ssl.ctx_set_verify(context, SSL_VERIFY_PEER, nullptr);
        if (ssl.ctx_load_verify_locations(context, settings.ca_file, nullptr) != 1) {
            note_library_error(nullptr, "no certificates", tls_error_text);
            fail("client: ERROR: TLS is not available: %s: %s\n", settings.ca_file, tls_error_text.data());
        }
    } else {
        ssl.ctx_set_verify(context, SSL_VERIFY_PEER, nullptr);
        load_system_store();
    }
    make_quiet_socket();
    tls_in_use = true;
}

TlsSession *tls_session_start(int sock, const RunSettings &settings, TextBuffer &reason)
{
    if (!tls_in_use) {
        snprintf(reason.data(), reason.size(), "no context");
        return nullptr;
    }
    ssl.err_clear_error();
    errno = 0;
#if !defined(MSG_NOSIGNAL) && defined(SO_NOSIGPIPE)
    int on = 1;
    setsockopt(sock, SOL_SOCKET, SO_NOSIGPIPE, &on, sizeof on);
#endif
    auto *session = static_cast<TlsSession *>(xcalloc(1, sizeof(TlsSession)));
    if (start_session(*session, sock, settings.cache_host, true, reason))
        return session;
    xdispose(session);
    return nullptr;
}

int tls_session_handshake(TlsSession *session, TextBuffer &reason)
{
    ssl.err_clear_error();
    errno = 0;
    int result = ssl.connect(session->ssl);
    int error = result > 0 ? SSL_ERROR_NONE : ssl.get_error(session->ssl, result);
    if (error == SSL_ERROR_NONE) {
        session->close_notify_due = true;
        return 0;
    }
    if (error == SSL_ERROR_WANT_READ)
        return POLLIN;
    if (error == SSL_ERROR_WANT_WRITE)
        return POLLOUT;
    // A close during the handshake looks like the reply's end to a library
    // told to take an unexpected end calmly, and leaves its error queue
    // empty: its own words for it.
    const char *fallback = error == SSL_ERROR_ZERO_RETURN ? "unexpected eof while reading" : "handshake failed";
    note_library_error(session->ssl, errno != 0 ? strerror(errno) : fallback, reason);
    session->reason_noted = true;
    return -1;
}

void tls_session_protocol(const TlsSession *session, TextBuffer &text)
{
    snprintf(text.data(), text.size(), "%s %s", ssl.get_version(session->ssl),
             ssl.cipher_get_name(ssl.get_current_cipher(session->ssl)));
}

ssize_t tls_session_receive(TlsSession *session, char *buffer, size_t size, TextBuffer &reason)
{
    // As much as the library holds decrypted, up to size. Only the bytes
    // of records it has taken apart count: part of a record that it holds
    // is no reason to read again, and where the socket does not block it
    // would make the caller call again and again until the rest came.
    ssl.err_clear_error();
    size_t received = 0;
    while (received < size) {
        int count = ssl.read(session->ssl, buffer + received,
                             static_cast<int>(size - received > INT32_MAX ? INT32_MAX : size - received));
        if (count > 0) {
            received += static_cast<size_t>(count);
            if (ssl.pending(session->ssl) <= 0)
                break;
            continue;
        }
        if (received > 0)
            break; // what came is passed on; the end or a failure shows next time
        if (ssl.get_error(session->ssl, count) == SSL_ERROR_ZERO_RETURN)
            return 0;
        return call_not_done(*session, count, reason);
    }
    return static_cast<ssize_t>(received);
}

ssize_t tls_session_send(TlsSession *session, const char *data, size_t length, TextBuffer &reason)
{
    ssl.err_clear_error();
    int count = ssl.write(session->ssl, data, static_cast<int>(length > INT32_MAX ? INT32_MAX : length));
    if (count > 0)
        return count;
    return call_not_done(*session, count, reason);
}

bool tls_session_pending(const TlsSession *session)
{
    return ssl.pending(session->ssl) > 0;
}

void tls_session_end(TlsSession *session)
{
    if (session == nullptr)
        return;
    end_session(*session);
    xdispose(session);
}

bool tls_handshake(int sock, const RunSettings &settings, ExchangeRecord &record)
{
    if (!tls_in_use)
        return true;
    int64_t start_us = monotonic_us();
    ssl.err_clear_error();
    tls_error_pending = false;
    errno = 0; // what the connect left is no reason for a failure here
    WaitOutcome cut = WaitOutcome::READY;
    if (!start_session(connection_session, sock, settings.cache_host, false, tls_error_text) ||
        !drive_handshake(sock, cut)) {
        report_handshake_failure(cut, settings, record);
        tls_finish();
        return false;
    }
    note_protocol(settings, record, start_us);
    return true;
}

void tls_finish()
{
    end_session(connection_session);
}

namespace {

ssize_t tls_receive(char *buffer, size_t size)
{
    ssize_t count = tls_session_receive(&connection_session, buffer, size, tls_error_text);
    tls_error_pending = tls_error_pending || connection_session.reason_noted;
    return count;
}

ssize_t tls_send(const char *data, size_t length)
{
    ssize_t count = tls_session_send(&connection_session, data, length, tls_error_text);
    tls_error_pending = tls_error_pending || connection_session.reason_noted;
    return count;
}

bool tls_pending()
{
    return connection_session.ssl != nullptr && tls_session_pending(&connection_session);
}

} // namespace
#else
struct TlsSession {};

void tls_prepare(const RunSettings &settings)
{
    if (settings.tls)
        fail("client: ERROR: TLS is not available: this build has no TLS\n");
}
bool tls_handshake(int, const RunSettings &, ExchangeRecord &)
{
    return true;
}
void tls_finish() {}
TlsSession *tls_session_start(int, const RunSettings &, TextBuffer &reason)
{
    snprintf(reason.data(), reason.size(), "this build has no TLS");
    return nullptr;
}
int tls_session_handshake(TlsSession *, TextBuffer &reason)
{
    snprintf(reason.data(), reason.size(), "this build has no TLS");
    return -1;
}
void tls_session_protocol(const TlsSession *, TextBuffer &text)
{
    text[0] = '\0';
}
ssize_t tls_session_receive(TlsSession *, char *, size_t, TextBuffer &)
{
    errno = ENOSYS;
    return -1;
}
ssize_t tls_session_send(TlsSession *, const char *, size_t, TextBuffer &)
{
    errno = ENOSYS;
    return -1;
}
bool tls_session_pending(const TlsSession *)
{
    return false;
}
void tls_session_end(TlsSession *) {}
namespace {
ssize_t tls_receive(char *, size_t)
{
    errno = ENOSYS;
    return -1;
}
ssize_t tls_send(const char *, size_t)
{
    errno = ENOSYS;
    return -1;
}
bool tls_pending()
{
    return false;
}
} // namespace
#endif

bool tls_active()
{
    return tls_in_use;
}

ssize_t connection_send(int sock, const char *data, size_t length)
{
    return tls_in_use ? tls_send(data, length) : write(sock, data, length);
}

ssize_t connection_receive(int sock, char *buffer, size_t size, int flags)
{
    return tls_in_use ? tls_receive(buffer, size) : recv(sock, buffer, size, flags);
}

bool connection_pending()
{
    return tls_in_use && tls_pending();
}

const char *connection_error_text()
{
    if (tls_error_pending && errno == EPROTO)
        return tls_error_text.data();
    return strerror(errno);
}
