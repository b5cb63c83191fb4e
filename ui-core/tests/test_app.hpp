#pragma once

// A real AppState in a temporary product folder, with the shell's facilities recorded instead of
// shown: what commands and deep links do can be checked without a window.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "temp_dir.hpp"
#include "velka/common/json_value.hpp"
#include "velka/core/app_handle.hpp"
#include "velka/core/app_state.hpp"
#include "velka/core/ota_updater.hpp"
#include "velka/platform/autostart.hpp"
#include "velka/platform/testing/fake_process_runner.hpp"
#include "velka/platform/testing/memory_credential_store.hpp"

namespace velka::core::testing {

// What the page and the window saw, in order: "event NAME PAYLOAD" and "show".
class Recorder final : public EventEmitter, public WindowControl {
  public:
    void emit(std::string_view name, std::string_view payload) override {
        add("event " + std::string(name) + " " + std::string(payload));
    }
    void show_main_window() override { add("show"); }

    std::vector<std::string> seen() {
        std::lock_guard lock(m_);
        return seen_;
    }
    bool wait_for(std::size_t count) {
        std::unique_lock lock(m_);
        return cv_.wait_for(lock, std::chrono::seconds(10), [&] { return seen_.size() >= count; });
    }

  private:
    void add(std::string s) {
        std::lock_guard lock(m_);
        seen_.push_back(std::move(s));
        cv_.notify_all();
    }
    std::mutex m_;
    std::condition_variable cv_;
    std::vector<std::string> seen_;
};

// Keeps task jobs until the test runs them.
class HeldTasks final : public TaskRunner {
  public:
    void spawn(std::function<void()> job) override { jobs.push_back(std::move(job)); }
    void run_all() {
        for (auto& job : std::exchange(jobs, {})) job();
    }
    std::vector<std::function<void()>> jobs;
};

class NoUpdater final : public UpdaterFacility {
  public:
    std::unique_ptr<UpdaterBuilder> builder() override { return nullptr; }
};

struct TestApp {
    TestApp() : TestApp(AppStateOptions{}) {}
    // `options` with the in-memory credential store in place of any other.
    explicit TestApp(AppStateOptions options) {
        // The service's logs too, so that nothing of the machine's own service shows up.
        ::setenv("VELKA_SERVICE_DIR", (dir.path / "service").c_str(), 1);
        options.credential_store = credentials;
        auto built = build_app_state(options);
        EXPECT_TRUE(built.has_value()) << built.error();
        if (built) state = std::move(*built);
    }

    AppHandle handle() { return {*state, recorder, recorder, tasks, runner, *autostart, updater}; }

    TempProductDir dir;
    std::shared_ptr<platform::MemoryCredentialStore> credentials =
        std::make_shared<platform::MemoryCredentialStore>();
    std::unique_ptr<AppState> state;
    Recorder recorder;
    HeldTasks tasks;
    platform::FakeProcessRunner runner;
    NoUpdater updater;
    std::unique_ptr<platform::Autostart> autostart =
        platform::make_login_autostart(dir.path / "autostart", "/opt/velka/velka_vpn", "Velka VPN");
};

// The argument object of a call written as JSON text, parsed as the bridge hands it to the table.
inline common::json::Value call_args(std::string_view json) {
    auto parsed = common::json::parse_value(json);
    EXPECT_TRUE(parsed && parsed->as_object()) << "not a JSON object: " << json;
    if (!parsed || !parsed->as_object()) return common::json::Value::Object{};
    return std::move(*parsed);
}

}  // namespace velka::core::testing
