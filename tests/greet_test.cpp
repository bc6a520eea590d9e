// Process-level tests: greet is started as a shell or a supervisor would
// start it, and its exact output bytes, exit status and standard error are
// compared. The suites, in this order:
//   Output        what a run writes, whatever the arguments, environment,
//                 standard input and kind of standard output
//   WriteFailure  every way the line can fail to arrive, and its report
//   Waiting       a full standard output: waited for, without spinning, until
//                 it takes the line or goes away
//   Traced        the system calls themselves, seen and forced with strace
//   RunTime       the process as it runs: hardening, an empty root, little memory
// In the tables, "" is an empty string, never "not checked".

#include "elf_layout.hpp"
#include "launch.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <numeric>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <linux/net_tstamp.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// "Hello, World!" and a line feed, byte for byte.
const std::string greeting = "\x48\x65\x6c\x6c\x6f\x2c\x20\x57\x6f\x72\x6c\x64\x21\x0a";

// The reason in a diagnostic is the C library's own text for the error.
std::string write_error(const char* reason)
{
    return std::string("greet: write error: ") + reason + "\n";
}
const std::string io_error = write_error(GREET_MUSL ? "I/O error" : "Input/output error");
const std::string no_memory = write_error(GREET_MUSL ? "Out of memory" : "Cannot allocate memory");
const std::string try_again = write_error("Resource temporarily unavailable");

// The system calls greet waits in for a full standard output, and those it
// pauses in between tries, as the target has them: select is _newselect on
// some 32-bit targets, and only pselect6 on others; a C library may take the
// 64-bit time calls of a 32-bit target.
const std::vector<long> waits = {
#ifdef SYS_select
    SYS_select,
#endif
#ifdef SYS__newselect
    SYS__newselect,
#endif
#ifdef SYS_pselect6
    SYS_pselect6,
#endif
#ifdef SYS_pselect6_time64
    SYS_pselect6_time64,
#endif
};
const std::vector<long> pauses = {
#ifdef SYS_nanosleep
    SYS_nanosleep,
#endif
#ifdef SYS_clock_nanosleep
    SYS_clock_nanosleep,
#endif
#ifdef SYS_clock_nanosleep_time64
    SYS_clock_nanosleep_time64,
#endif
};

// What qemu-user hides from the tests that run under it.
const std::string no_seccomp_load = "no seccomp filter can be loaded (seccomp_load fails)";

void expect_greeted(const Outcome& outcome)
{
    EXPECT_EQ(describe(outcome), "exit 0");
    EXPECT_EQ(outcome.out, greeting);
    EXPECT_EQ(outcome.err, "");
}

