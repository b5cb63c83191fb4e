/*
 * Builds an icon theme, desktop entries and program files in a temporary folder, then checks which
 * picture the lookup returns for a given program path. Each generated PNG has one flat colour, so
 * the first pixel of a decoded data URL reveals the source file, while its size and channel count
 * show the conversion. SetUp writes the whole tree before each fixture test, and folders() points
 * a ProgramIcons at that tree. A separate test covers the folder list taken from the environment,
 * which it changes and then puts back.
 */
#include "velka/platform/program_icon.hpp"

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <glib.h>
#include <gtest/gtest.h>

#include <fstream>

#include "velka/platform/desktop_entry.hpp"
#include "velka/test_support/temp_dir.hpp"

using namespace velka::platform;
namespace fs = std::filesystem;

namespace {

// Holds no alpha, since the channel count is checked on its own. The defaulted equality lets one
// EXPECT_EQ compare a whole colour.
struct Rgb {
    guint8 r, g, b;
    bool operator==(const Rgb&) const = default;
};

// Makes missing parent folders first, so callers can name deep paths in any order. Binary mode
// keeps odd bytes as given, and the temporary stream closes at the end of its statement, so the
// file is complete on return.
void write(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

// A square PNG of one colour, so the test can tell which file an icon was made from.
void write_png(const fs::path& path, int size, Rgb colour) {
    fs::create_directories(path.parent_path());
    GdkPixbuf* pixbuf = gdk_pixbuf_new(GDK_COLORSPACE_RGB, FALSE, 8, size, size);
    // The fill value is laid out as RRGGBBAA: kOwn {10, 20, 30} becomes 0x0A141EFF. Widening to
    // guint32 before the shift keeps a red of 200 out of an int's sign bit.
    gdk_pixbuf_fill(pixbuf, (guint32{colour.r} << 24) | (guint32{colour.g} << 16) |
                                (guint32{colour.b} << 8) | 0xFF);
    // A failed save leaves only this helper, but it marks the test as failed, so after SetUp the
    // test body does not run.
    ASSERT_TRUE(gdk_pixbuf_save(pixbuf, path.c_str(), "png", nullptr, nullptr));
    g_object_unref(pixbuf);
}

struct Decoded {
    int width = 0, height = 0, channels = 0;
    Rgb first{};
};

// The picture a data URL carries, as an image element would show it.
std::optional<Decoded> decode(const std::string& url) {
    constexpr std::string_view kPrefix = "data:image/png;base64,";
    if (!url.starts_with(kPrefix)) return std::nullopt;
    gsize size = 0;
    guchar* png = g_base64_decode(url.c_str() + kPrefix.size(), &size);
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
    // The picture counts as complete only after the close, which also reports data that was cut
    // short. The && order keeps a null loader from being used.
    const bool ok = loader && gdk_pixbuf_loader_write(loader, png, size, nullptr) &&
                    gdk_pixbuf_loader_close(loader, nullptr);
    g_free(png);
    std::optional<Decoded> out;
    // The pixbuf belongs to the loader, so its pixels must be read before the loader is released
    // below.
    if (GdkPixbuf* pixbuf = ok ? gdk_pixbuf_loader_get_pixbuf(loader) : nullptr) {
        const guint8* px = gdk_pixbuf_read_pixels(pixbuf);
        out = Decoded{gdk_pixbuf_get_width(pixbuf),
                      gdk_pixbuf_get_height(pixbuf),
                      gdk_pixbuf_get_n_channels(pixbuf),
                      {px[0], px[1], px[2]}};
    }
    if (loader) g_object_unref(loader);
    return out;
}

// One colour for each source. Icons of the same name differ by size, so taking the wrong size
// changes the colour. A flat colour is expected to survive scaling unchanged, which is why the
// comparison can be exact.
constexpr Rgb kSmall{200, 0, 0}, kExact{0, 200, 0}, kLarge{0, 0, 200}, kOwn{10, 20, 30},
    kPixmap{90, 90, 0}, kOnlyLarge{0, 120, 120};

class ProgramIconsTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // Two data folders: the user's own first, then a system one with the icon theme.
        const fs::path theme = system() / "icons" / "hicolor";
        // The scalable folder is listed but never created, although its range of 8 to 512 covers
        // the wanted size. The lookup has to get past it to the PNG folders.
        write(theme / "index.theme",
              "[Icon Theme]\nName=Hicolor\nDirectories=16x16/apps,32x32/apps,48x48/apps,"
              "scalable/apps\n\n[16x16/apps]\nSize=16\nType=Threshold\n\n[32x32/apps]\nSize=32\n"
              "Type=Threshold\n\n[48x48/apps]\nSize=48\nType=Threshold\n\n[scalable/apps]\n"
              "Size=128\nMinSize=8\nMaxSize=512\nType=Scalable\n");
        // Each name exists in three sizes, so a lookup that took the smallest or the largest file
        // would show red or blue instead of green.
        for (const char* name : {"velka-tool", "velka-wrapped", "velka-env", "velka-byid"}) {
            write_png(theme / "16x16" / "apps" / (std::string(name) + ".png"), 16, kSmall);
            write_png(theme / "32x32" / "apps" / (std::string(name) + ".png"), 32, kExact);
            write_png(theme / "48x48" / "apps" / (std::string(name) + ".png"), 48, kLarge);
        }
        write_png(theme / "48x48" / "apps" / "velka-large.png", 48, kOnlyLarge);
        write_png(system() / "pixmaps" / "velka-legacy.png", 24, kPixmap);
        write_png(tmp_.path / "own" / "picture.png", 64, kOwn);
        // Name, folder and ending are all right, so the lookup finds this file and only the
        // decoding can fail.
        write(theme / "32x32" / "apps" / "velka-broken.png", "not a picture");

        // The programs: real files, one reached through a link in the search path.
        for (const char* name : {"tool", "wrapped", "env-tool", "byid", "plain", "large", "legacy",
                                 "own", "broken", "hidden", "link-only"})
            write(programs() / name, "#!/bin/sh\n");
        fs::create_directories(tmp_.path / "bin");
        // The command name velka-tool-cmd differs from the file name tool, so matching this Exec
        // takes following the link found in program_dirs.
        fs::create_symlink(programs() / "tool", tmp_.path / "bin" / "velka-tool-cmd");

        // Callers may pass an fs::path directly, because on POSIX it converts implicitly to
        // std::string. The text in more lands in the same group, after Icon.
        const auto entry = [](const std::string& exec, const std::string& icon,
                              const std::string& more = "") {
            return "[Desktop Entry]\nType=Application\nName=X\nExec=" + exec + "\nIcon=" + icon +
                   "\n" + more;
        };
        const fs::path apps = system() / "applications";
        write(apps / "tool.desktop", entry("velka-tool-cmd %U", "velka-tool"));
        // Neither the path nor the id "wrapper" fits the tested program, which leaves the base
        // name "wrapped" as the tie.
        write(apps / "wrapper.desktop", entry("/elsewhere/bin/wrapped --flag", "velka-wrapped"));
        write(apps / "env.desktop",
              entry("env A=1 B=2 \"" + (programs() / "env-tool").string() + "\" %f", "velka-env"));
        // Under the desktop entry rules a subfolder becomes part of the id, here vendor-byid, so
        // this entry must not answer for byid. Its icon x has no file, so picking it would show up
        // as a missing icon.
        write(apps / "vendor" / "byid.desktop", entry("flatpak run org.example.Byid", "x"));
        write(apps / "byid.desktop", entry("flatpak run org.example.Byid", "velka-byid"));
        write(apps / "large.desktop", entry(programs() / "large", "velka-large"));
        write(apps / "legacy.desktop", entry(programs() / "legacy", "velka-legacy.png"));
        write(apps / "own.desktop", entry(programs() / "own", (tmp_.path / "own" / "picture.png")));
        write(apps / "broken.desktop", entry(programs() / "broken", "velka-broken"));
        // Exec and Icon would both fit, so Type=Link is what has to keep this entry out.
        write(apps / "link.desktop",
              "[Desktop Entry]\nType=Link\nURL=https://example.invalid\nIcon=velka-tool\n"
              "Exec=" +
                  (programs() / "link-only").string() + "\n");
        write(apps / "hidden.desktop", entry(programs() / "hidden", "velka-tool"));
        // The user's own entry of the same id hides the system's.
        write(home() / "applications" / "hidden.desktop", entry("x", "y", "Hidden=true\n"));
        write(apps / "noicon.desktop", entry(programs() / "plain", ""));
        // The explicit length covers two bytes that are not valid UTF-8 plus the eight characters
        // of an unclosed header. No case names this file: it only must not disturb the lookups
        // through the other entries.
        write(apps / "unreadable.desktop", std::string("\xff\xfe[Desktop", 10));
    }

