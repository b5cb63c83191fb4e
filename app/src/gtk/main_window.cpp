#include "gtk/main_window.hpp"

#include <fmt/format.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <utility>

#include "gtk/app_icon.hpp"
#include "gtk/desktop_notifications.hpp"
#include "gtk/main_thread.hpp"
#include "page/bridge_message.hpp"
#include "page/events.hpp"
#include "page/files.hpp"
#include "page/origin.hpp"
#include "velka/common/log_store.hpp"

namespace velka::app {
namespace json = common::json;
namespace {

constexpr const char* kHandlerName = "velka";
constexpr double kMemoryPollSeconds = 180;

// One pending answer to the page; answered exactly once, on the main thread.
class PageReply {
  public:
    PageReply(WebKitScriptMessageReply* reply, JSCContext* context)
        : reply_(webkit_script_message_reply_ref(reply)),
          context_(JSC_CONTEXT(g_object_ref(context))) {}
    // The last holder may be a worker thread; WebKit's objects are let go on the main thread.
    ~PageReply() {
        run_on_main([reply = reply_, context = context_] {
            webkit_script_message_reply_unref(reply);
            g_object_unref(context);
        });
    }
    PageReply(const PageReply&) = delete;
    PageReply& operator=(const PageReply&) = delete;

    // A failed command crosses as the JSON of its code and text (the page reads it in one
    // place); the framework's own operations and the bridge's refusals answer plain text.
    void answer(const core::CommandResult& result, bool command) {
        if (!result) {
            const std::string text =
                command ? core::command_error_json(result.error()) : result.error().message;
            webkit_script_message_reply_return_error_message(reply_, text.c_str());
            return;
        }
        JSCValue* value = *result == "null" ? jsc_value_new_null(context_)
                                            : jsc_value_new_from_json(context_, result->c_str());
        if (!value) {
            webkit_script_message_reply_return_error_message(reply_, "reply is not JSON");
            return;
        }
        webkit_script_message_reply_return_value(reply_, value);
        g_object_unref(value);
    }

  private:
    WebKitScriptMessageReply* reply_;
    JSCContext* context_;
};

// Replies may come from any thread; WebKit takes them on the main thread only.
core::ReplyFn main_thread_reply(std::shared_ptr<PageReply> page_reply, bool command) {
    return [page_reply = std::move(page_reply), command](core::CommandResult result) {
        run_on_main([page_reply, command, result = std::move(result)] {
            page_reply->answer(result, command);
        });
    };
}

std::string invalid_op_arg(std::string_view key, std::string_view op) {
    return fmt::format("invalid args `{}` for operation `{}`", key, op);
}

const std::string* string_arg(const json::Value& args, std::string_view key) {
    const json::Value* v = args.find(key);
    return v ? v->as_string() : nullptr;
}

// A move that the window manager starts after the button has come up has no release to end it: a
// manager such as openbox then keeps the window on the pointer until the next click. So the move
// starts only while the primary button is still held.
void start_window_drag(GtkWindow* window) {
    GdkSeat* seat = gdk_display_get_default_seat(gtk_widget_get_display(GTK_WIDGET(window)));
    GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
    GdkWindow* surface = gtk_widget_get_window(GTK_WIDGET(window));
    if (!pointer || !surface) return;
    GdkModifierType buttons{};
    gdk_window_get_device_position(surface, pointer, nullptr, nullptr, &buttons);
    if ((buttons & GDK_BUTTON1_MASK) == 0) return;
    int x = 0, y = 0;
    gdk_device_get_position(pointer, nullptr, &x, &y);
    gtk_window_begin_move_drag(window, GDK_BUTTON_PRIMARY, x, y, GDK_CURRENT_TIME);
}

GdkPixbuf* icon_pixbuf() {
    const core::RgbaImage& icon = default_window_icon();
    GBytes* bytes = g_bytes_new_static(icon.rgba.data(), icon.rgba.size());
    GdkPixbuf* pixbuf =
        gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(icon.width),
                                  static_cast<int>(icon.height), static_cast<int>(icon.width * 4));
    g_bytes_unref(bytes);
    return pixbuf;
}

}  // namespace

