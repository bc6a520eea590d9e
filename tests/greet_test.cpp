// Process-level tests: greet is started as a shell or a supervisor would
// start it, and its exact output bytes, exit status and standard error are
// compared.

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
#include <iterator>
#include <numeric>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <elf.h>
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

const std::string strace_path = GREET_STRACE;

// What qemu-user hides from the tests that run under it.
const std::string no_seccomp_load = "no seccomp filter can be loaded (seccomp_load fails)";

// greet started under strace, which logs its system calls to log, with the
// strace options given (fault injection, say).
Launch traced(const std::string& log, const std::vector<std::string>& options = {})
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

std::string file_contents(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void expect_greeted(const Outcome& outcome)
{
    EXPECT_EQ(describe(outcome), "exit 0");
    EXPECT_EQ(outcome.out, greeting);
    EXPECT_EQ(outcome.err, "");
}

// A file in a fresh directory of its own, removed with the test.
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
    return {Fd(ends[0]), Fd(ends[1])};
}

// Stream sockets whose sending end gives up a blocked write once the
// timeout has passed.
SocketPair sockets_with_send_timeout(std::chrono::seconds timeout)
{
    SocketPair pair = make_socket_pair();
    const timeval limit{static_cast<time_t>(timeout.count()), 0};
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
// is inside one of the system calls given.
Running start_blocked(Launch how, Fd& out, const std::vector<long>& syscalls)
{
    how.out = out.get();
    Running greet = start(how);
    out.reset();
    EXPECT_TRUE(wait_until_in_syscall(greet.pid, syscalls));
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

// run() reads standard output from a pipe to end of file, so this is also
// the pipe: the line and then end of file.
TEST(Greet, PlainRunWritesTheLineAndExitsZero)
{
    expect_greeted(run({}));
}

TEST(Greet, ArgumentsOfEveryKindAreIgnored)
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
TEST(Greet, EnvironmentAndLocaleChangeNothing)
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

TEST(Greet, StandardInputIsNeverReadOrWaitedFor)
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

    const std::vector<std::pair<const char*, int>> cases = {
        {"closed", closed},
        {"empty pipe, never written", empty.read.get()},
        {"pipe with data pending", unread.read.get()},
        {"terminal", tty.device.get()},
        {"regular file", file.get()},
    };
    for (const auto& [name, fd] : cases) {
        SCOPED_TRACE(name);
        Launch how;
        how.in = fd;
        expect_greeted(run(how));
    }

    ::fcntl(unread.read.get(), F_SETFL, O_NONBLOCK);
    EXPECT_EQ(drain(unread.read.get()), pending);
    EXPECT_EQ(::lseek(file.get(), 0, SEEK_CUR), 0);
}

TEST(Greet, OutputToAFileHoldsExactlyTheLine)
{
    TempDir dir;
    const std::vector<std::tuple<const char*, int, std::string, std::string>> cases = {
        {"truncated", O_TRUNC, "old contents, longer than the greeting line\n", greeting},
        {"appended", O_APPEND, "first line\n", "first line\n" + greeting},
    };
    for (const auto& [name, flag, before, after] : cases) {
        SCOPED_TRACE(name);
        const fs::path path = dir.path() / name;
        std::ofstream(path) << before;
        Fd file = open_fd(path.string(), O_WRONLY | flag);
        Launch how;
        how.out = file.get();
        const Outcome outcome = run(how);
        EXPECT_EQ(describe(outcome), "exit 0");
        EXPECT_EQ(outcome.err, "");
        EXPECT_EQ(file_contents(path), after);
    }
}

TEST(Greet, OutputToATerminalIsTheLine)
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

TEST(Greet, ConcurrentRunsOnOnePipeNeverInterleave)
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
TEST(Greet, WriteFailuresAreReportedWithStatusOne)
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
    const std::string no_space = "greet: write error: No space left on device\n";
    const std::string sigpipe = "signal " + std::to_string(SIGPIPE);
    const std::string sigxfsz = "signal " + std::to_string(SIGXFSZ);

    struct Case {
        const char* name;
        int out;
        std::string status;
        std::string err;  // unchecked where standard error is not the launcher's pipe
        bool ignore_signals = true;
        std::optional<rlim_t> file_size_limit = std::nullopt;
        std::vector<std::string> argv = {"greet"};
        std::optional<int> err_fd = std::nullopt;
    };
    const std::vector<Case> cases = {
        {"full device", full.get(), "exit 1", no_space},
        {"closed", closed, "exit 1", "greet: write error: Bad file descriptor\n"},
        {"read-only descriptor", read_only.get(), "exit 1",
         "greet: write error: Bad file descriptor\n"},
        {"reader gone, SIGPIPE ignored", abandoned.write.get(), "exit 1",
         "greet: write error: Broken pipe\n"},
        {"file size limit", limited.get(), "exit 1", "greet: write error: File too large\n", true,
         0},
        {"file size limit after 5 bytes", partly.get(), "exit 1",
         "greet: write error: File too large\n", true, 5},
        {"reader gone, SIGPIPE default", abandoned.write.get(), sigpipe, "", false},
        {"file size limit, SIGXFSZ default", limited_default.get(), sigxfsz, "", false, 0},
        {"standard error full too", full.get(), "exit 1", "", true, {}, {"greet"}, full.get()},
        {"standard error closed", full.get(), "exit 1", "", true, {}, {"greet"}, closed},
        {"another argv[0]", full.get(), "exit 1", no_space, true, {}, {"/opt/bin/hello"}},
        {"empty argv[0]", full.get(), "exit 1", no_space, true, {}, {""}},
        {"argc 0", full.get(), "exit 1", no_space, true, {}, {}},
        {"--help", full.get(), "exit 1", no_space, true, {}, {"greet", "--help"}},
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
        if (!c.err_fd) {
            EXPECT_EQ(outcome.err, c.err);
        }
    }
    EXPECT_EQ(file_contents(dir.path() / "limited"), "");
    EXPECT_EQ(file_contents(dir.path() / "partly"), "Hello");
}

