// The reference of the desktop benchmarks: a bare WebKitGTK window of the client's size and title,
// with one web view showing a page like the splash (the light ground, a dark word in the middle)
// and nothing else: no tray, no bridge, no scheme of its own, the web view's default storage.
// Closing the window ends it.
//   bare_window [TITLE]        (default "Velka VPN")
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

namespace {

constexpr const char* kPage =
    "<!doctype html><html lang=\"ru\"><head><meta charset=\"utf-8\"><title>Velka VPN</title></head>"
    "<body style=\"margin:0;height:100vh;display:flex;align-items:center;justify-content:center;"
    "background:#f1f1f3;color:#111114;font:700 44px sans-serif\">Velka VPN</body></html>";

}  // namespace

int main(int argc, char** argv) {
    gtk_init(&argc, &argv);
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), argc > 1 ? argv[1] : "Velka VPN");
    gtk_window_set_default_size(GTK_WINDOW(window), 1040, 680);
    gtk_window_set_position(GTK_WINDOW(window), GTK_WIN_POS_CENTER);
    gtk_window_set_decorated(GTK_WINDOW(window), FALSE);
    g_signal_connect(window, "delete-event", G_CALLBACK(gtk_main_quit), nullptr);
    GtkWidget* view = webkit_web_view_new();
    gtk_container_add(GTK_CONTAINER(window), view);
    webkit_web_view_load_html(WEBKIT_WEB_VIEW(view), kPage, "about:blank");
    gtk_widget_show_all(window);
    gtk_main();
    return 0;
}
