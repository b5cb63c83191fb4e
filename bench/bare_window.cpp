// The references of the desktop benchmarks: a bare WebKitGTK window of the client's size and
// title, with one web view showing a page like the splash (the light ground, a dark word in the
// middle) and nothing else: no tray, no bridge, no scheme of its own, the web view's default
// storage. With --timer the page also shows a timer whose one text node changes once a second,
// drawn as the client's session timer is (its font, its box of a fixed size, white on the
// connected ring's blue disc) and painted as the client's page is (by the processor, no GPU
// compositing): what a connected window that only counts its time costs. Without it the web view
// keeps the engine's defaults, which the start-up and memory figures are measured against.
// Closing the window ends it.
//   bare_window [--timer] [TITLE]        (default "Velka VPN")
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstring>
#include <string>

namespace {

constexpr const char* kHead =
    "<!doctype html><html lang=\"ru\"><head><meta charset=\"utf-8\"><title>Velka VPN</title>";

constexpr const char* kBody =
    "</head><body style=\"margin:0;height:100vh;display:flex;align-items:center;"
    "justify-content:center;background:#f1f1f3;color:#111114;font:700 44px sans-serif\">"
    "Velka VPN";

// The client's ring and timer (connection.css, base.css): a disc of 190 px, the digits in a box of
// 150 × 30 px that holds whatever they show, counted from the page's start as formatDuration does.
constexpr const char* kTimer =
    "<style>"
    ".disc{position:absolute;left:calc(50% - 95px);bottom:40px;width:190px;height:190px;"
    "border-radius:50%;background:#3b82f6;display:grid;place-items:center;color:#fff;"
    "font-family:\"Segoe UI Variable Text\",\"Segoe UI\",system-ui,-apple-system,sans-serif;"
    "-webkit-font-smoothing:antialiased}"
    "#ringTimer{display:block;width:150px;height:30px;line-height:30px;contain:strict;"
    "font-size:24px;font-weight:650;letter-spacing:0.5px;text-align:center;"
    "font-variant-numeric:tabular-nums}"
    "</style>"
    "<div class=\"disc\"><span id=\"ringTimer\">00:00:00</span></div>"
    "<script>"
    "const digits=document.getElementById('ringTimer').firstChild,start=Date.now(),"
    "two=n=>String(n).padStart(2,'0');"
    "setInterval(()=>{const s=Math.floor((Date.now()-start)/1000);"
    "digits.data=`${two(Math.floor(s/3600))}:${two(Math.floor(s%3600/60))}:${two(s%60)}`},1000);"
    "</script>";

}  // namespace

int main(int argc, char** argv) {
    gtk_init(&argc, &argv);
    int next = 1;
    const bool timer = argc > next && std::strcmp(argv[next], "--timer") == 0;
    if (timer) ++next;
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), argc > next ? argv[next] : "Velka VPN");
    gtk_window_set_default_size(GTK_WINDOW(window), 1040, 680);
    gtk_window_set_position(GTK_WINDOW(window), GTK_WIN_POS_CENTER);
    gtk_window_set_decorated(GTK_WINDOW(window), FALSE);
    g_signal_connect(window, "delete-event", G_CALLBACK(gtk_main_quit), nullptr);
    WebKitSettings* settings = webkit_settings_new();
    if (timer)
        webkit_settings_set_hardware_acceleration_policy(settings,
                                                         WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    GtkWidget* view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "settings", settings, nullptr));
    g_object_unref(settings);
    gtk_container_add(GTK_CONTAINER(window), view);
    const std::string page = std::string(kHead) + kBody + (timer ? kTimer : "") + "</body></html>";
    webkit_web_view_load_html(WEBKIT_WEB_VIEW(view), page.c_str(), "about:blank");
    gtk_widget_show_all(window);
    gtk_main();
    return 0;
}
