/*
 * Classifies addresses by their leading text, without parsing them as URLs. The page's own origin
 * is tested first, then the web schemes, and what is left is refused.
 */
#include "page/origin.hpp"

#include <algorithm>
#include <array>
#include <cctype>

namespace velka::app {
namespace {

bool starts_with_nocase(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() &&
           std::equal(prefix.begin(), prefix.end(), text.begin(), [](char a, char b) {
               // The cast matters because `tolower` is undefined for negative char values.
               return std::tolower(static_cast<unsigned char>(a)) ==
                      std::tolower(static_cast<unsigned char>(b));
           });
}

}  // namespace

bool is_app_origin(std::string_view uri) {
    // "velka://app.other/" or "velka://app@other/" must not pass, hence the exact end of the host.
    if (!uri.starts_with(kAppOrigin)) return false;
    const std::string_view rest = uri.substr(kAppOrigin.size());
    return rest.empty() || rest.front() == '/';
}

Navigation decide_navigation(std::string_view uri) {
    if (is_app_origin(uri)) return Navigation::Allow;
    static constexpr std::array<std::string_view, 2> kWebSchemes{"http://", "https://"};
    for (std::string_view scheme : kWebSchemes)
        if (starts_with_nocase(uri, scheme) && uri.size() > scheme.size())
            return Navigation::OpenExternal;
    return Navigation::Refuse;
}

}  // namespace velka::app