// Failures no ordinary descriptor shows on demand, forced with seccomp.
TEST(Greet, InjectedFaultsAreReportedWithStatusOne)
{
    if (!not_hidden_by_emulator(no_seccomp_load) || !can_run(can_inject_faults, GREET_NO_SECCOMP)) {
        return;
    }
    struct Case {
        const char* name;
        Fault fault;
        std::string err;
    };
    const std::vector<Case> cases = {
        {"write makes no progress",
         {SYS_write, 0},
         "greet: write error: No space left on device\n"},
        {"write fails", {SYS_write, EIO}, io_error},
        {"close fails", {SYS_close, EIO}, io_error},
        {"close interrupted", {SYS_close, EINTR}, "greet: write error: Interrupted system call\n"},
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
// waited for, without spinning, until its reader drains it or goes away.
// The wait needs no free descriptor, so a limit of none changes nothing
// (but for a dynamically linked build, which cannot even load its libraries,
// and under qemu-user, which cannot start without a descriptor).
TEST(Greet, NonBlockingOutputIsWaitedFor)
{
    std::vector<std::pair<const char*, std::optional<rlim_t>>> cases = {{"no limit", std::nullopt}};
    if (GREET_STATIC && !GREET_EMULATED) {
        cases.emplace_back("no descriptor may be opened", 0);
    }
    for (const auto& [name, open_files_limit] : cases) {
        SCOPED_TRACE(name);
        FullPipe full;
        Launch how;
        how.open_files_limit = open_files_limit;
        Running greet = start_blocked(how, full.pipe.write, waits);
        const auto cpu_before = cpu_time_of(greet.pid);
        std::this_thread::sleep_for(300ms);
        EXPECT_LT(cpu_time_of(greet.pid) - cpu_before, 30ms) << "greet spins while it waits";
        expect_delivered(greet, full.pipe.read.get(), full.filler);
    }
}

TEST(Greet, NonBlockingOutputWhoseReaderLeaves)
{
    const std::vector<std::tuple<bool, std::string, std::string>> cases = {
        {true, "exit 1", "greet: write error: Broken pipe\n"},
        {false, "signal " + std::to_string(SIGPIPE), ""},
    };
    for (const auto& [ignore_sigpipe, status, err] : cases) {
        SCOPED_TRACE(ignore_sigpipe ? "SIGPIPE ignored" : "SIGPIPE default");
        FullPipe full;
        Launch how;
        how.out = full.pipe.write.get();
        how.ignore_sigpipe = ignore_sigpipe;
        Running greet = start(how);
        EXPECT_TRUE(wait_until_in_syscall(greet.pid, waits));
        full.pipe.read.reset();
        const Outcome outcome = finish(greet);
        EXPECT_EQ(describe(outcome), status);
        EXPECT_EQ(outcome.err, err);
    }
}

// A full socket shut down while greet waits never becomes ready, though from
// then on every write fails at once: greet must end as a blocking write
// would, whichever end shuts down and however far. That is by SIGPIPE on a
// stream socket, unless it is ignored; the kernel sends none for a seqpacket
// socket, whose write just fails. All sixteen settings run side by side.
TEST(Greet, NonBlockingSocketShutDownWhileWaitedFor)
{
    struct Setting {
        std::string name;
        bool by_reader = true;  // or by the owner of greet's own end
        int how = SHUT_RDWR;
        bool signalled = false;  // by SIGPIPE, or else exit 1 and "Broken pipe"
        SocketPair sockets;
        Running greet;
    };
    const std::vector<std::pair<const char*, int>> types = {{"stream", SOCK_STREAM},
                                                            {"seqpacket", SOCK_SEQPACKET}};
    const std::vector<std::tuple<const char*, bool, int>> shutdowns = {
        {"reader SHUT_RD", true, SHUT_RD},
        {"reader SHUT_RDWR", true, SHUT_RDWR},
        {"owner SHUT_WR", false, SHUT_WR},
        {"owner SHUT_RDWR", false, SHUT_RDWR},
    };
    std::vector<Setting> settings;
    for (const auto& [type_name, type] : types) {
        for (const auto& [shutdown_name, by_reader, how] : shutdowns) {
            for (const bool ignore_sigpipe : {true, false}) {
                Setting& setting = settings.emplace_back();
                setting.name = std::string(type_name) + ", " + shutdown_name +
                               (ignore_sigpipe ? ", SIGPIPE ignored" : ", SIGPIPE default");
                setting.by_reader = by_reader;
                setting.how = how;
                setting.signalled = !ignore_sigpipe && type == SOCK_STREAM;
                setting.sockets = make_socket_pair(type);
                fill(setting.sockets.sender.get());
                ::fcntl(setting.sockets.sender.get(), F_SETFL, O_NONBLOCK);
                Launch launch;
                launch.out = setting.sockets.sender.get();
                launch.ignore_sigpipe = ignore_sigpipe;
                setting.greet = start(launch);
            }
        }
    }
    for (Setting& setting : settings) {
        SCOPED_TRACE(setting.name);
        EXPECT_TRUE(wait_until_in_syscall(setting.greet.pid, waits));
        const Fd& end = setting.by_reader ? setting.sockets.receiver : setting.sockets.sender;
        EXPECT_EQ(::shutdown(end.get(), setting.how), 0) << std::strerror(errno);
    }
    for (Setting& setting : settings) {
        SCOPED_TRACE(setting.name);
        const Outcome outcome = finish(setting.greet);
        if (setting.signalled) {
            EXPECT_EQ(describe(outcome), "signal " + std::to_string(SIGPIPE));
            EXPECT_EQ(outcome.err, "");
        } else {
            EXPECT_EQ(describe(outcome), "exit 1");
            EXPECT_EQ(outcome.err, write_error("Broken pipe"));
        }
    }
}

// A write blocked on a socket with a send timeout fails with EINTR when the
// process is stopped and continued (job control, a container's pause).
TEST(Greet, WriteInterruptedByStopAndContinueIsRetried)
{
    auto [sender, receiver] = sockets_with_send_timeout(30s);
    const std::string filler = fill(sender.get());

    Running greet = start_blocked({}, sender, {SYS_write});
    ::kill(greet.pid, SIGSTOP);
    siginfo_t stopped{};
    EXPECT_EQ(::waitid(P_PID, static_cast<id_t>(greet.pid), &stopped, WSTOPPED), 0);
    ::kill(greet.pid, SIGCONT);
    expect_delivered(greet, receiver.get(), filler);
}

// The tests that start greet under strace, which logs to log.
class GreetTraced : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!can_run(!strace_path.empty(), GREET_NO_STRACE)) {
            GTEST_SKIP();
        }
    }

    TempDir dir;
    const std::string log = (dir.path() / "trace").string();
};

