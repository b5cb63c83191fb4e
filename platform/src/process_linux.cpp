/*
 * Starts child programs on Linux, waits for them, ends them and captures their output. A request
 * goes to a single forking thread, which prepares everything in the parent, forks, and learns
 * through a close-on-exec pipe whether the program started. The child object then owns the pid
 * until it reaps it, and its stored status answers later waits. Waiting uses process descriptors
 * where the kernel provides them and short sleeps where it does not.
 */
#include "velka/platform/process.hpp"

#include <fcntl.h>
#include <linux/close_range.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <queue>
#include <span>
#include <thread>

#include "child_end.hpp"
#include "contained_child.hpp"
#include "velka/platform/os_error.hpp"
#include "velka/platform/scratch_folder.hpp"

extern char** environ;

namespace velka::platform {

std::string ExitStatus::describe() const {
    if (signal != 0) return "signal: " + std::to_string(signal);
    return "exit code: " + std::to_string(code);
}

// Waits for the descriptor to become readable, which for a process descriptor means the process
// has ended; nothing is reaped here. A timeout, a poll error and an empty watch all give false, so
// callers still ask try_wait() for the truth.
bool ExitWatch::wait(std::chrono::milliseconds limit) const {
    if (!fd_) return false;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        // Worked out again on each turn, so a signal that interrupts poll does not extend the
        // limit. Rounding up turns a remainder of 0.3 ms into 1 ms instead of a poll that returns
        // at once. A deadline already passed is clamped to 0 below, because a negative timeout
        // would make poll wait forever.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        pollfd p{fd_.get(), POLLIN, 0};
        const int rc = ::poll(&p, 1, static_cast<int>(std::max<long long>(left.count(), 0)));
        if (rc > 0) return true;
        if (rc == 0 || errno != EINTR) return false;
    }
}

namespace {

using Clock = std::chrono::steady_clock;

// One of the two fields carries the answer: a child killed by SIGKILL gives {0, 9}, one that
// called exit(3) gives {3, 0}. The waits here do not ask for stopped children, so a raw status
// means the child has ended.
ExitStatus status_from_wait(int raw) {
    if (WIFSIGNALED(raw)) return ExitStatus{0, WTERMSIG(raw)};
    return ExitStatus{WEXITSTATUS(raw), 0};
}

int waitpid_retry(pid_t pid, int* raw, int flags) {
    for (;;) {
        const pid_t r = ::waitpid(pid, raw, flags);
        if (r >= 0 || errno != EINTR) return r;
    }
}

// Owns one forked child. status_ stays empty until a waitpid succeeds; from then on it answers
// try_wait() and wait() without another system call, so the child is reaped once at most.
class PosixChild final : public ChildProcess {
  public:
    PosixChild(pid_t pid, bool group, UniqueFd out, UniqueFd err)
        : pid_(pid),
          group_(group),
          out_(std::move(out)),
          err_(std::move(err)),
          // Opened before anything can reap the child, so the pid cannot name another process.
          pidfd_(open_pidfd(pid)) {}

    ~PosixChild() override {
        // A child not yet reaped is killed without grace and waited for, so destroying the object
        // can block until the kernel has ended the process.
        if (!status_) (void)terminate(std::chrono::milliseconds(0));
    }

    int pid() const override { return pid_; }
    UniqueFd take_stdout() override { return std::move(out_); }
    UniqueFd take_stderr() override { return std::move(err_); }

    // Has three outcomes: an error, an empty optional while the child still runs (waitpid gives 0
    // under WNOHANG), or the exit status.
    std::expected<std::optional<ExitStatus>, std::string> try_wait() override {
        if (status_) return status_;
        int raw = 0;
        const pid_t r = waitpid_retry(pid_, &raw, WNOHANG);
        if (r < 0) return std::unexpected(os_error_text(errno));
        if (r == 0) return std::optional<ExitStatus>{};
        status_ = status_from_wait(raw);
        return status_;
    }

    std::expected<ExitStatus, std::string> wait() override {
        if (status_) return *status_;
        int raw = 0;
        if (waitpid_retry(pid_, &raw, 0) < 0) return std::unexpected(os_error_text(errno));
        status_ = status_from_wait(raw);
        return *status_;
    }

