// SPDX-License-Identifier: MIT
// Watching a running process from outside through Linux /proc: how often it
// went to sleep (its voluntary context switches), the CPU time it used, the
// descriptors it holds by kind, the TCP state of its sockets, and the signals
// it blocks. A process that is right but spins, leaks a descriptor or leaves
// a file behind shows it here.
#ifndef TESTS_PROC_WATCH_H
#define TESTS_PROC_WATCH_H

#include <cstdint>
#include <map>
#include <string>
#include <vector>

struct HeldDescriptor {
    int fd = -1;
    std::string kind;   // "file", "deleted file", "pipe", "socket", "tcp STATE", "device", "anon NAME"
    std::string target; // what /proc/PID/fd/N links to
};

struct ProcessView {
    bool seen = false;          // /proc showed the process
    std::map<int, long> wake_ups; // voluntary context switches of each thread, by its id
    long cpu_ms = 0;            // user and system time, in milliseconds (a clock tick apart)
    uint64_t blocked = 0;       // SigBlk of its main thread: bit n - 1 for signal n
    std::string program;        // what /proc/PID/exe links to
    std::vector<HeldDescriptor> descriptors; // every open descriptor, in order
};

// What /proc shows of process pid now.
ProcessView view_process(int pid);
// How often the process went to sleep and woke between two views: the
// voluntary context switches of each of its threads, one for a thread that
// ended between them (it woke to end).
long wake_ups_between(const ProcessView &first, const ProcessView &last);
// The kinds of its descriptors from 3 on, in order: what the process opened
// beyond standard input, output and error.
std::vector<std::string> kinds_beyond_standard(const ProcessView &view);
// Each descriptor as "fd: kind (target)", one per line, for a message.
std::string describe_descriptors(const ProcessView &view);
// The bit of signal_number in a blocked mask.
uint64_t signal_bit(int signal_number);
// Waits (bounded by timeout_ms) until process pid runs program (after the exec
// of a starter such as unshare or sh); false when it did not.
bool wait_for_program(int pid, const std::string &program, int timeout_ms = 5000);
// The names in a directory, "." and ".." left out.
std::vector<std::string> directory_entries(const std::string &dir);

#endif