// What write and select answer, forced by strace: only the rest of the line
// follows a short write, an interruption or a full descriptor is tried
// again, and a failing select ends the run with its reason.
TEST_F(GreetTraced, InjectedWriteAndWaitResults)
{
    struct Case {
        const char* name;
        std::vector<std::string> inject;  // strace's -e inject=...
        std::string out;                  // a faked write wrote nothing
        std::string err;                  // and status 1; none, and status 0
        bool non_blocking = true;
    };
    const std::vector<Case> cases = {
        // As the seccomp cases, for an emulator too, in whose write strace
        // injects from the host.
        {"write makes no progress",
         {"write:retval=0:when=1"},
         "",
         write_error("No space left on device")},
        {"write fails", {"write:error=EIO:when=1"}, "", io_error},
        {"5-byte write", {"write:retval=5:when=1"}, greeting.substr(5), ""},
        {"two 1-byte writes", {"write:retval=1:when=1..2"}, greeting.substr(2), ""},
        {"interrupted once", {"write:error=EINTR:when=1"}, greeting, ""},
        {"full once", {"write:error=EAGAIN:when=1"}, greeting, ""},
        // As when the pipe's owner makes it blocking again just after the
        // EAGAIN: a pipe has no send timeout, so this is no failure.
        {"full once, then blocking", {"write:error=EAGAIN:when=1"}, greeting, "", false},
        {"full once, select interrupted",
         {"write:error=EAGAIN:when=1", "select,pselect6:error=EINTR:when=1"},
         greeting,
         ""},
        // Only the first write: strace cannot tell standard error's from it.
        {"full, and select fails",
         {"write:error=EAGAIN:when=1", "select,pselect6:error=ENOMEM"},
         "",
         no_memory},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Pipe out = c.non_blocking ? make_non_blocking_pipe() : make_pipe();
        std::vector<std::string> options;
        for (const auto& injection : c.inject) {
            options.insert(options.end(), {"-e", "inject=" + injection});
        }
        Launch how = traced(log, options);
        how.out = out.write.get();
        const Outcome outcome = run(how);
        out.write.reset();
        EXPECT_EQ(describe(outcome), c.err.empty() ? "exit 0" : "exit 1");
        EXPECT_EQ(outcome.err, c.err);
        EXPECT_EQ(drain(out.read.get()), c.out);
    }
}

