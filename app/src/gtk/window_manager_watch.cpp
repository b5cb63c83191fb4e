#include "gtk/window_manager_watch.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>

#include <utility>

namespace velka::app {
namespace {

constexpr const char* kCheckProperty = "_NET_SUPPORTING_WM_CHECK";

// The window that `window`'s check property names, or None.
Window named_check_window(Display* x, Window window, Atom property) {
    Atom type = None;
    int format = 0;
    unsigned long items = 0, left = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(x, window, property, 0, 1, False, XA_WINDOW, &type, &format, &items,
                           &left, &data) != Success)
        return None;
    Window named = None;
    if (type == XA_WINDOW && format == 32 && items == 1 && data)
        named = *reinterpret_cast<const Window*>(data);
    if (data) XFree(data);
    return named;
}

}  // namespace

struct WindowManagerWatch::Callbacks {
    // Every event of the display passes here first: the root's check property changing (a
    // manager starting or ending) and the end of the check window (a manager that ended).
    static GdkFilterReturn filter(GdkXEvent* native, GdkEvent*, gpointer data) {
        auto* self = static_cast<WindowManagerWatch*>(data);
        const auto* event = static_cast<const XEvent*>(native);
        if (event->type == PropertyNotify && event->xproperty.window == self->root_ &&
            event->xproperty.atom == self->property_)
            self->check();
        else if (event->type == DestroyNotify && self->check_window_ != None &&
                 event->xdestroywindow.window == self->check_window_)
            self->check();
        return GDK_FILTER_CONTINUE;
    }
};

WindowManagerWatch::WindowManagerWatch(std::function<void()> on_change)
    : on_change_(std::move(on_change)) {
    GdkDisplay* display = gdk_display_get_default();
    if (!display || !GDK_IS_X11_DISPLAY(display)) return;  // a compositor: always there
    x11_ = true;
    property_ = gdk_x11_get_xatom_by_name_for_display(display, kCheckProperty);
    GdkWindow* root = gdk_get_default_root_window();
    root_ = GDK_WINDOW_XID(root);
    gdk_window_set_events(
        root, static_cast<GdkEventMask>(gdk_window_get_events(root) | GDK_PROPERTY_CHANGE_MASK));
    gdk_window_add_filter(nullptr, &Callbacks::filter, this);
    present_ = false;
    check();
}

WindowManagerWatch::~WindowManagerWatch() {
    if (x11_) gdk_window_remove_filter(nullptr, &Callbacks::filter, this);
}

void WindowManagerWatch::check() {
    GdkDisplay* display = gdk_display_get_default();
    Display* x = GDK_DISPLAY_XDISPLAY(display);
    gdk_x11_display_error_trap_push(display);
    Window check = named_check_window(x, root_, property_);
    // A manager that ended may leave its word on the root window: a live check window names
    // itself too.
    if (check != None && named_check_window(x, check, property_) != check) check = None;
    // Its end is what tells that the manager is gone.
    if (check != None) XSelectInput(x, check, StructureNotifyMask);
    if (gdk_x11_display_error_trap_pop(display) != 0) check = None;  // it went meanwhile
    check_window_ = check;
    const bool present = check != None;
    if (present == present_) return;
    present_ = present;
    if (on_change_) on_change_();
}

}  // namespace velka::app
