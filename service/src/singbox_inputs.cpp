/*
 * Gives sing-box its own copies of the files a configuration names, so that it reads from one
 * folder of the service's. InputCopier copies each source once, within limits on size and time.
 * let_singbox_read grants access to what lies in the folder at that moment, so it has to follow
 * the last copy, and clear_inputs empties the folder again.
 */
#include "velka/service/singbox_inputs.hpp"

#include <fmt/format.h>

#include "velka/platform/files.hpp"
#include "velka/service/service_log.hpp"

namespace velka::service {
namespace {

// The copy's name: a number, then the source's name with only plain characters kept, short
// enough for any file system; the extension survives.
std::string copy_name(std::size_t number, const std::filesystem::path& source) {
    // Works byte by byte: number 3 and "my key.pem" give "3-my_key.pem". The number keeps files of
    // the same name from different folders apart.
    std::string name;
    for (const char c : source.filename().string()) {
        const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                           (c >= '0' && c <= '9') || c == '.' || c == '-' || c == '_';
        name.push_back(plain ? c : '_');
    }
    // Cuts from the front, since the extension is at the end: a name of 70 characters loses its
    // first 6.
    if (name.size() > 64) name.erase(0, name.size() - 64);
    return fmt::format("{}-{}", number, name);
}

}  // namespace

std::expected<std::string, std::string> InputCopier::copy(const std::string& source) {
    // A source named twice gets the path of its first copy, even after copying was cut short.
    if (const auto it = done_.find(source); it != done_.end()) return it->second;
    if (!cut_short_ && bounds_.interruption && bounds_.interruption->raised())
        cut_short_ = platform::UserFileError::Kind::Interrupted;
    if (cut_short_) return std::unexpected(std::string("interrupted"));
    const auto target = dir_ / copy_name(++count_, source);
    auto copied = platform::copy_user_file(source, reader_, target, kMaxInputFileBytes, bounds_);
    if (!copied) {
        // A refusal concerns this file alone, so later ones are still tried; other failures stop
        // all further copying.
        if (copied.error().kind != platform::UserFileError::Kind::Refused)
            cut_short_ = copied.error().kind;
        return std::unexpected(copied.error().message);
    }
    // The sum stays over the limit once passed, so later new files fail too.
    copied_bytes_ += *copied;
    if (copied_bytes_ > kMaxInputBytes)
        return std::unexpected(
            fmt::format("the files of the configuration pass {} bytes together", kMaxInputBytes));
    return done_.emplace(source, target.string()).first->second;
}

std::expected<void, std::string> let_singbox_read(const std::filesystem::path& inputs_dir,
                                                  platform::UserId singbox_user) {
    if (auto readable = platform::set_folder_reader(inputs_dir, singbox_user); !readable)
        return readable;
    // The copies of this start alone, made by root a moment ago in a folder of root's alone.
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(inputs_dir, ec))
        if (auto readable = platform::set_file_reader(entry.path(), singbox_user); !readable)
            return readable;
    // A folder that cannot be opened makes the loop above run zero times, which without this check
    // would pass for success.
    if (ec) return std::unexpected(fmt::format("{}: {}", inputs_dir.string(), ec.message()));
    return {};
}

void clear_inputs(const std::filesystem::path& inputs_dir) {
    std::error_code ec;
    std::filesystem::remove_all(inputs_dir, ec);
    if (auto made = platform::ensure_own_folder(inputs_dir, 0700); !made)
        warn_service(fmt::format("inputs: {}", made.error()));
}

}  // namespace velka::service