// However long the pause between tries has grown, the write is tried again
// within a second, as a full socket that is shut down needs: here select
// says writable while every write says EAGAIN, so that the pause grows to
// its longest, and then the pipe fills, so that select waits out its bound.
TEST_F(GreetTraced, WriteIsTriedAtLeastOnceASecond)
{
    Pipe out = make_non_blocking_pipe();
    Launch how = traced(log, {"-ttt", "-e", "trace=write", "-e", "inject=write:error=EAGAIN"});
    how.out = out.write.get();
    Running strace = start(how);
    std::this_thread::sleep_for(3s);
    fill(out.write.get());
    std::this_thread::sleep_for(3s);
    // Killed, greet ends strace too, which would leave it running.
    const std::string task = "/proc/" + std::to_string(strace.pid) + "/task/" +
                             std::to_string(strace.pid) + "/children";
    pid_t greet = 0;
    EXPECT_TRUE(std::ifstream(task) >> greet) << "no child of strace in " << task;
    ::kill(greet, SIGKILL);
    finish(strace);
    std::ifstream trace(log);
    std::vector<double> tries;  // seconds since the epoch
    for (std::string line; std::getline(trace, line);) {
        if (line.find(" write(1,") != std::string::npos) {
            tries.push_back(std::stod(line));
        }
    }
    ASSERT_GE(tries.size(), 5U) << file_contents(log);
    std::vector<double> gaps(tries.size());
    std::adjacent_difference(tries.begin(), tries.end(), gaps.begin());
    EXPECT_LT(*std::max_element(gaps.begin() + 1, gaps.end()), 1.5) << file_contents(log);
}

