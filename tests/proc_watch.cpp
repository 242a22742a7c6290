// SPDX-License-Identifier: MIT
// The /proc watcher of the tests.
#include "tests/proc_watch.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace {

// Builds a snapshot of a process from several /proc entries and works out differences between two
// such snapshots. view_process reads the status text first and stops when it is empty; otherwise
// it fills the view from the other entries and matches the socket inodes in the descriptor links
// against the TCP tables. The text helpers give an empty string on failure, which the parsers turn
// into zero or empty fields. The entries are read one after another, so a view spans a short time
// rather than one instant.
std::string read_text(const std::string &path)
{
    std::ifstream file(path);
    std::stringstream content;
    content << file.rdbuf();
    return content.str();
}

// readlink writes no terminating zero, so the string is built from the returned length. A failed
// call gives an empty string, and a target longer than 4095 bytes is cut.
std::string link_target(const std::string &path)
{
    char target[4096];
    ssize_t length = readlink(path.c_str(), target, sizeof target - 1);
    return length < 0 ? std::string() : std::string(target, static_cast<size_t>(length));
}

// The text after "name:" on its line of a /proc status file; empty when absent.
std::string status_value(const std::string &status, const std::string &name)
{
    // The leading newline ties the name to the start of a line: without it
    // "voluntary_ctxt_switches" would also match inside "nonvoluntary_ctxt_switches". It also
    // means that the very first line of the text is never found.
    size_t at = status.find("\n" + name + ":");
    if (at == std::string::npos)
        return "";
    at += name.size() + 2;
    size_t end = status.find('\n', at);
    std::string value = status.substr(at, end == std::string::npos ? std::string::npos : end - at);
    // A value of blanks alone becomes empty, because erase then gets npos as its count.
    value.erase(0, value.find_first_not_of(" \t"));
    return value;
}

const char *tcp_state_name(unsigned state)
{
    // The index is the kernel's state number, so the order must stay: 0A in the table is 10, which
    // is LISTEN.
    static const char *const NAMES[] = {"?",         "ESTABLISHED", "SYN_SENT", "SYN_RECV",
                                        "FIN_WAIT1", "FIN_WAIT2",   "TIME_WAIT", "CLOSE",
                                        "CLOSE_WAIT", "LAST_ACK",   "LISTEN",    "CLOSING"};
    return state < sizeof NAMES / sizeof NAMES[0] ? NAMES[state] : "?";
}

// The TCP state of each socket of pid's network namespace, by inode, from
// /proc/PID/net/tcp and tcp6 (lines "sl local remote st ... uid timeout inode").
std::map<std::string, std::string> tcp_states(int pid)
{
    std::map<std::string, std::string> states;
    for (const char *table : {"tcp", "tcp6"}) {
        std::istringstream lines(read_text("/proc/" + std::to_string(pid) + "/net/" + table));
        std::string line;
        std::getline(lines, line); // the column names
        while (std::getline(lines, line)) {
            std::istringstream fields(line);
            std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
            // The queue sizes and the timer are pairs joined by a colon, so each reads as one word
            // and the inode is the tenth. A row with fewer fields is skipped.
            if (fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode)
                states[inode] = tcp_state_name(static_cast<unsigned>(strtoul(state.c_str(), nullptr, 16)));
        }
    }
    return states;
}

// What a descriptor is, by its link and the file it leads to.
std::string descriptor_kind(const std::string &path, const std::string &target,
                            const std::map<std::string, std::string> &tcp)
{
    if (target.rfind("socket:[", 0) == 0) {
        // The prefix has 8 characters and the closing bracket one more: "socket:[12345]" has 14,
        // so 5 are taken from position 8. An inode that is in neither table, such as that of a
        // Unix socket, stays a plain "socket".
        auto state = tcp.find(target.substr(8, target.size() - 9));
        return state == tcp.end() ? "socket" : "tcp " + state->second;
    }
    if (target.rfind("pipe:[", 0) == 0)
        return "pipe";
    if (target.rfind("anon_inode:", 0) == 0) {
        // "anon_inode:" has 11 characters. The name may come with or without brackets, so
        // "anon_inode:[eventpoll]" becomes "anon eventpoll".
        std::string name = target.substr(11);
        if (name.size() > 2 && name.front() == '[' && name.back() == ']')
            name = name.substr(1, name.size() - 2);
        return "anon " + name;
    }
    struct stat status {};
    // stat goes through the /proc link to the open file itself, so it works for an unlinked file
    // too. It fails when the descriptor was closed after the listing.
    if (stat(path.c_str(), &status) != 0)
        return "gone";
    if (S_ISREG(status.st_mode)) {
        const std::string deleted = " (deleted)";
        bool unlinked = target.size() >= deleted.size() &&
                        target.compare(target.size() - deleted.size(), deleted.size(), deleted) == 0;
        return unlinked ? "deleted file" : "file";
    }
    if (S_ISCHR(status.st_mode) || S_ISBLK(status.st_mode))
        return "device";
    // A named pipe links to its path, not to "pipe:[...]", so only its mode tells what it is.
    if (S_ISFIFO(status.st_mode))
        return "pipe";
    return S_ISDIR(status.st_mode) ? "directory" : "other";
}

