#pragma once

// The tunnel tests' world: a real AppState against the HTTPS test backends (BackendAppTest), a
// stub service on a socket of its own that records the request lines it gets and plays scripted
// reply lines, and the tunnel's waits made short.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <iterator>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "backend_app.hpp"
#include "velka/common/json_value.hpp"
#include "velka/common/log_store.hpp"
#include "velka/core/commands.hpp"
#include "velka/core/tunnel/tunnel_links.hpp"
#include "velka/platform/local_socket.hpp"
#include "velka/platform/testing/fake_host_resolver.hpp"

namespace velka::core::testing {

// Answers each request line by its "cmd" with a scripted line, or never (the connection is held
// until the stub ends). Unscripted: the idle state, zero counters, "connected" to a connect.
class StubService {
  public:
    explicit StubService(std::filesystem::path path) {
        auto claimed = platform::LocalListener::claim(path, {});
        EXPECT_TRUE(claimed.has_value()) << (claimed ? "" : claimed.error().message);
        if (claimed) listener_.emplace(std::move(*claimed));
        replies_ = {{"status", R"({"type":"state","state":"idle"})"},
                    {"disconnect", R"({"type":"state","state":"idle"})"},
                    {"stats", R"({"type":"stats","rx_bytes":0,"tx_bytes":0})"},
                    {"connect", R"({"type":"state","state":"connected"})"}};
        if (listener_) accepter_ = std::thread([this] { accept_loop(); });
    }

    ~StubService() {
        {
            std::lock_guard lock(m_);
            stopping_ = true;
        }
        cv_.notify_all();
        if (accepter_.joinable()) accepter_.join();
        for (auto& t : handlers_) t.join();
    }

    // `reply` none: never answer.
    void on(const std::string& cmd, std::optional<std::string> reply) {
        std::lock_guard lock(m_);
        replies_[cmd] = std::move(reply);
    }

    std::vector<std::string> lines() const {
        std::lock_guard lock(m_);
        return lines_;
    }

    // The "cmd" of each request line, in order.
    std::vector<std::string> cmds() const {
        std::vector<std::string> out;
        for (const auto& line : lines()) {
            auto v = common::json::parse_value(line);
            const auto* cmd = v ? v->find("cmd") : nullptr;
            out.push_back(cmd && cmd->as_string() ? *cmd->as_string() : "?");
        }
        return out;
    }

  private:
    void accept_loop() {
        using namespace std::chrono_literals;
        for (;;) {
            {
                std::lock_guard lock(m_);
                if (stopping_) return;
            }
            auto stream = listener_->accept(std::chrono::steady_clock::now() + 20ms);
            if (!stream) continue;
            std::lock_guard lock(m_);
            handlers_.emplace_back(
                [this, s = std::move(*stream)]() mutable { serve(std::move(s)); });
        }
    }

    void serve(platform::LocalStream stream) {
        auto line = stream.read_line(64u << 20,
                                     std::chrono::steady_clock::now() + std::chrono::seconds(20));
        if (!line) return;
        std::optional<std::string> reply;
        {
            std::lock_guard lock(m_);
            lines_.push_back(*line);
            auto v = common::json::parse_value(*line);
            const auto* cmd = v ? v->find("cmd") : nullptr;
            const std::string name = cmd && cmd->as_string() ? *cmd->as_string() : "";
            if (auto it = replies_.find(name); it != replies_.end()) reply = it->second;
        }
        if (!reply) {
            std::unique_lock lock(m_);
            cv_.wait(lock, [this] { return stopping_; });
            return;
        }
        (void)stream.write_all(*reply + "\n");
    }

    std::optional<platform::LocalListener> listener_;
    mutable std::mutex m_;
    std::condition_variable cv_;
    bool stopping_ = false;
    std::map<std::string, std::optional<std::string>> replies_;
    std::vector<std::string> lines_;
    std::thread accepter_;
    std::vector<std::thread> handlers_;
};

class TunnelTest : public BackendAppTest {
  protected:
    void SetUp() override {
        BackendAppTest::SetUp();
        app_ = make_app();
        warm_up(*app_->state);
        service_.emplace(socket_path());
        TunnelLinks& links = app_->state->tunnel_links;
        links.pipe.socket_path = socket_path();
        links.pipe.timeout = std::chrono::milliseconds(3000);
        links.service.sleep = [](std::chrono::milliseconds, std::stop_token) {};
        links.resolver = resolver_;
    }

    std::filesystem::path socket_path() const { return app_->dir.path / "s.sock"; }

    void sign_in(const std::string& token = "tok-1") { app_->state->session_token_slot.set(token); }

    // A command through the real table, as the page calls it; a task command runs here. Tasks it
    // starts (a heartbeat) are added to app_->tasks.jobs, unrun.
    CommandResult call(std::string_view name, std::string_view args = "{}") {
        std::optional<CommandResult> reply;
        auto handle = app_->handle();
        auto earlier = std::exchange(app_->tasks.jobs, {});
        EXPECT_TRUE(dispatch_command(handle, name, call_args(args),
                                     [&reply](CommandResult r) { reply = std::move(r); }));
        // Only this command's task: heartbeats of earlier connects stay held.
        for (auto& job : std::exchange(app_->tasks.jobs, {})) job();
        earlier.insert(earlier.end(), std::make_move_iterator(app_->tasks.jobs.begin()),
                       std::make_move_iterator(app_->tasks.jobs.end()));
        app_->tasks.jobs = std::move(earlier);
        return reply.value_or(std::unexpected("<no reply>"));
    }

    // The requests the built-in backend got, "METHOD target" after the base path.
    std::vector<std::string> backend_sent() const { return sent(*builtin_); }

    std::string log() const { return common::read_log_tail("app", 1 << 20); }
    bool logged(std::string_view line) const { return log().find(line) != std::string::npos; }

    void script(const std::string& method, const std::string& path, test::Reply reply) {
        builtin_->on(method, kBasePath + path, std::move(reply));
    }
    void script(const std::string& method, const std::string& path, test::Handler handler) {
        builtin_->on(method, kBasePath + path, std::move(handler));
    }

    std::shared_ptr<platform::FakeHostResolver> resolver_ =
        std::make_shared<platform::FakeHostResolver>();
    std::unique_ptr<TestApp> app_;
    std::optional<StubService> service_;
};

}  // namespace velka::core::testing
