#include "launch.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#if GREET_HAVE_SECCOMP
#include <seccomp.h>
#endif

void Fd::reset(int fd)
{
    if (fd_ >= 0) {
        ::close(fd_);
    }
    fd_ = fd;
}

Fd open_fd(const std::string& path, int flags)
{
    Fd fd(::open(path.c_str(), flags | O_CLOEXEC, 0600));
    if (fd.get() < 0) {
        ADD_FAILURE() << "open " << path << ": " << std::strerror(errno);
    }
    return fd;
}

Pipe make_pipe()
{
    std::array<int, 2> fds = {closed, closed};
    if (::pipe2(fds.data(), O_CLOEXEC) != 0) {
        ADD_FAILURE() << "pipe: " << std::strerror(errno);
    }
    return {.read = Fd(fds[0]), .write = Fd(fds[1])};
}

Terminal make_terminal()
{
    Terminal tty{.controller = Fd(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC)), .device = Fd()};
    if (tty.controller.get() < 0 || ::grantpt(tty.controller.get()) != 0 ||
        ::unlockpt(tty.controller.get()) != 0) {
        ADD_FAILURE() << "pseudo-terminal: " << std::strerror(errno);
        return tty;
    }
    tty.device = open_fd(::ptsname(tty.controller.get()), O_RDWR | O_NOCTTY);
    if (tty.device.get() < 0) {
        // A controller whose device was never opened is never at end of
        // file: closed, it is read at once.
        tty.controller.reset();
        return tty;
    }
    termios mode{};
    ::tcgetattr(tty.device.get(), &mode);
    ::cfmakeraw(&mode);
    ::tcsetattr(tty.device.get(), TCSANOW, &mode);
    return tty;
}

std::string drain(int fd)
{
    std::string data;
    std::array<char, 4096> buffer{};
    ssize_t count = 0;
    while ((count = ::read(fd, buffer.data(), buffer.size())) > 0) {
        data.append(buffer.data(), static_cast<std::size_t>(count));
    }
    return data;
}