struct MainWindow::Callbacks {
    static void serve(WebKitURISchemeRequest* request, gpointer) {
        const PageFileReply file = serve_page_file(webkit_uri_scheme_request_get_uri(request),
                                                   webkit_uri_scheme_request_get_path(request));
        GInputStream* stream = g_memory_input_stream_new_from_data(
            file.body.data(), static_cast<gssize>(file.body.size()), nullptr);
        WebKitURISchemeResponse* response =
            webkit_uri_scheme_response_new(stream, static_cast<gint64>(file.body.size()));
        webkit_uri_scheme_response_set_status(response, static_cast<guint>(file.status), nullptr);
        webkit_uri_scheme_response_set_content_type(response,
                                                    std::string(file.content_type).c_str());
        SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
        soup_message_headers_append(headers, "Content-Security-Policy",
                                    std::string(kContentSecurityPolicy).c_str());
        webkit_uri_scheme_response_set_http_headers(response, headers);
        webkit_uri_scheme_request_finish_with_response(request, response);
        g_object_unref(response);
        g_object_unref(stream);
    }

    static gboolean decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                  WebKitPolicyDecisionType type, gpointer data) {
        if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;  // WebKit's default
        auto* self = static_cast<MainWindow*>(data);
        WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
            WEBKIT_NAVIGATION_POLICY_DECISION(decision));
        const std::string uri =
            webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
        const Navigation verdict = decide_navigation(uri);
        // The page never opens windows of its own.
        if (verdict == Navigation::Allow && type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
            webkit_policy_decision_use(decision);
            return TRUE;
        }
        webkit_policy_decision_ignore(decision);
        if (verdict == Navigation::OpenExternal && self->hooks_.open_external)
            self->hooks_.open_external(uri);
        return TRUE;
    }

    static gboolean on_message(WebKitUserContentManager*, JSCValue* value,
                               WebKitScriptMessageReply* reply, gpointer data) {
        auto* self = static_cast<MainWindow*>(data);
        const auto page_reply = std::make_shared<PageReply>(reply, jsc_value_get_context(value));
        core::ReplyFn answer = main_thread_reply(page_reply, false);
        const char* page_uri = webkit_web_view_get_uri(self->view_);
        if (!page_uri || !is_app_origin(page_uri)) {
            common::write_log_line(
                "app", fmt::format("bridge: refused a message from {}", page_uri ? page_uri : "-"));
            answer(std::unexpected(std::string(kForeignOriginError)));
            return TRUE;
        }
        char* text = jsc_value_to_json(value, 0);
        auto message = parse_bridge_message(text ? text : "");
        g_free(text);
        if (!message) {
            answer(std::unexpected(message.error()));
            return TRUE;
        }
        if (auto* command = std::get_if<BridgeCommand>(&*message)) {
            core::ReplyFn command_answer = main_thread_reply(page_reply, true);
            if (!self->hooks_.run_command(command->name, std::move(command->args), command_answer))
                command_answer(std::unexpected(core::command_not_found(command->name)));
        } else {
            self->run_operation(std::get<BridgeOperation>(*message), std::move(answer));
        }
        return TRUE;
    }

    static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
        static_cast<MainWindow*>(data)->on_close_request();
        return TRUE;  // the window stays; it is only hidden
    }

    // Hidden to the tray, shown, minimised or restored: the page stops its animations while
    // nobody can see them, also where the desktop does not tell the web view.
    static void on_map_change(GtkWidget*, gpointer data) {
        static_cast<MainWindow*>(data)->tell_visibility();
    }
    static gboolean on_window_state(GtkWidget*, GdkEventWindowState* event, gpointer data) {
        if (event->changed_mask & GDK_WINDOW_STATE_ICONIFIED)
            static_cast<MainWindow*>(data)->tell_visibility();
        return FALSE;
    }
};

void MainWindow::tell_visibility() {
    GdkWindow* gdk_window = gtk_widget_get_window(window_);
    const bool seen = gtk_widget_get_mapped(window_) && gdk_window &&
                      !(gdk_window_get_state(gdk_window) & GDK_WINDOW_STATE_ICONIFIED);
    if (told_seen_ && *told_seen_ == seen) return;
    told_seen_ = seen;
    emit("window:visibility", seen ? "\"visible\"" : "\"hidden\"");
    if (hooks_.seen_changed) hooks_.seen_changed(seen);
}

