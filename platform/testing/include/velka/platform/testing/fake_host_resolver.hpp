#pragma once

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "velka/platform/host_resolver.hpp"

namespace velka::platform {

// A resolver for tests: scripted answers by host name; a name without one fails as an unknown
// name does. Records every lookup asked for, in order.
class FakeHostResolver final : public HostResolver {
  public:
    void answer(const std::string& host, ResolveResult result) {
        std::lock_guard lock(mutex_);
        answers_.insert_or_assign(host, std::move(result));
    }

    ResolveResult resolve(std::string_view host, std::uint16_t port,
                          std::chrono::milliseconds timeout) override {
        std::lock_guard lock(mutex_);
        asked_.push_back(std::string(host) + ":" + std::to_string(port));
        timeouts_.push_back(timeout);
        auto it = answers_.find(std::string(host));
        if (it == answers_.end()) return std::unexpected("Name or service not known");
        return it->second;
    }

    std::vector<std::string> asked() const {
        std::lock_guard lock(mutex_);
        return asked_;
    }
    std::vector<std::chrono::milliseconds> timeouts() const {
        std::lock_guard lock(mutex_);
        return timeouts_;
    }

  private:
    mutable std::mutex mutex_;
    std::map<std::string, ResolveResult> answers_;
    std::vector<std::string> asked_;
    std::vector<std::chrono::milliseconds> timeouts_;
};

}  // namespace velka::platform
