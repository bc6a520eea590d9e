// Process-level tests: greet is started as a shell or a supervisor would
// start it, and its exact output bytes, exit status and standard error are
// compared.

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;

// "Hello, World!" and a line feed, byte for byte.
const std::string greeting = "\x48\x65\x6c\x6c\x6f\x2c\x20\x57\x6f\x72\x6c\x64\x21\x0a";
const std::string greet_path = GREET_PATH;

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
    void reset(int fd = closed)
    {
        if (fd_ >= 0) {
            ::close(fd_);
        }
        fd_ = fd;
    }

private:
    int fd_;
};

Fd open_fd(const std::string& path, int flags)
{
    Fd fd(::open(path.c_str(), flags | O_CLOEXEC, 0600));
    if (fd.get() < 0) {
        ADD_FAILURE() << "open " << path << ": " << std::strerror(errno);
    }
    return fd;
}

struct Pipe {
    Fd read;
    Fd write;
};

Pipe make_pipe()
{
    std::array<int, 2> fds = {closed, closed};
    if (::pipe2(fds.data(), O_CLOEXEC) != 0) {
        ADD_FAILURE() << "pipe: " << std::strerror(errno);
    }
    return {Fd(fds[0]), Fd(fds[1])};
}

// A pseudo-terminal in raw mode, so that the bytes written to it reach the
// other end unchanged.
struct Terminal {
    Fd controller;
    Fd device;
};

Terminal make_terminal()
{
    Terminal tty{Fd(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC)), Fd()};
    if (tty.controller.get() < 0 || ::grantpt(tty.controller.get()) != 0 ||
        ::unlockpt(tty.controller.get()) != 0) {
        ADD_FAILURE() << "pseudo-terminal: " << std::strerror(errno);
        return tty;
    }
    tty.device = open_fd(::ptsname(tty.controller.get()), O_RDWR | O_NOCTTY);
    termios mode{};
    ::tcgetattr(tty.device.get(), &mode);
    ::cfmakeraw(&mode);
    ::tcsetattr(tty.device.get(), TCSANOW, &mode);
    return tty;
}

// Everything read from fd until end of file (or, for a terminal, until the
// other side is closed).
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

std::string file_contents(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// How to start the program. Standard output and standard error default to
// pipes that are read to end of file; an Fd given here is used instead.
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
    std::string chroot_dir;
};

struct Outcome {
    std::string out;
    std::string err;
    int status = 0;  // as from waitpid
    bool timed_out = false;
};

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
// Only async-signal-safe calls from here on.
[[noreturn]] void exec_child(const Launch& how, const std::array<int, 3>& streams, char** argv,
                             char** envp)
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
    const rlimit no_core{0, 0};
    ::setrlimit(RLIMIT_CORE, &no_core);
    if (how.file_size_limit) {
        const rlimit limit{*how.file_size_limit, *how.file_size_limit};
        ::setrlimit(RLIMIT_FSIZE, &limit);
    }
    if (!how.chroot_dir.empty() && (::chroot(how.chroot_dir.c_str()) != 0 || ::chdir("/") != 0)) {
        ::_exit(126);
    }
    ::execve(how.path.c_str(), argv, envp);
    ::_exit(127);
}

// How long a run may take before it counts as waiting for something.
constexpr auto patience = std::chrono::seconds(10);

