// SPDX-License-Identifier: MIT
// Preloaded into the client by a few tests to make socket writes misbehave in
// ways a real peer cannot be made to: CLIENT_TEST_FAULT selects the fault.
//   request_write_fails  the first socket write fails with EIO
//   request_write_short  the first socket write takes half its bytes
//   short_socket_writes  every socket write after the first (the request)
//                        takes at most 100 bytes
//   sigpipe_refused      installing a SIGPIPE handler fails with EINVAL
//   no_ipv6_sockets      socket() of the IPv6 family fails with EAFNOSUPPORT
//   no_free_descriptors  socket() of either internet family fails with EMFILE
//   no_local_ports       connect() to an internet address fails with
//                        EADDRNOTAVAIL, as when the local ports have run out
//   interrupt_at_timing_line  SIGINT is raised as ping mode turns the first
//                        finish time into the date of its timing line
//   no_tmpfile           an anonymous file (O_TMPFILE) is refused as on a
//                        file system without it
//   interrupt_after_named_create, terminate_after_named_create
//                        as no_tmpfile, and SIGINT or SIGTERM is raised as
//                        soon as mkstemp or mkostemp has made its file
//   no_threads           pthread_create fails with EAGAIN, as where no thread
//                        can be started
//   interrupt_after_thread_start  SIGINT is raised in the thread that started
//                        the first thread, once it has started it
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <cstdarg>
#include <dlfcn.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using WriteFunction = ssize_t (*)(int, const void *, size_t);

bool is_socket(int fd)
{
    struct stat status {};
    return fstat(fd, &status) == 0 && S_ISSOCK(status.st_mode);
}

} // namespace

extern "C" ssize_t write(int fd, const void *data, size_t length)
{
    static auto real_write = reinterpret_cast<WriteFunction>(dlsym(RTLD_NEXT, "write"));
    static bool first_socket_write = true;
    const char *fault = getenv("CLIENT_TEST_FAULT");
    if (fault == nullptr || !is_socket(fd))
        return real_write(fd, data, length);
    bool first = first_socket_write;
    first_socket_write = false;
    if (first && strcmp(fault, "request_write_fails") == 0) {
        errno = EIO;
        return -1;
    }
    if (first && strcmp(fault, "request_write_short") == 0)
        return real_write(fd, data, length / 2);
    if (!first && strcmp(fault, "short_socket_writes") == 0 && length > 100)
        return real_write(fd, data, 100);
    return real_write(fd, data, length);
}

extern "C" int sigaction(int signal_number, const struct sigaction *action, struct sigaction *old)
{
    using SigactionFunction = int (*)(int, const struct sigaction *, struct sigaction *);
    static auto real_sigaction = reinterpret_cast<SigactionFunction>(dlsym(RTLD_NEXT, "sigaction"));
    const char *fault = getenv("CLIENT_TEST_FAULT");
    if (fault != nullptr && strcmp(fault, "sigpipe_refused") == 0 && signal_number == SIGPIPE &&
        action != nullptr) {
        errno = EINVAL;
        return -1;
    }
    return real_sigaction(signal_number, action, old);
}

extern "C" struct tm *localtime_r(const time_t *clock, struct tm *result)
{
    using LocaltimeFunction = struct tm *(*)(const time_t *, struct tm *);
    static auto real_localtime_r = reinterpret_cast<LocaltimeFunction>(dlsym(RTLD_NEXT, "localtime_r"));
    static bool raised = false;
    const char *fault = getenv("CLIENT_TEST_FAULT");
    if (fault != nullptr && strcmp(fault, "interrupt_at_timing_line") == 0 && !raised) {
        raised = true;
        raise(SIGINT);
    }
    return real_localtime_r(clock, result);
}

