// Whole-process start-up: the time from starting a program to reaping it.
// Each round starts every program once, in an order that rotates from round
// to round, so that all of them meet the same machine and none is favoured
// by its place; the counters give each program's median time over the
// rounds, so that any two of them compare like with like.
//
// Each program is started as ./NAME from its own folder, with PATH alone in
// its environment, as report.sh counts it.
//
// usage: greet_startup [benchmark options] ROUNDS PATH...

#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;
using Seconds = std::chrono::duration<double>;

struct Program {
    std::string name;    // its file name, as the report names it
    std::string folder;  // where it is started
};

Program program_at(const std::string& path)
{
    const auto slash = path.rfind('/');
    if (slash == std::string::npos) {
        return {path, "."};
    }
    return {path.substr(slash + 1), slash == 0 ? "/" : path.substr(0, slash)};
}

// Starts the program with standard output on /dev/null and waits for it to
// end; returns how long that took, or a negative time unless it exited 0.
Seconds timed_start(const Program& program)
{
    const std::string command = "./" + program.name;
    std::array<char*, 2> argv = {const_cast<char*>(command.c_str()), nullptr};
    std::array<char*, 2> envp = {const_cast<char*>("PATH=/usr/bin:/bin"), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addchdir_np(&actions, program.folder.c_str());
    const auto begin = Clock::now();
    pid_t pid = 0;
    int status = 0;
    const bool ran = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data()) == 0 &&
                     waitpid(pid, &status, 0) == pid && WIFEXITED(status) &&
                     WEXITSTATUS(status) == 0;
    const Seconds took = Clock::now() - begin;
    posix_spawn_file_actions_destroy(&actions);
    return ran ? took : Seconds(-1);
}

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    const std::size_t middle = values.size() / 2;
    return values.size() % 2 == 1 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

void rounds(benchmark::State& state, const std::vector<Program>& programs)
{
    const std::size_t count = programs.size();
    std::vector<std::vector<double>> seconds(count);
    std::size_t round = 0;
    while (state.KeepRunning()) {
        Seconds total{};
        for (std::size_t k = 0; k < count; ++k) {
            const std::size_t i = (round + k) % count;
            const Seconds took = timed_start(programs[i]);
            if (took.count() < 0) {
                state.SkipWithError((programs[i].name + " did not exit 0").c_str());
                return;
            }
            seconds[i].push_back(took.count());
            total += took;
        }
        state.SetIterationTime(total.count());
        ++round;
    }
    for (std::size_t i = 0; i < count; ++i) {
        state.counters[programs[i].name + ":us"] = median(seconds[i]) * 1e6;
    }
}

}  // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s [benchmark options] ROUNDS PATH...\n", argv[0]);
        return 2;
    }
    std::vector<Program> programs;
    for (int i = 2; i < argc; ++i) {
        programs.push_back(program_at(argv[i]));
    }
    benchmark::RegisterBenchmark("startup", rounds, programs)
        ->Iterations(std::stoll(argv[1]))
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
}