std::string file_contents(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

namespace {

#if GREET_HAVE_SECCOMP
using Filter = std::unique_ptr<void, decltype(&seccomp_release)>;

// Built before fork, since libseccomp allocates; the child only loads it.
// Null where libseccomp cannot build it.
Filter make_filter(const Fault& fault)
{
    Filter filter(seccomp_init(SCMP_ACT_ALLOW), seccomp_release);
    const scmp_arg_cmp on_stdout{
        .arg = 0, .op = SCMP_CMP_EQ, .datum_a = STDOUT_FILENO, .datum_b = 0};
    if (!filter || seccomp_rule_add_array(filter.get(), SCMP_ACT_ERRNO(fault.error), fault.syscall,
                                          1, &on_stdout) != 0) {
        filter.reset();
    }
    return filter;
}
#else
using Filter = std::unique_ptr<void, void (*)(void*)>;
Filter make_filter(const Fault& /*fault*/)
{
    return {nullptr, nullptr};
}
#endif

// A null-terminated array of pointers into strings, as execve takes it.
std::vector<char*> c_strings(const std::vector<std::string>& strings)
{
    std::vector<char*> pointers;
    pointers.reserve(strings.size() + 1);
    for (const auto& string : strings) {
        pointers.push_back(const_cast<char*>(string.c_str()));
    }
    pointers.push_back(nullptr);
    return pointers;
}

// In the forked child: sets up the process as `how` says and executes it.
// Only async-signal-safe calls from here on, but for loading the filter
// (the tests fork for a fault from one thread only).
[[noreturn]] void exec_child(const Launch& how, const std::array<int, 3>& streams, char** argv,
                             char** envp, void* filter)
{
    // Move the chosen descriptors out of the way first, so that one dup2
    // cannot close a descriptor that a later one still needs.
    std::array<int, 3> copies{};
    for (std::size_t i = 0; i < streams.size(); ++i) {
        copies.at(i) = streams.at(i) < 0 ? closed : ::fcntl(streams.at(i), F_DUPFD_CLOEXEC, 10);
    }
    for (std::size_t i = 0; i < copies.size(); ++i) {
        const int target = static_cast<int>(i);
        if (copies.at(i) < 0) {
            ::close(target);
        } else {
            ::dup2(copies.at(i), target);
        }
    }
    ::signal(SIGPIPE, how.ignore_sigpipe ? SIG_IGN : SIG_DFL);
    ::signal(SIGXFSZ, how.ignore_sigxfsz ? SIG_IGN : SIG_DFL);
    const rlimit no_core{.rlim_cur = 0, .rlim_max = 0};
    ::setrlimit(RLIMIT_CORE, &no_core);
    for (const auto& [resource, value] : {std::pair{RLIMIT_FSIZE, how.file_size_limit},
                                          {RLIMIT_AS, how.address_space_limit},
                                          {RLIMIT_NOFILE, how.open_files_limit}}) {
        if (value) {
            const rlimit limit{.rlim_cur = *value, .rlim_max = *value};
            ::setrlimit(resource, &limit);
        }
    }
    if (!how.chroot_dir.empty() && (::chroot(how.chroot_dir.c_str()) != 0 || ::chdir("/") != 0)) {
        ::_exit(126);
    }
#if GREET_HAVE_SECCOMP
    if (filter != nullptr && seccomp_load(filter) != 0) {
        ::_exit(125);
    }
#else
    (void)filter;
#endif
    ::execve(how.path.c_str(), argv, envp);
    ::_exit(127);
}

// How long a run may take before it counts as waiting for something.
constexpr std::chrono::milliseconds patience = std::chrono::seconds(10);

// Asks done() every millisecond until it says yes or patience runs out;
// returns its last answer.
template <typename Done> bool within_patience(Done done)
{
    const auto deadline = std::chrono::steady_clock::now() + patience;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// Whether the process ends within patience; it is not reaped.
bool ends_within_patience(pid_t pid)
{
    const Fd process(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
    if (process.get() < 0) {
        ADD_FAILURE() << "pidfd_open: " << std::strerror(errno);
        return false;
    }
    pollfd ended = {.fd = process.get(), .events = POLLIN, .revents = 0};
    return ::poll(&ended, 1, static_cast<int>(patience.count())) == 1;
}

}  // namespace

const bool can_inject_faults = GREET_HAVE_SECCOMP;

Running start(const Launch& how)
{
    Running running;
    Pipe out = make_pipe();
    Pipe err = make_pipe();
    Fd null_in = open_fd("/dev/null", O_RDONLY);
    const std::array<int, 3> streams = {how.in.value_or(null_in.get()),
                                        how.out.value_or(out.write.get()),
                                        how.err.value_or(err.write.get())};
    std::vector<char*> argv = c_strings(how.argv);
    std::vector<char*> envp = c_strings(how.envp);
    const Filter filter = how.fault ? make_filter(*how.fault) : Filter(nullptr, nullptr);
    if (how.fault && !filter) {
        running.failure = std::string(can_inject_faults ? "" : "built without libseccomp: ") +
                          "no seccomp filter for system call " + std::to_string(how.fault->syscall);
        return running;
    }

    running.pid = ::fork();
    if (running.pid == 0) {
        exec_child(how, streams, argv.data(), envp.data(), filter.get());
    }
    if (running.pid < 0) {
        running.failure = std::string("fork: ") + std::strerror(errno);
        return running;
    }
    if (!how.out) {
        running.out = std::move(out.read);
    }
    if (!how.err) {
        running.err = std::move(err.read);
    }
    return running;
}

Running::Running(Running&& other) noexcept
    : pid(std::exchange(other.pid, -1)), out(std::move(other.out)), err(std::move(other.err)),
      failure(std::move(other.failure))
{
}

Running& Running::operator=(Running&& other) noexcept
{
    if (this != &other) {
        kill_and_reap();
        pid = std::exchange(other.pid, -1);
        out = std::move(other.out);
        err = std::move(other.err);
        failure = std::move(other.failure);
    }
    return *this;
}

Running::~Running()
{
    kill_and_reap();
}

void Running::kill_and_reap()
{
    if (pid > 0) {
        send_signal(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
        pid = -1;
    }
}

::testing::AssertionResult started(const Running& running)
{
    if (running.pid > 0) {
        return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure() << "not started: " << running.failure;
}

void send_signal(pid_t pid, int signal_number)
{
    if (pid <= 0) {
        ADD_FAILURE() << "refused to send signal " << signal_number << " to process id " << pid
                      << ": the program it was meant for was not started or not found";
    } else if (::kill(pid, signal_number) != 0) {
        ADD_FAILURE() << "kill " << pid << " with signal " << signal_number << ": "
                      << std::strerror(errno);
    }
}

namespace {

// The ids /proc lists as children of parent's main thread, which is every
// child of a process that forks from its main thread alone.
std::vector<pid_t> children_of(pid_t parent)
{
    std::ifstream list("/proc/" + std::to_string(parent) + "/task/" + std::to_string(parent) +
                       "/children");
    return {std::istream_iterator<pid_t>(list), std::istream_iterator<pid_t>()};
}

}  // namespace

::testing::AssertionResult signal_child_of(pid_t parent, int signal_number)
{
    if (parent <= 0) {
        return ::testing::AssertionFailure()
               << "refused to signal a child of process id " << parent
               << ": the program it was meant for was not started or not found";
    }
    const std::vector<pid_t> children = children_of(parent);
    if (children.size() != 1 || children.front() <= 0) {
        return ::testing::AssertionFailure()
               << "process " << parent << " has " << children.size() << " children, not one";
    }
    const pid_t child = children.front();
    const Fd process(static_cast<int>(::syscall(SYS_pidfd_open, child, 0)));
    if (process.get() < 0) {
        return ::testing::AssertionFailure()
               << "pidfd_open " << child << ": " << std::strerror(errno);
    }
    // Still parent's child after the pidfd was opened, the id was the
    // child's all along: parent forks no other.
    const std::vector<pid_t> still = children_of(parent);
    if (std::ranges::find(still, child) == still.end()) {
        return ::testing::AssertionFailure()
               << "process " << child << " ended before it could be signalled";
    }
    if (::syscall(SYS_pidfd_send_signal, process.get(), signal_number, nullptr, 0) != 0) {
        return ::testing::AssertionFailure() << "pidfd_send_signal " << child << " with signal "
                                             << signal_number << ": " << std::strerror(errno);
    }
    return ::testing::AssertionSuccess();
}

Outcome finish(Running& running)
{
    Outcome outcome;
    outcome.failure = running.failure;
    if (running.pid < 0) {
        return outcome;
    }
    if (!ends_within_patience(running.pid)) {
        outcome.timed_out = true;
        send_signal(running.pid, SIGKILL);
    }
    if (::waitpid(running.pid, &outcome.status, 0) != running.pid) {
        outcome.failure = std::string("waitpid: ") + std::strerror(errno);
        ADD_FAILURE() << outcome.failure;
    }
    running.pid = -1;
    if (running.out.get() >= 0) {
        outcome.out = drain(running.out.get());
    }
    if (running.err.get() >= 0) {
        outcome.err = drain(running.err.get());
    }
    return outcome;
}

Outcome run(const Launch& how)
{
    Running running = start(how);
    return finish(running);
}

namespace {

// The process's state (R, S, Z and so on, as /proc/PID/stat says it) and the
// number of the system call it is in, -1 where it is in none.
std::pair<char, long> state_of(pid_t pid)
{
    const std::string proc = "/proc/" + std::to_string(pid);
    std::string stat;
    std::getline(std::ifstream(proc + "/stat"), stat);
    const auto name_end = stat.rfind(')');
    const char state =
        name_end == std::string::npos || name_end + 2 >= stat.size() ? '?' : stat[name_end + 2];
    long number = -1;
    std::ifstream(proc + "/syscall") >> number;
    return {state, number};
}

// Under an emulator /proc shows the host's system calls, made by the
// emulator, whose numbers are not the target's: there the process counts as
// inside a wait once it sleeps, since greet sleeps nowhere else. A process
// that has ended gets no further, so the wait stops there too.
bool wait_for_syscall(pid_t pid, const std::vector<long>& syscalls, bool or_ended)
{
    bool ended = false;
    const bool done = within_patience([&] {
        const auto [state, number] = state_of(pid);
        ended = state == 'Z';
        return ended || (GREET_EMULATED && state == 'S') ||
               std::ranges::find(syscalls, number) != syscalls.end();
    });
    return done && (or_ended || !ended);
}

}  // namespace

bool wait_until_in_syscall(pid_t pid, const std::vector<long>& syscalls)
{
    return wait_for_syscall(pid, syscalls, false);
}

bool wait_until_in_syscall_or_ended(pid_t pid, const std::vector<long>& syscalls)
{
    return wait_for_syscall(pid, syscalls, true);
}

std::chrono::nanoseconds cpu_time_of(pid_t pid)
{
    long long nanoseconds = -1;
    std::ifstream("/proc/" + std::to_string(pid) + "/schedstat") >> nanoseconds;
    EXPECT_GE(nanoseconds, 0) << "no /proc/" << pid << "/schedstat";
    return std::chrono::nanoseconds(nanoseconds);
}

bool skip_under_emulator(const std::string& what_it_hides)
{
    if (!GREET_EMULATED) {
        return false;
    }
    [&what_it_hides] { GTEST_SKIP() << "under " GREET_EMULATOR ", " << what_it_hides; }();
    return true;
}

bool skip_or_fail_unless(bool possible, const std::string& why_not)
{
    if (possible) {
        return false;
    }
    // GTEST_SKIP and FAIL return from the function they are in: the lambda.
    if (const char* no_skip = std::getenv("GREET_NO_SKIP");
        no_skip != nullptr && *no_skip != '\0') {
        [&why_not] { FAIL() << why_not << ", and with GREET_NO_SKIP set every test must run"; }();
    } else {
        [&why_not] { GTEST_SKIP() << why_not; }();
    }
    return true;
}

std::string describe(const Outcome& outcome)
{
    if (!outcome.failure.empty()) {
        return "not run: " + outcome.failure;
    }
    std::ostringstream text;
    if (outcome.timed_out) {
        text << "timed out; ";
    }
    if (WIFEXITED(outcome.status)) {
        text << "exit " << WEXITSTATUS(outcome.status);
    } else if (WIFSIGNALED(outcome.status)) {
        text << "signal " << WTERMSIG(outcome.status);
    }
    return text.str();
}
