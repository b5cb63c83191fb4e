#pragma once

// The application handle that the shell hands to commands, tasks and event handlers: the shared
// state plus the few facilities of the window framework the core needs. The desktop shell
// implements the interfaces; tests and the command driver bring their own.

#include <functional>
#include <string_view>

namespace velka::platform {
class Autostart;
class ProcessRunner;
}  // namespace velka::platform

namespace velka::core {

struct AppState;
class TrafficMeter;
class TunnelWatch;
class UpdaterFacility;

// Sends an event to every web view. Safe from any thread; a failure to deliver is dropped.
class EventEmitter {
  public:
    virtual ~EventEmitter() = default;
    virtual void emit(std::string_view name, std::string_view payload_json) = 0;
};

// The main window. show_main_window shows it, un-minimises it and gives it the focus, each step's
// failure ignored; nothing happens when there is no window. Called from any thread: a later
// launch's hand-over arrives on the single-instance listener's thread.
class WindowControl {
  public:
    virtual ~WindowControl() = default;
    virtual void show_main_window() = 0;
};

// The asynchronous runtime's workers: runs a job soon on another thread; nobody waits for it.
class TaskRunner {
  public:
    virtual ~TaskRunner() = default;
    virtual void spawn(std::function<void()> job) = 0;
};

// The client's own process. restart ends this process and starts the program anew; it returns
// only where a test stands in for it.
class ProcessControl {
  public:
    virtual ~ProcessControl() = default;
    virtual void restart() = 0;
};

struct AppHandle {
    AppState& state;
    EventEmitter& events;
    WindowControl& window;
    TaskRunner& tasks;
    platform::ProcessRunner& processes;
    platform::Autostart& autostart;
    UpdaterFacility& updater;
    ProcessControl& process;
    // The tunnel's watch and its traffic meter, polled by the client's background where the shell
    // started it (background_work.hpp).
    TunnelWatch& tunnel;
    TrafficMeter& traffic;
};

}  // namespace velka::core