// Waits for pid to end, killing it once it has run out of patience.
void wait_for(pid_t pid, Outcome& outcome)
{
    const auto deadline = std::chrono::steady_clock::now() + patience;
    while (::waitpid(pid, &outcome.status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            outcome.timed_out = true;
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &outcome.status, 0);
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

Outcome run(const Launch& how)
{
    Pipe out = make_pipe();
    Pipe err = make_pipe();
    Fd null_in = open_fd("/dev/null", O_RDONLY);
    const std::array<int, 3> streams = {how.in.value_or(null_in.get()),
                                        how.out.value_or(out.write.get()),
                                        how.err.value_or(err.write.get())};
    std::vector<char*> argv = c_strings(how.argv);
    std::vector<char*> envp = c_strings(how.envp);

    const pid_t pid = ::fork();
    if (pid == 0) {
        exec_child(how, streams, argv.data(), envp.data());
    }
    out.write.reset();
    err.write.reset();
    Outcome outcome;
    wait_for(pid, outcome);
    if (!how.out) {
        outcome.out = drain(out.read.get());
    }
    if (!how.err) {
        outcome.err = drain(err.read.get());
    }
    return outcome;
}

std::string describe(const Outcome& outcome)
{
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

// run() reads standard output from a pipe to end of file, so this is also
// the pipe: the line and then end of file.
TEST(Greet, PlainRunWritesTheLineAndExitsZero)
{
    expect_greeted(run({}));
}

TEST(Greet, RepeatedRunsAreIdentical)
{
    for (int i = 0; i < 5; ++i) {
        expect_greeted(run({}));
    }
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

TEST(Greet, EnvironmentAndLocaleChangeNothing)
{
    const std::vector<std::vector<std::string>> cases = {
        {},
        {"LC_ALL=C"},
        {"LC_ALL=POSIX"},
        {"LC_ALL=C.UTF-8"},
        {"LANG=C.UTF-8", "LC_MESSAGES=POSIX"},
        {"LANG=tr_TR.UTF-8", "LANGUAGE=de", "LC_ALL=de_DE.ISO-8859-1"},
        {"POSIXLY_CORRECT=1", "TERM=dumb", "COLUMNS=1"},
    };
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
    const fs::path fresh = dir.path() / "fresh";
    const fs::path appended = dir.path() / "appended";
    std::ofstream(fresh) << "old contents, longer than the greeting line\n";
    std::ofstream(appended) << "first line\n";

    Launch truncating;
    Fd fresh_fd = open_fd(fresh.string(), O_WRONLY | O_TRUNC);
    truncating.out = fresh_fd.get();
    Outcome outcome = run(truncating);
    EXPECT_EQ(describe(outcome), "exit 0");
    EXPECT_EQ(outcome.err, "");
    EXPECT_EQ(file_contents(fresh), greeting);

    Launch appending;
    Fd appended_fd = open_fd(appended.string(), O_WRONLY | O_APPEND);
    appending.out = appended_fd.get();
    outcome = run(appending);
    EXPECT_EQ(describe(outcome), "exit 0");
    EXPECT_EQ(file_contents(appended), "first line\n" + greeting);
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
    std::vector<std::thread> starters;
    starters.reserve(runs);
    for (int i = 0; i < runs; ++i) {
        starters.emplace_back([&shared] {
            Launch how;
            how.out = shared.write.get();
            EXPECT_EQ(describe(run(how)), "exit 0");
        });
    }
    for (auto& starter : starters) {
        starter.join();
    }
    shared.write.reset();
    std::string expected;
    for (int i = 0; i < runs; ++i) {
        expected += greeting;
    }
    EXPECT_EQ(drain(shared.read.get()), expected);
}

TEST(Greet, WriteFailuresAreReportedWithStatusOne)
{
    TempDir dir;
    Fd full = open_fd("/dev/full", O_WRONLY);
    Fd read_only = open_fd("/dev/null", O_RDONLY);
    Pipe abandoned = make_pipe();
    abandoned.read.reset();
    Fd limited = open_fd((dir.path() / "limited").string(), O_WRONLY | O_CREAT);
    Fd partly = open_fd((dir.path() / "partly").string(), O_WRONLY | O_CREAT);

    struct Case {
        const char* name;
        int out;
        std::string err;
        bool ignore_signals = false;
        std::optional<rlim_t> file_size_limit;
    };
    const std::vector<Case> cases = {
        {"full device", full.get(), "No space left on device", false, std::nullopt},
        {"closed", closed, "Bad file descriptor", false, std::nullopt},
        {"read-only descriptor", read_only.get(), "Bad file descriptor", false, std::nullopt},
        {"reader gone, SIGPIPE ignored", abandoned.write.get(), "Broken pipe", true, std::nullopt},
        {"file size limit", limited.get(), "File too large", true, 0},
        {"file size limit after 5 bytes", partly.get(), "File too large", true, 5},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Launch how;
        how.out = c.out;
        how.ignore_sigpipe = c.ignore_signals;
        how.ignore_sigxfsz = c.ignore_signals;
        how.file_size_limit = c.file_size_limit;
        const Outcome outcome = run(how);
        EXPECT_EQ(describe(outcome), "exit 1");
        EXPECT_EQ(outcome.err, "greet: write error: " + c.err + "\n");
    }
    EXPECT_EQ(file_contents(dir.path() / "limited"), "");
    EXPECT_EQ(file_contents(dir.path() / "partly"), "Hello");
}

TEST(Greet, DefaultSignalsEndTheProcessOnWriteFailure)
{
    TempDir dir;
    Pipe abandoned = make_pipe();
    abandoned.read.reset();
    Fd limited = open_fd((dir.path() / "limited").string(), O_WRONLY | O_CREAT);

    Launch reader_gone;
    reader_gone.out = abandoned.write.get();
    Outcome outcome = run(reader_gone);
    EXPECT_EQ(describe(outcome), "signal " + std::to_string(SIGPIPE));
    EXPECT_EQ(outcome.err, "");

    Launch over_limit;
    over_limit.out = limited.get();
    over_limit.file_size_limit = 0;
    outcome = run(over_limit);
    EXPECT_EQ(describe(outcome), "signal " + std::to_string(SIGXFSZ));
    EXPECT_EQ(outcome.err, "");
}

TEST(Greet, FailsWithStatusOneEvenWhenStandardErrorFails)
{
    Fd full = open_fd("/dev/full", O_WRONLY);
    const std::vector<std::pair<const char*, int>> cases = {
        {"standard error full too", full.get()},
        {"standard error closed", closed},
    };
    for (const auto& [name, err_fd] : cases) {
        SCOPED_TRACE(name);
        Launch how;
        how.out = full.get();
        how.err = err_fd;
        EXPECT_EQ(describe(run(how)), "exit 1");
    }
}

// The system calls themselves: one write of the whole line, whatever
// standard output is, and no use of standard input or of any file.
TEST(Greet, WritesTheLineInOneSystemCall)
{
    const std::string strace = "/usr/bin/strace";
    if (::access(strace.c_str(), X_OK) != 0) {
        GTEST_SKIP() << "strace is not installed";
    }
    TempDir dir;
    const std::string log = (dir.path() / "trace").string();
    Fd file = open_fd((dir.path() / "out").string(), O_WRONLY | O_CREAT);
    Pipe pipe = make_pipe();
    Terminal tty = make_terminal();

    const std::vector<std::pair<const char*, std::optional<int>>> cases = {
        {"file", file.get()},
        {"pipe", std::nullopt},
        {"terminal", tty.device.get()},
    };
    for (const auto& [name, out_fd] : cases) {
        SCOPED_TRACE(name);
        Launch how;
        how.path = strace;
        how.argv = {"strace", "-qq", "-a0", "-o", log, "--", greet_path};
#ifdef __SANITIZE_ADDRESS__
        how.envp.emplace_back("ASAN_OPTIONS=detect_leaks=0");  // LeakSanitizer cannot run traced
#endif
        how.out = out_fd;
        EXPECT_EQ(describe(run(how)), "exit 0");

        std::ifstream trace(log);
        std::vector<std::string> io;
        for (std::string line; std::getline(trace, line);) {
            const bool is_io = line.rfind("write(", 0) == 0 || line.rfind("read(0", 0) == 0 ||
                               line.rfind("ioctl(0", 0) == 0;
            // A dynamically linked build opens its libraries.
            const bool is_open = GREET_STATIC && line.rfind("open", 0) == 0;
            if (is_io || is_open) {
                io.push_back(line);
            }
        }
        EXPECT_EQ(io, std::vector<std::string>{R"(write(1, "Hello, World!\n", 14) = 14)"});
    }
}

TEST(Greet, RunsInAnEmptyRoot)
{
    if (!GREET_STATIC) {
        GTEST_SKIP() << "a dynamically linked build needs its libraries";
    }
    if (::geteuid() != 0) {
        GTEST_SKIP() << "chroot needs root";
    }
    TempDir root;
    fs::copy_file(greet_path, root.path() / "greet");
    Launch how;
    how.path = "/greet";
    how.chroot_dir = root.path().string();
    expect_greeted(run(how));
}

}  // namespace
