/*
 * Runs each blocking name lookup on its own detached thread, so that a caller can give up at its
 * deadline while the lookup goes on. Calls for the same host and port join a lookup that is still
 * running and share its result; nothing is cached once it ends. One mutex guards both the table of
 * running lookups and their results.
 */
#include "velka/platform/host_resolver.hpp"

#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>

namespace velka::platform {
namespace {

// Empty while the lookup runs; set once, under the mutex of Shared.
struct Lookup {
    std::optional<ResolveResult> result;
};

struct Shared {
    std::mutex mutex;
    std::condition_variable done;
    std::map<std::pair<std::string, std::uint16_t>, std::shared_ptr<Lookup>> running;
};

class ThreadedHostResolver final : public HostResolver {
  public:
    ThreadedHostResolver(BlockingLookup lookup, std::size_t max_lookups)
        : lookup_(std::move(lookup)),
          max_lookups_(max_lookups),
          shared_(std::make_shared<Shared>()) {}

    ResolveResult resolve(std::string_view host, std::uint16_t port,
                          std::chrono::milliseconds timeout) override {
        // The system takes a C string: a NUL inside would quietly look up a shorter name.
        if (host.empty() || host.find('\0') != std::string_view::npos)
            return std::unexpected("invalid host name");
        // Taken before the lock, so time spent waiting for the mutex counts against the timeout.
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        std::unique_lock lock(shared_->mutex);
        auto key = std::make_pair(std::string(host), port);
        std::shared_ptr<Lookup> lookup;
        if (auto it = shared_->running.find(key); it != shared_->running.end()) {
            lookup = it->second;
        } else {
            // Only a new lookup meets the limit. With a limit of 8 and eight lookups stuck, a
            // ninth name is refused at once, while a call for one of the eight still joins it.
            if (shared_->running.size() >= max_lookups_)
                return std::unexpected("too many name lookups in progress");
            lookup = std::make_shared<Lookup>();
            shared_->running.emplace(key, lookup);
            try {
                // The thread owns what it needs: it may outlive this resolver and its caller.
                std::thread([shared = shared_, fn = lookup_, key, lookup] {
                    // Runs without the mutex, so other calls can start, join or time out
                    // meanwhile.
                    ResolveResult result = fn(key.first, key.second);
                    std::lock_guard done(shared->mutex);
                    lookup->result = std::move(result);
                    // Later calls start afresh, while those already waiting keep the result alive
                    // through their own pointer.
                    shared->running.erase(key);
                    // All lookups share one condition variable, so every waiter is woken and
                    // checks its own result.
                    shared->done.notify_all();
                }).detach();
            } catch (const std::system_error& e) {
                // The mutex has been held since the entry was added, so no other call can have
                // joined it.
                shared_->running.erase(key);
                return std::unexpected(std::string("no thread for the name lookup: ") + e.what());
            }
        }
        // A time-out leaves the entry in place: the thread still counts towards the limit until
        // its lookup returns.
        if (!shared_->done.wait_until(lock, deadline, [&] { return lookup->result.has_value(); }))
            return std::unexpected("name lookup timed out");
        return *lookup->result;
    }

  private:
    BlockingLookup lookup_;
    std::size_t max_lookups_;
    std::shared_ptr<Shared> shared_;
};

}  // namespace

std::shared_ptr<HostResolver> make_threaded_host_resolver(BlockingLookup lookup,
                                                          std::size_t max_lookups) {
    return std::make_shared<ThreadedHostResolver>(std::move(lookup), max_lookups);
}

std::shared_ptr<HostResolver> make_system_host_resolver() {
    return make_threaded_host_resolver(system_lookup, 8);
}

}  // namespace velka::platform
