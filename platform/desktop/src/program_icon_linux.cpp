/*
 * Finds the icon of an installed program and turns it into a PNG data URL. icon_urls first answers
 * from its cache; for the remaining programs it builds an EntryIndex, which maps an executable to
 * an Icon value, and an IconTheme, which maps that value to a file, and icon_data_url then scales
 * and encodes the picture. Both indexes are read from disk for that one call and dropped after it,
 * while the answers, misses included, stay in the cache. The order of the data folders matters
 * throughout, as earlier ones take precedence.
 */
#include "velka/platform/program_icon.hpp"

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gio/gio.h>
#include <glib.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <memory>
#include <set>
#include <string_view>
#include <system_error>

#include "velka/platform/atomic_file.hpp"
#include "velka/platform/desktop_entry.hpp"
#include "velka/platform/user.hpp"

namespace velka::platform {
namespace {

namespace fs = std::filesystem;

// Desktop entries and theme indexes are small; an icon file beyond these is not an icon.
constexpr std::size_t kMaxKeyFileBytes = 1 << 20;
constexpr std::size_t kMaxImageBytes = 4 << 20;
constexpr std::string_view kTheme = "hicolor";
constexpr std::string_view kExtensions[] = {".png", ".svg", ".xpm"};

// Owns a GLib object with the free function as part of the type, so the pointer carries no extra
// state. unique_ptr does not call the function on null, so failed calls can be wrapped directly.
template <typename T, auto Free>
using GUnique = std::unique_ptr<T, decltype([](T* p) { Free(p); })>;
using KeyFile = GUnique<GKeyFile, g_key_file_free>;
using Text = GUnique<gchar, g_free>;
using TextList = GUnique<gchar*, g_strfreev>;
using Object = GUnique<void, g_object_unref>;

// A key file (desktop entry, theme index) read with a cap; none when it cannot be read or parsed.
KeyFile load_key_file(const fs::path& path) {
    auto text = read_file(path, kMaxKeyFileBytes);
    if (!text) return nullptr;
    KeyFile file(g_key_file_new());
    // Theme indexes separate their lists with commas, where GKeyFile expects semicolons. Desktop
    // entries load through here too, but only single values are read from them, so the separator
    // does not affect them.
    g_key_file_set_list_separator(file.get(), ',');
    if (!g_key_file_load_from_data(file.get(), text->data(), text->size(), G_KEY_FILE_NONE,
                                   nullptr))
        return nullptr;
    return file;
}

std::optional<std::string> key_string(GKeyFile* file, const char* group, const char* key) {
    Text value(g_key_file_get_string(file, group, key, nullptr));
    if (!value) return std::nullopt;
    return std::string(value.get());
}

int key_int(GKeyFile* file, const char* group, const char* key, int fallback) {
    // A failed read returns 0, the same as a real 0, so only the error tells when the fallback
    // applies.
    GError* error = nullptr;
    const int value = g_key_file_get_integer(file, group, key, &error);
    if (error) {
        g_error_free(error);
        return fallback;
    }
    return value;
}

// The program an Exec line starts: its first word by the Exec quoting rules, past an "env" with
// its variable assignments.
std::optional<std::string> exec_program(const std::string& exec) {
    gchar** argv = nullptr;
    if (!g_shell_parse_argv(exec.c_str(), nullptr, &argv, nullptr)) return std::nullopt;
    TextList words(argv);
    std::size_t at = 0;
    // In "env A=1 B=2 viewer %U" the index moves past "env" and both assignments and stops at
    // "viewer". A line with nothing after the assignments names no program.
    if (words.get()[0] && std::string_view(words.get()[0]) == "env")
        for (++at; words.get()[at] &&
                   std::string_view(words.get()[at]).find('=') != std::string_view::npos;)
            ++at;
    if (!words.get()[at]) return std::nullopt;
    return std::string(words.get()[at]);
}

// One program a desktop entry names, as a file (symlinks resolved) and by its base names.
struct EntryProgram {
    std::string resolved;  // empty when the file is not there
    // The base name as written and, when the file was found, that of the file it resolves to.
    std::set<std::string, std::less<>> names;
};

struct AppEntry {
    std::string stem;  // the desktop file's id without ".desktop"
    std::vector<EntryProgram> programs;
    std::string icon;
};

// Reads the usable desktop entries of all data folders once, at construction, and then answers
// lookups from memory. Entries keep the order of the folders and, within a folder, of their sorted
// paths; that order settles which of several name matches wins.
class EntryIndex {
  public:
    explicit EntryIndex(const IconFolders& folders) {
        std::set<std::string, std::less<>> ids;
        for (const fs::path& data : folders.data_dirs) {
            const fs::path apps = data / "applications";
            std::vector<fs::path> files;
            std::error_code ec;
            // A missing folder or a failed step sets the error and ends the walk; the files found
            // until then are still used.
            for (fs::recursive_directory_iterator it(apps, ec), end; !ec && it != end;
                 it.increment(ec))
                if (it->path().extension() == ".desktop") files.push_back(it->path());
            // A directory walk has no fixed order; sorting makes the choice between entries that
            // match equally well the same each time.
            std::ranges::sort(files);
            for (const fs::path& file : files) {
                // The desktop file id: the path below "applications" with "-" for each "/".
                std::string id = file.lexically_relative(apps).string();
                // For example, "kde/viewer.desktop" becomes "kde-viewer.desktop".
                std::ranges::replace(id, '/', '-');
                // An entry of an earlier folder hides those of later ones, readable or not.
                if (!ids.insert(id).second) continue;
                if (auto entry = read_entry(file, id, folders)) entries_.push_back(*entry);
            }
        }
    }

