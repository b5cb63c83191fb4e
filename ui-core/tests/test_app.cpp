#include "test_app.hpp"

#include <stdlib.h>

#include <chrono>
#include <utility>

namespace velka::core::testing {

void Recorder::emit(std::string_view name, std::string_view payload) {
    add("event " + std::string(name) + " " + std::string(payload));
}

void Recorder::show_main_window() {
    add("show");
}

std::vector<std::string> Recorder::seen() {
    std::lock_guard lock(m_);
    return seen_;
}

bool Recorder::wait_for(std::size_t count) {
    std::unique_lock lock(m_);
    return cv_.wait_for(lock, std::chrono::seconds(10), [&] { return seen_.size() >= count; });
}

void Recorder::add(std::string s) {
    std::lock_guard lock(m_);
    seen_.push_back(std::move(s));
    cv_.notify_all();
}

void HeldTasks::spawn(std::function<void()> job) {
    jobs.push_back(std::move(job));
}

void HeldTasks::run_all() {
    // The list is emptied first, so a job that spawns another does not disturb the loop; the new
    // job waits for the next run_all().
    for (auto& job : std::exchange(jobs, {})) job();
}

std::unique_ptr<UpdaterBuilder> NoUpdater::builder() {
    return nullptr;
}

TestApp::TestApp() : TestApp(AppStateOptions{}) {}

TestApp::TestApp(AppStateOptions options)
    : credentials(std::make_shared<platform::MemoryCredentialStore>()),
      autostart(platform::make_login_autostart(dir.path / "autostart", "/opt/velka/velka_vpn",
                                               "Velka VPN")) {
    // The service's logs too, so that nothing of the machine's own service shows up.
    ::setenv("VELKA_SERVICE_DIR", (dir.path / "service").c_str(), 1);
    options.credential_store = credentials;
    auto built = build_app_state(options);
    EXPECT_TRUE(built.has_value()) << built.error();
    // After a failed build, state and background stay null, and handle() must not be called, as it
    // dereferences both.
    if (!built) return;
    state = std::move(*built);
    BackgroundEnvironment env = background_environment(*state, recorder, nullptr);
    env.tunnel.singbox_present = [] { return true; };
    background = std::make_unique<BackgroundWork>(std::move(env));
}

TestApp::~TestApp() = default;

AppHandle TestApp::handle() {
    return {*state,
            recorder,
            recorder,
            tasks,
            runner,
            *autostart,
            updater,
            restarts,
            background->tunnel(),
            background->traffic()};
}

}  // namespace velka::core::testing
