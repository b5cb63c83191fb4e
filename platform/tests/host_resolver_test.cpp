#include "velka/platform/host_resolver.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace velka::platform {
namespace {

using namespace std::chrono_literals;
using Family = IpAddress::Family;

// A blocking lookup that answers only when the test opens the gate; counts the lookups started.
// Lookup threads hold the gate, since they may end after the test.
class Gate : public std::enable_shared_from_this<Gate> {
  public:
    BlockingLookup lookup() {
        return
            [self = shared_from_this()](const std::string& host, std::uint16_t) -> ResolveResult {
                std::unique_lock lock(self->mutex_);
                self->started_.push_back(host);
                self->changed_.notify_all();
                self->opened_.wait(lock, [&] { return self->open_; });
                return std::vector<IpAddress>{{Family::V4, "192.0.2.1"}};
            };
    }
    void open() {
        std::lock_guard lock(mutex_);
        open_ = true;
        opened_.notify_all();
    }
    std::vector<std::string> started() {
        std::lock_guard lock(mutex_);
        return started_;
    }
    // The count once at least `n` lookups began (or after 10 s): a lookup thread may start late on
    // a loaded machine.
    std::size_t wait_started(std::size_t n) {
        std::unique_lock lock(mutex_);
        changed_.wait_for(lock, 10s, [&] { return started_.size() >= n; });
        return started_.size();
    }

  private:
    std::mutex mutex_;
    std::condition_variable opened_;
    std::condition_variable changed_;
    bool open_ = false;
    std::vector<std::string> started_;
};

TEST(HostResolverTest, SystemResolverFindsLocalhostAndRefusesANulInTheName) {
    auto resolver = make_system_host_resolver();
    auto found = resolver->resolve("localhost", 443, 4s);
    ASSERT_TRUE(found.has_value()) << found.error();
    ASSERT_FALSE(found->empty());
    for (const auto& a : *found)
        EXPECT_TRUE(a.text == "127.0.0.1" || a.text == "::1" || a.text.starts_with("127."))
            << a.text;
    EXPECT_FALSE(resolver->resolve(std::string("localhost\0.evil", 15), 443, 4s).has_value());
    EXPECT_FALSE(resolver->resolve("", 443, 4s).has_value());
}

TEST(HostResolverTest, SystemLookupWritesIpv6WithoutBrackets) {
    auto found = system_lookup("::1", 443);
    ASSERT_TRUE(found.has_value()) << found.error();
    ASSERT_EQ(found->size(), 1u);
    EXPECT_EQ((*found)[0], (IpAddress{Family::V6, "::1"}));
}

TEST(HostResolverTest, ALookupPastItsLimitIsJoinedNotRepeated) {
    auto gate_ptr = std::make_shared<Gate>();
    Gate& gate = *gate_ptr;
    auto resolver = make_threaded_host_resolver(gate.lookup(), 2);
    // Repeated connects to a host whose lookup hangs: one lookup thread, each caller gives up.
    for (int i = 0; i < 5; ++i) {
        const auto start = std::chrono::steady_clock::now();
        auto r = resolver->resolve("hang.example", 443, 50ms);
        EXPECT_FALSE(r.has_value());
        EXPECT_GE(std::chrono::steady_clock::now() - start, 50ms);
    }
    EXPECT_EQ(gate.wait_started(1), 1u);
    // A second hanging name fills the allowance; a third fails at once without a lookup.
    EXPECT_FALSE(resolver->resolve("hang2.example", 443, 10ms).has_value());
    const auto start = std::chrono::steady_clock::now();
    auto refused = resolver->resolve("third.example", 443, 20s);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), "too many name lookups in progress");
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
    EXPECT_EQ(gate.wait_started(2), 2u);

    // A waiter still within its limit gets the answer once the system gives it.
    std::thread opener([&] {
        std::this_thread::sleep_for(50ms);
        gate.open();
    });
    auto late = resolver->resolve("hang.example", 443, 10s);
    opener.join();
    ASSERT_TRUE(late.has_value()) << late.error();
    EXPECT_EQ(late->front().text, "192.0.2.1");
    // Finished lookups free their places.
    for (int i = 0; i < 100 && gate.started().size() < 3; ++i) {
        auto r = resolver->resolve("third.example", 443, 1s);
        if (r) break;
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_EQ(gate.started().size(), 3u);
}

TEST(HostResolverTest, LookupThreadsOutliveTheResolver) {
    auto gate = std::make_shared<Gate>();
    {
        auto resolver = make_threaded_host_resolver(gate->lookup(), 4);
        EXPECT_FALSE(resolver->resolve("slow.example", 443, 10ms).has_value());
    }
    for (int i = 0; i < 500 && gate->started().empty(); ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(gate->started().size(), 1u);
    // The detached lookup ends on its own and still finds everything it touches.
    gate->open();
}

}  // namespace
}  // namespace velka::platform
