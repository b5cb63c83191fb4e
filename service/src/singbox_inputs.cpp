#include "velka/service/singbox_inputs.hpp"

#include <fmt/format.h>

#include "velka/platform/files.hpp"
#include "velka/service/service_log.hpp"

namespace velka::service {
namespace {

// The copy's name: a number, then the source's name with only plain characters kept, short
// enough for any file system; the extension survives.
std::string copy_name(std::size_t number, const std::filesystem::path& source) {
    std::string name;
    for (const char c : source.filename().string()) {
        const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                           (c >= '0' && c <= '9') || c == '.' || c == '-' || c == '_';
        name.push_back(plain ? c : '_');
    }
    if (name.size() > 64) name.erase(0, name.size() - 64);
    return fmt::format("{}-{}", number, name);
}

}  // namespace

std::expected<std::string, std::string> InputCopier::copy(const std::string& source) {
    if (const auto it = done_.find(source); it != done_.end()) return it->second;
    if (!cut_short_ && bounds_.interruption && bounds_.interruption->raised())
        cut_short_ = platform::UserFileError::Kind::Interrupted;
    if (cut_short_) return std::unexpected(std::string("interrupted"));
    const auto target = dir_ / copy_name(++count_, source);
    auto copied = platform::copy_user_file(source, reader_, target, kMaxInputFileBytes, bounds_);
    if (!copied) {
        if (copied.error().kind != platform::UserFileError::Kind::Refused)
            cut_short_ = copied.error().kind;
        return std::unexpected(copied.error().message);
    }
    if (singbox_user_)
        if (auto readable = platform::set_file_reader(target, *singbox_user_); !readable)
            return std::unexpected(readable.error());
    copied_bytes_ += *copied;
    if (copied_bytes_ > kMaxInputBytes)
        return std::unexpected(
            fmt::format("the files of the configuration pass {} bytes together", kMaxInputBytes));
    return done_.emplace(source, target.string()).first->second;
}

void clear_inputs(const std::filesystem::path& inputs_dir,
                  std::optional<platform::UserId> singbox_user) {
    std::error_code ec;
    std::filesystem::remove_all(inputs_dir, ec);
    if (auto made = platform::ensure_own_folder(inputs_dir, 0700); !made)
        warn_service(fmt::format("inputs: {}", made.error()));
    else if (singbox_user)
        if (auto readable = platform::set_folder_reader(inputs_dir, *singbox_user); !readable)
            warn_service(fmt::format("inputs: {}", readable.error()));
}

}  // namespace velka::service