    // The icon named by the entry that starts this program: one whose program is this very file
    // first, else one whose program or file id has the program's base name.
    std::optional<std::string> icon_for(const fs::path& executable) const {
        // The path is compared as text with resolved paths, so one that runs through a symbolic
        // link can match by name only.
        const std::string path = executable.string();
        const std::string name = executable.filename().string();
        const AppEntry* by_name = nullptr;
        for (const AppEntry& entry : entries_) {
            for (const EntryProgram& program : entry.programs) {
                if (program.resolved == path) return entry.icon;
                // The first name match is remembered but the scan goes on, because a later entry
                // may start this very file and that outranks any name.
                if (!by_name && program.names.contains(name)) by_name = &entry;
            }
            if (!by_name && entry.stem == name) by_name = &entry;
        }
        if (by_name) return by_name->icon;
        return std::nullopt;
    }

  private:
    static std::optional<AppEntry> read_entry(const fs::path& file, std::string_view id,
                                              const IconFolders& folders) {
        KeyFile key_file = load_key_file(file);
        if (!key_file) return std::nullopt;
        GKeyFile* kf = key_file.get();
        constexpr const char* kGroup = "Desktop Entry";
        // An entry without a Type compares unequal too and is dropped.
        if (key_string(kf, kGroup, "Type") != "Application") return std::nullopt;
        // The id was already taken by the caller, so a user's copy marked Hidden also removes the
        // system's entry of the same id.
        if (g_key_file_get_boolean(kf, kGroup, "Hidden", nullptr)) return std::nullopt;
        auto icon = key_string(kf, kGroup, "Icon");
        if (!icon || icon->empty()) return std::nullopt;
        // The 8 characters cut off are ".desktop", which every id ends in because the walk
        // collects only such files.
        AppEntry entry{std::string(id.substr(0, id.size() - 8)), {}, std::move(*icon)};
        for (const char* key : {"Exec", "TryExec"}) {
            auto value = key_string(kf, kGroup, key);
            if (!value) continue;
            // Exec is a command line and has to be split, while TryExec is just a program. If
            // neither gives one, the entry is kept and can still match by its file id.
            auto program = std::string_view(key) == "Exec" ? exec_program(*value) : value;
            if (program && !program->empty()) entry.programs.push_back(locate(*program, folders));
        }
        return entry;
    }

    // Turns a program as an entry writes it into its file and names. If /usr/bin/viewer links to
    // /opt/viewer/viewer-bin, the resolved path is the latter and the names are "viewer" and
    // "viewer-bin". A relative path with a slash is not looked up and leaves only its base name.
    static EntryProgram locate(const std::string& program, const IconFolders& folders) {
        EntryProgram out;
        out.names.insert(fs::path(program).filename().string());
        std::optional<fs::path> file;
        if (fs::path(program).is_absolute()) {
            file = program;
        } else if (program.find('/') == std::string::npos) {
            // The first folder that has the file wins, as when a shell looks a command up.
            for (const fs::path& dir : folders.program_dirs) {
                std::error_code ec;
                if (fs::is_regular_file(dir / program, ec)) {
                    file = dir / program;
                    break;
                }
            }
        }
        std::error_code ec;
        if (file && fs::is_regular_file(*file, ec)) {
            const fs::path resolved = fs::canonical(*file, ec);
            if (!ec) {
                out.resolved = resolved.string();
                out.names.insert(resolved.filename().string());
            }
        }
        return out;
    }

    std::vector<AppEntry> entries_;
};

// One folder of an icon theme as its index describes it.
struct ThemeDir {
    std::string name;
    int size = 0, scale = 1, min = 0, max = 0, threshold = 2;
    enum class Type { Fixed, Scalable, Threshold } type = Type::Threshold;