    // Works in up to two stages: SIGTERM with up to grace to comply, then SIGKILL and a wait
    // without limit. A grace of 0 goes straight to SIGKILL. A child that had already ended gives
    // its own status and is sent no signal.
    std::expected<ExitStatus, std::string> terminate(std::chrono::milliseconds grace) override {
        // The result has two layers: the outer tells whether waitpid worked, the inner whether the
        // child has ended. Hence the status itself is **done.
        if (auto done = try_wait(); !done || *done) {
            if (!done) return std::unexpected(done.error());
            return **done;
        }
        if (grace.count() > 0) {
            signal_child(SIGTERM);
            const auto deadline = Clock::now() + grace;
            // Woken by the child's end where the system tells of it, else looking every 5 ms; a
            // watch that has fired without a child to reap is not waited on again.
            const ExitWatch ended = watch_exit();
            // A process descriptor stays readable once it has fired, so waiting on it again would
            // return at once and turn the loop into a busy spin.
            bool fired = false;
            while (Clock::now() < deadline) {
                auto done = try_wait();
                if (!done) return std::unexpected(done.error());
                if (*done) return kill_rest_of_group(**done);
                if (ended && !fired)
                    fired = ended.wait(
                        std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()));
                else
                    std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
        }
        // Reached when grace was 0 or has run out. SIGKILL cannot be caught or ignored, which is
        // why the wait after it needs no limit of its own.
        signal_child(SIGKILL);
        return wait();
    }

    // Hands out a duplicate, so the watch has a descriptor of its own and does not depend on this
    // object's lifetime. An empty watch tells the caller to fall back on asking try_wait() at
    // intervals.
    ExitWatch watch_exit() override {
        if (!pidfd_) return {};
        return ExitWatch(UniqueFd(::fcntl(pidfd_.get(), F_DUPFD_CLOEXEC, 0)));
    }

  private:
    void signal_child(int sig) const {
        // The group id is the child's pid; it stays reserved until the child is reaped.
        if (group_)
            ::kill(-pid_, sig);
        else
            ::kill(pid_, sig);
    }

    // The leader is gone; anything it left in its group goes too.
    ExitStatus kill_rest_of_group(ExitStatus status) const {
        if (group_) ::kill(-pid_, SIGKILL);
        return status;
    }

