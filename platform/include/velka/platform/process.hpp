#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "velka/platform/containment.hpp"
#include "velka/platform/unique_fd.hpp"

namespace velka::platform {

// How a child ended: a normal exit with `code`, or death by `signal` (then `code` is 0).
struct ExitStatus {
    int code = 0;
    int signal = 0;

    bool success() const { return signal == 0 && code == 0; }
    // "exit code: 3" or "signal: 9"; the form used in log lines and user messages.
    std::string describe() const;
    friend bool operator==(const ExitStatus&, const ExitStatus&) = default;
};

struct SpawnOptions {
    // argv[0] is the program: a path, or a bare name looked up in PATH. No shell is involved.
    std::vector<std::string> argv;
    // Empty: the caller's working folder.
    std::filesystem::path working_dir;
    // Added to the caller's environment, replacing variables of the same name.
    std::vector<std::pair<std::string, std::string>> extra_env;
    // Variables of the caller's environment that the child does not get.
    std::vector<std::string> unset_env;
    // false: the child's environment is `extra_env` alone, nothing of the caller's.
    bool inherit_env = true;
    // The child leads a process group of its own, so that signals reach its children too.
    bool own_process_group = false;
    // The child gets SIGKILL when this process ends (PR_SET_PDEATHSIG).
    bool die_with_parent = false;
    // Otherwise the stream goes to /dev/null.
    bool pipe_stdout = true;
    bool pipe_stderr = true;
    // What the child reads on standard input (at most kMaxStdinText bytes), then end of file;
    // empty: /dev/null. Unlike an argument or a variable, other users cannot read it.
    std::string stdin_text;
    // Started contained (containment.hpp): as another user, with only the named capabilities, in a
    // read-only view of the file system, as the first process of a PID namespace of its own (its
    // pid() is the one this process sees). The start fails when that cannot be done in full.
    std::optional<Containment> contain;
    // run_capture only: once a stop is asked the child's group is killed and reaped, as at the
    // time-out, and the run answers that it was stopped; asked before, nothing is run. A run that
    // waits on a person (a password prompt) is ended this way when the client ends.
    std::stop_token stop;
};

inline constexpr std::size_t kMaxStdinText = 4096;

// Tells another thread that a child has ended, without owning or reaping the child: it stays
// usable after the child object is gone. An empty watch tells nothing; its user falls back to
// asking the child from time to time.
class ExitWatch {
  public:
    ExitWatch() = default;
    // `fd` becomes readable once the child has ended.
    explicit ExitWatch(UniqueFd fd) : fd_(std::move(fd)) {}

    explicit operator bool() const { return fd_.valid(); }

    // Waits up to `limit`: true once the child has ended, false when the time ran out first
    // (at once for an empty watch).
    bool wait(std::chrono::milliseconds limit) const;

  private:
    UniqueFd fd_;
};

// A started child. It is always reaped: destroying a child that still runs kills it (its
// group when it has one) and waits for it. Not safe for concurrent use; one owner at a time.
class ChildProcess {
  public:
    virtual ~ChildProcess() = default;

    virtual int pid() const = 0;
    // The read ends of the output pipes; invalid when not piped or already taken.
    virtual UniqueFd take_stdout() = 0;
    virtual UniqueFd take_stderr() = 0;
    // Without blocking: the status when it has ended, std::nullopt while it runs.
    virtual std::expected<std::optional<ExitStatus>, std::string> try_wait() = 0;
    virtual std::expected<ExitStatus, std::string> wait() = 0;
    // SIGTERM (to the group when it has one), SIGKILL once `grace` has passed, then reap.
    // A child that has already ended is no error: its status is returned.
    virtual std::expected<ExitStatus, std::string> terminate(std::chrono::milliseconds grace) = 0;
    // A watch of this child's end for another thread; empty where the system offers none.
    virtual ExitWatch watch_exit() { return {}; }
};

struct CaptureResult {
    ExitStatus status;
    std::string out;
    std::string err;
};

// The one way the project starts other programs; tests inject a fake.
class ProcessRunner {
  public:
    virtual ~ProcessRunner() = default;

    // Errors carry the system's text, e.g. "No such file or directory (os error 2)".
    virtual std::expected<std::unique_ptr<ChildProcess>, std::string> spawn(
        const SpawnOptions& options) = 0;

    // Runs the program to completion (own process group, standard input /dev/null, both output
    // streams captured; the piping and group settings of `options` are overridden) and collects
    // its output. When `timeout` passes first, or `options.stop` is asked, the group is killed and
    // reaped and an error returned.
    virtual std::expected<CaptureResult, std::string> run_capture(
        const SpawnOptions& options, std::chrono::milliseconds timeout) = 0;
    // The same for argv in the caller's environment and working folder.
    std::expected<CaptureResult, std::string> run_capture(const std::vector<std::string>& argv,
                                                          std::chrono::milliseconds timeout) {
        SpawnOptions options;
        options.argv = argv;
        return run_capture(options, timeout);
    }
};

// The real runner of this operating system.
ProcessRunner& system_process_runner();

// Reads from a child's output pipe, waiting until something arrives: the number of bytes put at
// the start of `buffer`, 0 at the end of the output, or the system's error text.
std::expected<std::size_t, std::string> read_output(const UniqueFd& pipe, std::span<char> buffer);

// This process's own id, as its children and other programs see it.
int current_process_id();

}  // namespace velka::platform
