#include "velka/core/tunnel/settings_store.hpp"

#include <fmt/format.h>

#include "velka/common/json.hpp"
#include "velka/core/local_files.hpp"
#include "velka/platform/atomic_file.hpp"

namespace velka::core {
namespace {

// Far above any settings file this client writes; a larger file is not ours.
constexpr std::size_t kMaxSettingsBytes = 64 * 1024;

}  // namespace

std::expected<Settings, std::string> load_settings() {
    const auto text = platform::read_file_if_present(settings_path(), kMaxSettingsBytes);
    if (!text) return std::unexpected(fmt::format("settings.json: {}", text.error()));
    if (!*text) return Settings{};
    auto settings = common::json::decode<Settings>(**text);
    return settings ? *settings : Settings{};
}

std::expected<void, std::string> save_settings(const Settings& settings) {
    return save_local_file(settings_path(), common::json::encode(settings));
}

}  // namespace velka::core
