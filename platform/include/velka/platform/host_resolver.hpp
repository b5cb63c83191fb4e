#pragma once

// Name resolution through the system resolver, bounded in time. A lookup that outlasts its limit
// is given up by the caller but keeps running on its thread until the system answers; callers
// that ask for the same name meanwhile wait on that lookup instead of starting another, and at
// most a fixed number of lookups run at once, so a dead resolver never piles up threads.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace velka::platform {

struct IpAddress {
    enum class Family : std::uint8_t { V4, V6 };
    Family family = Family::V4;
    // Dotted decimal for IPv4; the standard text form, without brackets, for IPv6.
    std::string text;

    bool operator==(const IpAddress&) const = default;
};

using ResolveResult = std::expected<std::vector<IpAddress>, std::string>;

class HostResolver {
  public:
    virtual ~HostResolver() = default;
    // The addresses of `host` as a connection target on `port` (TCP), in the resolver's order;
    // an error text when the lookup fails or has not ended within `timeout`.
    virtual ResolveResult resolve(std::string_view host, std::uint16_t port,
                                  std::chrono::milliseconds timeout) = 0;
};

// One blocking lookup, as the system resolver does it.
using BlockingLookup = std::function<ResolveResult(const std::string& host, std::uint16_t port)>;

// Runs each `lookup` on a thread of its own under the rules above, with at most `max_lookups`
// running at once; a further name fails at once while they all run.
std::shared_ptr<HostResolver> make_threaded_host_resolver(BlockingLookup lookup,
                                                          std::size_t max_lookups);

// The system resolver (getaddrinfo), at most 8 lookups at once.
std::shared_ptr<HostResolver> make_system_host_resolver();

// The system's blocking lookup itself.
ResolveResult system_lookup(const std::string& host, std::uint16_t port);

}  // namespace velka::platform
