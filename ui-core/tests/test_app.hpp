#pragma once

// A real AppState in a temporary product folder, with the shell's facilities recorded instead of
// shown: what commands and deep links do can be checked without a window. Compiled once, into the
// velka_core_testing library.

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "temp_dir.hpp"
#include "velka/common/json_value.hpp"
#include "velka/core/app_handle.hpp"
#include "velka/core/app_state.hpp"
#include "velka/core/background/background_work.hpp"
#include "velka/core/session_command.hpp"
#include "velka/core/updates/ota_updater.hpp"
#include "velka/platform/autostart.hpp"
#include "velka/platform/testing/fake_process_runner.hpp"
#include "velka/platform/testing/memory_credential_store.hpp"

namespace velka::core::testing {

// What the page and the window saw, in order: "event NAME PAYLOAD" and "show".
class Recorder final : public EventEmitter, public WindowControl {
  public:
    void emit(std::string_view name, std::string_view payload) override;
    void show_main_window() override;

    std::vector<std::string> seen();
    // Waits up to 10 s until at least `count` entries were seen.
    bool wait_for(std::size_t count);

  private:
    void add(std::string s);
    std::mutex m_;
    std::condition_variable cv_;
    std::vector<std::string> seen_;
};

// Keeps task jobs until the test runs them.
class HeldTasks final : public TaskRunner {
  public:
    void spawn(std::function<void()> job) override;
    void run_all();
    std::vector<std::function<void()>> jobs;
};

class NoUpdater final : public UpdaterFacility {
  public:
    std::unique_ptr<UpdaterBuilder> builder() override;
};

// Counts restarts instead of restarting.
class RecordedRestarts final : public ProcessControl {
  public:
    void restart() override { ++count_; }
    int count() const { return count_.load(); }

  private:
    std::atomic<int> count_{0};
};

struct TestApp {
    TestApp();
    // `options` with the in-memory credential store in place of any other.
    explicit TestApp(AppStateOptions options);
    ~TestApp();

    AppHandle handle();

    TempProductDir dir;
    std::shared_ptr<platform::MemoryCredentialStore> credentials;
    std::unique_ptr<AppState> state;
    Recorder recorder;
    HeldTasks tasks;
    platform::FakeProcessRunner runner;
    NoUpdater updater;
    RecordedRestarts restarts;
    std::unique_ptr<platform::Autostart> autostart;
    // Never started: the watch polls when vpn_status asks. It finds sing-box, and has no tray;
    // a test that needs more builds its own.
    std::unique_ptr<BackgroundWork> background;
};

// The page's errors of the two session failures.
inline CommandError not_authenticated_error() {
    return {ErrorCode::NotAuthenticated, std::string(kNotAuthenticatedText)};
}
inline CommandError session_expired_error() {
    return {ErrorCode::SessionExpired, std::string(kSessionExpiredText)};
}

// The argument object of a call written as JSON text, parsed as the bridge hands it to the table.
inline common::json::Value call_args(std::string_view json) {
    auto parsed = common::json::parse_value(json);
    EXPECT_TRUE(parsed && parsed->as_object()) << "not a JSON object: " << json;
    if (!parsed || !parsed->as_object()) return common::json::Value::Object{};
    return std::move(*parsed);
}

}  // namespace velka::core::testing
