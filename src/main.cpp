// C headers only: the same source builds against glibc and against musl,
// with no C++ library at all.
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdio.h>
#include <string.h>
#include <sys/syscall.h>
#include <time.h>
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
    long pause_ms = 0;
    while (left > 0) {
        const ssize_t written = write(STDOUT_FILENO, rest, left);
        if (written > 0) {
            rest += written;
            left -= static_cast<size_t>(written);
            pause_ms = 0;
            continue;
        }
        if (written == 0) {
            errno = ENOSPC;  // no progress and no reason: a full device, in effect
            break;
        }
        if (errno == EINTR) {
            continue;
        }
        if (errno != EAGAIN && errno != EWOULDBLOCK) {
            break;
        }
        // On a blocking descriptor EAGAIN is its owner's send timeout
        // running out, and that owner chose not to wait any longer.
        const int flags = fcntl(STDOUT_FILENO, F_GETFL);
        if (flags < 0) {
            break;
        }
        if ((flags & O_NONBLOCK) == 0) {
            errno = EAGAIN;
            break;
        }
        // Whoever shares our standard output made it non-blocking; a full
        // pipe is no failure, so wait as a blocking write would. poll may
        // say ready (writable, or an error or hang-up that is not final)
        // while the write still cannot proceed: pause, longer each time, so
        // as not to spin, and let the write itself say when it is over.
        if (pause_ms > 0) {
            const timespec pause = {pause_ms / 1000, pause_ms % 1000 * 1000000};
            nanosleep(&pause, nullptr);
        }
        pollfd writable = {STDOUT_FILENO, POLLOUT, 0};
        const int ready = poll(&writable, 1, -1);
        if (ready < 0 && errno != EINTR) {
            break;
        }
        if (ready > 0 && pause_ms < 1000) {
            pause_ms = 2 * pause_ms + 1;  // 1, 3, 7, ... 1023 ms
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
