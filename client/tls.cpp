// SPDX-License-Identifier: MIT
// TLS to the cache (--tls). The TLS library (OpenSSL 3) is loaded by its
// SONAME only when --tls is given, so a run without it loads nothing more
// than before; its context and trust store are made once per run, and each
// connection has one session on its socket, from the handshake to the
// close_notify that ends it. The trust store is the one the library's own
// defaults make ($SSL_CERT_FILE and $SSL_CERT_DIR, else its default bundle
// and directory), or the bundle of --cacert.
//
// Every call on a socket that does not block goes through the one waiting
// routine (a handshake that stalls is cut as a connect is); on a socket that
// blocks the library's calls block.
#include "client/client.h"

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

bool tls_in_use = false;        // --tls was given, and the library is loaded
bool tls_error_pending = false; // the last failure of a call here was the library's
TextBuffer tls_error_text{};    // its reason

} // namespace

#if CLIENT_HAVE_TLS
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
};
TlsLibrary ssl;
SSL_CTX *context = nullptr;
SSL *session = nullptr;        // of the connection under way
int session_socket = -1;       // its socket
bool close_notify_due = false; // the session is up and no call on it has failed
bool version_shown = false;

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
}

// The library's reason for the last failure into tls_error_text: its error
// queue's reason, and where that is a failed verification, the verifier's
// cause after it. The queue's first entry is the cause; those after it say
// which callers it passed through ("system lib" after "No such file or
// directory").
void note_library_error(const char *fallback)
{
    unsigned long code = ssl.err_peek_error();
    const char *reason = nullptr;
    if (code != 0 && ERR_SYSTEM_ERROR(code))
        reason = strerror(ERR_GET_REASON(code)); // a failed call of the system's: its errno
    else if (code != 0)
        reason = ssl.err_reason_string(code);
    bool verification_failed = code != 0 && ERR_GET_LIB(code) == ERR_LIB_SSL &&
                               ERR_GET_REASON(code) == SSL_R_CERTIFICATE_VERIFY_FAILED && session != nullptr;
    int length = snprintf(tls_error_text.data(), tls_error_text.size(), "%s", reason != nullptr ? reason : fallback);
    if (verification_failed && length >= 0 && length < TEXT_BUF_SIZE)
        snprintf(tls_error_text.data() + length, tls_error_text.size() - static_cast<size_t>(length), ": %s",
                 ssl.verify_error_string(ssl.get_verify_result(session)));
    ssl.err_clear_error();
    tls_error_pending = true;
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
        note_library_error("no certificates");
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

// What the outcome of a call of the library asks for: the wait's events, 0
// when the call is done, -1 when it failed.
short wanted_events(int result)
{
    if (result > 0)
        return 0;
    int error = ssl.get_error(session, result);
    if (error == SSL_ERROR_WANT_READ)
        return POLLIN;
    if (error == SSL_ERROR_WANT_WRITE)
        return POLLOUT;
    return -1;
}

// Makes the session on sock and names the peer it must be: -h's name, sent
// as SNI and verified, or an address literal (bracketed or not) verified as
// an address, with no SNI, which names hosts only. False when the library
// refuses.
bool start_session(int sock, const char *host)
{
    session = ssl.ssl_new(context);
    session_socket = sock;
    if (session == nullptr || ssl.set_fd(session, sock) != 1)
        return false;
    TextBuffer name;
    size_t length = strlen(host);
    bool bracketed = length >= 2 && host[0] == '[' && host[length - 1] == ']';
    snprintf(name.data(), name.size(), "%.*s", static_cast<int>(bracketed ? length - 2 : length),
             bracketed ? host + 1 : host);
    unsigned char address[16];
    bool named = false;
    if (inet_pton(AF_INET, name.data(), address) == 1 || inet_pton(AF_INET6, name.data(), address) == 1)
        named = ssl.param_set1_ip_asc(ssl.get0_param(session), name.data()) == 1;
    else
        named = ssl.ctrl(session, SSL_CTRL_SET_TLSEXT_HOSTNAME, TLSEXT_NAMETYPE_host_name, name.data()) == 1 &&
                ssl.set1_host(session, name.data()) == 1;
    if (named)
        ssl.ctrl(session, SSL_CTRL_MODE, SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER | SSL_MODE_ENABLE_PARTIAL_WRITE, nullptr);
    return named;
}

// How a handshake ended: up, failed (with the text for a failure that
// neither the library nor the socket explains), or cut by a wait.
struct HandshakeEnd {
    bool up = false;
    WaitOutcome wait = WaitOutcome::READY; // not READY: the wait that cut it
    const char *reason = "handshake failed";
};

// Drives the handshake of the session on sock, each wait through the one
// waiting routine.
HandshakeEnd drive_handshake(int sock)
{
    HandshakeEnd end;
    for (;;) {
        int result = ssl.connect(session);
        short events = wanted_events(result);
        if (events == 0) {
            end.up = true;
            return end;
        }
        // A close during the handshake looks like the reply's end to a library
        // told to take an unexpected end calmly, and leaves its error queue
        // empty: its own words for it.
        if (events < 0 && ssl.get_error(session, result) == SSL_ERROR_ZERO_RETURN)
            end.reason = "unexpected eof while reading";
        if (events < 0 || !calls_wait_first())
            return end;
        end.wait = wait_for_descriptor(sock, events);
        if (end.wait != WaitOutcome::READY)
            return end;
    }
}

// Reports a handshake that did not come up: one cut by an interrupt or the
// connect's limit as a connect that was cut, else with the library's reason
// or the socket's.
void report_handshake_failure(const HandshakeEnd &end, const RunSettings &settings, ExchangeRecord &record)
{
    TextBuffer shown;
    if (end.wait != WaitOutcome::READY) {
        set_errno_of(end.wait);
        TextBuffer message;
        snprintf(message.data(), message.size(), "client: ERROR: Cannot connect to %s:%d",
                 shown_host(settings.cache_host, shown), settings.port);
        report_failure_errno(record, failure_of_step(FailureKind::TLS), message.data());
        return;
    }
    note_library_error(errno != 0 ? strerror(errno) : end.reason);
    report_failure(record, FailureKind::TLS, "client: ERROR: TLS with %s:%d: %s\n",
                   shown_host(settings.cache_host, shown), settings.port, tls_error_text.data());
}

// Notes what the handshake agreed on in the record (its time since
// start_us, the protocol and cipher), and with -v once per run.
void note_protocol(const RunSettings &settings, ExchangeRecord &record, int64_t start_us)
{
    record.tls_us = monotonic_us() - start_us;
    snprintf(record.tls.data(), record.tls.size(), "%s %s", ssl.get_version(session),
             ssl.cipher_get_name(ssl.get_current_cipher(session)));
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
    // where it has one.
    ssl.ctx_set_options(context, SSL_OP_IGNORE_UNEXPECTED_EOF | SSL_OP_ENABLE_KTLS);
    if (settings.insecure) {
        ssl.ctx_set_verify(context, SSL_VERIFY_NONE, nullptr);
        fputs("client: warning: the cache's certificate is not verified\n", stderr);
    } else if (settings.ca_file != nullptr) {
        ssl.ctx_set_verify(context, SSL_VERIFY_PEER, nullptr);
        if (ssl.ctx_load_verify_locations(context, settings.ca_file, nullptr) != 1) {
            note_library_error("no certificates");
            fail("client: ERROR: TLS is not available: %s: %s\n", settings.ca_file, tls_error_text.data());
        }
    } else {
        ssl.ctx_set_verify(context, SSL_VERIFY_PEER, nullptr);
        load_system_store();
    }
    tls_in_use = true;
}

bool tls_handshake(int sock, const RunSettings &settings, ExchangeRecord &record)
{
    if (!tls_in_use)
        return true;
    int64_t start_us = monotonic_us();
    ssl.err_clear_error();
    tls_error_pending = false;
    errno = 0; // what the connect left is no reason for a failure here
    HandshakeEnd end;
    if (start_session(sock, settings.cache_host))
        end = drive_handshake(sock);
    if (!end.up) {
        report_handshake_failure(end, settings, record);
        tls_finish();
        return false;
    }
    close_notify_due = true;
    note_protocol(settings, record, start_us);
    return true;
}

namespace {

ssize_t tls_receive(char *buffer, size_t size)
{
    // As much as the library holds decrypted, up to size. Only the bytes
    // of records it has taken apart count: part of a record that it holds
    // is no reason to read again, and where the socket does not block it
    // would make the relay call again and again until the rest came.
    size_t received = 0;
    while (received < size) {
        int count = ssl.read(session, buffer + received,
                             static_cast<int>(size - received > INT32_MAX ? INT32_MAX : size - received));
        if (count > 0) {
            received += static_cast<size_t>(count);
            if (ssl.pending(session) <= 0)
                break;
            continue;
        }
        if (received > 0)
            break; // what came is passed on; the end or a failure shows next time
        int error = ssl.get_error(session, count);
        if (error == SSL_ERROR_ZERO_RETURN)
            return 0;
        if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) {
            errno = EAGAIN;
            return -1;
        }
        close_notify_due = false; // the session has failed
        if (error == SSL_ERROR_SYSCALL && errno != 0)
            return -1; // the socket's own failure, in errno
        note_library_error("bad record");
        errno = EPROTO;
        return -1;
    }
    return static_cast<ssize_t>(received);
}

ssize_t tls_send(const char *data, size_t length)
{
    int count = ssl.write(session, data, static_cast<int>(length > INT32_MAX ? INT32_MAX : length));
    if (count > 0)
        return count;
    int error = ssl.get_error(session, count);
    if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) {
        errno = EAGAIN;
        return -1;
    }
    close_notify_due = false; // the session has failed
    if (error == SSL_ERROR_SYSCALL && errno != 0)
        return -1;
    note_library_error("bad record");
    errno = EPROTO;
    return -1;
}

bool tls_pending()
{
    return session != nullptr && ssl.pending(session) > 0;
}

} // namespace

void tls_finish()
{
    if (session == nullptr)
        return;
    // The end is told to the cache with close_notify, sent once: the cache's
    // own is not waited for, and where the socket does not block, one that
    // does not go out at once is given up. A session that failed takes no
    // more calls, and a connection that the cache has reset no more writes
    // (one would raise SIGPIPE).
    pollfd state{session_socket, 0, 0};
    if (close_notify_due && poll(&state, 1, 0) == 0)
        ssl.shutdown(session);
    ssl.err_clear_error();
    close_notify_due = false;
    ssl.ssl_free(session);
    session = nullptr;
    session_socket = -1;
}
#else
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
