// SPDX-License-Identifier: MIT
// The credentials of --proxy-user: where the password comes from and what
// reaches the cache; the prompt on a pseudo-terminal (echo off, the keys and
// signals that end or stop the run, the terminal as it was afterwards); and
// what is left of the password where others could read it: the arguments,
// the environment, a core file.
#include "tests/harness.h"
#include "tests/skip.h"

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <gtest/gtest.h>
#include <poll.h>
#include <sstream>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

namespace {

const std::string AUTHORIZED_REQUEST =
    "GET http://a/ HTTP/1.0\r\nAccept: */*\r\nProxy-Authorization: Basic YWxpY2U6czNjcmV0\r\n\r\n";

// Where the proxy password comes from, and what reaches the cache: the
// Basic credentials of USER:PASSWORD (UTF-8, base64) after the generated
// lines and before -H's; a refusal before anything is sent.
TEST(ProxyUser, CredentialsFromEachSource)
{
    // The value of --proxy-user is never the URL: a secret is not sent as one.
    const std::string no_url = "client: no URL is given: the last argument is the value of --proxy-user\n" +
                               try_help_text();
    struct Case {
        const char *what;
        std::vector<std::string> args;
        std::vector<std::string> environment;
        const char *credentials; // the Basic credentials sent; nullptr: refused
        std::string error;       // what a refusal says
        bool with_url = true;    // the URL last; without it the last argument is the option's value
    } cases[] = {
        {"on the command line", {"--proxy-user=alice:s3cret"}, {}, "YWxpY2U6czNjcmV0"},
        {"as a separate argument", {"--proxy-user", "alice:s3cret"}, {}, "YWxpY2U6czNjcmV0"},
        {"an empty password", {"--proxy-user=alice:"}, {}, "YWxpY2U6"},
        {"a password with colons", {"--proxy-user=alice:a:b:c"}, {}, "YWxpY2U6YTpiOmM="},
        {"UTF-8", {"--proxy-user=j\xc3\xbcrgen:p\xc3\xa4ssw\xc3\xb6rt"}, {}, "asO8cmdlbjpww6Rzc3fDtnJ0"},
        {"the later of two", {"--proxy-user=bob:x", "--proxy-user=alice:s3cret"}, {}, "YWxpY2U6czNjcmV0"},
        {"the command line before the variable", {"--proxy-user=alice:s3cret"}, {"CLIENT_PROXY_PASSWORD=other"},
         "YWxpY2U6czNjcmV0"},
        {"from the variable without a terminal", {"--proxy-user=alice"}, {"CLIENT_PROXY_PASSWORD=s3cret"},
         "YWxpY2U6czNjcmV0"},
        {"an empty variable", {"--proxy-user=alice"}, {"CLIENT_PROXY_PASSWORD="}, "YWxpY2U6"},
        {"neither a terminal nor the variable", {"--proxy-user=alice"}, {}, nullptr,
         "client: --proxy-user: no password: CLIENT_PROXY_PASSWORD is not set, and no terminal to ask on\n" +
             try_help_text()},
        {"a line feed in the password", {"--proxy-user=alice:a\nb"}, {}, nullptr,
         "client: ERROR: proxy password contains a line break or NUL\n"},
        {"a carriage return in the variable", {"--proxy-user=alice"}, {"CLIENT_PROXY_PASSWORD=a\rb"}, nullptr,
         "client: ERROR: proxy password contains a line break or NUL\n"},
        {"a carriage return in the user", {"--proxy-user=al\rice:x"}, {}, nullptr,
         "client: ERROR: proxy user contains a line break\n"},
        {"a line feed in the user", {"--proxy-user=al\nice"}, {"CLIENT_PROXY_PASSWORD=x"}, nullptr,
         "client: ERROR: proxy user contains a line break\n"},
        {"the value of the space form as the URL", {"--proxy-user", "alice:s3cret"}, {}, nullptr, no_url, false},
        {"the value of an abbreviation as the URL", {"--proxy-u", "alice:s3cret"}, {}, nullptr, no_url, false},
        {"a user alone as the URL", {"--proxy-user", "alice"}, {"CLIENT_PROXY_PASSWORD=s3cret"}, nullptr, no_url, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        ScriptedCache cache;
        ASSERT_TRUE(start_cache(cache, CacheScript{"HTTP/1.0 200 OK\r\n\r\n"}));
        std::vector<std::string> args = {"-r", "-H", "X-Test: 1\\n"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        if (c.with_url)
            args.push_back("http://a/");
        RunOptions options;
        options.environment = c.environment;
        options.new_session = true; // no terminal to ask
        RunResult result = run_client(at_cache(cache, args), options);
        if (c.credentials != nullptr) {
            EXPECT_EQ(received(cache), std::string("GET http://a/ HTTP/1.0\r\nPragma: no-cache\r\nAccept: */*\r\n"
                                                   "Proxy-Authorization: Basic ") +
                                           c.credentials + "\r\nX-Test: 1\r\n\r\n");
            EXPECT_EQ(result.out, "HTTP/1.0 200 OK\r\n\r\n");
            EXPECT_EQ(result.err, "");
            EXPECT_EQ(result.status, 0);
        } else {
            EXPECT_EQ(result.err, c.error);
            EXPECT_EQ(result.out, "");
            EXPECT_EQ(result.status, 1);
            EXPECT_FALSE(wait_for_requests(cache, 1, 200)) << "nothing was sent";
        }
    }
}

// A pty as the client's controlling terminal: reads what the client writes
// to it until text has come (bounded), and answers.
struct Terminal {
    int master = -1;
    int slave = -1; // held open by the test too, so that the terminal outlives the client's use of it
    std::string name;
    std::string seen;

    ~Terminal()
    {
        for (int fd : {master, slave})
            if (fd >= 0)
                close(fd);
    }
};

bool open_terminal(Terminal &terminal)
{
    terminal.master = posix_openpt(O_RDWR | O_NOCTTY);
    if (terminal.master < 0 || grantpt(terminal.master) != 0 || unlockpt(terminal.master) != 0)
        return false;
    terminal.name = ptsname(terminal.master);
    terminal.slave = open(terminal.name.c_str(), O_RDWR | O_NOCTTY);
    return terminal.slave >= 0;
}

bool wait_for_text(Terminal &terminal, const std::string &text, int timeout_ms)
{
    for (auto start = Clock::now(); terminal.seen.find(text) == std::string::npos;) {
        int left = timeout_ms - static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                    Clock::now() - start).count());
        pollfd entry{terminal.master, POLLIN, 0};
        if (left <= 0 || poll(&entry, 1, left) <= 0)
            return false;
        char buffer[4096];
        ssize_t count = read(terminal.master, buffer, sizeof buffer);
        if (count <= 0)
            return false;
        terminal.seen.append(buffer, static_cast<size_t>(count));
    }
    return true;
}


termios terminal_settings(const Terminal &terminal)
{
    termios settings{};
    tcgetattr(terminal.slave, &settings);
    return settings;
}

// The state letter of /proc/PID/stat (R, S, T, ...); '?' when it is gone.
char process_state(pid_t pid)
{
    std::ifstream stat_file("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat_file)), std::istreambuf_iterator<char>());
    size_t end_of_name = text.rfind(") ");
    return end_of_name == std::string::npos || end_of_name + 2 >= text.size() ? '?' : text[end_of_name + 2];
}

// Waits up to timeout_ms for the process to reach state.
bool wait_for_state(pid_t pid, char state, int timeout_ms)
{
    for (auto start = Clock::now(); Clock::now() - start < std::chrono::milliseconds(timeout_ms);) {
        if (process_state(pid) == state)
            return true;
        usleep(10000);
    }
    return false;
}

std::string file_text(const std::string &path)
{
    std::ifstream file(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

// Whether signal_number is in the mask of the line name ("SigIgn",
// "SigCgt") of the process's /proc status: hexadecimal, bit n - 1 for
// signal n.
bool signal_in(pid_t pid, const char *name, int signal_number)
{
    std::istringstream status(file_text("/proc/" + std::to_string(pid) + "/status"));
    for (std::string line; std::getline(status, line);)
        if (line.rfind(std::string(name) + ":", 0) == 0)
            return (std::stoull(line.substr(strlen(name) + 1), nullptr, 16) >> (signal_number - 1)) & 1;
    return false;
}

// Without a password on the command line or in the environment the client
// asks on its terminal, with echo off while it reads and the keys that send
// signals on, SIGINT caught unless it was ignored from the start; the
// terminal's modes are back as they were afterwards.
TEST(ProxyPrompt, PasswordFromTheTerminal)
{
    for (bool ignore_sigint : {false, true}) {
        SCOPED_TRACE(ignore_sigint ? "SIGINT ignored" : "SIGINT as the shell leaves it");
        Terminal terminal;
        ASSERT_TRUE(open_terminal(terminal));
        termios before = terminal_settings(terminal);
        ASSERT_TRUE(before.c_lflag & ECHO);
        ScriptedCache cache;
        ASSERT_TRUE(start_cache(cache, CacheScript{"HTTP/1.0 200 OK\r\n\r\n"}));
        RunOptions options;
        options.new_session = true;
        options.terminal = terminal.name;
        options.ignore_sigint = ignore_sigint;
        ClientProcess process = start_client(at_cache(cache, {"--proxy-user=alice", "http://a/"}), options);
        ASSERT_TRUE(wait_for_text(terminal, "Proxy password for alice: ", 5000)) << terminal.seen;
        termios asking = terminal_settings(terminal);
        EXPECT_FALSE(asking.c_lflag & ECHO) << "the password is not echoed";
        EXPECT_TRUE(asking.c_lflag & ISIG) << "the keys that send signals stay on";
        EXPECT_EQ(signal_in(process.pid, "SigCgt", SIGINT), !ignore_sigint);
        EXPECT_EQ(signal_in(process.pid, "SigIgn", SIGINT), ignore_sigint);
        EXPECT_TRUE(signal_in(process.pid, "SigCgt", SIGTERM));
        ASSERT_TRUE(write_all(terminal.master, "s3cret\n", 7));
        RunResult result = finish_client(process);
        EXPECT_EQ(received(cache), AUTHORIZED_REQUEST);
        EXPECT_EQ(result.status, 0);
        wait_for_text(terminal, "\n", 1000);
        EXPECT_EQ(terminal.seen, "Proxy password for alice: \r\n") << "no echo of the password";
        EXPECT_EQ(terminal_settings(terminal).c_lflag, before.c_lflag);
    }
}

// Once the password is typed the signals are as they were before the
// prompt: ping mode then catches Ctrl-C for itself, and the series ends with
// its summary and status 0.
TEST(ProxyPrompt, PingModeHasCtrlCAfterThePrompt)
{
    Terminal terminal;
    ASSERT_TRUE(open_terminal(terminal));
    ScriptedCache cache;
    ASSERT_TRUE(start_cache(cache, CacheScript{"HTTP/1.0 200 OK\r\n\r\n"}));
    RunOptions options;
    options.new_session = true;
    options.terminal = terminal.name;
    ClientProcess process = start_client(at_cache(cache, {"-g", "0", "--proxy-user=alice", "http://a/"}), options);
    ASSERT_TRUE(wait_for_text(terminal, "Proxy password for alice: ", 5000)) << terminal.seen;
    ASSERT_TRUE(write_all(terminal.master, "s3cret\n", 7));
    ASSERT_TRUE(wait_for_requests(cache, 1));
    kill(process.pid, SIGINT);
    RunResult result = finish_client(process);
    EXPECT_EQ(result.status, 0);
    EXPECT_NE(result.err.find("Interrupted.\n"), std::string::npos) << result.err;
    EXPECT_EQ(received(cache), AUTHORIZED_REQUEST);
}

// Every way out of the prompt, typed on the terminal or sent from outside,
// ends the run before anything is sent, and leaves the terminal's settings
// as they were (echo on again).
TEST(ProxyPrompt, EveryWayOutRestoresTheTerminal)
{
    struct Case {
        const char *what;
        const char *typed; // written to the terminal, or nullptr
        int signal_number; // sent, where nothing is typed
        ExitStatus status;
        const char *error = "";
    } cases[] = {
        {"Ctrl-C", "\x03", 0, {1}},
        {"Ctrl-\\", "\x1c", 0, ended_by(SIGQUIT)},
        {"Ctrl-D on an empty prompt", "\x04", 0, {1}, "client: ERROR: no proxy password was typed\n"},
        {"Enter alone", "\n", 0, {1}, "client: ERROR: no proxy password was typed\n"},
        {"SIGINT", nullptr, SIGINT, {1}},
        {"SIGTERM", nullptr, SIGTERM, ended_by(SIGTERM)},
        {"SIGHUP", nullptr, SIGHUP, ended_by(SIGHUP)},
        {"SIGQUIT", nullptr, SIGQUIT, ended_by(SIGQUIT)},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        Terminal terminal;
        ASSERT_TRUE(open_terminal(terminal));
        termios before = terminal_settings(terminal);
        ScriptedCache cache;
        ASSERT_TRUE(start_cache(cache, CacheScript{"HTTP/1.0 200 OK\r\n\r\n"}));
        RunOptions options;
        options.new_session = true;
        options.terminal = terminal.name;
        options.timeout_ms = 10000;
        ClientProcess process = start_client(at_cache(cache, {"--proxy-user=alice", "http://a/"}), options);
        ASSERT_TRUE(wait_for_text(terminal, "Proxy password for alice: ", 5000)) << terminal.seen;
        ASSERT_FALSE(terminal_settings(terminal).c_lflag & ECHO);
        if (c.typed != nullptr)
            ASSERT_TRUE(write_all(terminal.master, c.typed, strlen(c.typed)));
        else
            kill(process.pid, c.signal_number);
        RunResult result = finish_client(process);
        EXPECT_EQ(result.status, c.status);
        EXPECT_EQ(result.err, c.error);
        EXPECT_EQ(result.out, "");
        EXPECT_FALSE(wait_for_requests(cache, 1, 200)) << "nothing was sent";
        termios after = terminal_settings(terminal);
        EXPECT_TRUE(after.c_lflag & ECHO) << "echo is on again";
        EXPECT_EQ(after.c_lflag, before.c_lflag);
    }
}

// The client as a shell runs a job in the foreground: in a process group of
// its own that owns the terminal, in a session whose leader (its parent
// here) waits for it and ends as it ended (128 + the signal's number for a
// signal). Only such a group stops on SIGTSTP: a session leader's own group,
// as the harness makes it, has no parent in its session and ignores it.
struct Job {
    pid_t leader = -1;
    pid_t client = -1; // known once the client owns the terminal
    int err_fd = -1;   // the client's standard error
};

Job start_job(const Terminal &terminal, const std::vector<std::string> &args)
{
    std::vector<std::string> texts = {CLIENT_BINARY};
    texts.insert(texts.end(), args.begin(), args.end());
    std::vector<char *> argv;
    for (auto &text : texts)
        argv.push_back(text.data());
    argv.push_back(nullptr);
    std::vector<char *> environment; // the test's own, without a password
    for (char **entry = environ; *entry != nullptr; entry++)
        if (strncmp(*entry, "CLIENT_PROXY_PASSWORD=", 22) != 0)
            environment.push_back(*entry);
    environment.push_back(nullptr);
    int err_pipe[2];
    if (pipe(err_pipe) != 0)
        abort();
    Job job;
    job.leader = fork();
    if (job.leader == 0) {
        setsid();
        int tty = open(terminal.name.c_str(), O_RDWR);
        ioctl(tty, TIOCSCTTY, 0);
        pid_t client = fork();
        if (client == 0) {
            setpgid(0, 0);
            signal(SIGTTOU, SIG_IGN); // the group is not the foreground one yet
            tcsetpgrp(tty, getpid());
            signal(SIGTTOU, SIG_DFL);
            for (int signal_number : {SIGINT, SIGQUIT, SIGTSTP, SIGPIPE})
                signal(signal_number, SIG_DFL);
            sigset_t none;
            sigemptyset(&none);
            sigprocmask(SIG_SETMASK, &none, nullptr);
            int null_fd = open("/dev/null", O_RDWR);
            dup2(null_fd, STDIN_FILENO);
            dup2(null_fd, STDOUT_FILENO);
            dup2(err_pipe[1], STDERR_FILENO);
            for (int fd = 3; fd < 1024; fd++)
                close(fd);
            execve(argv[0], argv.data(), environment.data());
            _exit(127);
        }
        setpgid(client, client);
        close(err_pipe[1]);
        int status = 0;
        while (waitpid(client, &status, 0) < 0 && errno == EINTR) {
        }
        _exit(WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
    }
    close(err_pipe[1]);
    job.err_fd = err_pipe[0];
    return job;
}

// Waits up to timeout_ms for the job to end (killing it then) and returns
// its leader's status and the client's standard error.
RunResult finish_job(Job &job, int timeout_ms)
{
    RunResult result;
    int status = 0;
    auto start = Clock::now();
    while (waitpid(job.leader, &status, WNOHANG) == 0) {
        if (Clock::now() - start > std::chrono::milliseconds(timeout_ms)) {
            result.status.timed_out = true;
            if (job.client > 0)
                kill(job.client, SIGKILL);
            kill(job.leader, SIGKILL);
            waitpid(job.leader, &status, 0);
            break;
        }
        usleep(10000);
    }
    if (!result.status.timed_out && WIFEXITED(status))
        result.status.code = WEXITSTATUS(status);
    pollfd entry{job.err_fd, POLLIN, 0};
    char buffer[4096];
    ssize_t count;
    while (poll(&entry, 1, 1000) > 0 && (count = read(job.err_fd, buffer, sizeof buffer)) > 0)
        result.err.append(buffer, static_cast<size_t>(count));
    close(job.err_fd);
    return result;
}

// Ctrl-Z, or SIGTSTP from outside, stops the client at the prompt with the
// terminal's settings restored (the shell gets its terminal as it left it);
// SIGCONT shows the prompt again with echo off, and the password then typed
// is the one sent.
TEST(ProxyPrompt, AStopRestoresTheTerminalAndAContinueAsksAgain)
{
    for (const char *typed : {"\x1a", static_cast<const char *>(nullptr)}) {
        SCOPED_TRACE(typed != nullptr ? "Ctrl-Z" : "SIGTSTP");
        Terminal terminal;
        ASSERT_TRUE(open_terminal(terminal));
        termios before = terminal_settings(terminal);
        ScriptedCache cache;
        ASSERT_TRUE(start_cache(cache, CacheScript{"HTTP/1.0 200 OK\r\n\r\n"}));
        Job job = start_job(terminal, at_cache(cache, {"--proxy-user=alice", "http://a/"}));
        ASSERT_TRUE(wait_for_text(terminal, "Proxy password for alice: ", 5000)) << terminal.seen;
        job.client = tcgetpgrp(terminal.master); // the client leads the foreground group
        ASSERT_GT(job.client, 0);
        ASSERT_NE(job.client, job.leader);
        if (typed != nullptr)
            ASSERT_TRUE(write_all(terminal.master, typed, 1));
        else
            kill(job.client, SIGTSTP);
        EXPECT_TRUE(wait_for_state(job.client, 'T', 5000)) << "stopped";
        termios stopped = terminal_settings(terminal);
        EXPECT_TRUE(stopped.c_lflag & ECHO) << "echo is on while the client is stopped";
        EXPECT_EQ(stopped.c_lflag, before.c_lflag);
        wait_for_text(terminal, "\n", 1000);
        terminal.seen.clear();
        kill(job.client, SIGCONT);
        EXPECT_TRUE(wait_for_text(terminal, "Proxy password for alice: ", 5000)) << "asked again: " << terminal.seen;
        EXPECT_FALSE(terminal_settings(terminal).c_lflag & ECHO) << "echo is off again";
        ASSERT_TRUE(write_all(terminal.master, "s3cret\n", 7));
        RunResult result = finish_job(job, 10000);
        EXPECT_EQ(result.status, 0);
        EXPECT_EQ(result.err, "");
        EXPECT_EQ(received(cache), AUTHORIZED_REQUEST);
        EXPECT_EQ(terminal_settings(terminal).c_lflag, before.c_lflag);
    }
}

// A password, from wherever it comes, is gone from what others can read of
// the process while it runs: every byte of it in the arguments (overwritten
// there with NULs, the colon before it too, however the option is written)
// and every copy of the variable in the environment block it started with
// (each value overwritten in place, a second entry of the name as well as
// the one the C library finds). The variable comes before the terminal:
// with both, nothing is asked. -v shows the line, not the secret.
TEST(ProxyUser, PasswordNeverShows)
{
    SKIP_UNLESS(geteuid() == 0, "the environment of a process that is not dumpable is readable by root alone");
    struct Case {
        std::vector<std::string> args;
        std::vector<std::string> environment;
        std::vector<std::string> second_copies; // entries of the variable after the first
    } cases[] = {
        {{"--proxy-user=alice:s3cret"}},
        {{"--proxy-user", "alice:s3cret"}},
        {{"--proxy-u=alice:s3cret"}}, // an abbreviation that getopt_long takes
        {{"--proxy-user=alice"}, {"CLIENT_PROXY_PASSWORD=s3cret"}},
        {{"--proxy-user=alice"}, {"CLIENT_PROXY_PASSWORD=s3cret"}, {"CLIENT_PROXY_PASSWORD=s3cond"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.args[0] + (c.environment.empty() ? "" : " with " + c.environment[0]) +
                     (c.second_copies.empty() ? "" : " and " + c.second_copies[0]));
        Terminal terminal;
        ASSERT_TRUE(open_terminal(terminal));
        ScriptedCache cache;
        CacheScript delayed{"HTTP/1.0 200 OK\r\n\r\n"};
        delayed.delay_ms = 1000;
        ASSERT_TRUE(start_cache(cache, delayed));
        std::vector<std::string> args = {"-v"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        args.push_back("http://a/");
        args = at_cache(cache, args);
        // The arguments as the running client shows them: each byte from
        // the colon on turned NUL, every other byte as it was.
        std::string wiped_arguments = std::string(CLIENT_BINARY) + '\0';
        for (std::string arg : args) {
            size_t password = arg.find(":s3cret");
            if (password != std::string::npos)
                arg.replace(password, 7, 7, '\0');
            wiped_arguments += arg + '\0';
        }
        RunOptions options;
        options.environment = c.environment;
        options.environment.push_back("CLIENT_TEST_MARK=kept");
        options.extra_environment = c.second_copies;
        options.new_session = true;
        options.terminal = terminal.name;
        ClientProcess process = start_client(args, options);
        ASSERT_TRUE(wait_for_requests(cache, 1)) << "asked on the terminal? " << terminal.seen;
        std::string proc = "/proc/" + std::to_string(process.pid);
        std::string arguments = file_text(proc + "/cmdline");
        std::string environment = file_text(proc + "/environ");
        RunResult result = finish_client(process);
        EXPECT_EQ(arguments, wiped_arguments) << "no byte of the password is left";
        EXPECT_NE(environment.find("CLIENT_TEST_MARK=kept"), std::string::npos) << "the environment was read";
        for (const char *password : {"s3cret", "s3cond"})
            EXPECT_EQ(environment.find(password), std::string::npos) << password << " is gone from it";
        EXPECT_EQ(received(cache), AUTHORIZED_REQUEST);
        EXPECT_EQ(result.err,
                  "headers: 'GET http://a/ HTTP/1.0\r\nAccept: */*\r\nProxy-Authorization: Basic <hidden>\r\n\r\n'\n");
        EXPECT_EQ(result.status, 0);
        wait_for_text(terminal, "Proxy password", 100);
        EXPECT_EQ(terminal.seen, "") << "nothing was asked";
    }
}

// Once a password is held the process is no longer dumpable (the files in
// its /proc directory belong to root, not to its user, and ptrace cannot
// attach) and its core limit is 0; without one it stays as it was. The
// client runs as nobody, so that the owner of /proc/PID/status tells.
TEST(ProxyUser, NoCoreDumpWhileAPasswordIsHeld)
{
    SKIP_UNLESS(geteuid() == 0, "running the client as another user needs root");
    SKIP_UNLESS(access("/usr/bin/setpriv", X_OK) == 0, "no setpriv (Debian package util-linux)");
    constexpr uid_t NOBODY = 65534;
#if CLIENT_HAVE_PR_SET_DUMPABLE
    constexpr uid_t HELD = 0; // not dumpable
#else
    constexpr uid_t HELD = NOBODY; // the portable build: the core limit alone
#endif
    struct Case {
        const char *what;
        std::vector<std::string> args;
        std::vector<std::string> environment;
        uid_t owner;            // of /proc/PID/status
        const char *core_limit; // the hard limit, as /proc/PID/limits shows it
    } cases[] = {
        {"no proxy user", {}, {}, NOBODY, "1048576"},
        {"a password on the command line", {"--proxy-user=alice:s3cret"}, {}, HELD, "0"},
        {"a password from the variable", {"--proxy-user=alice"}, {"CLIENT_PROXY_PASSWORD=s3cret"}, HELD, "0"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        ScriptedCache cache;
        CacheScript silent; // reads the request, never answers: the client waits
        silent.end = ReplyEnd::HOLD;
        silent.hold_ms = 5000;
        ASSERT_TRUE(start_cache(cache, silent));
        std::vector<std::string> args = {"--reuid=65534", "--regid=65534", "--clear-groups", CLIENT_BINARY};
        for (const auto &arg : at_cache(cache, c.args))
            args.push_back(arg);
        args.push_back("http://a/");
        RunOptions options;
        options.environment = c.environment;
        options.new_session = true; // no terminal to ask
        // A core limit that the client inherits, so that a limit of 0 is its own.
        rlimit saved{};
        getrlimit(RLIMIT_CORE, &saved);
        rlimit inherited{1 << 20, 1 << 20};
        ASSERT_EQ(setrlimit(RLIMIT_CORE, &inherited), 0);
        ClientProcess process = start_program_process("/usr/bin/setpriv", args, options);
        setrlimit(RLIMIT_CORE, &saved);
        ASSERT_TRUE(wait_for_requests(cache, 1));
        std::string proc = "/proc/" + std::to_string(process.pid);
        struct stat status {};
        ASSERT_EQ(stat((proc + "/status").c_str(), &status), 0);
        std::string limits = file_text(proc + "/limits");
        kill(process.pid, SIGKILL);
        finish_client(process);
        EXPECT_EQ(status.st_uid, c.owner);
        size_t line = limits.find("Max core file size");
        ASSERT_NE(line, std::string::npos) << limits;
        std::istringstream fields(limits.substr(line + strlen("Max core file size")));
        // The hard limit: the soft one cannot be above it, and a sanitizer
        // lowers the soft one to 0 by itself.
        std::string soft;
        std::string hard;
        fields >> soft >> hard;
        EXPECT_EQ(hard, c.core_limit);
    }
}

} // namespace
