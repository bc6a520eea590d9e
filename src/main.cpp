// C headers only: the same source builds against glibc and against musl,
// with no C++ library at all.
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/select.h>
#include <sys/socket.h>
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
        if (errno != EAGAIN) {  // which EWOULDBLOCK is, on Linux
            break;
        }
        // A blocking socket says EAGAIN when its send timeout runs out:
        // its owner chose not to wait any longer.
        timeval send_timeout = {0, 0};
        socklen_t size = sizeof send_timeout;
        if (getsockopt(STDOUT_FILENO, SOL_SOCKET, SO_SNDTIMEO, &send_timeout, &size) == 0 &&
            (send_timeout.tv_sec | send_timeout.tv_usec) != 0 &&
            (fcntl(STDOUT_FILENO, F_GETFL) & O_NONBLOCK) == 0) {
            errno = EAGAIN;
            break;
        }
        // Anything else (a full non-blocking pipe, whatever its flags are
        // by now) is waited for as a blocking write would wait. select, not
        // poll: poll refuses even one descriptor under RLIMIT_NOFILE 0, and
        // select's write set counts a pending error as ready too. Ready is
        // not always writable, so a pause that grows keeps greet from
        // spinning, and the write itself says when it is over. Nor is a
        // socket that is shut down ever ready while its buffer is full, though
        // every write fails: only the write tells, so it is tried at least
        // once a second, the pause and the wait together.
        if (pause_ms > 0) {
            const timespec pause = {pause_ms / 1000, pause_ms % 1000 * 1000000};
            nanosleep(&pause, nullptr);
        }
        fd_set writable;
        FD_ZERO(&writable);
        FD_SET(STDOUT_FILENO, &writable);
        const long bound_ms = 1000 - pause_ms;
        timeval bound = {bound_ms / 1000, bound_ms % 1000 * 1000};
        const int ready = select(STDOUT_FILENO + 1, nullptr, &writable, nullptr, &bound);
        if (ready < 0 && errno != EINTR) {
            break;
        }
        if (ready == 0) {
            pause_ms = 0;  // not ready at all: nothing spun
        } else if (ready > 0) {
            pause_ms = pause_ms < 500 ? (2 * pause_ms) + 1 : 1000;  // 1, 3, 7, ... 511, 1000 ms
        }
    }
    // Some file systems report a failed write only at the close, so the
    // close counts too. It is the bare system call because musl's close()
    // reports an interrupted close as success, which says nothing of the line.
    if (left == 0 && syscall(SYS_close, STDOUT_FILENO) == 0) {
        return 0;
    }
    fprintf(stderr, "greet: write error: %s\n", strerror(errno));
    return 1;
}
