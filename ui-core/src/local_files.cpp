/*
 * Places the client's own files in the product directory, replaces them atomically when saving,
 * and sweeps up what interrupted writes left behind.
 */
#include "velka/core/local_files.hpp"

#include <system_error>

#include "velka/platform/atomic_file.hpp"
#include "velka/platform/credential_store.hpp"
#include "velka/platform/data_protection.hpp"
#include "velka/platform/paths.hpp"

namespace velka::core {

// A failure to create the directory is dropped here; the path is returned anyway, and the later
// read or write reports the trouble.
std::filesystem::path local_dir() {
    auto dir = platform::product_dir();
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    return dir;
}

std::filesystem::path settings_path() {
    return local_dir() / "settings.json";
}

std::filesystem::path split_config_path() {
    return local_dir() / "split.json";
}

void clear_interrupted_writes() {
    constexpr std::chrono::seconds kLeftAlone{60};
    // Uses product_dir() and not local_dir(), so the sweep does not create the directory.
    platform::remove_interrupted_writes(platform::product_dir(), kLeftAlone);
    platform::remove_interrupted_writes(platform::default_credential_dir(), kLeftAlone);
    platform::remove_interrupted_key_writes(platform::default_data_key_file(), kLeftAlone);
}

std::expected<void, std::string> save_local_file(const std::filesystem::path& path,
                                                 std::string_view text) {
    // Mode 0600 limits the file to its owner.
    return platform::write_file_atomic(path, text, 0600);
}

}  // namespace velka::core
