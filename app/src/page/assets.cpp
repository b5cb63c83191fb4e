/*
 * Finds compiled-in page files by a linear scan of the table, and picks content types from the
 * path's suffix alone, whether or not such a file exists.
 */
#include "page/assets.hpp"

#include <array>
#include <utility>

namespace velka::app {

const Asset* find_asset(std::string_view path) {
    for (const Asset& a : asset_table())
        if (a.path == path) return &a;
    return nullptr;
}

std::string_view content_type_for(std::string_view path) {
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 10> kTypes{{
        {".html", "text/html; charset=utf-8"},
        {".js", "text/javascript; charset=utf-8"},
        {".css", "text/css; charset=utf-8"},
        {".svg", "image/svg+xml"},
        {".png", "image/png"},
        {".webp", "image/webp"},
        {".ico", "image/x-icon"},
        {".json", "application/json"},
        {".woff2", "font/woff2"},
        {".map", "application/json"},
    }};
    // Suffixes match case-sensitively, and "/data.json" does not end with ".js", so the order of
    // these entries does not matter.
    for (const auto& [ext, type] : kTypes)
        if (path.ends_with(ext)) return type;
    return "application/octet-stream";
}

}  // namespace velka::app
