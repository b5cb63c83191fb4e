#pragma once

#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "velka/platform/containment.hpp"
#include "velka/platform/process.hpp"
#include "velka/platform/unique_fd.hpp"

namespace velka::platform {

// A containment made ready before the fork, so that the child needs only system calls to enter
// it (the parent has threads: the child may not allocate or take locks).
class ContainedChild {
  public:
    // Checks the containment against the start it is for; the reason when it cannot be done.
    static std::expected<ContainedChild, std::string> prepare(const Containment& contain,
                                                              const SpawnOptions& options);

    // Forks the child as the first process of a PID namespace of its own: as fork(), 0 in the
    // child and its pid (as this process sees it) in the parent, else the reason.
    std::expected<pid_t, std::string> fork() const;

    // In the forked child, before the working folder is entered and the program started: 0 once
    // the child is contained, else the failed step (errno says why).
    int enter() const noexcept;

    // The message of a failed step, "containment: ...: <system text>".
    std::string failure(int step, int error) const;

  private:
    ContainedChild() = default;

    std::string writable_dir_;
    std::string passage_;  // the folder that holds it
    Identity user_;
    std::vector<int> capabilities_;
    std::uint64_t capability_mask_ = 0;
    bool tun_device_ = false;
    bool private_run_ = false;
    std::vector<std::string> hidden_dirs_;
    // A /proc made by the parent, so that it shows the processes of the parent's PID namespace
    // (the user's, which routing by process looks up) rather than the child's alone; detached
    // until the child moves it into its view.
    UniqueFd proc_;
};

}  // namespace velka::platform
