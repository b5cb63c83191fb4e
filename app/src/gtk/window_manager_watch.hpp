#pragma once

// Whether a window manager runs, which is what minimises a window: on X11 one names its check
// window on the root window (_NET_SUPPORTING_WM_CHECK), followed live as managers start and end;
// without one, asking to minimise does nothing. A Wayland compositor is always there.

#include <functional>

namespace velka::app {

class WindowManagerWatch {
  public:
    // On the main thread, GTK initialised. `on_change` runs on the main thread each time the
    // answer of present() changes.
    explicit WindowManagerWatch(std::function<void()> on_change);
    ~WindowManagerWatch();
    WindowManagerWatch(const WindowManagerWatch&) = delete;
    WindowManagerWatch& operator=(const WindowManagerWatch&) = delete;

    // On the main thread.
    bool present() const { return present_; }

  private:
    struct Callbacks;
    // Reads the root window's check window again; tells on_change when the answer changed.
    void check();

    std::function<void()> on_change_;
    bool x11_ = false;
    bool present_ = true;
    // X11's ids: the root window, the check property's atom, and the manager's check window,
    // followed for its end (0 while none).
    unsigned long root_ = 0;
    unsigned long property_ = 0;
    unsigned long check_window_ = 0;
};

}  // namespace velka::app
