// C headers only: the same source builds against glibc and against musl,
// with no C++ library at all.
#include <errno.h>
#include <poll.h>
#include <stdio.h>
#include <string.h>
#include <sys/syscall.h>
#include <unistd.h>

// The arguments are not parsed: the greeting never varies, so there is
// nothing for them to ask, and no option is worth a usage message.
int main()
{
    static const char greeting[] = "Hello, World!\n";

    // One write(2) of the whole line, not stdio: nothing is left in a buffer
    // for exit to flush behind our back, so the status tells whether the line
    // was delivered, and runs sharing a pipe or a file never interleave.
    const char* rest = greeting;
    size_t left = sizeof greeting - 1;
    bool may_wait = true;
    while (left > 0) {
        const ssize_t written = write(STDOUT_FILENO, rest, left);
        if (written > 0) {
            rest += written;
            left -= static_cast<size_t>(written);
        } else if (written == 0) {
            errno = ENOSPC;  // no progress and no reason: a full device, in effect
            break;
        } else if (errno == EINTR) {
            continue;
        } else if ((errno == EAGAIN || errno == EWOULDBLOCK) && may_wait) {
            // Whoever shares our standard output made it non-blocking; a
            // full pipe is no failure, so wait as a blocking write would.
            // After a hang-up or an error the next write gives the reason.
            pollfd writable = {STDOUT_FILENO, POLLOUT, 0};
            if (poll(&writable, 1, -1) < 0 && errno != EINTR) {
                break;
            }
            may_wait = (writable.revents & (POLLERR | POLLHUP | POLLNVAL)) == 0;
        } else {
            break;
        }
    }
    // Some file systems report a failed write only at the close. That is
    // the system call itself: musl's close() turns EINTR into success, yet
    // an interrupted close leaves no word that the line was stored.
    if (left == 0 && syscall(SYS_close, STDOUT_FILENO) == 0) {
        return 0;
    }
    fprintf(stderr, "greet: write error: %s\n", strerror(errno));
    return 1;
}
