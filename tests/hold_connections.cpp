// SPDX-License-Identifier: MIT
// Holds many loopback TCP connections open, both ends of each in one
// process, so that a test suite run beside it meets a busy machine: most of
// the kernel's ephemeral ports of 127.0.0.1 taken, tens of thousands of
// sockets in its tables. Where the hard limit of open files is too low for
// all of them in one process (raising it needs CAP_SYS_RESOURCE), they are
// shared out between as few processes as that limit allows, each with its
// own listener and both ends of its connections. It ends on SIGTERM or
// SIGINT, or by itself when its time is up, and its processes end with it.
//   client_hold_connections [--connections=N] [--seconds=S]
// N defaults to 20000, S (the longest it holds them) to 3600. Once every
// connection is made it prints one line on standard output ("holding N
// loopback connections in P processes") and flushes it, so that a script
// can wait for it. Exit status 0 when it held them, 1 when it could not
// make them (its reason on standard error), 2 for a wrong command line.
#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <getopt.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr long DEFAULT_CONNECTIONS = 20000;
constexpr long DEFAULT_SECONDS = 3600;
constexpr long MOST_CONNECTIONS = 1000000;
constexpr int SPARE_DESCRIPTORS = 64; // standard streams and the listener, with room
constexpr int BATCH = 256;            // connects between two drains of the accept queue
constexpr int ACCEPT_WAIT_MS = 5000;  // the longest a batch's handshakes may take
constexpr int READY_WAIT_MS = 120000; // the longest a process may take to make its share

struct HoldSettings {
    long connections = DEFAULT_CONNECTIONS;
    long seconds = DEFAULT_SECONDS;
};

[[noreturn]] __attribute__((format(printf, 1, 2))) void fail(const char *format, ...)
{
    va_list arguments;
    va_start(arguments, format);
    fputs("client_hold_connections: ", stderr);
    vfprintf(stderr, format, arguments);
    fputc('\n', stderr);
    va_end(arguments);
    exit(1);
}

[[noreturn]] void usage()
{
    fputs("usage: client_hold_connections [--connections=N] [--seconds=S]\n", stderr);
    exit(2);
}

// A whole number from low to high, or the usage text.
long whole_number(const char *text, long low, long high)
{
    char *end = nullptr;
    errno = 0;
    long value = strtol(text, &end, 10);
    if (errno != 0 || end == text || *end != '\0' || value < low || value > high)
        usage();
    return value;
}

HoldSettings parse_settings(int argc, char **argv)
{
    static const option long_options[] = {
        {"connections", required_argument, nullptr, 'n'},
        {"seconds", required_argument, nullptr, 't'},
        {nullptr, 0, nullptr, 0},
    };
    HoldSettings settings;
    for (int c; (c = getopt_long(argc, argv, "n:t:", long_options, nullptr)) != -1;) {
        switch (c) {
        case 'n': settings.connections = whole_number(optarg, 1, MOST_CONNECTIONS); break;
        case 't': settings.seconds = whole_number(optarg, 1, 7 * 24 * 3600); break;
        default: usage();
        }
    }
    if (optind != argc)
        usage();
    return settings;
}

// The most connections one process can hold, both ends in it: the hard
// limit of open files bounds it, and without CAP_SYS_RESOURCE that limit
// cannot be raised.
long connections_per_process()
{
    rlimit files{};
    if (getrlimit(RLIMIT_NOFILE, &files) != 0)
        fail("getrlimit: %s", strerror(errno));
    if (files.rlim_max == RLIM_INFINITY || files.rlim_max > static_cast<rlim_t>(MOST_CONNECTIONS) * 2)
        return MOST_CONNECTIONS;
    return (static_cast<long>(files.rlim_max) - SPARE_DESCRIPTORS) / 2;
}

// Raises the soft limit of open files to what both ends of connections need
// (within the hard limit, which connections_per_process respects).
void make_room(long connections)
{
    rlimit files{};
    if (getrlimit(RLIMIT_NOFILE, &files) != 0)
        fail("getrlimit: %s", strerror(errno));
    rlim_t needed = static_cast<rlim_t>(connections) * 2 + SPARE_DESCRIPTORS;
    if (files.rlim_cur >= needed)
        return;
    files.rlim_cur = needed;
    if (setrlimit(RLIMIT_NOFILE, &files) != 0)
        fail("%ld connections need %llu open files: %s", connections, static_cast<unsigned long long>(needed),
             strerror(errno));
}

// A listening socket on port 0 of 127.0.0.1; *address gets where it listens.
int listen_on_loopback(sockaddr_in *address)
{
    int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (listener < 0)
        fail("socket: %s", strerror(errno));
    *address = sockaddr_in{};
    address->sin_family = AF_INET;
    address->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof *address;
    if (bind(listener, reinterpret_cast<sockaddr *>(address), length) != 0 || listen(listener, 4096) != 0 ||
        getsockname(listener, reinterpret_cast<sockaddr *>(address), &length) != 0)
        fail("listening on 127.0.0.1: %s", strerror(errno));
    return listener;
}

