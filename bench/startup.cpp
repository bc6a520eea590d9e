// Whole-process start-up: the time from starting a program to reaping it.
// Each round starts every program once, in an order that rotates from round
// to round, so that all of them meet the same machine and none is favoured
// by its place. For each program it prints the median over the rounds and
// the interquartile range, of its own time and of its difference, round by
// round, from the first program's (the limit) and the second's (the empty
// program): a paired difference, which the machine's drift from one round
// to the next does not move.
//
// Each program is started as ./NAME from its own folder, with PATH alone in
// its environment, as report.sh counts it.
//
// It prints, one line a program, tab-separated, in microseconds:
//   NAME  MEDIAN Q1 Q3  OVER_LIMIT MEDIAN Q1 Q3  OVER_EMPTY MEDIAN Q1 Q3

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;
using Microseconds = std::chrono::duration<double, std::micro>;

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
double timed_start(const Program& program)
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
    const Microseconds took = Clock::now() - begin;
    posix_spawn_file_actions_destroy(&actions);
    return ran ? took.count() : -1;
}

// The median and the quartiles, interpolated between neighbouring values.
std::array<double, 3> quartiles(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    const auto at = [&values](double fraction) {
        const double position = fraction * static_cast<double>(values.size() - 1);
        const auto below = static_cast<std::size_t>(position);
        const std::size_t above = std::min(below + 1, values.size() - 1);
        const double weight = position - static_cast<double>(below);
        return values[below] + (weight * (values[above] - values[below]));
    };
    return {at(0.5), at(0.25), at(0.75)};
}

}  // namespace

int main(int argc, char** argv)
{
    const std::vector<std::string> arguments(argv + std::min(argc, 1), argv + argc);
    const long rounds = arguments.empty() ? 0 : std::strtol(arguments[0].c_str(), nullptr, 10);
    if (arguments.size() < 3 || rounds < 1) {
        std::fprintf(stderr, "usage: greet_startup ROUNDS LIMIT EMPTY [PATH...]\n");
        return 2;
    }
    std::vector<Program> programs;
    for (auto path = arguments.begin() + 1; path != arguments.end(); ++path) {
        programs.push_back(program_at(*path));
    }

    const std::size_t count = programs.size();
    std::vector<std::vector<double>> times(count);
    for (long round = 0; round < rounds; ++round) {
        for (std::size_t k = 0; k < count; ++k) {
            const std::size_t i = (static_cast<std::size_t>(round) + k) % count;
            const double took = timed_start(programs[i]);
            if (took < 0) {
                std::fprintf(stderr, "greet_startup: %s did not exit 0\n",
                             programs[i].name.c_str());
                return 1;
            }
            times[i].push_back(took);
        }
    }

    for (std::size_t i = 0; i < count; ++i) {
        std::vector<double> over_limit;
        std::vector<double> over_empty;
        for (std::size_t round = 0; round < times[i].size(); ++round) {
            over_limit.push_back(times[i][round] - times[0][round]);
            over_empty.push_back(times[i][round] - times[1][round]);
        }
        std::printf("%s", programs[i].name.c_str());
        for (const auto& values : {times[i], over_limit, over_empty}) {
            for (const double value : quartiles(values)) {
                std::printf("\t%.1f", value);
            }
        }
        std::printf("\n");
    }
}
