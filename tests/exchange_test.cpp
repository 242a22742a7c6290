// SPDX-License-Identifier: MIT
// The exchange: connecting, sending the request and body, relaying the reply,
// and every failure of those steps.
#include "client/net/connect.h"
#include "client/records.h"
#include "tests/harness.h"
#include "tests/namespaces.h"
#include "tests/skip.h"

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <regex>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// A whole reply of 25 bytes, 19 of headers and 6 of body. Standard output is compared with all of
// it, so the client must pass on the status line as well as the body.
const std::string OK_REPLY = "HTTP/1.0 200 OK\r\n\r\nhello\n";
// The empty label between the two dots makes the name invalid, so the lookup fails alike on a
// machine with and without a network.
const std::string UNRESOLVABLE = "no..such..host"; // refused by the resolver without a query

// The default cache is port 3128 of localhost: in a network namespace of the
// test's own, where no other test or suite can hold that port.
TEST(Exchange, ManagerRequestToTheDefaultCache)
{
    // The helper returns the reason why a private network cannot be had, and an empty text when it
    // can; the same call therefore serves as the condition and as the message.
    SKIP_UNLESS(private_network_unavailable().empty(), private_network_unavailable());
    // This has to come before the cache starts: a socket belongs to the network namespace it was
    // created in, and the client started later inherits the namespace of the test.
    ASSERT_TRUE(enter_silent_network());
    ScriptedCache cache;
    ASSERT_TRUE(start_cache(cache, {OK_REPLY}, DEFAULT_CACHE_PORT));
    // Neither -h nor -p is given and at_cache is not used, since the client has to find the host
    // and the port by itself. The short form mgr:info must reach the cache as a cache_object URL.
    RunResult result = run_client({"-r", "mgr:info"});
    EXPECT_EQ(received(cache),
              "GET cache_object://localhost/info HTTP/1.0\r\nPragma: no-cache\r\nAccept: */*\r\n\r\n");
    EXPECT_EQ(result.out, OK_REPLY);
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.status, 0);
}

// The reply holds arbitrary bytes and is far larger than one read, so a copy that stops at a NUL,
// changes line ends or loses a partial write would show.
TEST(Exchange, LargeBinaryReplyIsCopiedByteForByte)
{
    ScriptedCache cache;
    CacheScript script{"HTTP/1.0 200 OK\r\n\r\n"};
    // 32 MiB, or 33554432 bytes, that follow the 19 bytes of the scripted reply.
    script.generated_bytes = 32u << 20;
    ASSERT_TRUE(start_cache(cache, script));
    RunResult result = run_client(at_cache(cache, {"http://a/big"}));
    ASSERT_EQ(result.out.size(), script.reply.size() + script.generated_bytes);
    // Compared with EXPECT_TRUE because EXPECT_EQ would print both 32 MiB strings on a mismatch.
    // The size check above already reports a reply that was cut short.
    EXPECT_TRUE(result.out == script.reply + generated_payload(script.generated_bytes));
    EXPECT_EQ(result.status, 0);
}

// A script that sends OK_REPLY and then keeps the connection open for hold_ms. A client that reads
// to the end of the connection cannot finish sooner, and ReplyEndings checks that as a minimum
// duration.
CacheScript held_open(int hold_ms)
{
    CacheScript script{OK_REPLY};
    script.end = ReplyEnd::HOLD;
    script.hold_ms = hold_ms;
    return script;
}

// A script that sends OK_REPLY in pieces with a pause of gap_ms between them. With a piece of 3
// the 25 bytes come as nine pieces, the last of a single byte, so the client sees many short
// reads, some of which end inside the headers.
CacheScript trickled(size_t piece, int gap_ms)
{
    CacheScript script{OK_REPLY};
    script.trickle_bytes = piece;
    script.trickle_gap_ms = gap_ms;
    return script;
}

// However the reply ends, the run counts as a success: status 0 and nothing on standard error,
// even when the cache closes without sending a byte. With -s the reply is read but not shown.
TEST(Exchange, ReplyEndings)
{
    struct Case {
        const char *name;
        CacheScript script;
        std::vector<std::string> args;
        std::string out;
        // A lower bound alone, as a busy machine may take any time longer; 0 switches the check
        // off, because a steady clock never runs backwards.
        int min_duration_ms;
    } cases[] = {
        {"silent", CacheScript{OK_REPLY}, {"-s", "http://a/"}, "", 0},
        {"no reply", CacheScript{""}, {"http://a/"}, "", 0},
        {"held open", held_open(600), {"-k", "http://a/"}, OK_REPLY, 600},
        {"trickled", trickled(3, 5), {"http://a/"}, OK_REPLY, 0},
    };
    for (const auto &c : cases) {
        ScriptedCache cache;
        ASSERT_TRUE(start_cache(cache, c.script));
        auto start = Clock::now();
        RunResult result = run_client(at_cache(cache, c.args));
        auto duration = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
        EXPECT_EQ(result.out, c.out) << c.name;
        EXPECT_EQ(result.err, "") << c.name;
        EXPECT_EQ(result.status, 0) << c.name;
        EXPECT_GE(duration.count(), c.min_duration_ms) << c.name;
    }
}