// select says writable, yet every write says EAGAIN (a FUSE server can answer
// so): greet keeps trying, but not at the processor's full speed.
TEST(Greet, WriteThatNeverProceedsDoesNotSpin)
{
    if (!not_hidden_by_emulator(no_seccomp_load) || !can_run(can_inject_faults, GREET_NO_SECCOMP)) {
        return;
    }
    Pipe out = make_non_blocking_pipe();
    Launch how;
    how.out = out.write.get();
    how.fault = Fault{SYS_write, EAGAIN};
    Running greet = start(how);
    EXPECT_TRUE(wait_until_in_syscall(greet.pid, pauses));  // past the start
    const auto cpu_before = cpu_time_of(greet.pid);
    std::this_thread::sleep_for(1s);
    EXPECT_LT(cpu_time_of(greet.pid) - cpu_before, 100ms) << "greet spins";
    ::kill(greet.pid, SIGKILL);
    EXPECT_EQ(describe(finish(greet)), "signal " + std::to_string(SIGKILL));
}

// A blocking socket's send timeout is its owner's word on how long to wait.
TEST(Greet, SendTimeoutOnABlockingSocketIsAFailure)
{
    auto [sender, receiver] = sockets_with_send_timeout(1s);
    fill(sender.get());
    Launch how;
    how.out = sender.get();
    const Outcome outcome = run(how);
    EXPECT_EQ(describe(outcome), "exit 1");
    EXPECT_EQ(outcome.err, try_again);
}

// On a non-blocking socket EAGAIN means full, whatever its send timeout.
TEST(Greet, SendTimeoutOnANonBlockingSocketIsWaitedThrough)
{
    auto [sender, receiver] = sockets_with_send_timeout(1s);
    const std::string filler = fill(sender.get());
    ::fcntl(sender.get(), F_SETFL, O_NONBLOCK);
    Running greet = start_blocked({}, sender, waits);
    expect_delivered(greet, receiver.get(), filler);
}