void MainWindow::run_operation(const BridgeOperation& operation, core::ReplyFn reply) {
    switch (operation.op) {
        case FrameOp::Emit: {
            const std::string* event = string_arg(operation.args, "event");
            if (!event) return reply(std::unexpected(invalid_op_arg("event", "emit")));
            const json::Value* payload = operation.args.find("payload");
            const std::string payload_json = payload ? json::to_string(*payload) : std::string();
            if (const auto theme = theme_of_event(*event, payload_json)) {
                paint_ground(*theme);
                remember_theme(data_dir_, *theme);
            }
            emit(*event, payload_json);
            return reply(core::reply_null());
        }
        case FrameOp::WindowMinimize:
            on_minimize_request();
            return reply(core::reply_null());
        case FrameOp::WindowCanMinimize:
            return reply(core::reply_bool(can_minimize()));
        case FrameOp::WindowClose:
            on_close_request();
            return reply(core::reply_null());
        case FrameOp::WindowStartDragging:
            start_window_drag(GTK_WINDOW(window_));
            return reply(core::reply_null());
        case FrameOp::NotificationPermissionGranted:
            return reply(core::reply_bool(desktop_notifications_available()));
        case FrameOp::NotificationRequestPermission:
            return reply(
                core::reply_string(desktop_notifications_available() ? "granted" : "denied"));
        case FrameOp::NotificationShow: {
            const std::string* title = string_arg(operation.args, "title");
            if (!title) return reply(std::unexpected(invalid_op_arg("title", "notification_show")));
            const std::string* body = string_arg(operation.args, "body");
            // Showing waits on the notification service; never on the window's thread.
            hooks_.tasks->spawn(
                [title = *title, body = body ? *body : std::string(), reply = std::move(reply)] {
                    auto shown = show_desktop_notification(title, body);
                    reply(shown ? core::CommandResult(core::reply_null())
                                : core::CommandResult(std::unexpected(shown.error())));
                });
            return;
        }
    }
}

std::unique_ptr<MainWindow> MainWindow::create(const WindowSettings& settings,
                                               const std::filesystem::path& data_dir,
                                               MainWindowHooks hooks) {
    std::unique_ptr<MainWindow> self(new MainWindow(std::move(hooks), data_dir));

    const std::string data = data_dir.string(), cache = (data_dir / "cache").string();
    WebKitWebsiteDataManager* data_manager = webkit_website_data_manager_new(
        "base-data-directory", data.c_str(), "base-cache-directory", cache.c_str(), nullptr);
    // The web process measures its own memory footprint (reading the whole of /proc/self/smaps,
    // tens of milliseconds) every 30 s by default: in a profile of the hidden window, over half
    // of the web process's time. One small page of our own needs the check far less often.
    WebKitMemoryPressureSettings* memory = webkit_memory_pressure_settings_new();
    webkit_memory_pressure_settings_set_poll_interval(memory, kMemoryPollSeconds);
    auto* context =
        WEBKIT_WEB_CONTEXT(g_object_new(WEBKIT_TYPE_WEB_CONTEXT, "website-data-manager",
                                        data_manager, "memory-pressure-settings", memory, nullptr));
    webkit_memory_pressure_settings_free(memory);
    g_object_unref(data_manager);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
    const std::string scheme(kAppScheme);
    // Secure and CORS-enabled so the page's module scripts load from it like from https.
    webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
    webkit_web_context_register_uri_scheme(context, scheme.c_str(), &Callbacks::serve, nullptr,
                                           nullptr);

    WebKitUserContentManager* content = webkit_user_content_manager_new();
    g_signal_connect(content, "script-message-with-reply-received::velka",
                     G_CALLBACK(&Callbacks::on_message), self.get());
    webkit_user_content_manager_register_script_message_handler_with_reply(content, kHandlerName,
                                                                           nullptr);

    WebKitSettings* web_settings = webkit_settings_new();
#ifdef NDEBUG
    webkit_settings_set_enable_developer_extras(web_settings, FALSE);
#else
    webkit_settings_set_enable_developer_extras(web_settings, TRUE);
#endif
    webkit_settings_set_enable_javascript(web_settings, TRUE);
    // The page is small and mostly still: painted by the processor, it needs no GL context and
    // no compositor that redraws the whole window for each frame of an animation, which on a
    // machine without a graphics driver (software GL) costs a processor core and a GL driver's
    // memory in the web process.
    webkit_settings_set_hardware_acceleration_policy(web_settings,
                                                     WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);

    self->view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context,
                                               "user-content-manager", content, "settings",
                                               web_settings, nullptr));
    g_object_unref(web_settings);
    g_object_unref(content);
    g_object_unref(context);
    g_signal_connect(self->view_, "decide-policy", G_CALLBACK(&Callbacks::decide_policy),
                     self.get());
    self->paint_ground(remembered_theme(data_dir));

    self->window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    GtkWindow* window = GTK_WINDOW(self->window_);
    gtk_window_set_title(window, settings.title.c_str());
    gtk_window_set_default_size(window, settings.width, settings.height);
    GdkGeometry limits{};
    limits.min_width = settings.min_width;
    limits.min_height = settings.min_height;
    gtk_window_set_geometry_hints(window, nullptr, &limits, GDK_HINT_MIN_SIZE);
    gtk_window_set_position(window, GTK_WIN_POS_CENTER);
    // The page draws its own title bar, drag region and window buttons.
    gtk_window_set_decorated(window, FALSE);
    GdkPixbuf* icon = icon_pixbuf();
    gtk_window_set_icon(window, icon);
    g_object_unref(icon);
    g_signal_connect(self->window_, "delete-event", G_CALLBACK(&Callbacks::on_delete), self.get());
    g_signal_connect(self->window_, "map", G_CALLBACK(&Callbacks::on_map_change), self.get());
    g_signal_connect(self->window_, "unmap", G_CALLBACK(&Callbacks::on_map_change), self.get());
    g_signal_connect(self->window_, "window-state-event", G_CALLBACK(&Callbacks::on_window_state),
                     self.get());
    gtk_container_add(GTK_CONTAINER(self->window_), GTK_WIDGET(self->view_));
    return self;
}