    // Whether icons of this folder suit the wanted size without a search for the closest. A
    // Threshold folder of size 32 and threshold 2 takes 30 to 34; scaled folders never match and
    // can only be chosen by distance.
    bool matches(int want) const {
        if (scale != 1) return false;
        switch (type) {
            case Type::Fixed:
                return size == want;
            case Type::Scalable:
                return min <= want && want <= max;
            case Type::Threshold:
                return size - threshold <= want && want <= size + threshold;
        }
        return false;
    }

    // How many pixels the folder's sizes, multiplied by its scale, lie from the wanted one. For 32
    // with a threshold of 2, a folder of size 24 reaches 26 and is 6 away, while one of size 48
    // starts at 46 and is 14 away, so the smaller is preferred.
    int distance(int want) const {
        const auto low = [&](int edge) { return want < edge ? edge - want : 0; };
        const auto high = [&](int edge) { return want > edge ? want - edge : 0; };
        switch (type) {
            case Type::Fixed:
                return std::abs(size * scale - want);
            case Type::Scalable:
                return low(min * scale) + high(max * scale);
            case Type::Threshold:
                return low((size - threshold) * scale) + high((size + threshold) * scale);
        }
        return INT_MAX;
    }
};

// Holds the folders to search and the size rules from the theme's index, both fixed at
// construction. Without a readable index there are no theme folders to try, and names are found
// among the pixmaps only.
class IconTheme {
  public:
    explicit IconTheme(const IconFolders& folders) {
        if (folders.home_icons) bases_.push_back(*folders.home_icons);
        for (const fs::path& data : folders.data_dirs) bases_.push_back(data / "icons");
        for (const fs::path& data : folders.data_dirs) pixmaps_.push_back(data / "pixmaps");
        // The index of the first base folder that has one describes the theme.
        for (const fs::path& base : bases_)
            if (KeyFile index = load_key_file(base / kTheme / "index.theme")) {
                read_dirs(index.get());
                break;
            }
    }

    // The file of an icon by its Icon value: a path as it stands, a name from the theme (a folder
    // of the size wanted, else the closest) or the pixmaps.
    std::optional<fs::path> find(const std::string& icon) const {
        std::error_code ec;
        // An absolute path is final: when the file is missing, no search by name follows.
        if (fs::path(icon).is_absolute())
            return fs::is_regular_file(icon, ec) ? std::optional<fs::path>(icon) : std::nullopt;
        // A name with a slash could lead out of the theme's folders, so it is not searched for.
        if (icon.find('/') != std::string::npos) return std::nullopt;
        // Only the listed extensions are cut: "viewer.png" becomes "viewer", while
        // "org.example.Viewer" keeps its dots.
        std::string name = icon;
        // Older entries name the file; the theme is asked by the bare name.
        for (std::string_view ext : kExtensions)
            if (name.size() > ext.size() && name.ends_with(ext))
                name.resize(name.size() - ext.size());
        std::optional<fs::path> closest;
        int closest_distance = INT_MAX;
        // The theme's folders form the outer loop, so the order in the index decides between two
        // that suit the size; the base folders decide only within one of them, the user's own
        // first.
        for (const ThemeDir& dir : dirs_)
            for (const fs::path& base : bases_)
                for (std::string_view ext : kExtensions) {
                    fs::path file = base / kTheme / dir.name / (name + std::string(ext));
                    if (!fs::is_regular_file(file, ec)) continue;
                    if (dir.matches(kProgramIconSize)) return file;
                    // Strictly smaller, so of equally distant files the first found stays.
                    if (const int d = dir.distance(kProgramIconSize); d < closest_distance) {
                        closest_distance = d;
                        closest = std::move(file);
                    }
                }
        // Any icon of the theme is preferred to a pixmap, however far its size is from the wanted
        // one.
        if (closest) return closest;
        for (const fs::path& dir : pixmaps_) {
            // The names differ when an extension was cut, and then the file is tried exactly as
            // the entry wrote it before the other extensions.
            if (name != icon && fs::is_regular_file(dir / icon, ec)) return dir / icon;
            for (std::string_view ext : kExtensions)
                if (fs::is_regular_file(dir / (name + std::string(ext)), ec))
                    return dir / (name + std::string(ext));
        }
        return std::nullopt;
    }

