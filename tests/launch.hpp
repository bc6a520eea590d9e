// Starts greet as a shell or a supervisor would: with the standard streams,
// signal dispositions, limits, arguments and environment that a test chooses,
// and a system-call fault injected where it asks for one.
#ifndef GREET_TESTS_LAUNCH_HPP
#define GREET_TESTS_LAUNCH_HPP

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/types.h>

inline const std::string greet_path = GREET_PATH;

constexpr int closed = -1;

// An owned file descriptor.
class Fd {
public:
    explicit Fd(int fd = closed) : fd_(fd) {}
    Fd(Fd&& other) noexcept : fd_(other.release()) {}
    Fd& operator=(Fd&& other) noexcept
    {
        reset(other.release());
        return *this;
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() { reset(); }

    [[nodiscard]] int get() const { return fd_; }
    int release() { return std::exchange(fd_, closed); }
    void reset(int fd = closed);

private:
    int fd_;
};

Fd open_fd(const std::string& path, int flags);

struct Pipe {
    Fd read;
    Fd write;
};
Pipe make_pipe();

// A pseudo-terminal in raw mode, so that the bytes written to it reach the
// other end unchanged.
struct Terminal {
    Fd controller;
    Fd device;
};
Terminal make_terminal();

// Everything read from fd until end of file (or, for a terminal, until the
// other side is closed).
std::string drain(int fd);

// Everything in the file at path.
std::string file_contents(const std::filesystem::path& path);

// Makes one system call on standard output fail with error, or return 0
// when error is 0, through a seccomp filter installed just before execve.
struct Fault {
    int syscall;
    int error;
};
// False where the tests were built without libseccomp.
extern const bool can_inject_faults;

// How to start the program. Standard output and standard error default to
// pipes that are read to end of file; a descriptor given here is used
// instead, and `closed` starts the program with that stream closed.
struct Launch {
    std::string path = greet_path;
    std::vector<std::string> argv = {"greet"};
    std::vector<std::string> envp = {"PATH=/usr/bin:/bin", "HOME=/", "LANG=C.UTF-8"};
    std::optional<int> in;  // default: /dev/null
    std::optional<int> out;
    std::optional<int> err;
    bool ignore_sigpipe = false;
    bool ignore_sigxfsz = false;
    std::optional<rlim_t> file_size_limit;
    std::optional<rlim_t> address_space_limit;
    std::optional<rlim_t> open_files_limit;
    std::string chroot_dir;
    std::optional<Fault> fault;
};

struct Outcome {
    std::string out;
    std::string err;
    std::string failure;  // why the launcher could not run or reap the program
    int status = 0;       // as from waitpid
    bool timed_out = false;
};

// A process started and not yet reaped, which it owns: one still unreaped
// when its Running goes (a test that returned early) is killed and reaped.
// Until it is reaped its id cannot be reused, so the kill reaches no other
// process.
struct Running {
    Running() = default;
    Running(Running&& other) noexcept;
    Running& operator=(Running&& other) noexcept;
    Running(const Running&) = delete;
    Running& operator=(const Running&) = delete;
    ~Running();

    pid_t pid = -1;  // -1: none, or reaped
    Fd out;          // the read ends of the default pipes, if used
    Fd err;
    std::string failure;  // why it was not started

private:
    void kill_and_reap();
};

// Starts the process; where it cannot, running.failure says why, and
// started() or describe() report it.
Running start(const Launch& how);
// Whether start() started the process, and if not, why.
::testing::AssertionResult started(const Running& running);
// Waits for the process (killing it once out of patience) and collects it.
Outcome finish(Running& running);
Outcome run(const Launch& how);

// Every signal a test sends goes through here: only to a process it
// started, and never to an id of 0 or below, which would reach the test's
// own process group, ctest and what started it, or every process. Either,
// or a failing kill, fails the test.
void send_signal(pid_t pid, int signal_number);

// Signals the one child of parent, a process the test started and holds
// unreaped, through a pidfd opened while that id is still parent's child,
// so that no other process that has come to have the id is reached. If
// parent has no child, or the signal cannot be sent, it says why.
::testing::AssertionResult signal_child_of(pid_t parent, int signal_number);

// Waits until the running process is inside one of the given system calls,
// as /proc tells; false if it ends first or never gets there within the
// test's patience.
bool wait_until_in_syscall(pid_t pid, const std::vector<long>& syscalls);
// The same, but content too once the process has ended (and is not reaped).
bool wait_until_in_syscall_or_ended(pid_t pid, const std::vector<long>& syscalls);

// The processor time the process has had so far, as the scheduler counts it.
std::chrono::nanoseconds cpu_time_of(pid_t pid);

// Skips the test, for the reason given, when the tests run under an
// emulator (a cross build's tests under qemu-user), which hides what the test
// needs to see of greet: under GREET_NO_SKIP too, since no installation
// mends it. Returns whether it skipped.
bool skip_under_emulator(const std::string& what_it_hides);

// Unless possible, skips or fails the test with the reason given, as
// HACKING.md says (Tests that cannot run). The failure is fatal, so that
// from a fixture's SetUp the test body does not run. Returns whether it
// skipped or failed.
bool skip_or_fail_unless(bool possible, const std::string& why_not);

// "exit N" or "signal N", as the expectations are written.
std::string describe(const Outcome& outcome);

#endif
