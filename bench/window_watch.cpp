// What the desktop benchmarks see of a window on the X display in DISPLAY:
//   window_watch start NAME PROGRAM [ARG...]
//       starts PROGRAM in a session of its own and prints "pid N", then "mapped MS" once a
//       top-level window titled NAME is viewable and "drawn MS" once its middle shows dark ink on
//       the light ground of the page (#f1f1f3 at its corner), each in milliseconds from the start;
//       then it ends, leaving the program running. "timeout" after 120 s, or "ended" when the
//       program ends first (exit code 1 for both).
//   window_watch close NAME
//       asks the window titled NAME to close, as a window manager's close button does.
//   window_watch minimise NAME
//       asks the window manager to iconify the window titled NAME, as its minimise button does.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "measure.hpp"

namespace {

using velka::bench::Clock;
using velka::bench::ms_since;

std::string title_of(Display* d, Window w) {
    Atom utf8 = XInternAtom(d, "UTF8_STRING", False);
    Atom net_name = XInternAtom(d, "_NET_WM_NAME", False);
    Atom type;
    int format;
    unsigned long count, after;
    unsigned char* data = nullptr;
    std::string title;
    if (XGetWindowProperty(d, w, net_name, 0, 256, False, utf8, &type, &format, &count, &after,
                           &data) == Success &&
        data) {
        title.assign(reinterpret_cast<char*>(data), count);
        XFree(data);
        return title;
    }
    char* name = nullptr;
    if (XFetchName(d, w, &name) && name) {
        title = name;
        XFree(name);
    }
    return title;
}

// A viewable top-level window titled `name`, or None: a child of the root, or of a window
// manager's frame.
Window find_window(Display* d, const std::string& name, Window parent, int depth) {
    Window root_return, parent_return;
    Window* children = nullptr;
    unsigned count = 0;
    Window found = None;
    if (!XQueryTree(d, parent, &root_return, &parent_return, &children, &count)) return None;
    for (unsigned i = 0; i < count && found == None; ++i) {
        XWindowAttributes a;
        if (!XGetWindowAttributes(d, children[i], &a) || a.map_state != IsViewable) continue;
        if (title_of(d, children[i]) == name)
            found = children[i];
        else if (depth > 0)
            found = find_window(d, name, children[i], depth - 1);
    }
    if (children) XFree(children);
    return found;
}

Window find_window(Display* d, const std::string& name) {
    return find_window(d, name, DefaultRootWindow(d), 2);
}

bool near(unsigned long pixel, int r, int g, int b) {
    const int pr = static_cast<int>((pixel >> 16) & 0xff),
              pg = static_cast<int>((pixel >> 8) & 0xff), pb = static_cast<int>(pixel & 0xff);
    return std::abs(pr - r) <= 6 && std::abs(pg - g) <= 6 && std::abs(pb - b) <= 6;
}

// The page's light ground at the corner and dark ink in the middle of the window.
bool drawn(Display* d, Window w) {
    XWindowAttributes a;
    if (!XGetWindowAttributes(d, w, &a) || a.width < 200 || a.height < 200) return false;
    XImage* corner = XGetImage(d, w, 12, 12, 1, 1, AllPlanes, ZPixmap);
    if (!corner) return false;
    const bool ground = near(XGetPixel(corner, 0, 0), 0xf1, 0xf1, 0xf3);
    XDestroyImage(corner);
    if (!ground) return false;
    const int bw = 360, bh = 100;
    XImage* band =
        XGetImage(d, w, (a.width - bw) / 2, (a.height - bh) / 2, bw, bh, AllPlanes, ZPixmap);
    if (!band) return false;
    int ink = 0;
    for (int y = 0; y < bh; y += 2)
        for (int x = 0; x < bw; x += 2)
            if (near(XGetPixel(band, x, y), 0x11, 0x11, 0x14)) ++ink;
    XDestroyImage(band);
    return ink >= 20;
}

// Windows come and go while they are looked at; a request about one that has gone fails
// harmlessly.
int ignore_error(Display*, XErrorEvent*) {
    return 0;
}

int start(const std::string& name, char** argv) {
    XSetErrorHandler(ignore_error);
    Display* d = XOpenDisplay(nullptr);
    if (!d) {
        std::fprintf(stderr, "window_watch: cannot open the display\n");
        return 2;
    }
    XSelectInput(d, DefaultRootWindow(d), SubstructureNotifyMask);
    XSync(d, False);
    const auto t0 = Clock::now();
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::setsid();
        // The program's output is not ours to pass on: whoever reads this program's output
        // would wait for it too.
        const int null = ::open("/dev/null", O_WRONLY);
        ::dup2(null, 1);
        ::dup2(null, 2);
        ::execvp(argv[0], argv);
        std::_Exit(127);
    }
    std::printf("pid %d\n", pid);
    std::fflush(stdout);
    Window w = None;
    const auto deadline = t0 + std::chrono::seconds(120);
    while (Clock::now() < deadline) {
        if (::waitpid(pid, nullptr, WNOHANG) == pid) {
            std::printf("ended\n");
            return 1;
        }
        if (w == None) {
            // Map events wake the wait; each one looks at the windows again.
            while (XPending(d)) {
                XEvent e;
                XNextEvent(d, &e);
            }
            w = find_window(d, name);
            if (w != None) {
                std::printf("mapped %.1f\n", ms_since(t0));
                std::fflush(stdout);
                continue;
            }
            pollfd p{ConnectionNumber(d), POLLIN, 0};
            ::poll(&p, 1, 20);
        } else {
            if (drawn(d, w)) {
                std::printf("drawn %.1f\n", ms_since(t0));
                return 0;
            }
            // The pixels are looked at every few milliseconds: nothing announces a paint.
            ::usleep(3000);
        }
    }
    std::printf("timeout\n");
    return 1;
}

