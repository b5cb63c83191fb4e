#pragma once

// Per-user protection of data at rest (the stand-in for DPAPI): an authenticated secret box under
// a random 32-byte key that only this user can read.

#include <chrono>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace velka::platform {

class DataProtector {
  public:
    virtual ~DataProtector() = default;
    // The sealed form of `plain`, or an error text when no key can be had.
    virtual std::expected<std::string, std::string> protect(std::string_view plain) = 0;
    // The plain data, or nothing when `sealed` does not open (tampered, foreign key, no key).
    virtual std::optional<std::string> unprotect(std::string_view sealed) = 0;
};

// The user's key file: "keys/data.key" in the product folder.
std::filesystem::path default_data_key_file();

// A protector whose key lives in `key_file` (mode 0600, its folder 0700), created on first use. A
// key file owned by another user, or that others may read, is refused. On Linux: a libsodium
// secret box.
std::shared_ptr<DataProtector> make_data_protector(std::filesystem::path key_file);

// The protector the programs use: the user's key file.
std::shared_ptr<DataProtector> make_data_protector();

// Removes the half-made keys ("<key file>.XXXXXX") that a process killed while creating the key
// left beside `key_file`, once untouched for `min_age`.
void remove_interrupted_key_writes(const std::filesystem::path& key_file,
                                   std::chrono::seconds min_age);

}  // namespace velka::platform
