// velka_desktop_entry_shown ID: prints "shown", "hidden" or "missing" for the desktop entry ID
// (e.g. "velka-vpn.desktop") as GLib finds it in this environment's XDG folders, the way menus
// and launchers do.

#include <gio/gdesktopappinfo.h>

#include <cstdio>

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: velka_desktop_entry_shown ID\n");
        return 2;
    }
    GDesktopAppInfo* entry = g_desktop_app_info_new(argv[1]);
    if (entry == nullptr) {
        std::puts("missing");
        return 0;
    }
    std::puts(g_app_info_should_show(G_APP_INFO(entry)) ? "shown" : "hidden");
    g_object_unref(entry);
    return 0;
}
