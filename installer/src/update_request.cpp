/*
 * Reads the helper's command line into an UpdateRequest and converts semantic versions to Debian's
 * spelling. The checks here look at the text alone; the package file is not opened and the
 * signature is not decoded.
 */
#include "velka/installer/update_request.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <optional>

namespace velka::installer {
namespace {

constexpr std::size_t kMaxVersion = 64;
// A signature file is a few hundred bytes; its trusted comment is the only free part.
constexpr std::size_t kMaxSignature = 64 * 1024;

std::string usage_text() {
    return fmt::format("использование: {} --package ПУТЬ --signature ПОДПИСЬ --version ВЕРСИЯ",
                       kHelperProgram);
}

// "~" is not accepted, so an offer cannot arrive already in Debian's spelling; debian_version
// makes that change later.
bool version_char(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '.' ||
           c == '-' || c == '+';
}

}  // namespace

std::expected<UpdateRequest, std::string> parse_update_request(
    std::span<const std::string_view> args) {
    constexpr std::array<std::string_view, 3> kOptions{"--package", "--signature", "--version"};
    std::array<std::optional<std::string_view>, 3> values;
    // Three options with a value each make six arguments. As unknown and repeated options are
    // refused below, a finished loop has filled all three slots, and they can be dereferenced
    // without a test.
    if (args.size() != 2 * kOptions.size()) return std::unexpected(usage_text());
    for (std::size_t i = 0; i < args.size(); i += 2) {
        const auto* option = std::ranges::find(kOptions, args[i]);
        if (option == kOptions.end()) return std::unexpected(usage_text());
        auto& slot = values[static_cast<std::size_t>(option - kOptions.begin())];
        // Refusing empty values here also lets the version check call front() later.
        if (slot || args[i + 1].empty()) return std::unexpected(usage_text());
        slot = args[i + 1];
    }
    UpdateRequest request{std::filesystem::path(*values[0]), std::string(*values[1]),
                          std::string(*values[2])};
    // A relative path would be resolved against a folder the caller chose.
    if (!request.package.is_absolute())
        return std::unexpected(
            fmt::format("путь к пакету должен быть абсолютным: {}", request.package.string()));
    if (request.signature.size() > kMaxSignature)
        return std::unexpected(std::string("подпись слишком длинная"));
    const std::string_view v = request.version;
    if (v.size() > kMaxVersion || v.front() < '0' || v.front() > '9' ||
        !std::ranges::all_of(v, version_char))
        return std::unexpected(fmt::format("недопустимая версия: {}", v));
    return request;
}

std::string debian_version(std::string_view semantic_version) {
    std::string out(semantic_version);
    // Build metadata after "+" may hold dashes of its own.
    const auto dash = out.find('-');
    // Without a "+", find gives npos, which is above any index, so 0.2.33-rc.1 becomes
    // 0.2.33~rc.1. In 1.0+a-b the dash at 5 follows the plus at 3 and stays.
    if (dash != std::string::npos && dash < out.find('+')) out[dash] = '~';
    return out;
}

}  // namespace velka::installer