TEST(Exchange, PausedReplyIsShownAsFarAsItHasCome)
{
    const std::string first = "HTTP/1.0 200 OK\r\n\r\nfirst part\n";
    CacheScript script{first + "the rest\n"};
    // The first piece ends exactly where the first part does, so the one pause falls between the
    // two parts and nothing of the rest comes early.
    script.trickle_bytes = first.size();
    script.trickle_gap_ms = 1500;
    ScriptedCache cache;
    ASSERT_TRUE(start_cache(cache, script));
    ClientProcess process = start_client(at_cache(cache, {"http://a/"}));
    auto start = Clock::now();
    // The limit of 1200 ms is shorter than the pause of 1500 ms. A client that keeps its output
    // until more input or the end of the reply comes cannot deliver the first part in time.
    std::string shown = read_client_output(process, first.size(), 1200);
    EXPECT_EQ(shown, first) << "the first part is held back while the cache pauses";
    EXPECT_LT(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count(), 1200);
    RunResult result = finish_client(process);
    // The bytes read above are already gone from the client's output pipe, so finish_client
    // returns only what came later; the two together must be the reply with nothing lost or
    // doubled.
    EXPECT_EQ(shown + result.out, script.reply);
    EXPECT_EQ(result.status, 0);
}

// The loopback address exists on the machine, so the bind succeeds and the exchange goes on as
// without -l. FailuresOfEachStep has the opposite case, an address that the machine does not own.
TEST(Exchange, BindsToTheLocalAddress)
{
    ScriptedCache cache;
    ASSERT_TRUE(start_cache(cache, {OK_REPLY}));
    RunResult result = run_client(at_cache(cache, {"-l", "127.0.0.1", "http://a/"}));
    EXPECT_EQ(result.out, OK_REPLY);
    EXPECT_EQ(result.status, 0);
}

TEST(Exchange, LocalhostResolvesFromTheHostsFile)
{
    ScriptedCache cache;
    ASSERT_TRUE(start_cache(cache, {OK_REPLY}));
    // The arguments are spelled out rather than made by at_cache, since the host name is what is
    // tested; only the port is taken from the scripted cache.
    RunResult result = run_client({"-h", "localhost", "-p", std::to_string(cache.port), "http://a/"});
    EXPECT_EQ(result.out, OK_REPLY);
    EXPECT_EQ(result.status, 0);
}

// Failures of the exchange steps: message, status 1, nothing on standard output.
TEST(Exchange, FailuresOfEachStep)
{
    const std::string port = std::to_string(closed_port());
    struct Case {
        std::vector<std::string> args;
        RunOptions options;
        std::string err;
    } cases[] = {
        {{"-h", "127.0.0.1", "-p", port, "u"}, {}, "client: ERROR: Cannot connect to 127.0.0.1:" + port + ": Connection refused\n"},
        {{"-h", UNRESOLVABLE, "-p", port, "u"}, {}, "client: ERROR: Cannot connect to " + UNRESOLVABLE + ":" + port + ": Host unknown.\n"},
        {{"-l", UNRESOLVABLE, "-h", "127.0.0.1", "-p", port, "u"}, {}, "client: bind: Host unknown.\n"},
        {{"-l", "192.0.2.1", "-h", "127.0.0.1", "-p", port, "u"}, {}, "client: bind: Cannot assign requested address\n"},
    };
    for (const auto &c : cases) {
        RunResult result = run_client(c.args, c.options);
        EXPECT_EQ(result.err, c.err);
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(result.out, "");
    }
}

TEST(Exchange, SocketCreationFailure)
{
    // The body file takes the last descriptor the limit allows.
    std::string path = make_temp_file("body");
    RunOptions options;
    // Descriptors 0, 1 and 2 are taken, so a limit of 4 leaves only number 3. The body file gets
    // it, and socket() then fails with EMFILE. Without -P the socket itself would get number 3,
    // and the run would fail at the connection instead.
    options.open_files_limit = 4;
    RunResult result = run_client({"-P", path, "-h", "127.0.0.1", "-p", std::to_string(closed_port()), "u"}, options);
    remove_temp_file(path);
    EXPECT_EQ(result.err, "client: socket: Too many open files\n");
    EXPECT_EQ(result.status, 1);
}

// Each row makes the client's write of the request go wrong by a named fault: once with an error,
// once with a count below the request's length. A short write ends the run as an error too, and
// its message quotes the whole request, CRLFs included, before its own line feed.
TEST(Exchange, RequestWriteFailures)
{
    const std::string request = "GET http://a/ HTTP/1.0\r\nAccept: */*\r\n\r\n";
    struct Case {
        const char *fault;
        std::string err;
    } cases[] = {
        {"request_write_fails", "client: ERROR: write: Input/output error\n"},
        {"request_write_short", "client: ERROR: Cannot send request?: " + request + "\n"},
    };
    for (const auto &c : cases) {
        ScriptedCache cache;
        ASSERT_TRUE(start_cache(cache, {OK_REPLY}));
        RunOptions options;
        options.fault = c.fault;
        RunResult result = run_client(at_cache(cache, {"http://a/"}), options);
        EXPECT_EQ(result.err, c.err);
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(result.out, "");
    }
}

