#include "daemonize.hh"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

namespace {

// The detached process's end of the channel to the launching process; -1 when there is none. A
// socket, so that a launching process that is gone raises no SIGPIPE.
int status_channel = -1;

// Waits for the detached process's status and exits with it.
[[noreturn]] void wait_for_commit(int from_detached)
{
    int status = 1;  // also when the detached process ends without committing
    unsigned char byte = 0;
    ssize_t n;
    do {
        n = ::read(from_detached, &byte, 1);
    } while (n < 0 && errno == EINTR);
    if (n == 1)
        status = byte;
    std::_Exit(status);
}

} // namespace

void daemonize(bool, unsigned long)
{
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
        std::perror("daemonize: socketpair");
        std::exit(1);
    }
    std::fflush(nullptr);
    const pid_t pid = ::fork();
    if (pid < 0) {
        std::perror("daemonize: fork");
        std::exit(1);
    }
    if (pid > 0) {
        ::close(fds[1]);
        wait_for_commit(fds[0]);
    }
    ::close(fds[0]);
    status_channel = fds[1];
    // daemon() forks once more and lets the middle process exit 0; the launching process does
    // not wait for that one but for our status.
    if (::daemon(1, 0) != 0) {
        std::perror("daemonize: daemon");
        daemonize_commit(1);
        std::exit(1);
    }
}

void daemonize_commit(int status)
{
    if (status_channel < 0)
        return;
    const unsigned char byte = static_cast<unsigned char>(status);
    ssize_t n;
    do {
        n = ::send(status_channel, &byte, 1, MSG_NOSIGNAL);
    } while (n < 0 && errno == EINTR);
    ::close(status_channel);
    status_channel = -1;
}