// Starts a connect to address; the socket, whose handshake finishes as the
// listener takes it.
int start_connect(const sockaddr_in &address)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0)
        fail("socket: %s", strerror(errno));
    if (connect(fd, reinterpret_cast<const sockaddr *>(&address), sizeof address) != 0 && errno != EINPROGRESS)
        fail("connect to 127.0.0.1:%d: %s", ntohs(address.sin_port), strerror(errno));
    return fd;
}

// Accepts until count connections are taken from the listener's queue,
// each kept in accepted; fails when they do not come in time.
void accept_batch(int listener, int count, std::vector<int> &accepted)
{
    for (int taken = 0; taken < count;) {
        int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd >= 0) {
            accepted.push_back(fd);
            taken++;
            continue;
        }
        if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
            fail("accept: %s", strerror(errno));
        pollfd entry{listener, POLLIN, 0};
        if (poll(&entry, 1, ACCEPT_WAIT_MS) == 0)
            fail("%zu connections made, then a handshake took longer than %d ms", accepted.size(), ACCEPT_WAIT_MS);
    }
}

// Waits until a signal of stop arrives or seconds have passed.
void hold(const sigset_t &stop, long seconds)
{
    timespec deadline{};
    clock_gettime(CLOCK_MONOTONIC, &deadline);
    deadline.tv_sec += seconds;
    for (;;) {
        timespec now{};
        clock_gettime(CLOCK_MONOTONIC, &now);
        long left_ns = (deadline.tv_sec - now.tv_sec) * 1000000000L + (deadline.tv_nsec - now.tv_nsec);
        if (left_ns <= 0)
            return;
        timespec left{left_ns / 1000000000L, left_ns % 1000000000L};
        if (sigtimedwait(&stop, nullptr, &left) >= 0)
            return;
        if (errno != EAGAIN && errno != EINTR)
            fail("sigtimedwait: %s", strerror(errno));
    }
}

// One process's share: makes connections connections to a listener of
// its own, says so with a byte on ready, and holds them until a signal of
// stop, the end of its parent, or seconds.
[[noreturn]] void hold_share(long connections, long seconds, const sigset_t &stop, int ready)
{
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    make_room(connections);
    sockaddr_in address{};
    int listener = listen_on_loopback(&address);
    std::vector<int> clients;
    std::vector<int> accepted;
    clients.reserve(static_cast<size_t>(connections));
    accepted.reserve(static_cast<size_t>(connections));
    while (static_cast<long>(clients.size()) < connections) {
        int batch = static_cast<int>(std::min<long>(BATCH, connections - static_cast<long>(clients.size())));
        for (int i = 0; i < batch; i++)
            clients.push_back(start_connect(address));
        accept_batch(listener, batch, accepted);
    }
    if (write(ready, "+", 1) != 1)
        fail("telling that the connections are made: %s", strerror(errno));
    close(ready);
    hold(stop, seconds);
    // Both ends close with the process.
    _exit(0);
}

// Waits (bounded) for a byte from each of count processes on ready; false
// when one ended first or the time ran out.
bool wait_until_ready(int ready, int count)
{
    for (int told = 0; told < count;) {
        pollfd entry{ready, POLLIN, 0};
        if (poll(&entry, 1, READY_WAIT_MS) <= 0)
            return false;
        char byte = 0;
        if (read(ready, &byte, 1) != 1)
            return false;
        told++;
    }
    return true;
}

// Ends the processes and waits for them.
void end_all(const std::vector<pid_t> &holders)
{
    for (pid_t pid : holders)
        kill(pid, SIGTERM);
    for (pid_t pid : holders)
        waitpid(pid, nullptr, 0);
}

} // namespace

int main(int argc, char **argv)
{
    HoldSettings settings = parse_settings(argc, argv);
    // The signals that end it are taken by sigtimedwait alone, also while
    // the connections are made; the processes inherit the mask.
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGTERM);
    sigaddset(&stop, SIGINT);
    sigprocmask(SIG_BLOCK, &stop, nullptr);

    long per_process = connections_per_process();
    if (per_process < 1)
        fail("the hard limit of open files leaves no room for a connection");
    long processes = (settings.connections + per_process - 1) / per_process;
    int ready[2];
    if (pipe2(ready, O_CLOEXEC) != 0)
        fail("pipe: %s", strerror(errno));
    std::vector<pid_t> holders;
    for (long n = 0; n < processes; n++) {
        // Shared out evenly: the first ones take one more where it does not divide.
        long share = settings.connections / processes + (n < settings.connections % processes ? 1 : 0);
        pid_t pid = fork();
        if (pid < 0) {
            end_all(holders);
            fail("fork: %s", strerror(errno));
        }
        if (pid == 0) {
            close(ready[0]);
            hold_share(share, settings.seconds, stop, ready[1]);
        }
        holders.push_back(pid);
    }
    close(ready[1]);
    if (!wait_until_ready(ready[0], static_cast<int>(processes))) {
        end_all(holders);
        fail("the connections were not all made");
    }
    printf("holding %ld loopback connections in %ld process%s\n", settings.connections, processes,
           processes == 1 ? "" : "es");
    if (fflush(stdout) != 0) {
        end_all(holders);
        fail("standard output: %s", strerror(errno));
    }
    hold(stop, settings.seconds);
    end_all(holders);
    return 0;
}
