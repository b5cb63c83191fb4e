#pragma once

#include <span>
#include <string_view>

namespace velka::app {

// One file of the page, by its absolute path in the page ("/index.html", "/assets/...").
struct Asset {
    std::string_view path;
    std::string_view bytes;
};

// The built front end, compiled in.
std::span<const Asset> asset_table();

// The entry for a path, or null. Paths are matched exactly.
const Asset* find_asset(std::string_view path);

// The content type that follows from the file's extension.
std::string_view content_type_for(std::string_view path);

}  // namespace velka::app
