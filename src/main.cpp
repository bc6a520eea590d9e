#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string_view>

#include <unistd.h>

// The arguments are not parsed: the greeting never varies, so there is
// nothing for them to ask, and no option is worth a usage message.
int main()
{
    constexpr std::string_view greeting = "Hello, World!\n";

    // One write(2) of the whole line, not stdio: nothing is left in a buffer
    // for exit to flush behind our back, so the status tells whether the line
    // was delivered, and runs sharing a pipe or a file never interleave. Only
    // a short count (a file size limit, a nearly full device) takes a second
    // write, which finishes the line or reports what stopped it.
    std::size_t done = 0;
    while (done < greeting.size()) {
        const ssize_t written =
            write(STDOUT_FILENO, greeting.data() + done, greeting.size() - done);
        if (written < 0) {
            std::fprintf(stderr, "greet: write error: %s\n", std::strerror(errno));
            return 1;
        }
        done += static_cast<std::size_t>(written);
    }
    return 0;
}
