#pragma once

// The page's one origin and what the web view may do outside it.

#include <string_view>

namespace velka::app {

// The page is served under this origin; its local storage belongs to it, so it never changes.
inline constexpr std::string_view kAppScheme = "velka";
inline constexpr std::string_view kAppOrigin = "velka://app";
inline constexpr std::string_view kEntryUri = "velka://app/index.html";

// True for addresses of the page's own origin ("velka://app/..."), whatever their path.
bool is_app_origin(std::string_view uri);

enum class Navigation {
    Allow,         // the page's own files
    OpenExternal,  // an http(s) link: handed to the desktop's browser, the view stays
    Refuse,        // everything else: nothing happens
};

Navigation decide_navigation(std::string_view uri);

}  // namespace velka::app