// A fresh directory of the test's own, removed with all it holds when the
// test ends.
class TempDir {
public:
    TempDir()
    {
        std::string pattern = (fs::temp_directory_path() / "greet-test-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) {
            ADD_FAILURE() << "mkdtemp: " << std::strerror(errno);
        }
        path_ = pattern;
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    ~TempDir() { fs::remove_all(path_); }
    [[nodiscard]] const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

// Writes to fd until it takes no more, without blocking and without
// changing its flags for whoever has it next; returns what it took.
std::string fill(int fd)
{
    const int flags = ::fcntl(fd, F_GETFL);
    ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    const std::string block(4096, 'f');
    std::string filler;
    ssize_t count = 0;
    while ((count = ::write(fd, block.data(), block.size())) > 0) {
        filler.append(block, 0, static_cast<std::size_t>(count));
    }
    EXPECT_EQ(errno, EAGAIN) << std::strerror(errno);
    ::fcntl(fd, F_SETFL, flags);
    return filler;
}

// Connected Unix sockets of the given type (SOCK_STREAM, SOCK_SEQPACKET).
struct SocketPair {
    Fd sender;
    Fd receiver;
};
SocketPair make_socket_pair(int type = SOCK_STREAM)
{
    std::array<int, 2> ends = {closed, closed};
    if (::socketpair(AF_UNIX, type | SOCK_CLOEXEC, 0, ends.data()) != 0) {
        ADD_FAILURE() << "socketpair: " << std::strerror(errno);
    }
    return {.sender = Fd(ends[0]), .receiver = Fd(ends[1])};
}

// Stream sockets whose sending end gives up a blocked write once the
// timeout has passed.
SocketPair sockets_with_send_timeout(std::chrono::seconds timeout)
{
    SocketPair pair = make_socket_pair();
    const timeval limit{.tv_sec = static_cast<time_t>(timeout.count()), .tv_usec = 0};
    ::setsockopt(pair.sender.get(), SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    return pair;
}

// A pipe whose write end is non-blocking, as a parent may leave it.
Pipe make_non_blocking_pipe()
{
    Pipe pipe = make_pipe();
    ::fcntl(pipe.write.get(), F_SETFL, O_NONBLOCK);
    return pipe;
}

// A pipe whose write end is non-blocking and full.
struct FullPipe {
    Pipe pipe = make_non_blocking_pipe();
    std::string filler = fill(pipe.write.get());
};

// Starts greet writing to out, the test's last copy of it, which is closed
// so that the reader sees end of file once greet is done; returns once greet
// is inside one of the system calls given (or at once, if it never started).
Running start_blocked(Launch how, Fd& out, const std::vector<long>& syscalls)
{
    how.out = out.get();
    Running greet = start(how);
    out.reset();
    if (started(greet)) {
        EXPECT_TRUE(wait_until_in_syscall(greet.pid, syscalls));
    }
    return greet;
}

// The reader gets what was there before and then the line, and greet exits
// 0 with nothing on standard error.
void expect_delivered(Running& greet, int reader, const std::string& before)
{
    EXPECT_EQ(drain(reader), before + greeting);
    const Outcome outcome = finish(greet);
    EXPECT_EQ(describe(outcome), "exit 0");
    EXPECT_EQ(outcome.err, "");
}

// A tenth of the processor leaves room for greet's tries and wake-ups, but
// not for a busy loop.
void expect_does_not_spin(pid_t pid, std::chrono::milliseconds over)
{
    const auto cpu_before = cpu_time_of(pid);
    std::this_thread::sleep_for(over);
    EXPECT_LT(cpu_time_of(pid) - cpu_before, over / 10) << "greet spins while it waits";
}

// run() reads standard output from a pipe to end of file, so this is also
// the pipe: the line and then end of file.
TEST(Output, PlainRunWritesTheLineAndExitsZero)
{
    expect_greeted(run({}));
}

TEST(Output, ArgumentsOfEveryKindAreIgnored)
{
    const std::vector<std::vector<std::string>> cases = {
        {"greet", "--help"},
        {"greet", "-h", "-v", "--version", "-"},
        {"greet", "--", "-n"},
        {"greet", ""},
        {"greet", "", "", ""},
        {"greet", "/etc/passwd", "no-such-file"},
        {"greet", "%s%s%n", "\\n", "Hello, World!"},
        {"greet", "\xff\xfe caf\xc3\xa9"},
        {"greet", std::string(100000, 'x')},
        {"some-other-name"},
        {""},
        {},  // no argv[0] at all
        std::vector<std::string>(10000, "many"),
    };
    for (const auto& argv : cases) {
        SCOPED_TRACE(argv.empty() ? "argc 0"
                                  : argv.front().substr(0, 20) + " ... (" +
                                        std::to_string(argv.size()) + " args)");
        Launch how;
        how.argv = argv;
        expect_greeted(run(how));
    }
}

// The dynamic linker's own variables change what a dynamically linked
// build does; a static build has none to read.
TEST(Output, EnvironmentAndLocaleChangeNothing)
{
    std::vector<std::vector<std::string>> cases = {
        {},
        {"LC_ALL=C"},
        {"LC_ALL=POSIX"},
        {"LC_ALL=C.UTF-8"},
        {"LANG=C.UTF-8", "LC_MESSAGES=POSIX"},
        {"LANG=tr_TR.UTF-8", "LANGUAGE=de", "LC_ALL=de_DE.ISO-8859-1"},
        {"POSIXLY_CORRECT=1", "TERM=dumb", "COLUMNS=1"},
    };
    if (GREET_STATIC) {
        cases.push_back({"LD_PRELOAD=/nonexistent.so", "LD_DEBUG=all", "LD_SHOW_AUXV=1",
                         "GLIBC_TUNABLES=glibc.cpu.hwcaps=-AVX2", "LD_TRACE_LOADED_OBJECTS=1"});
    }
    for (const auto& envp : cases) {
        SCOPED_TRACE(envp.empty() ? "empty environment" : envp.back());
        Launch how;
        how.envp = envp;
        expect_greeted(run(how));
    }
}

TEST(Output, StandardInputIsNeverReadOrWaitedFor)
{
    Pipe unread = make_pipe();  // write end held open: a read would block
    const std::string pending = "input that must stay unread\n";
    ASSERT_EQ(::write(unread.write.get(), pending.data(), pending.size()),
              static_cast<ssize_t>(pending.size()));
    Pipe empty = make_pipe();
    Terminal tty = make_terminal();
    TempDir dir;
    std::ofstream(dir.path() / "input") << "some input\n";
    Fd file = open_fd((dir.path() / "input").string(), O_RDONLY);

    struct Case {
        const char* name;
        int in;
    };
    const std::vector<Case> cases = {
        {.name = "closed", .in = closed},
        {.name = "empty pipe, never written", .in = empty.read.get()},
        {.name = "pipe with data pending", .in = unread.read.get()},
        {.name = "terminal", .in = tty.device.get()},
        {.name = "regular file", .in = file.get()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Launch how;
        how.in = c.in;
        expect_greeted(run(how));
    }

    ::fcntl(unread.read.get(), F_SETFL, O_NONBLOCK);
    EXPECT_EQ(drain(unread.read.get()), pending);
    EXPECT_EQ(::lseek(file.get(), 0, SEEK_CUR), 0);
}

TEST(Output, ToAFileIsExactlyTheLine)
{
    TempDir dir;
    struct Case {
        const char* name;
        int open_flag;
        std::string before;
        std::string after;
    };
    const std::vector<Case> cases = {
        {.name = "truncated",
         .open_flag = O_TRUNC,
         .before = "old contents, longer than the greeting line\n",
         .after = greeting},
        {.name = "appended",
         .open_flag = O_APPEND,
         .before = "first line\n",
         .after = "first line\n" + greeting},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path path = dir.path() / c.name;
        std::ofstream(path) << c.before;
        Fd file = open_fd(path.string(), O_WRONLY | c.open_flag);
        Launch how;
        how.out = file.get();
        const Outcome outcome = run(how);
        EXPECT_EQ(describe(outcome), "exit 0");
        EXPECT_EQ(outcome.err, "");
        EXPECT_EQ(file_contents(path), c.after);
    }
}

TEST(Output, ToATerminalIsTheLine)
{
    Terminal tty = make_terminal();
    Launch how;
    how.out = tty.device.get();
    const Outcome outcome = run(how);
    tty.device.reset();
    EXPECT_EQ(describe(outcome), "exit 0");
    EXPECT_EQ(outcome.err, "");
    EXPECT_EQ(drain(tty.controller.get()), greeting);
}

TEST(Output, ConcurrentRunsOnOnePipeNeverInterleave)
{
    Pipe shared = make_pipe();
    constexpr int runs = 20;
    Launch how;
    how.out = shared.write.get();
    if (GREET_EMULATED) {
        // qemu-user can hang a child forked while other threads run: there
        // one thread starts every run before it waits for any.
        std::vector<Running> started;
        started.reserve(runs);
        for (int i = 0; i < runs; ++i) {
            started.push_back(start(how));
        }
        for (auto& greet : started) {
            EXPECT_EQ(describe(finish(greet)), "exit 0");
        }
    } else {
        std::vector<std::thread> starters;
        starters.reserve(runs);
        for (int i = 0; i < runs; ++i) {
            starters.emplace_back([&how] { EXPECT_EQ(describe(run(how)), "exit 0"); });
        }
        for (auto& starter : starters) {
            starter.join();
        }
    }
    shared.write.reset();
    std::string expected;
    for (int i = 0; i < runs; ++i) {
        expected += greeting;
    }
    EXPECT_EQ(drain(shared.read.get()), expected);
}

// Every way the line can fail to arrive: a diagnostic naming greet, whatever
// argv[0] is, and status 1; or, where the signal is left at its default,
// the end that signal brings, with nothing on standard error.
TEST(WriteFailure, IsReportedWithStatusOne)
{
    TempDir dir;
    Fd full = open_fd("/dev/full", O_WRONLY);
    Fd read_only = open_fd("/dev/null", O_RDONLY);
    Pipe abandoned = make_pipe();
    abandoned.read.reset();
    const auto file = [&dir](const char* name) {
        return open_fd((dir.path() / name).string(), O_WRONLY | O_CREAT);
    };
    Fd limited = file("limited");
    Fd partly = file("partly");
    Fd limited_default = file("limited-default");
    const std::string no_space = write_error("No space left on device");
    const std::string bad_descriptor = write_error("Bad file descriptor");
    const std::string too_large = write_error("File too large");
    const std::string sigpipe = "signal " + std::to_string(SIGPIPE);
    const std::string sigxfsz = "signal " + std::to_string(SIGXFSZ);

    struct Case {
        const char* name;
        int out;
        std::optional<int> err_fd = std::nullopt;  // none: the launcher's pipe
        std::vector<std::string> argv = {"greet"};
        bool ignore_signals = true;  // SIGPIPE and SIGXFSZ
        std::optional<rlim_t> file_size_limit = std::nullopt;
        std::string status;
        std::optional<std::string> err = std::nullopt;  // unchecked where err_fd is set
    };
    const std::vector<Case> cases = {
        {.name = "full device", .out = full.get(), .status = "exit 1", .err = no_space},
        {.name = "closed", .out = closed, .status = "exit 1", .err = bad_descriptor},
        {.name = "read-only descriptor",
         .out = read_only.get(),
         .status = "exit 1",
         .err = bad_descriptor},
        {.name = "reader gone, SIGPIPE ignored",
         .out = abandoned.write.get(),
         .status = "exit 1",
         .err = write_error("Broken pipe")},
        {.name = "file size limit",
         .out = limited.get(),
         .file_size_limit = 0,
         .status = "exit 1",
         .err = too_large},
        {.name = "file size limit after 5 bytes",
         .out = partly.get(),
         .file_size_limit = 5,
         .status = "exit 1",
         .err = too_large},
        {.name = "reader gone, SIGPIPE default",
         .out = abandoned.write.get(),
         .ignore_signals = false,
         .status = sigpipe,
         .err = ""},
        {.name = "file size limit, SIGXFSZ default",
         .out = limited_default.get(),
         .ignore_signals = false,
         .file_size_limit = 0,
         .status = sigxfsz,
         .err = ""},
        {.name = "standard error full too",
         .out = full.get(),
         .err_fd = full.get(),
         .status = "exit 1"},
        {.name = "standard error closed", .out = full.get(), .err_fd = closed, .status = "exit 1"},
        {.name = "another argv[0]",
         .out = full.get(),
         .argv = {"/opt/bin/hello"},
         .status = "exit 1",
         .err = no_space},
        {.name = "empty argv[0]",
         .out = full.get(),
         .argv = {""},
         .status = "exit 1",
         .err = no_space},
        {.name = "argc 0", .out = full.get(), .argv = {}, .status = "exit 1", .err = no_space},
        {.name = "--help",
         .out = full.get(),
         .argv = {"greet", "--help"},
         .status = "exit 1",
         .err = no_space},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Launch how;
        how.out = c.out;
        how.err = c.err_fd;
        how.argv = c.argv;
        how.ignore_sigpipe = c.ignore_signals;
        how.ignore_sigxfsz = c.ignore_signals;
        how.file_size_limit = c.file_size_limit;
        const Outcome outcome = run(how);
        EXPECT_EQ(describe(outcome), c.status);
        if (c.err) {
            EXPECT_EQ(outcome.err, *c.err);
        }
    }
    EXPECT_EQ(file_contents(dir.path() / "limited"), "");
    EXPECT_EQ(file_contents(dir.path() / "partly"), "Hello");
}

// Failures no ordinary descriptor shows on demand, forced with seccomp.
TEST(WriteFailure, InjectedFaultIsReportedWithStatusOne)
{
    if (skip_under_emulator(no_seccomp_load) ||
        skip_or_fail_unless(can_inject_faults, GREET_NO_SECCOMP)) {
        return;
    }
    struct Case {
        const char* name;
        Fault fault;
        std::string err;
    };
    const std::vector<Case> cases = {
        {.name = "write makes no progress",
         .fault = {.syscall = SYS_write, .error = 0},
         .err = write_error("No space left on device")},
        {.name = "write fails", .fault = {.syscall = SYS_write, .error = EIO}, .err = io_error},
        {.name = "close fails", .fault = {.syscall = SYS_close, .error = EIO}, .err = io_error},
        {.name = "close interrupted",
         .fault = {.syscall = SYS_close, .error = EINTR},
         .err = write_error("Interrupted system call")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Launch how;
        how.fault = c.fault;
        const Outcome outcome = run(how);
        EXPECT_EQ(describe(outcome), "exit 1");
        EXPECT_EQ(outcome.err, c.err);
    }
}

// A parent may leave standard output non-blocking; a full pipe is then
// waited for, without spinning, until its reader drains it.
// The wait needs no free descriptor, so a limit of none changes nothing
// (but for a dynamically linked build, which cannot even load its libraries,
// and under qemu-user, which cannot start without a descriptor).
TEST(Waiting, NonBlockingOutputIsWaitedFor)
{
    struct Case {
        const char* name;
        std::optional<rlim_t> open_files_limit;
    };
    std::vector<Case> cases = {{.name = "no limit", .open_files_limit = std::nullopt}};
    if (GREET_STATIC && !GREET_EMULATED) {
        cases.push_back({.name = "no descriptor may be opened", .open_files_limit = 0});
    }
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FullPipe full;
        Launch how;
        how.open_files_limit = c.open_files_limit;
        Running greet = start_blocked(how, full.pipe.write, waits);
        ASSERT_TRUE(started(greet));
        expect_does_not_spin(greet.pid, 300ms);
        expect_delivered(greet, full.pipe.read.get(), full.filler);
    }
}

// A full output closed while greet waits, a pipe by its reader, a socket by
// either end and however far: greet must end as a blocking write would, by
// SIGPIPE unless it is ignored (the kernel sends none for a seqpacket socket,
// whose write just fails). A shut-down socket never becomes ready, though
// from then on every write fails at once, so greet may take up to a second
// to notice: the cases run side by side.
TEST(Waiting, OutputShutDownWhileWaitedFor)
{
    struct Output {
        const char* name;
        std::optional<int> socket_type;  // none: a pipe
    };
    const Output a_pipe = {.name = "pipe", .socket_type = std::nullopt};
    const Output a_stream = {.name = "stream", .socket_type = SOCK_STREAM};
    const Output a_seqpacket = {.name = "seqpacket", .socket_type = SOCK_SEQPACKET};
    // How the output is closed while greet waits: who closes it and how far.
    struct Closing {
        const char* name;
        bool by_reader;               // or by the owner of greet's own end
        std::optional<int> shutdown;  // how far; none: the reader closes its end
    };
    const Closing reader_closes = {.name = "reader closes", .by_reader = true, .shutdown = {}};
    const Closing reader_shut_rd = {
        .name = "reader SHUT_RD", .by_reader = true, .shutdown = SHUT_RD};
    const Closing reader_shut_rdwr = {
        .name = "reader SHUT_RDWR", .by_reader = true, .shutdown = SHUT_RDWR};
    const Closing owner_shut_wr = {
        .name = "owner SHUT_WR", .by_reader = false, .shutdown = SHUT_WR};
    const Closing owner_shut_rdwr = {
        .name = "owner SHUT_RDWR", .by_reader = false, .shutdown = SHUT_RDWR};
    // greet's status and standard error once its output is closed.
    struct Expected {
        std::string status;
        std::string err;
    };
    // Killed by SIGPIPE, or exit 1 with EPIPE reported.
    const Expected by_sigpipe = {.status = "signal " + std::to_string(SIGPIPE), .err = ""};
    const Expected by_epipe = {.status = "exit 1", .err = write_error("Broken pipe")};
    struct Case {
        Output out;
        Closing closing;
        sighandler_t sigpipe;  // SIG_DFL or SIG_IGN
        Expected expected;
    };
    const std::vector<Case> cases = {
        {.out = a_pipe, .closing = reader_closes, .sigpipe = SIG_DFL, .expected = by_sigpipe},
        {.out = a_pipe, .closing = reader_closes, .sigpipe = SIG_IGN, .expected = by_epipe},
        {.out = a_stream, .closing = reader_shut_rd, .sigpipe = SIG_DFL, .expected = by_sigpipe},
        {.out = a_stream, .closing = reader_shut_rd, .sigpipe = SIG_IGN, .expected = by_epipe},
        {.out = a_stream, .closing = reader_shut_rdwr, .sigpipe = SIG_DFL, .expected = by_sigpipe},
        {.out = a_stream, .closing = reader_shut_rdwr, .sigpipe = SIG_IGN, .expected = by_epipe},
        {.out = a_stream, .closing = owner_shut_wr, .sigpipe = SIG_DFL, .expected = by_sigpipe},
        {.out = a_stream, .closing = owner_shut_wr, .sigpipe = SIG_IGN, .expected = by_epipe},
        {.out = a_stream, .closing = owner_shut_rdwr, .sigpipe = SIG_DFL, .expected = by_sigpipe},
        {.out = a_stream, .closing = owner_shut_rdwr, .sigpipe = SIG_IGN, .expected = by_epipe},
        {.out = a_seqpacket, .closing = reader_shut_rd, .sigpipe = SIG_DFL, .expected = by_epipe},
        {.out = a_seqpacket, .closing = reader_shut_rd, .sigpipe = SIG_IGN, .expected = by_epipe},
        {.out = a_seqpacket, .closing = reader_shut_rdwr, .sigpipe = SIG_DFL, .expected = by_epipe},
        {.out = a_seqpacket, .closing = reader_shut_rdwr, .sigpipe = SIG_IGN, .expected = by_epipe},
        {.out = a_seqpacket, .closing = owner_shut_wr, .sigpipe = SIG_DFL, .expected = by_epipe},
        {.out = a_seqpacket, .closing = owner_shut_wr, .sigpipe = SIG_IGN, .expected = by_epipe},
        {.out = a_seqpacket, .closing = owner_shut_rdwr, .sigpipe = SIG_DFL, .expected = by_epipe},
        {.out = a_seqpacket, .closing = owner_shut_rdwr, .sigpipe = SIG_IGN, .expected = by_epipe},
    };
    const auto name_of = [](const Case& c) {
        return std::string(c.out.name) + ", " + c.closing.name +
               (c.sigpipe == SIG_IGN ? ", SIGPIPE ignored" : ", SIGPIPE default");
    };
    // A case under way: the two ends of its output, which is full, and the
    // greet waiting on it.
    struct Underway {
        const Case* c = nullptr;
        Fd reader;
        Fd owner;  // of greet's end, which it keeps open
        Running greet;
    };
    std::vector<Underway> underway_cases;
    underway_cases.reserve(cases.size());
    for (const Case& c : cases) {
        Underway& underway = underway_cases.emplace_back();
        underway.c = &c;
        if (c.out.socket_type) {
            SocketPair sockets = make_socket_pair(*c.out.socket_type);
            underway.reader = std::move(sockets.receiver);
            underway.owner = std::move(sockets.sender);
        } else {
            Pipe pipe = make_pipe();
            underway.reader = std::move(pipe.read);
            underway.owner = std::move(pipe.write);
        }
        fill(underway.owner.get());
        ::fcntl(underway.owner.get(), F_SETFL, O_NONBLOCK);
        Launch launch;
        launch.out = underway.owner.get();
        launch.ignore_sigpipe = c.sigpipe == SIG_IGN;
        underway.greet = start(launch);
        ASSERT_TRUE(started(underway.greet)) << name_of(c);
    }
    for (Underway& underway : underway_cases) {
        const Closing& closing = underway.c->closing;
        SCOPED_TRACE(name_of(*underway.c));
        EXPECT_TRUE(wait_until_in_syscall(underway.greet.pid, waits));
        if (closing.shutdown) {
            const Fd& end = closing.by_reader ? underway.reader : underway.owner;
            EXPECT_EQ(::shutdown(end.get(), *closing.shutdown), 0) << std::strerror(errno);
        } else {
            underway.reader.reset();
        }
    }
    for (Underway& underway : underway_cases) {
        SCOPED_TRACE(name_of(*underway.c));
        const Outcome outcome = finish(underway.greet);
        EXPECT_EQ(describe(outcome), underway.c->expected.status);
        EXPECT_EQ(outcome.err, underway.c->expected.err);
    }
}

// A write blocked on a socket with a send timeout fails with EINTR when the
// process is stopped and continued (job control, a container's pause).
TEST(Waiting, WriteInterruptedByStopAndContinueIsRetried)
{
    auto [sender, receiver] = sockets_with_send_timeout(30s);
    const std::string filler = fill(sender.get());

    Running greet = start_blocked({}, sender, {SYS_write});
    ASSERT_TRUE(started(greet));
    send_signal(greet.pid, SIGSTOP);
    siginfo_t stopped{};
    EXPECT_EQ(::waitid(P_PID, static_cast<id_t>(greet.pid), &stopped, WSTOPPED), 0);
    send_signal(greet.pid, SIGCONT);
    expect_delivered(greet, receiver.get(), filler);
}

// select says writable, yet every write says EAGAIN (a FUSE server can answer
// so): greet keeps trying, but not at the processor's full speed.
TEST(Waiting, WriteThatNeverProceedsDoesNotSpin)
{
    if (skip_under_emulator(no_seccomp_load) ||
        skip_or_fail_unless(can_inject_faults, GREET_NO_SECCOMP)) {
        return;
    }
    Pipe out = make_non_blocking_pipe();
    Launch how;
    how.out = out.write.get();
    how.fault = Fault{.syscall = SYS_write, .error = EAGAIN};
    Running greet = start(how);
    ASSERT_TRUE(started(greet));
    EXPECT_TRUE(wait_until_in_syscall(greet.pid, pauses));  // past the start
    expect_does_not_spin(greet.pid, 1s);
    send_signal(greet.pid, SIGKILL);
    EXPECT_EQ(describe(finish(greet)), "signal " + std::to_string(SIGKILL));
}

// A blocking socket's send timeout is its owner's word on how long to wait;
// on a non-blocking socket EAGAIN means full, whatever its send timeout.
TEST(Waiting, SendTimeoutIsAFailureOnlyOnABlockingSocket)
{
    struct Case {
        const char* name;
        bool non_blocking;
        std::optional<std::string> failure;  // with status 1; none: the line is delivered
    };
    const std::vector<Case> cases = {
        {.name = "blocking", .non_blocking = false, .failure = try_again},
        {.name = "non-blocking", .non_blocking = true, .failure = std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto [sender, receiver] = sockets_with_send_timeout(1s);
        const std::string filler = fill(sender.get());
        if (c.non_blocking) {
            ::fcntl(sender.get(), F_SETFL, O_NONBLOCK);
        }
        if (c.failure) {
            // qemu-user 11 reports every send timeout as none, and greet
            // then waits as on a non-blocking socket.
            timeval timeout{};
            socklen_t size = sizeof timeout;
            ::getsockopt(sender.get(), SOL_SOCKET, SO_SNDTIMEO, &timeout, &size);
            if (timeout.tv_sec == 0 && skip_under_emulator("getsockopt reports no SO_SNDTIMEO")) {
                continue;
            }
            Launch how;
            how.out = sender.get();
            const Outcome outcome = run(how);
            EXPECT_EQ(describe(outcome), "exit 1");
            EXPECT_EQ(outcome.err, *c.failure);
        } else {
            Running greet = start_blocked({}, sender, waits);
            ASSERT_TRUE(started(greet));
            expect_delivered(greet, receiver.get(), filler);
        }
    }
}

// Send time stamps waiting on a TCP socket's error queue make poll report
// POLLERR, and select writable, on every call, though the socket is full.
TEST(Waiting, ErrorQueueOnAFullSocketIsWaitedThrough)
{
    if (skip_under_emulator("SO_TIMESTAMPING is refused")) {
        return;
    }
    Fd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    ASSERT_GE(listener.get(), 0) << "socket: " << std::strerror(errno);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    auto* generic = reinterpret_cast<sockaddr*>(&address);
    ASSERT_EQ(::bind(listener.get(), generic, length), 0) << std::strerror(errno);
    ASSERT_EQ(::listen(listener.get(), 1), 0);
    ASSERT_EQ(::getsockname(listener.get(), generic, &length), 0);
    Fd sender(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    ASSERT_GE(sender.get(), 0) << "socket: " << std::strerror(errno);
    ASSERT_EQ(::connect(sender.get(), generic, length), 0) << std::strerror(errno);
    Fd receiver(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
    ASSERT_GE(receiver.get(), 0) << "accept: " << std::strerror(errno);
    const int stamps =
        SOF_TIMESTAMPING_TX_SOFTWARE | SOF_TIMESTAMPING_SOFTWARE | SOF_TIMESTAMPING_OPT_TSONLY;
    ASSERT_EQ(::setsockopt(sender.get(), SOL_SOCKET, SO_TIMESTAMPING, &stamps, sizeof stamps), 0);
    const std::string filler = fill(sender.get());
    ::fcntl(sender.get(), F_SETFL, O_NONBLOCK);
    pollfd full = {.fd = sender.get(), .events = POLLOUT, .revents = 0};
    ASSERT_EQ(::poll(&full, 1, 0), 1);
    ASSERT_EQ(full.revents, POLLERR) << "the set-up should leave only POLLERR";

    // Pausing, greet has had a ready descriptor that still took nothing;
    // unless the socket found room again first (a slow start, under a
    // sanitizer, can take longer than the last acknowledgements).
    Launch how;
    how.out = sender.get();
    Running greet = start(how);
    sender.reset();
    ASSERT_TRUE(started(greet));
    EXPECT_TRUE(wait_until_in_syscall_or_ended(greet.pid, pauses));
    expect_delivered(greet, receiver.get(), filler);
}

const std::string strace_path = GREET_STRACE;

// The tests that start greet under strace, which logs its system calls to log.
class Traced : public ::testing::Test {
protected:
    // Skipped or failed here, a test's body does not run.
    void SetUp() override { skip_or_fail_unless(!strace_path.empty(), GREET_NO_STRACE); }

    // greet under strace, with the strace options given (fault injection, say).
    [[nodiscard]] Launch under_strace(const std::vector<std::string>& options = {}) const
    {
        Launch how;
        how.path = strace_path;
        how.argv = {"strace", "-qq", "-a0", "-o", log};
        how.argv.insert(how.argv.end(), options.begin(), options.end());
        how.argv.insert(how.argv.end(), {"--", greet_path});
#ifdef __SANITIZE_ADDRESS__
        how.envp.emplace_back("ASAN_OPTIONS=detect_leaks=0");  // LeakSanitizer cannot run traced
#endif
        return how;
    }

    TempDir dir;
    const std::string log = (dir.path() / "trace").string();
};

// One write of the whole line, whatever standard output is, and no use of
// standard input or of any file.
TEST_F(Traced, WritesTheLineInOneSystemCall)
{
    Fd file = open_fd((dir.path() / "out").string(), O_WRONLY | O_CREAT);
    Terminal tty = make_terminal();

    struct Case {
        const char* name;
        std::optional<int> out;  // none: the launcher's pipe
    };
    const std::vector<Case> cases = {
        {.name = "file", .out = file.get()},
        {.name = "pipe", .out = std::nullopt},
        {.name = "terminal", .out = tty.device.get()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Launch how = under_strace();
        how.out = c.out;
        EXPECT_EQ(describe(run(how)), "exit 0");

        std::ifstream trace(log);
        std::vector<std::string> io;
        for (std::string line; std::getline(trace, line);) {
            const bool is_io = line.starts_with("write(") || line.starts_with("read(0") ||
                               line.starts_with("ioctl(0");
            // A dynamically linked build opens its libraries, and an
            // emulator (traced in greet's stead) the executable and more.
            const bool is_open = GREET_STATIC && !GREET_EMULATED && line.starts_with("open");
            if (is_io || is_open) {
                io.push_back(line);
            }
        }
        EXPECT_EQ(io, std::vector<std::string>{R"(write(1, "Hello, World!\n", 14) = 14)"});
    }
}

// What write and select answer, forced by strace: only the rest of the line
// follows a short write, an interruption or a full descriptor is tried
// again, and a failing select ends the run with its reason.
TEST_F(Traced, InjectedWriteAndWaitResults)
{
    struct Case {
        const char* name;
        std::vector<std::string> inject;  // strace's -e inject=...
        bool non_blocking = true;
        std::string status;
        std::string out;
        std::string err;
    };
    const std::vector<Case> cases = {
        // As the seccomp cases, for an emulator too, in whose write strace
        // injects from the host.
        {.name = "write makes no progress",
         .inject = {"write:retval=0:when=1"},
         .status = "exit 1",
         .out = "",
         .err = write_error("No space left on device")},
        {.name = "write fails",
         .inject = {"write:error=EIO:when=1"},
         .status = "exit 1",
         .out = "",
         .err = io_error},
        {.name = "5-byte write",
         .inject = {"write:retval=5:when=1"},
         .status = "exit 0",
         .out = greeting.substr(5),
         .err = ""},
        {.name = "two 1-byte writes",
         .inject = {"write:retval=1:when=1..2"},
         .status = "exit 0",
         .out = greeting.substr(2),
         .err = ""},
        {.name = "interrupted once",
         .inject = {"write:error=EINTR:when=1"},
         .status = "exit 0",
         .out = greeting,
         .err = ""},
        {.name = "full once",
         .inject = {"write:error=EAGAIN:when=1"},
         .status = "exit 0",
         .out = greeting,
         .err = ""},
        // As when the pipe's owner makes it blocking again just after the
        // EAGAIN: a pipe has no send timeout, so this is no failure.
        {.name = "full once, then blocking",
         .inject = {"write:error=EAGAIN:when=1"},
         .non_blocking = false,
         .status = "exit 0",
         .out = greeting,
         .err = ""},
        {.name = "full once, select interrupted",
         .inject = {"write:error=EAGAIN:when=1", "select,pselect6:error=EINTR:when=1"},
         .status = "exit 0",
         .out = greeting,
         .err = ""},
        // Only the first write: strace cannot tell standard error's from it.
        {.name = "full, and select fails",
         .inject = {"write:error=EAGAIN:when=1", "select,pselect6:error=ENOMEM"},
         .status = "exit 1",
         .out = "",
         .err = no_memory},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Pipe out = c.non_blocking ? make_non_blocking_pipe() : make_pipe();
        std::vector<std::string> options;
        for (const auto& injection : c.inject) {
            options.insert(options.end(), {"-e", "inject=" + injection});
        }
        Launch how = under_strace(options);
        how.out = out.write.get();
        const Outcome outcome = run(how);
        out.write.reset();
        EXPECT_EQ(describe(outcome), c.status);
        EXPECT_EQ(outcome.err, c.err);
        EXPECT_EQ(drain(out.read.get()), c.out);
    }
}

// However long the pause between tries has grown, the write is tried again
// within a second, as a full socket that is shut down needs: here select
// says writable while every write says EAGAIN, so that the pause grows to
// its longest, and then the pipe fills, so that select waits out its bound.
TEST_F(Traced, WriteIsTriedAtLeastOnceASecond)
{
    Pipe out = make_non_blocking_pipe();
    // strace's standard error, which greet inherits, goes to a file: from a
    // pipe, finish() would read it for as long as a greet that the kill
    // missed waits on its full pipe, which the test holds open.
    const fs::path errors = dir.path() / "errors";
    Fd errors_file = open_fd(errors.string(), O_WRONLY | O_CREAT);
    Launch how = under_strace({"-ttt", "-e", "trace=write", "-e", "inject=write:error=EAGAIN"});
    how.out = out.write.get();
    how.err = errors_file.get();
    Running strace = start(how);
    ASSERT_TRUE(started(strace));
    std::this_thread::sleep_for(3s);
    fill(out.write.get());
    std::this_thread::sleep_for(3s);
    // Killed, greet ends strace too, which would leave it running; a greet
    // that has ended already is no child of strace's any more. strace ends
    // as greet does, so that a kill that never arrives shows as a time-out.
    EXPECT_TRUE(signal_child_of(strace.pid, SIGKILL))
        << "strace's child is greet: without one, greet is no longer running";
    EXPECT_EQ(describe(finish(strace)), "signal " + std::to_string(SIGKILL));
    std::ifstream trace(log);
    std::vector<double> tries;  // seconds since the epoch
    for (std::string line; std::getline(trace, line);) {
        if (line.find(" write(1,") != std::string::npos) {
            tries.push_back(std::stod(line));
        }
    }
    ASSERT_GE(tries.size(), 5U) << file_contents(log) << file_contents(errors);
    std::vector<double> gaps(tries.size());
    std::adjacent_difference(tries.begin(), tries.end(), gaps.begin());
    EXPECT_LT(*std::max_element(gaps.begin() + 1, gaps.end()), 1.5) << file_contents(log);
}

// The hardening as it runs, not only as the headers say: greet, blocked on
// a full pipe, is seen with its start-up done.
TEST(RunTime, HardeningHolds)
{
    if (skip_under_emulator("/proc/PID/maps shows the emulator's mappings, not greet's")) {
        return;
    }
    const Layout layout = layout_of(greet_path);
    Pipe out = make_pipe();
    const std::string filler = fill(out.write.get());
    Running greet = start_blocked({}, out.write, {SYS_write});
    ASSERT_TRUE(started(greet));
    const std::vector<Mapping> mappings = mappings_of(greet.pid);
    expect_delivered(greet, out.read.get(), filler);
    const std::string executable = fs::canonical(greet_path).string();
    const std::uintptr_t base = load_address(mappings, executable);
    ASSERT_NE(base, 0U) << executable << " is not mapped";
    EXPECT_EQ(relro_faults(layout, mappings, base), std::vector<std::string>{});
    EXPECT_EQ(execute_faults(layout, mappings, executable, base), std::vector<std::string>{});
}

// A dynamically linked build needs its libraries, so only a static one runs
// with nothing around it.
#if GREET_STATIC
TEST(RunTime, RunsInAnEmptyRoot)
{
    if (skip_or_fail_unless(::geteuid() == 0, GREET_NOT_ROOT)) {
        return;
    }
    TempDir root;
    fs::copy_file(greet_path, root.path() / "greet");
    Launch how;
    how.path = "/greet";
    how.chroot_dir = root.path().string();
    expect_greeted(run(how));
}
#endif

// musl's start-up allocates nothing, so greet runs in one mebibyte of
// address space (glibc's static start-up does not: INSTALL.md, Variants).
#if GREET_MUSL
TEST(RunTime, RunsInATightAddressSpace)
{
    Launch how;
    how.address_space_limit = 1 << 20;
    expect_greeted(run(how));
}
#endif

}  // namespace
