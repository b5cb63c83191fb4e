#pragma once

// The names of the locations the backend listed to this client, by code: those of every list
// `get_nodes` fetched, added to those of earlier lists and kept in the product folder's
// "locations.json" for a client started again (its page may show a list it fetched before, and
// connect to one of its locations). The tunnel's watch names the location of its tunnel from it,
// and hears of each change.
//
// Lock: learn_lock_ makes learnings one at a time, so the file ends with the newest names (taken
// first); lock_ guards the names; listeners_lock_ guards the listeners and is held while they are
// called, never under lock_, so a listener that ends waits for a call under way.

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "velka/api/records/nodes.hpp"

namespace velka::core {

class LocationBook {
  public:
    // The name as shown (without its flag) and the flag.
    using Name = std::pair<std::string, std::string>;

    LocationBook() = default;
    LocationBook(const LocationBook&) = delete;
    LocationBook& operator=(const LocationBook&) = delete;

    // The name of a listed location; none when no list named it. The first use reads what an
    // earlier run kept (a file that is missing or not ours counts as nothing kept).
    std::optional<Name> find(std::string_view code) const;
    // Adds the names of a list, a location listed again taking its new name, and keeps them; the
    // listeners hear of it when a name changed. A failed write costs a client started again only
    // the names of this list.
    void learn(const std::vector<api::Node>& nodes);
    // `changed` is called after each change, on the thread that learnt it; the answer ends that,
    // waiting for a call under way (never to be called from a listener).
    std::function<void()> listen(std::function<void()> changed);

  private:
    // Reads the kept names once (under lock_).
    void load() const;

    std::mutex learn_lock_;
    mutable std::mutex lock_;
    // Under lock_.
    mutable bool loaded_ = false;
    mutable std::map<std::string, Name, std::less<>> names_;
    std::mutex listeners_lock_;
    // Under listeners_lock_.
    std::uint64_t next_listener_ = 0;
    std::map<std::uint64_t, std::function<void()>> listeners_;
};

}  // namespace velka::core