// Each way in which standard output can refuse data must end in one message and status 1. The
// request is compared as well, because the failure shows only when the reply is written, after the
// request has gone out whole.
TEST(Exchange, StandardOutputFailures)
{
    // It is static because the default value of reply_bytes in the local struct below uses it, and
    // a local class may not use automatic variables of the function around it.
    static const std::string head = "HTTP/1.0 200 OK\r\n\r\n";
    std::string body_path = make_temp_file("body");
    const std::string plain = "GET http://a/ HTTP/1.0\r\nAccept: */*\r\n\r\n";
    // -P does not change the method: the request stays a GET and gains a Content-length line
    // before Accept, with the four bytes of the file after the blank line.
    const std::string with_body = "GET http://a/ HTTP/1.0\r\nContent-length: 4\r\nAccept: */*\r\n\r\nbody";
    struct Case {
        const char *name;
        std::vector<std::string> args;
        RunOptions options;
        std::string err;
        std::string request;
        // The length of the whole reply with its 19 bytes of headers; the loop subtracts them to
        // get the payload. For 10240 it generates 10221 bytes. Rows that name no size get 1 MiB of
        // payload.
        size_t reply_bytes = head.size() + (1 << 20);
    } cases[] = {
        {"full", {"http://a/"}, {.stdout_file = "/dev/full"},
         "client: ERROR: write to standard output: No space left on device\n", plain},
        // Two whole reads: only the last flush can meet the full device.
        {"full, 10240 bytes", {"http://a/"}, {.stdout_file = "/dev/full"},
         "client: ERROR: write to standard output: No space left on device\n", plain, 10240},
        // More than the output buffer: a write inside the copy loop fails first.
        {"full, 66560 bytes", {"http://a/"}, {.stdout_file = "/dev/full"},
         "client: ERROR: write to standard output: No space left on device\n", plain, 66560},
        {"closed", {"http://a/"}, {.close_stdout = true},
         "client: ERROR: write to standard output: Bad file descriptor\n", plain},
        {"closed, with -P", {"-P", body_path, "http://a/"}, {.close_stdout = true},
         "client: ERROR: write to standard output: Bad file descriptor\n", with_body},
        {"a pipe open for reading", {"http://a/"}, {.stdout_read_only = true},
         "client: ERROR: write to standard output: Bad file descriptor\n", plain},
        {"a file open for reading", {"http://a/"}, {.stdout_file = body_path, .stdout_read_only = true},
         "client: ERROR: write to standard output: Bad file descriptor\n", plain},
    };
    for (const auto &c : cases) {
        // One write, so that every read of the client can be a whole one.
        CacheScript script{head + generated_payload(c.reply_bytes - head.size())};
        ScriptedCache cache;
        ASSERT_TRUE(start_cache(cache, script));
        // A new descriptor gets the lowest free number. With descriptor 1 closed, the body file or
        // the socket could become standard output, and the reply would go into the file or back to
        // the cache. The message about a bad descriptor and the unchanged request below show that
        // neither happens.
        RunResult result = run_client(at_cache(cache, c.args), c.options);
        EXPECT_EQ(result.err, c.err) << c.name;
        EXPECT_EQ(result.status, 1) << c.name;
        // The socket never stands in for a closed standard output.
        EXPECT_EQ(received(cache), c.request) << c.name;
    }
    // Removed only after the loop, since more than one row uses the file, as a body or as standard
    // output.
    remove_temp_file(body_path);
}

