#include "child_end.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

namespace velka::platform {
namespace {

// Who waits for the children: one record for the process. Its thread runs only while a child is
// left to reap.
class Reaper {
  public:
    void adopt(pid_t pid, UniqueFd pidfd) {
        std::lock_guard guard(lock_);
        children_.push_back({pid, std::move(pidfd)});
        if (running_) {
            const std::uint64_t one = 1;
            if (wake_) (void)!::write(wake_.get(), &one, sizeof one);
            return;
        }
        try {
            std::thread([this] { run(); }).detach();
            running_ = true;
        } catch (const std::system_error&) {
            // No thread to spare: the child waits, ended or not, for the next one handed over.
        }
    }

  private:
    struct Child {
        pid_t pid;
        UniqueFd pidfd;
    };

    void run() {
        std::vector<pollfd> fds;
        for (;;) {
            bool timed = !wake_;
            {
                std::lock_guard guard(lock_);
                std::erase_if(children_, [](const Child& c) {
                    int r;
                    while ((r = ::waitpid(c.pid, nullptr, WNOHANG)) < 0 && errno == EINTR) {
                    }
                    return r != 0;  // reaped, or no longer this process's to reap
                });
                if (children_.empty()) {
                    running_ = false;
                    return;
                }
                fds.assign(1, {wake_.get(), POLLIN, 0});
                for (const auto& c : children_) {
                    fds.push_back({c.pidfd.get(), POLLIN, 0});
                    timed = timed || !c.pidfd;
                }
            }
            // Without a descriptor to tell of an end, the children are asked from time to time.
            (void)::poll(fds.data(), fds.size(), timed ? 100 : -1);
            std::uint64_t drained = 0;
            if (fds[0].revents != 0) (void)!::read(wake_.get(), &drained, sizeof drained);
        }
    }

    std::mutex lock_;
    std::vector<Child> children_;
    bool running_ = false;
    const UniqueFd wake_{::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)};
};

}  // namespace

UniqueFd open_pidfd(pid_t pid) {
#ifdef SYS_pidfd_open
    return UniqueFd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
#else
    (void)pid;
    return {};
#endif
}

void kill_and_reap_later(pid_t pid, UniqueFd pidfd) {
    ::kill(pid, SIGKILL);
    // Never destroyed: its thread may outlive everything else of the process.
    static auto* const reaper = new Reaper;
    reaper->adopt(pid, std::move(pidfd));
}

}  // namespace velka::platform
