/*
 * Keeps each secret in a map under its entry name, with one mutex held for each look-up or change.
 * Nothing outlives the object, so a new store starts empty.
 */
#pragma once

#include <map>
#include <mutex>
#include <string>

#include "velka/platform/credential_store.hpp"

namespace velka::platform {

// A credential store for tests: entries in memory, with the same limits and errors as the real
// stores.
class MemoryCredentialStore final : public CredentialStore {
  public:
    std::expected<std::string, CredentialError> get(std::string_view entry) override {
        std::lock_guard lock(mutex_);
        auto it = entries_.find(entry);
        if (it == entries_.end()) return std::unexpected(no_entry());
        return it->second;
    }

    std::expected<void, CredentialError> set(std::string_view entry,
                                             std::string_view secret) override {
        // Checked before the map is touched: a refused secret leaves the entry's earlier value in
        // place.
        if (auto ok = check_secret_limits(secret); !ok) return ok;
        std::lock_guard lock(mutex_);
        entries_.insert_or_assign(std::string(entry), std::string(secret));
        return {};
    }

    std::expected<void, CredentialError> remove(std::string_view entry) override {
        std::lock_guard lock(mutex_);
        // Erasing nothing counts as an error, so a second remove of the same entry fails.
        if (entries_.erase(std::string(entry)) == 0) return std::unexpected(no_entry());
        return {};
    }

  private:
    std::mutex mutex_;
    // std::less<> lets find take a string_view without building a string first.
    std::map<std::string, std::string, std::less<>> entries_;
};

}  // namespace velka::platform