extern "C" int socket(int family, int type, int protocol)
{
    using SocketFunction = int (*)(int, int, int);
    static auto real_socket = reinterpret_cast<SocketFunction>(dlsym(RTLD_NEXT, "socket"));
    const char *fault = getenv("CLIENT_TEST_FAULT");
    if (fault != nullptr && strcmp(fault, "no_ipv6_sockets") == 0 && family == AF_INET6) {
        errno = EAFNOSUPPORT;
        return -1;
    }
    // A process that has run out of descriptors, for its sockets to the cache.
    if (fault != nullptr && strcmp(fault, "no_free_descriptors") == 0 && (family == AF_INET || family == AF_INET6)) {
        errno = EMFILE;
        return -1;
    }
    return real_socket(family, type, protocol);
}

// A host that has run out of local ports: every connect to the cache fails at once.
extern "C" int connect(int sock, const sockaddr *address, socklen_t length)
{
    using ConnectFunction = int (*)(int, const sockaddr *, socklen_t);
    static auto real_connect = reinterpret_cast<ConnectFunction>(dlsym(RTLD_NEXT, "connect"));
    const char *fault = getenv("CLIENT_TEST_FAULT");
    if (fault != nullptr && strcmp(fault, "no_local_ports") == 0 &&
        (address->sa_family == AF_INET || address->sa_family == AF_INET6)) {
        errno = EADDRNOTAVAIL;
        return -1;
    }
    return real_connect(sock, address, length);
}

extern "C" int pthread_create(pthread_t *thread, const pthread_attr_t *attributes, void *(*start)(void *),
                              void *argument)
{
    using CreateFunction = int (*)(pthread_t *, const pthread_attr_t *, void *(*)(void *), void *);
    static auto real_create = reinterpret_cast<CreateFunction>(dlsym(RTLD_NEXT, "pthread_create"));
    const char *fault = getenv("CLIENT_TEST_FAULT");
    if (fault != nullptr && strcmp(fault, "no_threads") == 0)
        return EAGAIN;
    int created = real_create(thread, attributes, start, argument);
    static bool raised = false;
    if (fault != nullptr && strcmp(fault, "interrupt_after_thread_start") == 0 && !raised) {
        raised = true;
        raise(SIGINT);
    }
    return created;
}

namespace {

// The signal that the fault raises once a named temporary file exists; 0 for
// none.
int signal_after_named_create()
{
    const char *fault = getenv("CLIENT_TEST_FAULT");
    if (fault == nullptr)
        return 0;
    if (strcmp(fault, "interrupt_after_named_create") == 0)
        return SIGINT;
    if (strcmp(fault, "terminate_after_named_create") == 0)
        return SIGTERM;
    return 0;
}

int after_named_create(int fd)
{
    int signal_number = signal_after_named_create();
    if (fd >= 0 && signal_number != 0)
        raise(signal_number);
    return fd;
}

} // namespace

extern "C" int open(const char *path, int flags, ...)
{
    using OpenFunction = int (*)(const char *, int, ...);
    static auto real_open = reinterpret_cast<OpenFunction>(dlsym(RTLD_NEXT, "open"));
    mode_t mode = 0;
    if ((flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE) {
        va_list arguments;
        va_start(arguments, flags);
        mode = static_cast<mode_t>(va_arg(arguments, int));
        va_end(arguments);
    }
    const char *fault = getenv("CLIENT_TEST_FAULT");
    bool no_tmpfile = fault != nullptr && (strcmp(fault, "no_tmpfile") == 0 || signal_after_named_create() != 0);
    if ((flags & O_TMPFILE) == O_TMPFILE && no_tmpfile) {
        errno = EOPNOTSUPP;
        return -1;
    }
    return real_open(path, flags, mode);
}

extern "C" int mkstemp(char *path_template)
{
    using MkstempFunction = int (*)(char *);
    static auto real_mkstemp = reinterpret_cast<MkstempFunction>(dlsym(RTLD_NEXT, "mkstemp"));
    return after_named_create(real_mkstemp(path_template));
}

extern "C" int mkostemp(char *path_template, int flags)
{
    using MkostempFunction = int (*)(char *, int);
    static auto real_mkostemp = reinterpret_cast<MkostempFunction>(dlsym(RTLD_NEXT, "mkostemp"));
    return after_named_create(real_mkostemp(path_template, flags));
}