// A reader of standard output that goes away (like "| head -c 10") ends the
// run at once, never a hang: by SIGPIPE, or with -P (which catches it) by the
// report of the failed write.
TEST(Exchange, ReaderThatGoesAway)
{
    CacheScript script{"HTTP/1.0 200 OK\r\n\r\n"};
    // 64 MiB is far more than a pipe holds, so the client is still writing when its reader leaves.
    // A short reply could fit into the pipe whole, and the run would then end without noticing.
    script.generated_bytes = 64u << 20;
    std::string body_path = make_temp_file("body");
    struct Case {
        const char *name;
        std::vector<std::string> args;
        ExitStatus status;
        std::string err; // a pattern
    } cases[] = {
        {"SIGPIPE as it stands", {"http://a/"}, ended_by(SIGPIPE), ""},
        // One message for each write that met the closed pipe, then the report.
        {"SIGPIPE caught", {"-P", body_path, "http://a/"}, {.code = 1},
         "(SIGPIPE received\\.\n)+client: ERROR: write to standard output: Broken pipe\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedCache cache;
        ASSERT_TRUE(start_cache(cache, script));
        // The reader takes 10 bytes and goes away. The time limit turns a hang into a failed check
        // of timed_out.
        RunResult result = run_client(at_cache(cache, c.args), {.timeout_ms = 20000, .stdout_limit = 10});
        EXPECT_FALSE(result.status.timed_out);
        EXPECT_EQ(result.status, c.status);
        // regex_match has to match the whole text, so the empty pattern of the first row demands
        // an empty standard error. The second pattern accepts one or more SIGPIPE lines, because
        // the number of writes that meet the closed pipe is not fixed.
        EXPECT_TRUE(std::regex_match(result.err, std::regex(c.err))) << result.err;
    }
}

// The announced length and the bytes after the blank line must agree however the file is read or
// written. Short writes to the socket have to be continued until the body is complete, and an
// empty file still gets its Content-length line, with 0.
TEST(BodyFile, SentWithItsLength)
{
    const std::string body = generated_payload(300000);
    std::string path = make_temp_file(body);
    std::string empty_path = make_temp_file("");
    const std::string head = "PUT http://a/ HTTP/1.0\r\nContent-length: 300000\r\nAccept: */*\r\n\r\n";
    struct Case {
        const char *name;
        std::string file;
        RunOptions options;
        std::string request;
    } cases[] = {
        {"whole", path, {}, head + body},
        {"partial writes", path, {.fault = "short_socket_writes"}, head + body},
        {"on descriptor 0", path, {.close_stdin = true}, head + body},
        {"empty", empty_path, {}, "PUT http://a/ HTTP/1.0\r\nContent-length: 0\r\nAccept: */*\r\n\r\n"},
    };
    for (const auto &c : cases) {
        ScriptedCache cache;
        ASSERT_TRUE(start_cache(cache, {OK_REPLY}));
        RunResult result = run_client(at_cache(cache, {"-m", "PUT", "-P", c.file, "http://a/"}), c.options);
        // The message gives only the number of bytes received; EXPECT_EQ would print 300000 bytes
        // of body twice.
        EXPECT_TRUE(received(cache) == c.request) << c.name << ": got " << received(cache).size() << " bytes";
        EXPECT_EQ(result.out, OK_REPLY) << c.name;
        EXPECT_EQ(result.err, "") << c.name;
        EXPECT_EQ(result.status, 0) << c.name;
    }
    remove_temp_file(path);
    remove_temp_file(empty_path);
}

// Reads to the end of the file instead of asking for its size, as pseudo-files do not report their
// true length. A file that cannot be opened gives an empty string, and SentAsCatReadsIt skips its
// row on that.
std::string file_content(const std::string &path)
{
    std::ifstream file(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

// Writes data into a FIFO from a process of its own, once a reader opens it.
pid_t feed_fifo(const std::string &path, const std::string &data)
{
    // Opening a FIFO for writing blocks until a reader opens it, so a write from the test's own
    // process would wait for a client that is not started yet. The caller has to wait for the
    // returned process.
    pid_t pid = fork();
    if (pid == 0) {
        int fd = open(path.c_str(), O_WRONLY);
        // _exit and not exit: the child is a copy of the test program and must not run its exit
        // handlers or flush its output buffers a second time.
        _exit(fd >= 0 && write_all(fd, data.data(), data.size()) ? 0 : 1);
    }
    return pid;
}

// Sources that can be read only once are read whole before anything is sent,
// and every pass sends the same bytes under their true length. The body is
// more than a pipe or a socket holds, so that what one holds at a time is
// never taken for its length.
TEST(BodyFile, FromSourcesThatCanBeReadOnce)
{
    const std::string body = generated_payload(1 << 20);
    const std::string request = "PUT http://a/ HTTP/1.0\r\nContent-length: 1048576\r\nAccept: */*\r\n\r\n" + body;
    // A new directory makes sure that the name is free, since mkfifo fails where a file exists
    // already.
    const std::string fifo = make_temp_dir() + "/body";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    enum class Source { PIPE, SOCKET, FIFO };
    struct Case {
        const char *name;
        std::vector<std::string> args;
        Source source;
        // The number of connections expected: -g 3 makes three requests, each on a connection of
        // its own. The source is used up by one reading, so the later passes can only send what
        // was stored.
        size_t passes;
    } cases[] = {
        {"-P -", {"-P", "-"}, Source::PIPE, 1},
        {"/dev/stdin", {"-P", "/dev/stdin"}, Source::PIPE, 1},
        {"FIFO", {"-P", fifo}, Source::FIFO, 1},
        {"ping series from a pipe", {"-g", "3", "-I", "1", "-P", "-"}, Source::PIPE, 3},
        {"-P - on a socket", {"-P", "-"}, Source::SOCKET, 1},
        {"ping series from a socket", {"-g", "2", "-I", "1", "-P", "-"}, Source::SOCKET, 2},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedCache cache;
        ASSERT_TRUE(start_cache(cache, {OK_REPLY}));
        std::vector<std::string> args = c.args;
        args.insert(args.end(), {"-m", "PUT", "http://a/"});
        RunOptions options;
        options.stdin_pipe = c.source != Source::FIFO;
        // A socket as standard input needs both flags, stdin_pipe and stdin_socket, as in
        // SentAsCatReadsIt.
        options.stdin_socket = c.source == Source::SOCKET;
        options.stdin_data = body;
        // The writer is started first and sleeps in its open until the client opens the FIFO. In
        // the other rows the data comes through standard input and there is no process to wait
        // for.
        pid_t writer = c.source == Source::FIFO ? feed_fifo(fifo, body) : -1;
        RunResult result = run_client(at_cache(cache, args), options);
        if (writer > 0)
            waitpid(writer, nullptr, 0);
        auto connections = cache_connections(cache);
        ASSERT_EQ(connections.size(), c.passes);
        for (const auto &connection : connections)
            EXPECT_TRUE(connection.received == request) << "got " << connection.received.size() << " bytes";
        EXPECT_EQ(result.status, 0) << result.err;
    }
}

// Standard input is left where cat leaves it, in every build: -P - reads it
// to its end (a regular file from where it stands), and -P /dev/stdin opens
// it anew and leaves the shared offset alone. What a second cat then prints
// is the same as after the client.
TEST(BodyFile, StandardInputIsLeftWhereCatLeavesIt)
{
    // The first line with its line feed is 11 bytes, so an offset of 11 leaves "the rest of it\n".
    const std::string lines = "first line\nthe rest of it\n";
    std::string regular = make_temp_file(lines);
    struct Case {
        const char *name;
        std::string file;           // -P file, and cat's argument
        std::vector<std::string> args;
        std::string stdin_file;
        off_t offset;
        std::string body;
        size_t passes = 1;
    } cases[] = {
        {"-P - from the start", "-", {}, regular, 0, lines},
        {"-P - from an offset", "-", {}, regular, 11, "the rest of it\n"},
        {"-P - at the end", "-", {}, regular, static_cast<off_t>(lines.size()), ""},
        {"-P - in a ping series", "-", {"-g", "2", "-I", "1"}, regular, 11, "the rest of it\n", 2},
        {"-P - on a pseudo-file", "-", {}, "/proc/version", 0, file_content("/proc/version")},
        {"-P /dev/stdin", "/dev/stdin", {}, regular, 11, lines},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        RunOptions options{.stdin_file = c.stdin_file, .stdin_offset = c.offset};
        // The first cat reads the operand under test, and the second prints what is left at the
        // shared offset. From offset 11, "-" moves that offset to the end and nothing is printed;
        // "/dev/stdin" is opened anew with an offset of its own, so the second cat still prints
        // "the rest of it\n".
        RunResult by_cat = run_program("/bin/sh", {"-c", "cat \"$1\" >/dev/null; exec cat", "sh", c.file}, options);
        ASSERT_EQ(by_cat.status, 0) << by_cat.err;

        ScriptedCache cache;
        ASSERT_TRUE(start_cache(cache, {OK_REPLY}));
        // The same shell line with the client in place of the first cat: "sh" becomes $0, and "$@"
        // is the client with its arguments. The reply goes to /dev/null, so that only the output
        // of the last cat is compared.
        std::vector<std::string> command = {"-c", "\"$@\" >/dev/null; exec cat", "sh", CLIENT_BINARY};
        std::vector<std::string> args = c.args;
        args.insert(args.end(), {"-m", "PUT", "-P", c.file, "http://a/"});
        for (const std::string &arg : at_cache(cache, args))
            command.push_back(arg);
        RunResult by_client = run_program("/bin/sh", command, options);
        EXPECT_EQ(by_client.status, 0) << by_client.err;
        // The expectation is what the system's own cat left a moment ago, not a fixed text, so the
        // test follows the platform's treatment of /dev/stdin.
        EXPECT_EQ(by_client.out, by_cat.out) << "the offset is not where cat leaves it";
        auto connections = cache_connections(cache);
        ASSERT_EQ(connections.size(), c.passes);
        for (const auto &connection : connections)
            EXPECT_EQ(connection.received, "PUT http://a/ HTTP/1.0\r\nContent-length: " + std::to_string(c.body.size()) +
                                               "\r\nAccept: */*\r\n\r\n" + c.body);
    }
}


// Every body is sent as cat would read it in the same place: pseudo-files by
// their content, not their size; standard input from where it stands.
TEST(BodyFile, SentAsCatReadsIt)
{
    const std::string lines = "first line\nthe rest of it\n";
    std::string regular = make_temp_file(lines);
    // A character device with content: a terminal whose line ends in ^D.
    int terminal = posix_openpt(O_RDWR | O_NOCTTY);
    // The test keeps the master open until the loop is over: closing it would hang up the
    // terminal, and the row that reads from it would lose the typed line.
    ASSERT_GE(terminal, 0);
    ASSERT_EQ(grantpt(terminal), 0);
    ASSERT_EQ(unlockpt(terminal), 0);
    // ptsname returns a pointer to a static buffer that a later call overwrites, so the name is
    // copied at once.
    const std::string terminal_path = ptsname(terminal);
    // Twelve bytes: eleven for the line with its line feed and one for ^D. At the start of a line
    // ^D makes the terminal's next read return 0, which the client takes as the end of the body.
    ASSERT_TRUE(write_all(terminal, "typed line\n\x04", 12));
    const char *sysfs_file = "/sys/devices/system/cpu/online"; // a page by its size, a line by its content

    struct Case {
        const char *name;
        std::vector<std::string> args;
        RunOptions options;
        std::string body;
        size_t passes = 1;
    } cases[] = {
        {"procfs", {"-P", "/proc/version"}, {}, file_content("/proc/version")},
        {"sysfs", {"-P", sysfs_file}, {}, file_content(sysfs_file)},
        {"standard input at an offset", {"-g", "2", "-I", "1", "-P", "-"},
         {.stdin_file = regular, .stdin_offset = 11}, "the rest of it\n", 2},
        {"/dev/stdin opened anew", {"-P", "/dev/stdin"}, {.stdin_file = regular, .stdin_offset = 11}, lines},
        {"a socket as standard input", {"-P", "-"},
         {.stdin_pipe = true, .stdin_socket = true, .stdin_data = lines}, lines},
        {"a terminal as standard input", {"-P", "-"}, {.stdin_file = terminal_path}, "typed line\n"},
        {"an empty TMPDIR means /tmp", {"-P", "-"},
         {.stdin_pipe = true, .stdin_data = lines, .environment = {"TMPDIR="}}, lines},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // An empty body means that file_content could not read the pseudo-file here, for example
        // where sysfs is not mounted. No row expects an empty body otherwise, so nothing else is
        // skipped.
        if (c.body.empty()) {
            std::cout << "skipped, as this machine has nothing to read there\n";
            continue;
        }
        ScriptedCache cache;
        ASSERT_TRUE(start_cache(cache, {OK_REPLY}));
        std::vector<std::string> args = c.args;
        args.insert(args.end(), {"-m", "PUT", "http://a/"});
        RunResult result = run_client(at_cache(cache, args), c.options);
        EXPECT_EQ(result.status, 0) << result.err;
        auto connections = cache_connections(cache);
        ASSERT_EQ(connections.size(), c.passes);
        for (const auto &connection : connections)
            EXPECT_EQ(connection.received, "PUT http://a/ HTTP/1.0\r\nContent-length: " +
                                               std::to_string(c.body.size()) + "\r\nAccept: */*\r\n\r\n" + c.body);
    }
    close(terminal);
    remove_temp_file(regular);
}

// A body that cannot be stored is refused before anything is sent.
TEST(BodyFile, UnstorableBodyIsRefused)
{
    // The cache runs although it should see no connection; only with a listener can the last check
    // tell a refusal before connecting from a failed connection.
    ScriptedCache cache;
    ASSERT_TRUE(start_cache(cache, {OK_REPLY}));
    RunOptions options;
    options.stdin_pipe = true;
    options.stdin_data = "body";
    options.environment = {"TMPDIR=/nonexistent/dir"};
    RunResult result = run_client(at_cache(cache, {"-P", "-", "http://a/"}), options);
    EXPECT_EQ(result.err, "client: ERROR: Cannot store body file: No such file or directory\n");
    EXPECT_EQ(result.status, 1);
    EXPECT_TRUE(cache_connections(cache).empty());
}

// Where the file system has no anonymous files, the store is a named file
// that is unlinked at once: a signal that ends the process by default, coming
// right after the create, still finds it unlinked.
TEST(BodyFile, NamedStoreIsUnlinkedBeforeASignalEndsTheRun)
{
    struct Case {
        const char *fault;
        int signal;
    } cases[] = {
        {"interrupt_after_named_create", SIGINT},
        {"terminate_after_named_create", SIGTERM},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.fault);
        const std::string dir = make_temp_dir();
        RunOptions options{.fault = c.fault, .stdin_pipe = true, .stdin_data = "body",
                           .environment = {"TMPDIR=" + dir}};
        // Nothing listens on the port, so a client that outlived the signal would fail to connect
        // and exit by itself. The check for ended_by would then fail instead of passing for
        // another reason.
        RunResult result = run_client({"-h", "127.0.0.1", "-p", std::to_string(closed_port()), "-P", "-", "u"},
                                      options);
        EXPECT_EQ(result.status, ended_by(c.signal)) << result.err;
        // The directory was created for this row alone, so whatever is found in it was left by
        // this run.
        EXPECT_TRUE(std::filesystem::is_empty(dir)) << "the named store was left in " << dir;
    }
}

TEST(BodyFile, UnstorableBodyOnAFullDisk)
{
    SKIP_UNLESS(private_mount_unavailable().empty(), private_mount_unavailable() << " (for a small file system)");
    ScriptedCache cache;
    ASSERT_TRUE(start_cache(cache, {OK_REPLY}));
    // Only the directory outlives the run. The file system is mounted in the namespace that
    // unshare creates and goes away with the last process in it, so nothing has to be unmounted.
    const std::string dir = make_temp_dir();
    // A 64 KiB file system, mounted in a mount namespace of the test's own.
    std::string script = "mount -t tmpfs -o size=64k tmpfs " + dir + " && TMPDIR=" + dir +
                         " exec " + CLIENT_BINARY + " -P - -h 127.0.0.1 -p " + std::to_string(cache.port) +
                         " http://a/";
    RunOptions options;
    options.stdin_pipe = true;
    // 1 MiB against a file system of 64 KiB: the store fails partway through the copy, not when it
    // is created.
    options.stdin_data = generated_payload(1 << 20);
    // Private propagation keeps the mount from appearing outside the namespace. The script execs
    // the client, so the status and standard error are the client's own.
    RunResult result = run_program("/usr/bin/unshare", {"--mount", "--propagation", "private", "sh", "-c", script},
                                   options);
    EXPECT_EQ(result.err, "client: ERROR: Cannot store body file: No space left on device\n");
    EXPECT_EQ(result.status, 1);
    EXPECT_TRUE(cache_connections(cache).empty());
}

// A file that changes while a slow cache reads it: never more than announced;
// one that ends early ends the body, so the cache answers and the run ends.
TEST(BodyFile, FileThatChangesDuringTheUpload)
{
    const size_t announced = 32u << 20;
    const std::string body = generated_payload(announced);
    const std::string head = "PUT http://a/ HTTP/1.0\r\nContent-length: " + std::to_string(announced) +
                             "\r\nAccept: */*\r\n\r\n";
    // 3 * 2^19 is 1572864 bytes, or 1.5 MiB. That is more than the 1 MiB the test waits for before
    // it changes the file, and far less than the 32 MiB announced.
    const size_t shrunk = 3u << 19;
    for (bool grows : {true, false}) {
        SCOPED_TRACE(grows ? "grows" : "shrinks");
        // Made anew for each pass, because the test changes the file itself.
        std::string path = make_temp_file(body);
        ScriptedCache cache;
        CacheScript script{OK_REPLY};
        // The pauses between the cache's reads hold the upload back, so that most of the body is
        // still unsent when the file changes.
        script.read_gap_ms = 5;
        ASSERT_TRUE(start_cache(cache, script));
        auto start = Clock::now();
        ClientProcess process = start_client(at_cache(cache, {"-m", "PUT", "-P", path, "http://a/"}));
        // The length has been announced and the upload is running once 1 MiB has arrived; a change
        // before that could alter the announced length instead.
        ASSERT_TRUE(wait_for_request_bytes(cache, 1 << 20));
        if (grows) {
            std::string more = generated_payload(1 << 20);
            FILE *file = fopen(path.c_str(), "ab");
            ASSERT_NE(file, nullptr);
            fwrite(more.data(), 1, more.size(), file);
            fclose(file);
        } else {
            ASSERT_EQ(truncate(path.c_str(), static_cast<off_t>(shrunk)), 0);
        }
        RunResult result = finish_client(process);
        EXPECT_LT(std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - start).count(), 20);
        std::string got = received(cache);
        // The reply is relayed and the status is 0 in both cases: a body that ends early gives a
        // message but does not stop the client from reading the answer.
        EXPECT_EQ(result.out, OK_REPLY);
        EXPECT_EQ(result.status, 0);
        if (grows) {
            EXPECT_TRUE(got == head + body) << "got " << got.size() << " bytes";
            EXPECT_EQ(result.err, "");
        } else {
            // These two bounds come before the comparison because std::mismatch reads as many
            // bytes from got as expected holds. A complete body of the announced length would mean
            // that the shrinking came too late to be tested.
            ASSERT_GE(got.size(), head.size() + shrunk);
            ASSERT_LT(got.size(), head.size() + announced);
            // What lies within the new length is the file's; bytes the kernel
            // had already taken from beyond it go out as its pages now hold them.
            std::string expected = head + body.substr(0, shrunk);
            auto mismatch = std::mismatch(expected.begin(), expected.end(), got.begin());
            EXPECT_TRUE(mismatch.first == expected.end())
                << "byte " << (mismatch.first - expected.begin()) << " of " << got.size() << " differs";
            EXPECT_EQ(result.err, "client: ERROR: Cannot send file.\n");
            EXPECT_TRUE(cache_connections(cache)[0].peer_ended_request) << "the cache never saw the body end";
        }
        remove_temp_file(path);
    }
}

TEST(BodyFile, CaughtSigpipeNeverCutsTheReply)
{
    std::string path = make_temp_file("body");
    ScriptedCache cache;
    CacheScript script{generated_payload(4000)};
    // 4000 bytes in pieces of 100 are 40 pieces, and with 25 ms between them the reply takes about
    // a second. The five signals need about half of that, so they arrive while the client waits
    // for data or copies it.
    script.trickle_bytes = 100;
    script.trickle_gap_ms = 25;
    ASSERT_TRUE(start_cache(cache, script));
    ClientProcess process = start_client(at_cache(cache, {"-P", path, "http://a/"}));
    // A request at the cache shows that the handler is in place, since it is set before the body
    // file is opened. An earlier SIGPIPE could still end the process.
    EXPECT_TRUE(wait_for_requests(cache, 1));
    for (int i = 0; i < 5; i++) {
        // Equal signals that are pending together merge into one. The pause lets the client handle
        // each before the next, so that exactly five messages can be expected.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        kill(process.pid, SIGPIPE);
    }
    RunResult result = finish_client(process);
    remove_temp_file(path);
    EXPECT_TRUE(result.out == script.reply) << "got " << result.out.size() << " of " << script.reply.size() << " bytes";
    EXPECT_EQ(result.err, "SIGPIPE received.\nSIGPIPE received.\nSIGPIPE received.\nSIGPIPE received.\nSIGPIPE received.\n");
    EXPECT_EQ(result.status, 0);
}

TEST(BodyFile, HandlerFailureIsReportedBeforeTheOpen)
{
    std::string path = make_temp_file("body");
    // The same message for a file that exists and one that does not shows the order: were the file
    // opened first, the second pass would report the missing file.
    for (const std::string &file : {path, std::string("/nonexistent/body")}) {
        RunOptions options;
        options.fault = "sigpipe_refused";
        RunResult result = run_client({"-h", "127.0.0.1", "-P", file, "http://a/"}, options);
        EXPECT_EQ(result.err, "Cannot set PIPE signal.\n");
        EXPECT_EQ(result.status, 255);
    }
    remove_temp_file(path);
}

TEST(BodyFile, LengthOfAFileOverTwoGigabytes)
{
    // A sparse file: its length is what matters, not its upload.
    std::string path = make_temp_file("");
    // 2147483649 bytes, two more than a signed 32-bit number can hold, so a length kept in an int
    // would come out wrong. The ll is needed because 2 << 30 does not fit into an int.
    ASSERT_EQ(truncate(path.c_str(), (2ll << 30) + 1), 0);
    ScriptedCache cache;
    CacheScript script{OK_REPLY};
    // The cache reads no further than the headers and then resets the connection, which spares the
    // test an upload of 2 GiB. The result of the run is not looked at, as only the announced
    // length counts.
    script.headers_only = true;
    script.end = ReplyEnd::RESET;
    ASSERT_TRUE(start_cache(cache, script));
    run_client(at_cache(cache, {"-P", path, "http://a/"}));
    const std::string head = "GET http://a/ HTTP/1.0\r\nContent-length: 2147483649\r\nAccept: */*\r\n\r\n";
    // Part of the body may have arrived behind the headers, so only the beginning of what was
    // received is compared.
    EXPECT_EQ(received(cache).substr(0, head.size()), head);
    remove_temp_file(path);
}

TEST(BodyFile, CacheThatClosesDuringTheUpload)
{
    // 16 MiB is more than the socket buffers normally take, so the client is still sending when
    // the reset comes.
    std::string path = make_temp_file(generated_payload(16 << 20));
    ScriptedCache cache;
    CacheScript script{OK_REPLY};
    script.headers_only = true; // answer and reset while the body is still coming
    script.end = ReplyEnd::RESET;
    ASSERT_TRUE(start_cache(cache, script));
    RunResult result = run_client(at_cache(cache, {"-P", path, "http://a/"}));
    // The failed write meets either the reset itself or, after it, the broken pipe.
    EXPECT_TRUE(result.err == "client: ERROR: Cannot send file.\n" ||
                result.err == "SIGPIPE received.\nclient: ERROR: Cannot send file.\n")
        << result.err;
    // The reply that came before the reset is still shown, and the status stays 0 although the
    // upload failed.
    EXPECT_EQ(result.out, OK_REPLY);
    EXPECT_EQ(result.status, 0);
    remove_temp_file(path);
}

// Calls the two functions directly in the test's process. A failed lookup is no failed system
// call, so both return -1 without touching errno; a caller that reads errno after the -1 would
// otherwise report a stale or misleading reason.
TEST(Connection, FailedLookupLeavesErrnoAlone)
{
    int sock = socket(AF_INET, SOCK_STREAM, 0);
    // A value that neither call would plausibly set here, so any change shows. It is set again
    // before the second call, which keeps the two checks independent.
    errno = EACCES;
    EXPECT_EQ(client_connect(sock, UNRESOLVABLE.c_str(), 1, nullptr), -1);
    EXPECT_EQ(errno, EACCES);
    errno = EACCES;
    EXPECT_EQ(client_bind_local(sock, UNRESOLVABLE.c_str()), -1);
    EXPECT_EQ(errno, EACCES);
    close(sock);
}

} // namespace