// utime and stime, fields 14 and 15 of /proc/PID/stat, counted after the
// command name (in parentheses, and free to hold blanks).
long cpu_ms_of(const std::string &stat_line)
{
    // The last parenthesis is the one that counts, since the command name may itself contain one.
    size_t after_name = stat_line.rfind(')');
    if (after_name == std::string::npos)
        return 0;
    std::istringstream fields(stat_line.substr(after_name + 1));
    std::string field;
    long ticks = 0;
    // The first word after the name is field 3, the process state, hence the start of the count.
    for (int number = 3; number <= 15 && fields >> field; number++)
        if (number >= 14)
            ticks += strtol(field.c_str(), nullptr, 10);
    // With 100 ticks per second, 7 ticks give 70 ms, and no difference below 10 ms can show.
    return ticks * 1000 / sysconf(_SC_CLK_TCK);
}

} // namespace

ProcessView view_process(int pid)
{
    ProcessView view;
    const std::string root = "/proc/" + std::to_string(pid);
    std::string status = read_text(root + "/status");
    view.seen = !status.empty();
    if (!view.seen)
        return view;
    view.program = link_target(root + "/exe");
    view.blocked = strtoull(status_value(status, "SigBlk").c_str(), nullptr, 16);
    view.cpu_ms = cpu_ms_of(read_text(root + "/stat"));
    std::error_code error;
    // With an error code, a directory that cannot be opened gives an empty loop instead of an
    // exception.
    for (const auto &task : std::filesystem::directory_iterator(root + "/task", error)) {
        std::string switches = status_value(read_text(task.path().string() + "/status"), "voluntary_ctxt_switches");
        view.wake_ups[atoi(task.path().filename().c_str())] = strtol(switches.c_str(), nullptr, 10);
    }

    std::vector<int> fds;
    for (const auto &entry : std::filesystem::directory_iterator(root + "/fd", error))
        fds.push_back(atoi(entry.path().filename().c_str()));
    // Sorted as numbers, because the directory promises no order and as text 10 would come before
    // 2.
    std::sort(fds.begin(), fds.end());
    // Read once for all descriptors, and after they were listed.
    std::map<std::string, std::string> tcp = tcp_states(pid);
    for (int fd : fds) {
        std::string path = root + "/fd/" + std::to_string(fd);
        std::string target = link_target(path);
        view.descriptors.push_back({fd, descriptor_kind(path, target, tcp), target});
    }
    return view;
}

// Threads are matched by id, and one that is new in the last view counts from zero. From {10: 5,
// 11: 3} to {10: 9, 12: 2} the sum is 4 for thread 10, 2 for the new thread 12 and 1 for the ended
// thread 11, so 7.
long wake_ups_between(const ProcessView &first, const ProcessView &last)
{
    long wake_ups = 0;
    for (const auto &[thread, switches] : last.wake_ups) {
        auto before = first.wake_ups.find(thread);
        wake_ups += switches - (before == first.wake_ups.end() ? 0 : before->second);
    }
    for (const auto &[thread, switches] : first.wake_ups)
        wake_ups += last.wake_ups.count(thread) == 0 ? 1 : 0;
    return wake_ups;
}

std::vector<std::string> kinds_beyond_standard(const ProcessView &view)
{
    std::vector<std::string> kinds;
    for (const HeldDescriptor &held : view.descriptors)
        if (held.fd > 2)
            kinds.push_back(held.kind);
    return kinds;
}

std::string describe_descriptors(const ProcessView &view)
{
    std::string text;
    for (const HeldDescriptor &held : view.descriptors)
        text += std::to_string(held.fd) + ": " + held.kind + " (" + held.target + ")\n";
    return text;
}

uint64_t signal_bit(int signal_number)
{
    // Signal numbers start at 1, so SIGPIPE (13) is bit 12, or 0x1000. The one must be 64 bits
    // wide for signals above 32, and a number outside 1 to 64 is not allowed.
    return uint64_t{1} << (signal_number - 1);
}

bool wait_for_program(int pid, const std::string &program, int timeout_ms)
{
    // The exe link holds an absolute path with symbolic links resolved, so a relative or linked
    // program path would never compare equal as it stands.
    std::string wanted = std::filesystem::weakly_canonical(program).string();
    for (auto start = std::chrono::steady_clock::now();
         std::chrono::steady_clock::now() - start < std::chrono::milliseconds(timeout_ms);) {
        // Until the exec happens the link still names the starter, so a different target means
        // wait, not fail. A limit of 0 returns false without a look.
        if (link_target("/proc/" + std::to_string(pid) + "/exe") == wanted)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return false;
}

// The order is whatever the directory gives, so sort before comparing with a fixed list. A
// directory that cannot be opened looks the same as an empty one.
std::vector<std::string> directory_entries(const std::string &dir)
{
    std::vector<std::string> names;
    std::error_code error;
    for (const auto &entry : std::filesystem::directory_iterator(dir, error))
        names.push_back(entry.path().filename().string());
    return names;
}