  private:
    void read_dirs(GKeyFile* index) {
        for (const char* key : {"Directories", "ScaledDirectories"}) {
            TextList names(g_key_file_get_string_list(index, "Icon Theme", key, nullptr, nullptr));
            // A key missing from the index gives a null list, which the loop condition takes as
            // empty.
            for (gchar** name = names.get(); name && *name; ++name) {
                // A listed folder without a group of its own has no size to go by.
                if (!g_key_file_has_group(index, *name)) continue;
                ThemeDir dir;
                dir.name = *name;
                // Size is read first because it stands in for a missing MinSize or MaxSize: a
                // Scalable folder with only Size=48 covers exactly 48.
                dir.size = key_int(index, *name, "Size", 0);
                dir.scale = key_int(index, *name, "Scale", 1);
                dir.min = key_int(index, *name, "MinSize", dir.size);
                dir.max = key_int(index, *name, "MaxSize", dir.size);
                dir.threshold = key_int(index, *name, "Threshold", 2);
                const auto type = key_string(index, *name, "Type");
                dir.type = type == "Fixed"      ? ThemeDir::Type::Fixed
                           : type == "Scalable" ? ThemeDir::Type::Scalable
                                                : ThemeDir::Type::Threshold;
                // A missing or unreadable Size has become 0 and drops the folder. Names with ".."
                // are dropped so that the paths built from them stay below the theme.
                if (dir.size > 0 && dir.name.find("..") == std::string::npos)
                    dirs_.push_back(std::move(dir));
            }
        }
    }

    std::vector<fs::path> bases_, pixmaps_;
    std::vector<ThemeDir> dirs_;
};

// The picture scaled to fit the icon size, with an alpha channel, as a PNG data URL.
std::optional<std::string> icon_data_url(const fs::path& file) {
    auto bytes = read_file(file, kMaxImageBytes);
    if (!bytes || bytes->empty()) return std::nullopt;
    // The stream reads from the string without copying it, so the bytes must live as long as the
    // stream does.
    Object stream(g_memory_input_stream_new_from_data(bytes->data(),
                                                      static_cast<gssize>(bytes->size()), nullptr));
    // TRUE keeps the proportions: a picture of 64 by 32 comes out as 32 by 16.
    GdkPixbuf* loaded = gdk_pixbuf_new_from_stream_at_scale(
        G_INPUT_STREAM(stream.get()), kProgramIconSize, kProgramIconSize, TRUE, nullptr, nullptr);
    if (!loaded) return std::nullopt;
    // This makes a new picture, so the loaded one is released at once. With FALSE no color is
    // turned transparent and the three zeros have no effect.
    Object picture(gdk_pixbuf_add_alpha(loaded, FALSE, 0, 0, 0));
    g_object_unref(loaded);
    if (!picture) return std::nullopt;
    gchar* png = nullptr;
    gsize png_size = 0;
    if (!gdk_pixbuf_save_to_buffer(GDK_PIXBUF(picture.get()), &png, &png_size, "png", nullptr,
                                   nullptr))
        return std::nullopt;
    // The buffer exists only once saving has succeeded, so it gets its owner here.
    Text png_owner(png);
    Text encoded(g_base64_encode(reinterpret_cast<const guchar*>(png), png_size));
    return "data:image/png;base64," + std::string(encoded.get());
}

}  // namespace

IconFolders icon_folders_from_environment() {
    IconFolders folders;
    // The user's folder goes first, so its entries and icons take precedence over the system's.
    folders.data_dirs.push_back(user_data_dir());
    for (fs::path& dir : system_data_dirs()) folders.data_dirs.push_back(std::move(dir));
    folders.program_dirs = absolute_folders(std::getenv("PATH"), {"/usr/local/bin", "/usr/bin"});
    folders.home_icons = home_dir() / ".icons";
    return folders;
}

std::vector<std::optional<std::string>> ProgramIcons::icon_urls(
    const std::vector<fs::path>& executables) {
    std::vector<std::optional<std::string>> out(executables.size());
    // Positions rather than paths are kept, so answers land in the order asked and a program
    // listed twice gets both of its places filled.
    std::vector<std::size_t> unknown;
    {
        std::lock_guard lock(mutex_);
        for (std::size_t i = 0; i < executables.size(); ++i) {
            // A program without an icon is also in the map, with an empty answer, and is not
            // searched for again.
            if (auto it = known_.find(executables[i].string()); it != known_.end())
                out[i] = it->second;
            else
                unknown.push_back(i);
        }
    }
    // When every program is known, the call ends without touching the disk.
    if (unknown.empty()) return out;
    // Read without the lock: two calls at once may both look a program up, to the same answer.
    const EntryIndex entries(folders_);
    const IconTheme theme(folders_);
    for (std::size_t i : unknown) {
        if (auto icon = entries.icon_for(executables[i]))
            if (auto file = theme.find(*icon)) out[i] = icon_data_url(*file);
    }
    std::lock_guard lock(mutex_);
    // A call running at the same time may have stored the same program already; its answer is
    // simply replaced.
    for (std::size_t i : unknown) known_.insert_or_assign(executables[i].string(), out[i]);
    return out;
}

}  // namespace velka::platform
