// Whole-process start-up: the time from starting a program to reaping it.
// Each iteration starts the program measured, then the empty program, then
// the limit program, so that all three meet the same machine, and the
// program's ratios to the other two are reported.
//
// usage: greet_startup [benchmark options] LIMIT EMPTY NAME=PATH...

#include <benchmark/benchmark.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <string>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;
using Seconds = std::chrono::duration<double>;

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

// Starts path and returns how long it took, or a negative time on failure.
Seconds timed_start(const char* path)
{
    const auto begin = Clock::now();
    const bool ran = start(path);
    const Seconds took = Clock::now() - begin;
    return ran ? took : Seconds(-1);
}

void startup(benchmark::State& state, const std::string& path, const std::string& empty,
             const std::string& limit)
{
    Seconds own{};
    Seconds empty_total{};
    Seconds limit_total{};
    while (state.KeepRunning()) {
        const Seconds took = timed_start(path.c_str());
        const Seconds empty_took = timed_start(empty.c_str());
        const Seconds limit_took = timed_start(limit.c_str());
        if (took.count() < 0 || empty_took.count() < 0 || limit_took.count() < 0) {
            state.SkipWithError("a program did not exit 0");
            break;
        }
        state.SetIterationTime(took.count());
        own += took;
        empty_total += empty_took;
        limit_total += limit_took;
    }
    state.counters["vs_limit"] = own / limit_total;
    state.counters["vs_empty"] = own / empty_total;
}

}  // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    if (argc < 4) {
        std::fprintf(stderr, "usage: %s [benchmark options] LIMIT EMPTY NAME=PATH...\n", argv[0]);
        return 2;
    }
    const std::string limit = argv[1];
    const std::string empty = argv[2];
    for (int i = 3; i < argc; ++i) {
        const std::string program = argv[i];
        const auto equals = program.find('=');
        benchmark::RegisterBenchmark(program.substr(0, equals).c_str(), startup,
                                     program.substr(equals + 1), empty, limit)
            ->UseManualTime()
            ->Unit(benchmark::kMicrosecond);
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
}