    pid_t pid_;
    bool group_;
    UniqueFd out_;
    UniqueFd err_;
    UniqueFd pidfd_;
    std::optional<ExitStatus> status_;
};

struct Pipe {
    UniqueFd read;
    UniqueFd write;
};

std::expected<Pipe, std::string> make_pipe() {
    int fds[2];
    // The flag is set as the pipe is created, so a fork on another thread cannot slip in between
    // and leak an end into its program.
    if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(os_error_text(errno));
    return Pipe{UniqueFd(fds[0]), UniqueFd(fds[1])};
}

// Everything the child needs, prepared before fork: after fork only async-signal-safe calls.
struct ExecPlan {
    // Owns the text that envp points into. argv points into the SpawnOptions instead, so those
    // must outlive the plan. Moving the plan is fine, since a moved vector keeps its elements
    // where they are.
    std::vector<std::string> env_storage;
    std::vector<char*> argv;
    std::vector<char*> envp;
};

// An inherited variable is dropped when extra_env replaces it or unset_env names it: with PATH=/x
// in extra_env, an inherited PATH=/bin is skipped and PATH=/x added at the end. extra_env is added
// even for a name that unset_env lists. An inherited entry without '=' passes through unchanged.
ExecPlan make_plan(const SpawnOptions& options) {
    ExecPlan plan;
    std::map<std::string, std::string, std::less<>> overrides(options.extra_env.begin(),
                                                              options.extra_env.end());
    for (char** e = options.inherit_env ? environ : nullptr; e && *e; ++e) {
        std::string_view entry(*e);
        const auto eq = entry.find('=');
        const auto name = entry.substr(0, eq);
        if (eq != std::string_view::npos &&
            (overrides.contains(name) ||
             std::ranges::find(options.unset_env, name) != options.unset_env.end()))
            continue;
        plan.env_storage.emplace_back(entry);
    }
    for (const auto& [name, value] : options.extra_env)
        plan.env_storage.push_back(name + "=" + value);
    // Pointers are taken only after the last push_back: growth of env_storage moves the strings,
    // and a short string keeps its text inside itself.
    for (auto& s : plan.env_storage) plan.envp.push_back(s.data());
    plan.envp.push_back(nullptr);
    for (const auto& a : options.argv) plan.argv.push_back(const_cast<char*>(a.c_str()));
    plan.argv.push_back(nullptr);
    return plan;
}

// What a child that could not start reports: the containment step that failed (0 for the start
// itself) and the system's error.
struct StartFailure {
    int step;
    int error;
};

// Sends the failure in one small write, which a pipe takes whole or not at all. _exit skips the
// exit handlers and the stdio buffers copied from the parent, which would otherwise run or be
// flushed twice.
[[noreturn]] void child_fail(int report_fd, int error, int step = 0) {
    const StartFailure failure{step, error};
    (void)!::write(report_fd, &failure, sizeof failure);
    ::_exit(127);
}

// Looks the program up in PATH the way execvp does, but with our own environment.
void exec_program(const ExecPlan& plan, const char* path_env) {
    const char* file = plan.argv[0];
    // A name with a slash is used as it stands, without a search. execve returns only on failure
    // and leaves the reason in errno for child_fail.
    if (std::strchr(file, '/')) {
        ::execve(file, plan.argv.data(), plan.envp.data());
        return;
    }
    const char* p =
        path_env ? path_env : "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";
    // Holds the latest error that is more than plain absence. With PATH=/a:/b, where /a/tool gives
    // EACCES and /b/tool is missing, the caller sees EACCES and not ENOENT.
    int first_error = ENOENT;
    char buf[4096];
    while (*p) {
        const char* end = std::strchr(p, ':');
        const size_t len = end ? static_cast<size_t>(end - p) : std::strlen(p);
        const size_t flen = std::strlen(file);
        // Folder, slash, name and closing NUL must fit the 4096 bytes, so the first three may take
        // 4095. Longer candidates are passed over, and so is an empty PATH entry. The buffer is on
        // the stack because allocating after fork could deadlock.
        if (len > 0 && len + 1 + flen < sizeof buf) {
            std::memcpy(buf, p, len);
            buf[len] = '/';
            std::memcpy(buf + len + 1, file, flen + 1);
            ::execve(buf, plan.argv.data(), plan.envp.data());
            if (errno != ENOENT && errno != ENOTDIR) first_error = errno;
        }
        if (!end) break;
        p = end + 1;
    }
    errno = first_error;
}

// Runs on the Spawner's thread. It returns only once the child has executed its program or failed
// to, so a start failure comes back as an error here and not as an odd exit code later.
std::expected<std::unique_ptr<ChildProcess>, std::string> spawn_now(const SpawnOptions& options) {
    if (options.argv.empty() || options.argv[0].empty())
        return std::unexpected(std::string("no program given"));
    auto report = make_pipe();
    if (!report) return std::unexpected(report.error());
    Pipe out, err;
    if (options.pipe_stdout) {
        auto p = make_pipe();
        if (!p) return std::unexpected(p.error());
        out = std::move(*p);
    }
    if (options.pipe_stderr) {
        auto p = make_pipe();
        if (!p) return std::unexpected(p.error());
        err = std::move(*p);
    }
    UniqueFd devnull(::open("/dev/null", O_RDWR | O_CLOEXEC));
    if (!devnull) return std::unexpected(os_error_text(errno));
    // The text fits the pipe's buffer, so it is written whole before the child starts.
    Pipe in;
    if (!options.stdin_text.empty()) {
        // Nothing reads this pipe until the child runs, so a text larger than its buffer would
        // block the write, and with it the one thread that starts children.
        if (options.stdin_text.size() > kMaxStdinText)
            return std::unexpected(std::string("standard input text too long"));
        auto p = make_pipe();
        if (!p) return std::unexpected(p.error());
        in = std::move(*p);
        if (auto written =
                write_fully(in.write.get(), std::as_bytes(std::span(options.stdin_text)));
            !written)
            return std::unexpected(written.error());
        // With the write end closed before the fork, the child sees end of file right after the
        // text.
        in.write.reset();
    }

    std::optional<ContainedChild> contained;
    if (options.contain) {
        auto prepared = ContainedChild::prepare(*options.contain, options);
        if (!prepared) return std::unexpected(prepared.error());
        contained = std::move(*prepared);
    }
    const ExecPlan plan = make_plan(options);
    const std::string cwd = options.working_dir.string();
    std::string path_env;
    // A later entry wins, so a PATH from extra_env is the one used. An empty PATH= counts as unset
    // and leads to the built-in list in exec_program.
    for (const auto& e : plan.env_storage)
        if (e.starts_with("PATH=")) path_env = e.substr(5);
    const pid_t parent = ::getpid();
    // Whether this process has ended, for a child whose death signal came too late: one in a PID
    // namespace of its own cannot ask getppid(), which reads 0 there.
    UniqueFd parent_watch;
    if (options.die_with_parent) {
        parent_watch = open_pidfd(parent);
        // Only a contained child depends on the descriptor; any other can fall back on comparing
        // getppid() with the parent's pid.
        if (!parent_watch && contained)
            return std::unexpected("containment: cannot watch the service: " +
                                   os_error_text(errno));
    }
    // Runs in the child. The poll does not wait: it gives 0 while the parent lives and 1 once it
    // has ended. An error also counts as gone, so in doubt the child exits instead of outliving
    // its parent.
    const auto parent_gone = [&parent_watch, parent] {
        if (!parent_watch) return ::getppid() != parent;
        pollfd p{parent_watch.get(), POLLIN, 0};
        return ::poll(&p, 1, 0) != 0;
    };

    pid_t pid = 0;
    if (contained) {
        auto forked = contained->fork();
        if (!forked) return std::unexpected(forked.error());
        pid = *forked;
    } else {
        pid = ::fork();
        if (pid < 0) return std::unexpected(os_error_text(errno));
    }
    // The child has only the forking thread, and a lock held by another thread at the fork stays
    // locked here, so nothing in this block may allocate. Each path ends in exec or _exit;
    // returning would run the parent's code twice.
    if (pid == 0) {
        const int rfd = report->write.get();
        // Done before exec, and the parent gets the child object only after exec, so the group
        // exists before signal_child can address it.
        if (options.own_process_group && ::setpgid(0, 0) != 0) child_fail(rfd, errno);
        if (options.die_with_parent) {
            if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) child_fail(rfd, errno);
            // The parent may have died before prctl took effect.
            if (parent_gone()) ::_exit(127);
        }
        // Blocked and ignored signals survive exec. Without this reset the program could start
        // with SIGTERM blocked or SIGPIPE ignored because the parent had set it so.
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        ::signal(SIGPIPE, SIG_DFL);
        // A stream that was not asked for is joined to /dev/null, so the program does not share
        // the parent's own input or output.
        const int o = out.write ? out.write.get() : devnull.get();
        const int e = err.write ? err.write.get() : devnull.get();
        const int i = in.read ? in.read.get() : devnull.get();
        if (::dup2(i, 0) < 0 || ::dup2(o, 1) < 0 || ::dup2(e, 2) < 0) child_fail(rfd, errno);
        if (contained) {
            // A nonzero step travels through the report pipe to contained->failure(), which words
            // the error. errno must still be that of the failed step when child_fail is called.
            if (const int step = contained->enter(); step != 0) child_fail(rfd, errno, step);
            // The change of user cleared the death signal.
            if (options.die_with_parent) {
                if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) child_fail(rfd, errno);
                // The parent may have died while no death signal was set, so it is looked at a
                // second time.
                if (parent_gone()) ::_exit(127);
            }
        }
        // Entered as the child's own user when contained: a folder it cannot reach fails here.
        if (!cwd.empty() && ::chdir(cwd.c_str()) != 0) child_fail(rfd, errno);
        // Descriptors other threads opened without O_CLOEXEC must not reach the program; the
        // report pipe still closes only at exec. Kernels without close_range keep the old way.
        (void)::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
        exec_program(plan, path_env.empty() ? nullptr : path_env.c_str());
        child_fail(rfd, errno);
    }

    // Parent: the report pipe closes on a successful exec (O_CLOEXEC) and yields 0 bytes.
    report->write.reset();
    // While the parent held these write ends, a reader of the child's output would never see end
    // of file.
    out.write.reset();
    err.write.reset();
    StartFailure failure{};
    ssize_t n;
    do {
        n = ::read(report->read.get(), &failure, sizeof failure);
    } while (n < 0 && errno == EINTR);
    if (n == static_cast<ssize_t>(sizeof failure)) {
        int raw = 0;
        // No PosixChild exists yet to reap the failed child, so it is done here; otherwise it
        // would stay a zombie.
        waitpid_retry(pid, &raw, 0);
        if (failure.step != 0 && contained)
            return std::unexpected(contained->failure(failure.step, failure.error));
        return std::unexpected(os_error_text(failure.error));
    }
    return std::make_unique<PosixChild>(pid, options.own_process_group, std::move(out.read),
                                        std::move(err.read));
}

