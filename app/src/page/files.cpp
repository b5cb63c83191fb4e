/*
 * Checks the origin from `uri` but looks the file up by `path`; failing either returns the default
 * reply, a 404.
 */
#include "page/files.hpp"

#include "page/assets.hpp"
#include "page/origin.hpp"

namespace velka::app {

PageFileReply serve_page_file(std::string_view uri, std::string_view path) {
    if (!is_app_origin(uri)) return {};
    const Asset* asset = find_asset(path);
    if (!asset) return {};
    return {.status = 200, .content_type = content_type_for(path), .body = asset->bytes};
}

}  // namespace velka::app
