#pragma once

// Whether the desktop shows a tray the client's icon can live in: a StatusNotifier host registered
// with the session bus's watcher, followed live (the watcher's signals, and the watcher coming and
// going), or, where the indicator library falls back to it, an owner of the X11 system tray
// selection, asked at the moment it matters. A GNOME desktop shows neither unless an extension
// adds one; a window hidden there could only come back through a second launch.

#include <functional>

typedef struct _GCancellable GCancellable;
typedef struct _GDBusConnection GDBusConnection;

namespace velka::app {

class TrayHostWatch {
  public:
    // On the main thread, GTK initialised. `on_lost` runs on the main thread each time a
    // registered StatusNotifier host goes away, `on_change` each time one comes or goes.
    TrayHostWatch(std::function<void()> on_lost, std::function<void()> on_change);
    ~TrayHostWatch();
    TrayHostWatch(const TrayHostWatch&) = delete;
    TrayHostWatch& operator=(const TrayHostWatch&) = delete;

    // On the main thread.
    bool tray_present() const;

  private:
    struct Callbacks;
    void ask_watcher();
    void set_host(bool registered);
    void forget_watcher();

    std::function<void()> on_lost_;
    std::function<void()> on_change_;
    unsigned watch_id_ = 0;
    unsigned signal_id_ = 0;
    GDBusConnection* connection_ = nullptr;
    GCancellable* cancel_ = nullptr;
    unsigned long asked_ = 0;  // the newest question; older answers are dropped
    bool host_ = false;
};

}  // namespace velka::app
