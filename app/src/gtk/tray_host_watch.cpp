/*
 * Keeps a cached answer to whether a tray host is registered with the session bus's watcher, and
 * tells its owner when that answer changes. The watcher's appearance subscribes to its signals and
 * asks for the property; each later signal asks again, and its disappearance sets the answer to
 * false. Questions are asynchronous and numbered, so a late answer cannot overwrite a newer one.
 * The X11 tray selection is not followed, only looked up when the cached answer is false.
 */
#include "gtk/tray_host_watch.hpp"

#include <X11/Xlib.h>
#include <gdk/gdkx.h>
#include <gio/gio.h>
#include <gtk/gtk.h>

#include <string>

namespace velka::app {
namespace {

constexpr const char* kWatcher = "org.kde.StatusNotifierWatcher";
constexpr const char* kWatcherPath = "/StatusNotifierWatcher";

// The X11 tray's selection on the default screen has an owner (a tray manager runs).
bool x11_tray_owned() {
    // On a display that is not X11, such as Wayland, this returns before any Xlib call. For screen
    // 0 the selection asked about is "_NET_SYSTEM_TRAY_S0".
    GdkDisplay* display = gdk_display_get_default();
    if (!display || !GDK_IS_X11_DISPLAY(display)) return false;
    const int screen = gdk_x11_screen_get_screen_number(gdk_display_get_default_screen(display));
    const std::string selection = "_NET_SYSTEM_TRAY_S" + std::to_string(screen);
    const Atom atom = gdk_x11_get_xatom_by_name_for_display(display, selection.c_str());
    return XGetSelectionOwner(GDK_DISPLAY_XDISPLAY(display), atom) != None;
}

// One answer to the question of the watch whose number is `asked`.
struct Question {
    // Not owned, and possibly destroyed by the time a cancelled call completes.
    TrayHostWatch* watch;
    unsigned long asked;
};

}  // namespace

struct TrayHostWatch::Callbacks {
    static void appeared(GDBusConnection* connection, const gchar*, const gchar* owner,
                         gpointer data) {
        auto* self = static_cast<TrayHostWatch*>(data);
        self->forget_watcher();
        self->connection_ = G_DBUS_CONNECTION(g_object_ref(connection));
        // Every signal of the watcher's object: hosts registered and unregistered, and changed
        // properties, after each of which the watcher is asked again.
        self->signal_id_ = g_dbus_connection_signal_subscribe(
            connection, owner, nullptr, nullptr, kWatcherPath, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
            &Callbacks::signal, self, nullptr);
        self->ask_watcher();
    }

    static void vanished(GDBusConnection*, const gchar*, gpointer data) {
        auto* self = static_cast<TrayHostWatch*>(data);
        self->forget_watcher();
        self->set_host(false);
    }

    static void signal(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                       GVariant*, gpointer data) {
        static_cast<TrayHostWatch*>(data)->ask_watcher();
    }

    static void answered(GObject* source, GAsyncResult* result, gpointer data) {
        auto* question = static_cast<Question*>(data);
        GError* error = nullptr;
        GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
        const bool cancelled = error && g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED);
        // Cancellation is tested first because the watch may then be gone. With questions 2 and 3
        // both out, asked_ is 3, so answer 2 is dropped. A failed call leaves `registered` false
        // and counts as no host.
        if (!cancelled && question->asked == question->watch->asked_) {
            bool registered = false;
            if (reply) {
                GVariant* value = nullptr;
                g_variant_get(reply, "(v)", &value);
                registered = g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN) &&
                             g_variant_get_boolean(value);
                g_variant_unref(value);
            }
            question->watch->set_host(registered);
        }
        if (reply) g_variant_unref(reply);
        g_clear_error(&error);
        delete question;
    }
};

TrayHostWatch::TrayHostWatch(std::function<void()> on_lost, std::function<void()> on_change)
    : on_lost_(std::move(on_lost)), on_change_(std::move(on_change)), cancel_(g_cancellable_new()) {
    watch_id_ = g_bus_watch_name(G_BUS_TYPE_SESSION, kWatcher, G_BUS_NAME_WATCHER_FLAGS_NONE,
                                 &Callbacks::appeared, &Callbacks::vanished, this, nullptr);
}

TrayHostWatch::~TrayHostWatch() {
    // Cancelling makes calls still under way finish with the cancelled error, which keeps their
    // callback away from this object.
    g_cancellable_cancel(cancel_);
    if (watch_id_) g_bus_unwatch_name(watch_id_);
    forget_watcher();
    g_object_unref(cancel_);
}

bool TrayHostWatch::tray_present() const {
    return host_ || x11_tray_owned();
}

void TrayHostWatch::ask_watcher() {
    if (!connection_) return;
    // The question is freed in `answered`, which runs for failed and cancelled calls too.
    g_dbus_connection_call(connection_, kWatcher, kWatcherPath, "org.freedesktop.DBus.Properties",
                           "Get", g_variant_new("(ss)", kWatcher, "IsStatusNotifierHostRegistered"),
                           G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE, -1, cancel_,
                           &Callbacks::answered, new Question{this, ++asked_});
}

void TrayHostWatch::set_host(bool registered) {
    const bool changed = host_ != registered;
    const bool lost = host_ && !registered;
    // Stored before the callbacks run, so that tray_present() called from one of them sees the new
    // state. A first answer of true runs only on_change_; going from true to false runs on_lost_,
    // then on_change_.
    host_ = registered;
    if (lost && on_lost_) on_lost_();
    if (changed && on_change_) on_change_();
}

void TrayHostWatch::forget_watcher() {
    ++asked_;  // answers of the watcher before count for nothing
    // Unsubscribing needs the connection, so it comes before the reference is released.
    if (signal_id_ && connection_) g_dbus_connection_signal_unsubscribe(connection_, signal_id_);
    signal_id_ = 0;
    if (connection_) g_object_unref(connection_);
    connection_ = nullptr;
}

}  // namespace velka::app