void MainWindow::paint_ground(PageTheme theme) {
    const GroundColour colour = ground_colour(theme);
    const GdkRGBA rgba{colour.red / 255.0, colour.green / 255.0, colour.blue / 255.0, 1.0};
    webkit_web_view_set_background_color(view_, &rgba);
}

MainWindow::~MainWindow() {
    if (window_) gtk_widget_destroy(window_);
}

void MainWindow::load_page() {
    gtk_widget_show_all(window_);
    gtk_window_present(GTK_WINDOW(window_));
    // The window goes up now, before the web processes are started for the page and while the
    // rest of the start-up runs, not when the event loop first turns.
    gdk_display_flush(gtk_widget_get_display(window_));
    webkit_web_view_load_uri(view_, std::string(kEntryUri).c_str());
}

bool MainWindow::window_manager_present() const {
    return !hooks_.window_manager_present || hooks_.window_manager_present();
}

bool MainWindow::tray_present() const {
    return !hooks_.tray_present || hooks_.tray_present();
}

bool MainWindow::can_minimize() {
    const bool can = window_manager_present() || tray_present();
    const bool changed = told_can_minimize_ && *told_can_minimize_ != can;
    told_can_minimize_ = can;
    if (changed) emit("window:can-minimize", can ? "true" : "false");
    return can;
}

void MainWindow::on_desktop_changed() {
    // Until the page has asked, it has nothing to be told.
    if (told_can_minimize_) (void)can_minimize();
}

void MainWindow::on_minimize_request() {
    // The desktop's tray is not followed everywhere (an X11 tray is asked when it matters): a
    // press that finds nothing to do tells the page so.
    if (!can_minimize()) return;
    if (window_manager_present())
        gtk_window_iconify(GTK_WINDOW(window_));
    else
        gtk_widget_hide(window_);
}

void MainWindow::on_close_request() {
    if (!tray_present()) {
        gtk_window_iconify(GTK_WINDOW(window_));
        return;
    }
    gtk_widget_hide(window_);
}

void MainWindow::hide_for_exit() {
    run_on_main([this] {
        gtk_widget_hide(window_);
        // The loop may not turn again before the process ends: the display hears of it now.
        gdk_display_flush(gtk_widget_get_display(window_));
    });
}

void MainWindow::on_tray_lost() {
    if (gtk_widget_get_visible(window_)) return;
    gtk_window_iconify(GTK_WINDOW(window_));
    gtk_widget_show(window_);
}

void MainWindow::show_main_window() {
    run_on_main([this] {
        gtk_widget_show(window_);
        gtk_window_deiconify(GTK_WINDOW(window_));
        gtk_window_present(GTK_WINDOW(window_));
    });
}

void MainWindow::emit(std::string_view name, std::string_view payload_json) {
    auto script = event_script(name, payload_json);
    if (!script) return;  // not JSON: nothing the page could read
    run_on_main([this, script = std::move(*script)] {
        webkit_web_view_evaluate_javascript(view_, script.c_str(), -1, nullptr, nullptr, nullptr,
                                            nullptr, nullptr);
    });
}

}  // namespace velka::app
