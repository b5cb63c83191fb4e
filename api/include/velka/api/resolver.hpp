#pragma once

// Which backend origin ("https://host", no path) each request goes to: the last origin that
// answered, the built-in one, then the alternatives of the signed endpoint list, all kept in
// `backend_resolver.json`.

#include <chrono>
#include <filesystem>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

namespace velka::api {

inline constexpr std::size_t kMaxEndpoints = 5;

class Resolver {
  public:
    // Loads the file at `cache_path` when given; a missing or malformed file gives an empty
    // resolver. `list_key_pem` is the public key the signed list must verify against (empty: the
    // key compiled into the program). Writes nothing.
    Resolver(std::string_view builtin, std::optional<std::filesystem::path> cache_path,
             std::string list_key_pem = {});

    // Origins to try, in order: last good, built-in, alternatives; no duplicates, never empty.
    std::vector<std::string> candidates() const;
    // The last good origin, else the built-in one.
    std::string current_base() const;
    // Remembers the origin that answered; saves the file only when the value changed.
    void mark_good(std::string_view origin);
    // Installs the list of a token that passes `verify_endpoint_list`; true when installed.
    bool apply_signed_endpoints(std::string_view token);
    // Writes the file from a snapshot; errors are ignored.
    void save_store_file() const;

    const std::string& builtin() const { return builtin_; }
    std::vector<std::string> endpoints() const;
    std::optional<std::string> last_good() const;

  private:
    std::string builtin_;
    std::optional<std::filesystem::path> cache_path_;
    std::string list_key_pem_;
    mutable std::mutex save_mutex_;
    mutable std::shared_mutex endpoints_mutex_;
    std::vector<std::string> endpoints_;
    mutable std::shared_mutex last_good_mutex_;
    std::optional<std::string> last_good_;
};

// "https://" + a non-empty host of ASCII letters, digits, '.' and '-' (trailing '/' removed), or
// nothing. Ports, paths, user parts and other schemes are refused.
std::optional<std::string> normalize_endpoint(std::string_view text);

// The alternatives of a signed endpoint list, or nothing when the token is refused. Accepted only
// with "alg" RS256, a valid signature by `public_key_pem`, an "exp" not before `now` and no
// string "aud".
std::optional<std::vector<std::string>> verify_endpoint_list(
    std::string_view token, std::string_view public_key_pem,
    std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

// The endpoint-list key compiled into this build.
std::string_view compiled_endpoint_list_key();

}  // namespace velka::api