// PR_SET_PDEATHSIG fires when the forking *thread* ends, not the process. Children are
// therefore forked on one thread that lives as long as the process.
class Spawner {
  public:
    Spawner() {
        std::thread([this] { loop(); }).detach();
    }

    // Blocks until the loop has served the request. The Job lives on this stack and points at the
    // caller's options, which holds only because the function does not return before done is set.
    std::expected<std::unique_ptr<ChildProcess>, std::string> spawn(const SpawnOptions& options) {
        Job job{&options, {}, false, {}};
        std::unique_lock lock(mutex_);
        queue_.push(&job);
        work_.notify_one();
        done_.wait(lock, [&job] { return job.done; });
        if (!job.child) return std::unexpected(std::move(job.error));
        return std::move(job.child);
    }

  private:
    struct Job {
        const SpawnOptions* options;
        std::unique_ptr<ChildProcess> child;
        bool done;
        std::string error;
    };

    void loop() {
        std::unique_lock lock(mutex_);
        for (;;) {
            work_.wait(lock, [this] { return !queue_.empty(); });
            Job* job = queue_.front();
            queue_.pop();
            // The lock is dropped for the fork and the wait for exec, so callers can go on
            // queueing. Requests are still started one at a time, in the order they came.
            lock.unlock();
            auto result = spawn_now(*job->options);
            lock.lock();
            if (result)
                job->child = std::move(*result);
            else
                job->error = std::move(result.error());
            job->done = true;
            // Waiting callers share done_ and each looks at its own job, so waking just one could
            // pick a caller whose job is not the finished one.
            done_.notify_all();
        }
    }