// Send time stamps waiting on a TCP socket's error queue make poll report
// POLLERR, and select writable, on every call, though the socket is full.
TEST(Greet, ErrorQueueOnAFullSocketIsWaitedThrough)
{
    if (!not_hidden_by_emulator("SO_TIMESTAMPING is refused")) {
        return;
    }
    Fd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    auto* generic = reinterpret_cast<sockaddr*>(&address);
    ASSERT_EQ(::bind(listener.get(), generic, length), 0) << std::strerror(errno);
    ASSERT_EQ(::listen(listener.get(), 1), 0);
    ASSERT_EQ(::getsockname(listener.get(), generic, &length), 0);
    Fd sender(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    ASSERT_EQ(::connect(sender.get(), generic, length), 0) << std::strerror(errno);
    Fd receiver(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
    const int stamps =
        SOF_TIMESTAMPING_TX_SOFTWARE | SOF_TIMESTAMPING_SOFTWARE | SOF_TIMESTAMPING_OPT_TSONLY;
    ASSERT_EQ(::setsockopt(sender.get(), SOL_SOCKET, SO_TIMESTAMPING, &stamps, sizeof stamps), 0);
    const std::string filler = fill(sender.get());
    ::fcntl(sender.get(), F_SETFL, O_NONBLOCK);
    pollfd full = {sender.get(), POLLOUT, 0};
    ASSERT_EQ(::poll(&full, 1, 0), 1);
    ASSERT_EQ(full.revents, POLLERR) << "the set-up should leave only POLLERR";

    // Pausing, greet has had a ready descriptor that still took nothing;
    // unless the socket found room again first (a slow start, under a
    // sanitizer, can take longer than the last acknowledgements).
    Launch how;
    how.out = sender.get();
    Running greet = start(how);
    sender.reset();
    EXPECT_TRUE(wait_until_in_syscall_or_ended(greet.pid, pauses));
    expect_delivered(greet, receiver.get(), filler);
}

// The system calls themselves: one write of the whole line, whatever
// standard output is, and no use of standard input or of any file.
TEST_F(GreetTraced, WritesTheLineInOneSystemCall)
{
    Fd file = open_fd((dir.path() / "out").string(), O_WRONLY | O_CREAT);
    Terminal tty = make_terminal();

    const std::vector<std::pair<const char*, std::optional<int>>> cases = {
        {"file", file.get()},
        {"pipe", std::nullopt},
        {"terminal", tty.device.get()},
    };
    for (const auto& [name, out_fd] : cases) {
        SCOPED_TRACE(name);
        Launch how = traced(log);
        how.out = out_fd;
        EXPECT_EQ(describe(run(how)), "exit 0");

        std::ifstream trace(log);
        std::vector<std::string> io;
        for (std::string line; std::getline(trace, line);) {
            const bool is_io = line.rfind("write(", 0) == 0 || line.rfind("read(0", 0) == 0 ||
                               line.rfind("ioctl(0", 0) == 0;
            // A dynamically linked build opens its libraries, and an
            // emulator (traced in greet's stead) the executable and more.
            const bool is_open = GREET_STATIC && !GREET_EMULATED && line.rfind("open", 0) == 0;
            if (is_io || is_open) {
                io.push_back(line);
            }
        }
        EXPECT_EQ(io, std::vector<std::string>{R"(write(1, "Hello, World!\n", 14) = 14)"});
    }
}

// The hardening as greet runs, not only as its headers say: the address
// ranges (from the load address) of its RELRO segment and of its code.
struct Layout {
    std::vector<std::pair<std::uintptr_t, std::uintptr_t>> relro;
    std::vector<std::pair<std::uintptr_t, std::uintptr_t>> code;
};

// The program headers of an ELF file of the class (32 or 64 bits) whose
// header and segment types are given, in the tests' own byte order.
template <typename Header, typename Segment> Layout layout_of(const std::string& path)
{
    const std::string file = file_contents(path);
    Header header{};
    Layout layout;
    if (file.size() < sizeof header) {
        ADD_FAILURE() << path << " is no ELF file";
        return layout;
    }
    std::memcpy(&header, file.data(), sizeof header);
    for (std::size_t i = 0; i < header.e_phnum; ++i) {
        Segment segment{};
        const std::size_t offset = header.e_phoff + i * header.e_phentsize;
        if (offset + sizeof segment > file.size()) {
            ADD_FAILURE() << path << ": program header " << i << " lies past the end";
            break;
        }
        std::memcpy(&segment, file.data() + offset, sizeof segment);
        const std::pair range{segment.p_vaddr, segment.p_vaddr + segment.p_memsz};
        if (segment.p_type == PT_GNU_RELRO) {
            layout.relro.push_back(range);
        } else if (segment.p_type == PT_LOAD && (segment.p_flags & PF_X) != 0) {
            layout.code.push_back(range);
        }
    }
    return layout;
}

Layout layout_of(const std::string& path)
{
    std::ifstream file(path, std::ios::binary);
    std::array<char, EI_NIDENT> ident{};
    file.read(ident.data(), ident.size());
    if (ident[EI_CLASS] == ELFCLASS32) {
        return layout_of<Elf32_Ehdr, Elf32_Phdr>(path);
    }
    return layout_of<Elf64_Ehdr, Elf64_Phdr>(path);
}

struct Mapping {
    std::uintptr_t start = 0;
    std::uintptr_t end = 0;
    std::string permissions;
    std::string path;
};

std::vector<Mapping> mappings_of(pid_t pid)
{
    std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
    std::vector<Mapping> mappings;
    for (std::string line; std::getline(maps, line);) {
        std::istringstream fields(line);
        Mapping mapping;
        char dash = 0;
        std::string offset;
        std::string device;
        std::string inode;
        fields >> std::hex >> mapping.start >> dash >> mapping.end >> mapping.permissions >>
            offset >> device >> inode >> std::ws;
        std::getline(fields, mapping.path);
        mappings.push_back(mapping);
    }
    return mappings;
}

bool overlaps(const Mapping& mapping, std::uintptr_t start, std::uintptr_t end)
{
    return mapping.start < end && start < mapping.end;
}

std::string describe(const Mapping& mapping)
{
    std::ostringstream text;
    text << std::hex << mapping.start << "-" << mapping.end << " " << mapping.permissions << " "
         << mapping.path;
    return text.str();
}

// The lowest address the executable is mapped at; 0 if it is not mapped.
std::uintptr_t load_address(const std::vector<Mapping>& mappings, const std::string& executable)
{
    std::uintptr_t base = 0;
    for (const auto& mapping : mappings) {
        if (mapping.path == executable && (base == 0 || mapping.start < base)) {
            base = mapping.start;
        }
    }
    return base;
}

// A writable page where the start-up should have write-protected RELRO.
std::vector<std::string> relro_faults(const Layout& layout, const std::vector<Mapping>& mappings,
                                      std::uintptr_t base)
{
    std::vector<std::string> faults;
    const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
    for (const auto& [start, end] : layout.relro) {
        // The start-up write-protects from the page where RELRO begins to
        // the last page it fills.
        const std::uintptr_t first = (base + start) / page * page;
        const std::uintptr_t last = (base + end) / page * page;
        if (first >= last) {
            faults.emplace_back("the RELRO segment fills no page");
        }
        for (const auto& mapping : mappings) {
            if (overlaps(mapping, first, last) && mapping.permissions[1] == 'w') {
                faults.push_back("writable RELRO: " + describe(mapping));
            }
        }
    }
    return faults;
}

// Anything executable that is writable too, the stack, or of the
// executable's own mappings anything but its code.
std::vector<std::string> execute_faults(const Layout& layout, const std::vector<Mapping>& mappings,
                                        const std::string& executable, std::uintptr_t base)
{
    std::vector<std::string> faults;
    for (const auto& mapping : mappings) {
        const bool executable_mapping = mapping.permissions[2] == 'x';
        const bool code =
            mapping.path == executable &&
            std::any_of(layout.code.begin(), layout.code.end(), [&](const auto& range) {
                return overlaps(mapping, base + range.first, base + range.second);
            });
        if (executable_mapping && mapping.permissions[1] == 'w') {
            faults.push_back("writable and executable: " + describe(mapping));
        } else if (mapping.path == "[stack]" && executable_mapping) {
            faults.push_back("executable stack: " + describe(mapping));
        } else if (mapping.path == executable && executable_mapping != code) {
            faults.push_back((code ? "code not executable: " : "executable data: ") +
                             describe(mapping));
        }
    }
    return faults;
}

// The hardening as it runs: greet, blocked on a full pipe, is seen with its
// start-up done.
TEST(Greet, HardeningHoldsAtRunTime)
{
    if (!not_hidden_by_emulator("/proc/PID/maps shows the emulator's mappings, not greet's")) {
        return;
    }
    const Layout layout = layout_of(greet_path);
    Pipe out = make_pipe();
    const std::string filler = fill(out.write.get());
    Running greet = start_blocked({}, out.write, {SYS_write});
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
TEST(Greet, RunsInAnEmptyRoot)
{
    if (!can_run(::geteuid() == 0, GREET_NOT_ROOT)) {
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
// address space, where glibc's static start-up crashes before main.
#if GREET_MUSL
TEST(Greet, RunsInATightAddressSpace)
{
    Launch how;
    how.address_space_limit = 1 << 20;
    expect_greeted(run(how));
}
#endif

}  // namespace