// Sends the window titled `name` a client message of `type` (to the window itself, or to the
// root where a window manager takes it); `data` fills its words.
int send_message(const std::string& name, const char* type, bool to_root,
                 void (*data)(Display*, XClientMessageEvent&)) {
    Display* d = XOpenDisplay(nullptr);
    if (!d) return 2;
    const Window w = find_window(d, name);
    if (w == None) {
        std::fprintf(stderr, "window_watch: no window %s\n", name.c_str());
        XCloseDisplay(d);
        return 1;
    }
    XEvent e{};
    e.xclient.type = ClientMessage;
    e.xclient.window = w;
    e.xclient.message_type = XInternAtom(d, type, False);
    e.xclient.format = 32;
    data(d, e.xclient);
    if (to_root)
        XSendEvent(d, DefaultRootWindow(d), False,
                   SubstructureRedirectMask | SubstructureNotifyMask, &e);
    else
        XSendEvent(d, w, False, NoEventMask, &e);
    XSync(d, False);
    XCloseDisplay(d);
    return 0;
}

int close_window(const std::string& name) {
    return send_message(name, "WM_PROTOCOLS", false, [](Display* d, XClientMessageEvent& m) {
        m.data.l[0] = static_cast<long>(XInternAtom(d, "WM_DELETE_WINDOW", False));
        m.data.l[1] = CurrentTime;
    });
}

// The request of the inter-client conventions: a WM_CHANGE_STATE message to the root window.
int minimise_window(const std::string& name) {
    return send_message(name, "WM_CHANGE_STATE", true,
                        [](Display*, XClientMessageEvent& m) { m.data.l[0] = IconicState; });
}

}  // namespace

int main(int argc, char** argv) {
    if (argc >= 4 && std::strcmp(argv[1], "start") == 0) return start(argv[2], argv + 3);
    if (argc == 3 && std::strcmp(argv[1], "close") == 0) return close_window(argv[2]);
    if (argc == 3 && std::strcmp(argv[1], "minimise") == 0) return minimise_window(argv[2]);
    std::fprintf(stderr,
                 "usage: window_watch start NAME PROGRAM [ARG...] | close NAME | minimise NAME\n");
    return 2;
}
