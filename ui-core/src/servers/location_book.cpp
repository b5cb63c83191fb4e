/*
 * Remembers each location's display name and flag by its code, in memory and in "locations.json".
 * The file is read on the first find or learn; learn merges a node list, and when something
 * changed it saves the book and calls the listeners. Locations missing from a later list are kept.
 * lock_ guards the names, learn_lock_ orders whole learns, and listeners_lock_ guards the
 * callbacks.
 */
#include "velka/core/servers/location_book.hpp"

#include <tuple>

#include "velka/common/json.hpp"
#include "velka/core/local_files.hpp"
#include "velka/core/servers/node_rows.hpp"
#include "velka/platform/atomic_file.hpp"

namespace velka::core {
namespace {

// Far above the locations any backend lists; a larger file is not ours.
constexpr std::size_t kMaxFileBytes = 1024 * 1024;

std::filesystem::path book_path() {
    return local_dir() / "locations.json";
}

// One listed location as "locations.json" keeps it.
struct KeptLocation {
    std::string code;
    std::string name;
    std::string flag;

    static constexpr std::string_view json_name = "KeptLocation";
    static constexpr auto json_fields =
        std::make_tuple(common::json::field("code", &KeptLocation::code),
                        common::json::field("name", &KeptLocation::name),
                        common::json::field("flag", &KeptLocation::flag));
};

}  // namespace

// The caller must hold lock_, since this fills names_ and loaded_.
void LocationBook::load() const {
    if (loaded_) return;
    // Set before reading, so a missing or unreadable file is tried once and leaves the book empty.
    loaded_ = true;
    const auto text = platform::read_file_if_present(book_path(), kMaxFileBytes);
    if (!text || !*text) return;
    const auto kept = common::json::decode<std::vector<KeptLocation>>(**text);
    if (!kept) return;
    for (const KeptLocation& at : *kept) names_[at.code] = {at.name, at.flag};
}

std::optional<LocationBook::Name> LocationBook::find(std::string_view code) const {
    std::lock_guard guard(lock_);
    load();
    const auto it = names_.find(code);
    if (it == names_.end()) return std::nullopt;
    return it->second;
}

void LocationBook::learn(const std::vector<api::Node>& nodes) {
    // Held through the save, so an older snapshot cannot overwrite a newer one. lock_ is released
    // before the write, so find does not wait for the disk.
    std::lock_guard one_learning(learn_lock_);
    std::vector<KeptLocation> kept;
    {
        std::lock_guard guard(lock_);
        load();
        bool changed = false;
        for (auto& [code, name] : location_names(nodes)) {
            auto [known, added] = names_.try_emplace(code, name);
            if (!added && known->second == name) continue;
            known->second = std::move(name);
            changed = true;
        }
        if (!changed) return;
        kept.reserve(names_.size());
        for (const auto& [code, name] : names_) kept.push_back({code, name.first, name.second});
    }
    (void)save_local_file(book_path(), common::json::encode(kept));
    std::lock_guard guard(listeners_lock_);
    // Listeners run under listeners_lock_ while the map is being walked, so none may call its own
    // removal function from here.
    for (const auto& [id, changed] : listeners_) changed();
}

std::function<void()> LocationBook::listen(std::function<void()> changed) {
    std::lock_guard guard(listeners_lock_);
    const std::uint64_t id = next_listener_++;
    listeners_.emplace(id, std::move(changed));
    // Captures this, so the returned function must not be called after the book is destroyed.
    return [this, id] {
        std::lock_guard guard(listeners_lock_);
        listeners_.erase(id);
    };
}

}  // namespace velka::core
