#pragma once

// A flag one thread raises to cut another thread's waits short. A wait that takes one (the
// user-file reader's wait for its child, say) ends as soon as it is raised, and so does every such
// wait begun while it stays raised, until it is lowered. Raising, lowering and asking are safe from
// any thread at once.

#include <atomic>
#include <mutex>

#include "velka/platform/unique_fd.hpp"

namespace velka::platform {

class Interruption {
  public:
    Interruption();
    Interruption(const Interruption&) = delete;
    Interruption& operator=(const Interruption&) = delete;

    void raise();
    void lower();
    bool raised() const { return raised_.load(); }

    // Readable while raised, for a wait on several things at once; invalid where the system gave
    // no descriptor (such a wait then asks `raised` in short steps).
    int wait_fd() const { return signal_.get(); }

  private:
    std::mutex order_;  // a raise and a lower never interleave
    std::atomic<bool> raised_{false};
    UniqueFd signal_;
};

}  // namespace velka::platform
