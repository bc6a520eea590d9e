// Whole-process start-up: the time from starting a program to reaping it.
// Each iteration starts the program measured and then the empty program, so
// that both meet the same machine, and the ratio of their times is reported.

#include <benchmark/benchmark.h>

#include <array>
#include <chrono>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;

// Starts path with standard output on /dev/null and waits for it to end;
// returns false unless it exited 0.
bool start(const char* path)
{
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    std::array<char*, 2> argv = {const_cast<char*>(path), nullptr};
    pid_t pid = 0;
    const int error = posix_spawn(&pid, path, &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    int status = 0;
    return error == 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) &&
           WEXITSTATUS(status) == 0;
}

void startup(benchmark::State& state, const char* path)
{
    std::chrono::duration<double> own{};
    std::chrono::duration<double> empty{};
    while (state.KeepRunning()) {
        const auto begin = Clock::now();
        const bool ran = start(path);
        const auto middle = Clock::now();
        const bool ran_empty = start(GREET_EMPTY_PATH);
        const auto end = Clock::now();
        if (!ran || !ran_empty) {
            state.SkipWithError("a program did not exit 0");
            break;
        }
        state.SetIterationTime(std::chrono::duration<double>(middle - begin).count());
        own += middle - begin;
        empty += end - middle;
    }
    state.counters["vs_empty"] = own / empty;
}

}  // namespace

BENCHMARK_CAPTURE(startup, greet, GREET_PATH)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(startup, empty, GREET_EMPTY_PATH)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(startup, textbook, GREET_TEXTBOOK_PATH)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(startup, true, "/usr/bin/true")->UseManualTime()->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();