    // The order is the precedence: an entry in home() hides one of the same id in system(), which
    // the hidden.desktop case relies on.
    IconFolders folders() const {
        return {.data_dirs = {home(), system()},
                .program_dirs = {tmp_.path / "bin"},
                .home_icons = std::nullopt};
    }
    fs::path home() const { return tmp_.path / "home-share"; }
    fs::path system() const { return tmp_.path / "usr-share"; }
    fs::path programs() const { return tmp_.path / "programs"; }

    velka::test::TempDir tmp_;
};

TEST_F(ProgramIconsTest, FindsEachProgramsIconTheDesktopsWay) {
    struct {
        const char* what;
        fs::path program;
        std::optional<Rgb> icon;  // none: no icon
    } cases[] = {
        {"Exec names a link in the search path to this very file; the theme's 32 px folder",
         programs() / "tool", kExact},
        {"Exec names another file of the same base name (a wrapper)", tmp_.path / "x" / "wrapped",
         kExact},
        {"Exec behind env and its assignments, quoted, with a field code", programs() / "env-tool",
         kExact},
        {"the desktop file id is the program's base name", tmp_.path / "app" / "byid", kExact},
        {"only a larger size: the closest, scaled down", programs() / "large", kOnlyLarge},
        {"an icon named with its file ending, among the pixmaps", programs() / "legacy", kPixmap},
        {"an icon given by its path", programs() / "own", kOwn},
        {"an icon file that is no picture", programs() / "broken", std::nullopt},
        {"an entry the user's own folder hides", programs() / "hidden", std::nullopt},
        {"an entry without an icon", programs() / "plain", std::nullopt},
        {"a link entry starts no program", programs() / "link-only", std::nullopt},
        {"no entry at all", "/usr/bin/velka-no-such-program", std::nullopt},
    };
    // From here on this name hides the fixture's programs(), which the table above still needed.
    // All paths go into one call, so the answers must come back in the order asked for urls[i] to
    // belong to cases[i].
    std::vector<fs::path> programs;
    for (const auto& c : cases) programs.push_back(c.program);
    ProgramIcons icons(folders());
    const auto urls = icons.icon_urls(programs);
    ASSERT_EQ(urls.size(), programs.size());
    for (std::size_t i = 0; i < programs.size(); ++i) {
        const auto& c = cases[i];
        if (!c.icon) {
            EXPECT_EQ(urls[i], std::nullopt) << c.what;
            continue;
        }
        ASSERT_TRUE(urls[i].has_value()) << c.what;
        const auto picture = decode(*urls[i]);
        ASSERT_TRUE(picture.has_value()) << c.what;
        EXPECT_EQ(picture->width, kProgramIconSize) << c.what;
        EXPECT_EQ(picture->height, kProgramIconSize) << c.what;
        // The source PNGs are written without alpha, so four channels show that the picture was
        // converted.
        EXPECT_EQ(picture->channels, 4) << c.what << ": RGBA";
        EXPECT_EQ(picture->first, *c.icon) << c.what;
    }
}