    std::mutex mutex_;
    std::condition_variable work_;
    std::condition_variable done_;
    std::queue<Job*> queue_;
};

// Makes a single read of up to 8192 bytes; what remains shows up in the next poll. End of file or
// a real error closes fd, which is how run_capture learns that a stream is finished.
void drain(UniqueFd& fd, std::string& into) {
    char buf[8192];
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n > 0)
        into.append(buf, static_cast<size_t>(n));
    else if (n == 0 || (errno != EINTR && errno != EAGAIN))
        fd.reset();
}

class SystemProcessRunner final : public ProcessRunner {
  public:
    std::expected<std::unique_ptr<ChildProcess>, std::string> spawn(
        const SpawnOptions& options) override {
        return spawner_->spawn(options);
    }

    using ProcessRunner::run_capture;

    // First collects both outputs until they close, then waits for the exit, with one deadline
    // over both phases. A timeout or a stop kills the whole group and discards what was captured.
    // On the other error returns the child object's destructor ends the child.
    std::expected<CaptureResult, std::string> run_capture(
        const SpawnOptions& requested, std::chrono::milliseconds timeout) override {
        SpawnOptions options = requested;
        const auto& argv = options.argv;
        options.pipe_stdout = true;
        options.pipe_stderr = true;
        options.own_process_group = true;
        options.die_with_parent = true;
        const std::string stopped = argv.empty() ? "stopped" : argv[0] + ": stopped";
        if (options.stop.stop_requested()) return std::unexpected(stopped);
        // A stop asked wakes the wait on the output through this pipe.
        std::optional<Pipe> wake;
        if (options.stop.stop_possible()) {
            auto made = make_pipe();
            if (!made) return std::unexpected(made.error());
            wake = std::move(*made);
        }
        const auto ring = [&wake] {
            const char byte = 1;
            (void)!::write(wake->write.get(), &byte, 1);
        };
        // Declared after wake, so it is destroyed first; its destructor waits for a callback
        // running on another thread, and ring never writes to a pipe already gone. If the stop
        // came earlier, ring runs right here and the byte waits in the pipe.
        std::optional<std::stop_callback<std::function<void()>>> on_stop;
        if (wake) on_stop.emplace(options.stop, ring);
        auto child = spawn(options);
        if (!child) return std::unexpected(child.error());
        const auto give_up = [&](std::string why) {
            (void)(*child)->terminate(std::chrono::milliseconds(0));
            return std::unexpected(std::move(why));
        };
        const auto timed_out = [&] {
            return argv[0] + ": timed out after " + std::to_string(timeout.count()) + " ms";
        };
        CaptureResult result;
        UniqueFd out = (*child)->take_stdout();
        UniqueFd err = (*child)->take_stderr();
        const auto deadline = Clock::now() + timeout;
        while (out || err) {
            // Cut down to whole milliseconds: with 0.4 ms left this is 0 and counts as timed out,
            // so poll below gets at least 1.
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            if (left.count() <= 0) return give_up(timed_out());
            if (options.stop.stop_requested()) return give_up(stopped);
            // Both outputs are watched together: a child stuck on a full stderr pipe would never
            // get to close stdout. poll passes over an entry whose descriptor is negative, so the
            // three places stay fixed.
            pollfd fds[3] = {{out.get(), POLLIN, 0},
                             {err.get(), POLLIN, 0},
                             {wake ? wake->read.get() : -1, POLLIN, 0}};
            const int r = ::poll(fds, 3, static_cast<int>(left.count()));
            if (r < 0 && errno != EINTR) return std::unexpected(os_error_text(errno));
            if (r <= 0) continue;
            // A hang-up or error sets revents even without POLLIN, and the read in drain then
            // closes the stream. The wake byte is not read, since the stop check at the top of the
            // loop acts on it.
            if (fds[0].revents) drain(out, result.out);
            if (fds[1].revents) drain(err, result.err);
        }
        // Output closed; a child that lingers after closing it still counts against the timeout,
        // and is looked at now and then for a stop.
        const ExitWatch exited = (*child)->watch_exit();
        for (;;) {
            auto done = (*child)->try_wait();
            if (!done) return std::unexpected(done.error());
            if (*done) {
                result.status = **done;
                return result;
            }
            if (Clock::now() >= deadline) return give_up(timed_out());
            if (options.stop.stop_requested()) return give_up(stopped);
            auto slice = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
            // This wait does not watch the wake pipe, so a possible stop limits it to 50 ms: with
            // 800 ms left the slice is 50, with 30 ms left it is 30.
            if (wake) slice = std::min(slice, std::chrono::milliseconds(50));
            if (exited)
                (void)exited.wait(slice);
            else
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    }

  private:
    // Never destroyed: its thread must outlive every static destructor.
    Spawner* spawner_ = new Spawner;
};

}  // namespace

ProcessRunner& system_process_runner() {
    // Created once, even if first calls race, and never deleted, so it can still be used while
    // static objects are being destroyed.
    static SystemProcessRunner* runner = new SystemProcessRunner;
    return *runner;
}

// Makes one successful read, so fewer bytes than the buffer holds is normal. 0 means end of file,
// or that the buffer was empty.
std::expected<std::size_t, std::string> read_output(const UniqueFd& pipe, std::span<char> buffer) {
    for (;;) {
        const ssize_t n = ::read(pipe.get(), buffer.data(), buffer.size());
        if (n >= 0) return static_cast<std::size_t>(n);
        if (errno != EINTR) return std::unexpected(os_error_text(errno));
    }
}

int current_process_id() {
    return static_cast<int>(::getpid());
}

}  // namespace velka::platform
