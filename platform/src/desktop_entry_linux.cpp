#include "velka/platform/desktop_entry.hpp"

#include <cstdlib>

#include "velka/platform/user.hpp"

namespace velka::platform {
namespace {

// One Exec argument: always double-quoted, with the characters that stay special inside quotes
// escaped, then "%" doubled so it is no field code. The general string escape of the file format
// then doubles every backslash.
std::string exec_argument(std::string_view arg) {
    std::string quoted = "\"";
    for (const char c : arg) {
        if (c == '"' || c == '`' || c == '$' || c == '\\') quoted.push_back('\\');
        if (c == '%') quoted.push_back('%');
        quoted.push_back(c);
    }
    quoted.push_back('"');
    std::string out;
    for (const char c : quoted) {
        if (c == '\\') out.push_back('\\');
        out.push_back(c);
    }
    return out;
}

// A value of a plain string key: no line breaks may end up in the file.
std::string plain_value(std::string_view v) {
    std::string out;
    for (const char c : v) {
        if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c == '\\') {
            out += "\\\\";
        } else {
            out.push_back(c);
        }
    }
    return out;
}

std::filesystem::path xdg_dir(const char* var, std::filesystem::path fallback) {
    const char* v = std::getenv(var);
    if (v && v[0] == '/') return v;
    return home_dir() / fallback;
}

}  // namespace

std::string desktop_entry_text(const DesktopEntry& entry) {
    std::string text = "[Desktop Entry]\nType=Application\nVersion=1.0\n";
    text += "Name=" + plain_value(entry.name) + "\n";
    text += "Exec=" + exec_argument(entry.exec.native()) + (entry.takes_url ? " %u" : "") + "\n";
    text += "Terminal=false\n";
    if (!entry.mime_type.empty()) text += "MimeType=" + plain_value(entry.mime_type) + ";\n";
    if (entry.no_display) text += "NoDisplay=true\n";
    return text;
}

std::filesystem::path user_config_dir() {
    return xdg_dir("XDG_CONFIG_HOME", ".config");
}

std::filesystem::path user_data_dir() {
    return xdg_dir("XDG_DATA_HOME", ".local/share");
}

std::vector<std::filesystem::path> absolute_folders(const char* list,
                                                    std::initializer_list<const char*> fallback) {
    std::vector<std::filesystem::path> dirs;
    std::string_view rest = list ? list : "";
    while (!rest.empty()) {
        const auto colon = rest.find(':');
        const std::filesystem::path dir(rest.substr(0, colon));
        if (dir.is_absolute()) dirs.push_back(dir);
        rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
    }
    if (dirs.empty())
        for (const char* dir : fallback) dirs.emplace_back(dir);
    return dirs;
}

std::vector<std::filesystem::path> system_data_dirs() {
    return absolute_folders(std::getenv("XDG_DATA_DIRS"), {"/usr/local/share", "/usr/share"});
}

}  // namespace velka::platform