// A program's answer is kept: the entries are not read again for it, and a program met later is
// looked up with what the folders hold then.
TEST_F(ProgramIconsTest, KeepsEachProgramsAnswer) {
    ProgramIcons icons(folders());
    const fs::path tool = programs() / "tool", large = programs() / "large";
    ASSERT_TRUE(icons.icon_urls({tool})[0].has_value());
    // The icon files stay, so a missing picture for large can only come from its missing entry.
    fs::remove_all(system() / "applications");
    const auto again = icons.icon_urls({tool, large});
    EXPECT_TRUE(again[0].has_value());
    EXPECT_EQ(again[1], std::nullopt);
}

TEST(ProgramIconFolders, FollowTheEnvironmentWithItsDefaults) {
    const char* saved = std::getenv("XDG_DATA_DIRS");
    // Copied at once, because setenv may invalidate the pointer getenv returned. Afterwards saved
    // only tells whether the variable was set.
    const std::string kept = saved ? saved : "";
    // The relative item and the empty one after the last colon are both dropped, which leaves
    // /opt/share behind the user's own folder.
    setenv("XDG_DATA_DIRS", "relative:/opt/share:", 1);
    EXPECT_EQ(icon_folders_from_environment().data_dirs,
              (std::vector<fs::path>{user_data_dir(), "/opt/share"}));
    // An empty value counts like an unset one and brings in the two default folders.
    setenv("XDG_DATA_DIRS", "", 1);
    EXPECT_EQ(icon_folders_from_environment().data_dirs,
              (std::vector<fs::path>{user_data_dir(), "/usr/local/share", "/usr/share"}));
    // A variable that was unset is removed again rather than left empty, so later tests in this
    // process see the same environment.
    if (saved)
        setenv("XDG_DATA_DIRS", kept.c_str(), 1);
    else
        unsetenv("XDG_DATA_DIRS");
}

}  // namespace
