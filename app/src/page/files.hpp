#pragma once

// Answers the web view's requests for the page's files from the compiled-in asset table.

#include <string_view>

namespace velka::app {

// Sent with every answer: the page runs only its own scripts and loads nothing from elsewhere,
// and its HTML sinks take only what the sanitiser's policy "velka-sanitize" made (a stray
// innerHTML throws). The front end's tests serve the page with this same policy.
inline constexpr std::string_view kContentSecurityPolicy =
    "default-src 'none'; script-src 'self'; style-src 'self' 'unsafe-inline'; "
    "img-src 'self' data:; font-src 'self'; connect-src 'none'; base-uri 'none'; "
    "form-action 'none'; require-trusted-types-for 'script'; trusted-types velka-sanitize";

struct PageFileReply {
    int status = 404;
    std::string_view content_type = "text/plain; charset=utf-8";
    std::string_view body = "not found";
};

// The file at `path` of the request `uri`; a path not in the table, or a host of the scheme other
// than the page's, is not found. The bytes point into the table and live as long as the program.
PageFileReply serve_page_file(std::string_view uri, std::string_view path);

}  // namespace velka::app
