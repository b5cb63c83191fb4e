/*
 * Each call to spawn or run_capture is noted under the mutex first and then passed to a
 * replaceable handler, whose result goes back unchanged. The handlers run with the mutex released,
 * so one may call runs, spawned or captures without deadlock. The handlers themselves are not
 * guarded: set them before other threads start commands.
 */
#pragma once

#include <functional>
#include <mutex>

#include "velka/platform/process.hpp"

namespace velka::platform {

// A runner for tests: records every command and answers with scripted results.
class FakeProcessRunner final : public ProcessRunner {
  public:
    using RunHandler = std::function<std::expected<CaptureResult, std::string>(
        const std::vector<std::string>& argv)>;
    using SpawnHandler = std::function<std::expected<std::unique_ptr<ChildProcess>, std::string>(
        const SpawnOptions& options)>;

    // Default: every command succeeds with no output; every spawn fails.
    RunHandler on_run = [](const std::vector<std::string>&) {
        return std::expected<CaptureResult, std::string>(CaptureResult{});
    };
    SpawnHandler on_spawn = [](const SpawnOptions&) {
        return std::expected<std::unique_ptr<ChildProcess>, std::string>(
            std::unexpected(std::string("spawn not scripted")));
    };

    // The options are recorded before the handler decides, so a spawn that fails, as by default,
    // still shows up in spawned().
    std::expected<std::unique_ptr<ChildProcess>, std::string> spawn(
        const SpawnOptions& options) override {
        {
            std::lock_guard lock(mutex_);
            spawned_.push_back(options);
        }
        return on_spawn(options);
    }

    using ProcessRunner::run_capture;

    std::expected<CaptureResult, std::string> run_capture(const SpawnOptions& options,
                                                          std::chrono::milliseconds) override {
        {
            // Both lists grow under one lock, so runs()[i] and captures()[i] belong to the same
            // call even when several threads run commands.
            std::lock_guard lock(mutex_);
            runs_.push_back(options.argv);
            captures_.push_back(options);
        }
        // The timeout is ignored: a handler that blocks blocks the caller for as long.
        return on_run(options.argv);
    }

    // A copy, which the caller can walk while other threads go on recording.
    std::vector<std::vector<std::string>> runs() const {
        std::lock_guard lock(mutex_);
        return runs_;
    }
    std::vector<SpawnOptions> spawned() const {
        std::lock_guard lock(mutex_);
        return spawned_;
    }
    // Every run's options, as `runs` in order.
    std::vector<SpawnOptions> captures() const {
        std::lock_guard lock(mutex_);
        return captures_;
    }

  private:
    mutable std::mutex mutex_;
    std::vector<std::vector<std::string>> runs_;
    std::vector<SpawnOptions> spawned_;
    std::vector<SpawnOptions> captures_;
};

}  // namespace velka::platform
