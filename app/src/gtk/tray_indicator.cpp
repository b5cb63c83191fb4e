/*
 * Shows the tray icon and its menu, and lets other threads change the picture and title. `create`
 * builds everything on the main thread, storing the first picture as a file. After that the
 * setters only record a wish under `mutex_` and queue `apply_on_main`, which copies the wishes and
 * calls the indicator library. Menu clicks go the other way, from the GTK signal straight to
 * `on_menu_`. The mutex guards the wishes, the queued flag and the set of written files, while the
 * shown values need no lock because only the main thread uses them.
 */
#include "gtk/tray_indicator.hpp"

#include <fmt/format.h>
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>

#include <utility>

#include "gtk/main_thread.hpp"
#include "velka/platform/atomic_file.hpp"

namespace velka::app {
namespace {

// FNV-1a over size and pixels: the same picture always gets the same file.
std::uint64_t image_hash(const core::RgbaImage& image) {
    std::uint64_t h = 1469598103934665603ull;
    auto mix = [&h](std::uint8_t byte) {
        h ^= byte;
        h *= 1099511628211ull;
    };
    // The size goes in first, low byte first, so a 2x8 and a 4x4 picture with the same pixel bytes
    // feed different input to the hash.
    for (std::uint32_t v : {image.width, image.height})
        for (int i = 0; i < 4; ++i) mix(static_cast<std::uint8_t>(v >> (8 * i)));
    for (std::uint8_t b : image.rgba) mix(b);
    return h;
}

// Through the atomic writer: a file planted at the icon's name is replaced, never written through.
std::expected<void, std::string> write_png(const core::RgbaImage& image, const std::string& path) {
    // The product is widened to size_t before multiplying, so large sides do not wrap at 32 bits.
    // A 22x22 picture must hold exactly 1936 bytes; the pixbuf below trusts these sizes and would
    // otherwise read past the buffer.
    if (image.width == 0 || image.height == 0 ||
        image.rgba.size() != std::size_t{image.width} * image.height * 4)
        return std::unexpected("tray icon: malformed image");
    // The pixbuf borrows the pixels without copying or freeing them, so `image` must outlive it.
    // Rows are tightly packed, hence a stride of width * 4.
    GdkPixbuf* pixbuf = gdk_pixbuf_new_from_data(
        image.rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(image.width),
        static_cast<int>(image.height), static_cast<int>(image.width * 4), nullptr, nullptr);
    GError* error = nullptr;
    gchar* png = nullptr;
    gsize png_size = 0;
    const gboolean encoded =
        gdk_pixbuf_save_to_buffer(pixbuf, &png, &png_size, "png", &error, nullptr);
    g_object_unref(pixbuf);
    if (!encoded) {
        // The message is copied into `text` before the error that owns it is freed.
        std::string text = fmt::format("tray icon: {}", error ? error->message : "cannot encode");
        g_clear_error(&error);
        return std::unexpected(std::move(text));
    }
    auto written = platform::write_file_atomic(path, std::string_view(png, png_size), 0600);
    // The buffer belongs to this function, and the write above only views it, so it is freed after
    // the write and on both outcomes.
    g_free(png);
    if (!written) return std::unexpected(fmt::format("tray icon: {}", written.error()));
    return {};
}

}  // namespace

TrayIndicator::TrayIndicator(std::filesystem::path icon_dir, MenuHandler on_menu)
    : icon_dir_(std::move(icon_dir)), on_menu_(std::move(on_menu)) {}

TrayIndicator::~TrayIndicator() {
    // Still null when `create` gave up before making the indicator.
    if (indicator_) g_object_unref(indicator_);
}

std::expected<std::unique_ptr<TrayIndicator>, std::string> TrayIndicator::create(
    std::filesystem::path icon_dir, const core::RgbaImage& idle_image, MenuHandler on_menu) {
    // Owned from the start, so each early return below destroys the half-built object. The raw
    // pointer given to the menu signals stays valid when the unique_ptr is moved to the caller.
    std::unique_ptr<TrayIndicator> tray(new TrayIndicator(std::move(icon_dir), std::move(on_menu)));
    // No lock is needed here: no other thread has the object yet.
    auto idle_file = tray->icon_file_for(idle_image);
    if (!idle_file) return std::unexpected(idle_file.error());

    GtkWidget* menu = gtk_menu_new();
    GtkWidget* show_item = nullptr;
    for (const core::TrayMenuItem& item : core::tray_menu()) {
        // An empty id marks a separator, which gets no handler.
        if (item.id.empty()) {
            gtk_menu_shell_append(GTK_MENU_SHELL(menu), gtk_separator_menu_item_new());
            continue;
        }
        GtkWidget* entry = gtk_menu_item_new_with_label(std::string(item.label).c_str());
        // The id views a static table, so the pointer stays valid for the menu's life.
        g_object_set_data(G_OBJECT(entry), "velka-id", const_cast<char*>(item.id.data()));
        // The length travels beside the pointer because a string_view need not end in a NUL.
        g_object_set_data(G_OBJECT(entry), "velka-id-len",
                          GSIZE_TO_POINTER(static_cast<gsize>(item.id.size())));
        g_signal_connect(
            entry, "activate", G_CALLBACK(+[](GtkMenuItem* self, gpointer data) {
                const auto* id =
                    static_cast<const char*>(g_object_get_data(G_OBJECT(self), "velka-id"));
                const auto len =
                    GPOINTER_TO_SIZE(g_object_get_data(G_OBJECT(self), "velka-id-len"));
                static_cast<TrayIndicator*>(data)->on_menu_(std::string_view(id, len));
            }),
            tray.get());
        if (item.id == "show") show_item = entry;
        gtk_menu_shell_append(GTK_MENU_SHELL(menu), entry);
    }
    // GTK 3 widgets start hidden, so the entries must be shown explicitly.
    gtk_widget_show_all(menu);

    tray->indicator_ = app_indicator_new("velka-vpn", idle_file->c_str(),
                                         APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
    if (!tray->indicator_) return std::unexpected("tray icon: indicator not created");
    app_indicator_set_icon_full(tray->indicator_, idle_file->c_str(), "Velka VPN");
    app_indicator_set_title(tray->indicator_, std::string(core::kIdleTooltip).c_str());
    app_indicator_set_menu(tray->indicator_, GTK_MENU(menu));
    if (show_item) app_indicator_set_secondary_activate_target(tray->indicator_, show_item);
    app_indicator_set_status(tray->indicator_, APP_INDICATOR_STATUS_ACTIVE);
    // Recording the initial values as both wanted and shown keeps the first apply from sending
    // them again.
    tray->wanted_icon_ = tray->shown_icon_ = *idle_file;
    tray->wanted_title_ = tray->shown_title_ = core::kIdleTooltip;
    return tray;
}

std::expected<std::string, std::string> TrayIndicator::icon_file_for(const core::RgbaImage& image) {
    // The hash is padded to 16 hex digits: a hash of 0x2a gives "velka-tray-000000000000002a.png".
    std::string path =
        (icon_dir_ / fmt::format("velka-tray-{:016x}.png", image_hash(image))).string();
    if (written_.contains(path)) return path;
    if (auto ok = write_png(image, path); !ok) return std::unexpected(ok.error());
    // Recorded only after a successful write, so a failed picture is tried again the next time it
    // is set. Callers hold `mutex_` once the object is shared.
    written_.insert(path);
    return path;
}

void TrayIndicator::set_image(const core::RgbaImage& image) {
    {
        std::lock_guard lock(mutex_);
        auto name = icon_file_for(image);
        if (!name) return;  // a picture that cannot be shown leaves the last one
        wanted_icon_ = std::move(*name);
        // `exchange` returns the old flag: true means an apply is still pending and will read this
        // wish, so no second one is queued.
        if (std::exchange(apply_queued_, true)) return;
    }
    run_on_main([this] { apply_on_main(); });
}

void TrayIndicator::set_tooltip(std::string_view text) {
    {
        std::lock_guard lock(mutex_);
        wanted_title_ = text;
        if (std::exchange(apply_queued_, true)) return;
    }
    run_on_main([this] { apply_on_main(); });
}

// Applies the latest wish rather than the one of the call that queued it: calls queued from
// different threads may run out of order, the final state may not.
void TrayIndicator::apply_on_main() {
    std::string icon, title;
    {
        std::lock_guard lock(mutex_);
        // Cleared in the same locked section that copies the wishes. A setter that comes later
        // finds false and queues a new apply, so its value is not lost.
        apply_queued_ = false;
        icon = wanted_icon_;
        title = wanted_title_;
    }
    // Going from A to B and back to A before this runs leaves nothing to send. The library calls
    // happen outside the lock, so setters do not wait for them.
    if (icon != shown_icon_) {
        app_indicator_set_icon_full(indicator_, icon.c_str(), "Velka VPN");
        shown_icon_ = std::move(icon);
    }
    if (title != shown_title_) {
        app_indicator_set_title(indicator_, title.c_str());
        shown_title_ = std::move(title);
    }
}

}  // namespace velka::app
