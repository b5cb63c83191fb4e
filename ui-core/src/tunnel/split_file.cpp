#include "velka/core/tunnel/split_file.hpp"

#include "velka/common/utf8.hpp"
#include "velka/common/white_space.hpp"
#include "velka/core/local_files.hpp"
#include "velka/platform/atomic_file.hpp"

namespace velka::core {
namespace {

// Far above any list of rules a user composes; a larger file is not ours.
constexpr std::size_t kMaxSplitBytes = 64u * 1024u * 1024u;

}  // namespace

std::optional<std::string> read_split_config() {
    const auto text = platform::read_file(split_config_path(), kMaxSplitBytes);
    if (!text || !common::utf8_is_valid(*text)) return std::nullopt;
    const std::string_view trimmed = common::trim_white_space(*text);
    if (trimmed.empty() || trimmed == "null" || trimmed == "off") return std::nullopt;
    return std::string(trimmed);
}

}  // namespace velka::core
