#include "daemonize.hh"

#include <dirent.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace {

// The open descriptors beyond 0-2, in no order.
std::vector<int> open_descriptors() {
    std::vector<int> fds;
    DIR* dir = ::opendir("/proc/self/fd");
    if (!dir) return fds;
    const int own = ::dirfd(dir);
    while (const dirent* entry = ::readdir(dir)) {
        char* end = nullptr;
        const long fd = std::strtol(entry->d_name, &end, 10);
        if (end != entry->d_name && *end == '\0' && fd > 2 && fd != own) fds.push_back(static_cast<int>(fd));
    }
    ::closedir(dir);
    return fds;
}

// Taken before main runs, when the log file and the system log are not open yet: a detached
// server that kept these (a pipe whose reader waits for its end, say) would hold them as long
// as it runs.
const std::vector<int> inherited_descriptors = open_descriptors();

// The detached process's end of the channel to the launching process; -1 when there is none. A
// socket, so that a launching process that is gone raises no SIGPIPE.
int status_channel = -1;

// Waits for the detached process's status and exits with it.
[[noreturn]] void wait_for_commit(int from_detached) {
    int status = 1;  // also when the detached process ends without committing
    unsigned char byte = 0;
    ssize_t n;
    do {
        n = ::read(from_detached, &byte, 1);
    } while (n < 0 && errno == EINTR);
    if (n == 1) status = byte;
    std::_Exit(status);
}

}  // namespace

void daemonize(bool, unsigned long) {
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
    for (const int fd : inherited_descriptors)
        if (fd != status_channel) ::close(fd);
}

void daemonize_commit(int status) {
    if (status_channel < 0) return;
    const unsigned char byte = static_cast<unsigned char>(status);
    ssize_t n;
    do {
        n = ::send(status_channel, &byte, 1, MSG_NOSIGNAL);
    } while (n < 0 && errno == EINTR);
    ::close(status_channel);
    status_channel = -1;
}
