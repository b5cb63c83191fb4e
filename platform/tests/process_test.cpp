/*
 * Runs real child processes through the system runner and checks their output, exit status, error
 * text and timing. The captured runs start a program, gather both streams and wait for its end in
 * one call; the spawn tests hold the child object and handle its pipe, waits and termination
 * themselves. Several tests also look at /proc or probe a pid to see that no process or descriptor
 * is left over. Variables set with setenv belong to the whole test program, so they are removed
 * again once the child has started.
 */
#include "velka/platform/process.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <stop_token>

#include "velka/test_support/eventually.hpp"
#include "velka/test_support/temp_dir.hpp"

using namespace std::chrono_literals;
using velka::platform::ExitStatus;
using velka::platform::SpawnOptions;
using velka::platform::system_process_runner;

namespace {

// The end of a pipe comes only when no process holds its write end any more, so a surviving
// grandchild would keep this waiting.
std::string read_all(velka::platform::UniqueFd fd) {
    std::string out;
    char buf[512];
    ssize_t n;
    while ((n = ::read(fd.get(), buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
    return out;
}

TEST(ProcessRunner, RunCaptureCollectsOutputAndStatus) {
    struct Case {
        std::vector<std::string> argv;
        // The exit code, then the signal: {3, 0} is an exit with code 3, {0, 9} a death by signal
        // 9.
        ExitStatus status;
        std::string out;
        std::string err;
    };
    const Case cases[] = {
        {{"sh", "-c", "echo out; echo err >&2; exit 3"}, {3, 0}, "out\n", "err\n"},
        {{"/bin/sh", "-c", "printf 'a b'"}, {0, 0}, "a b", ""},
        // Arguments pass through untouched: no shell splits or expands them.
        {{"printf", "%s|", "$HOME", "a;b", "x y"}, {0, 0}, "$HOME|a;b|x y|", ""},
        {{"sh", "-c", "kill -9 $$"}, {0, 9}, "", ""},
    };
    for (const auto& c : cases) {
        auto r = system_process_runner().run_capture(c.argv, 5s);
        ASSERT_TRUE(r) << c.argv.back() << ": " << r.error();
        EXPECT_EQ(r->status, c.status) << c.argv.back();
        EXPECT_EQ(r->out, c.out) << c.argv.back();
        EXPECT_EQ(r->err, c.err) << c.argv.back();
    }
}

TEST(ProcessRunner, MissingProgramIsAnErrorWithTheSystemText) {
    // One name is a full path and the other has to be searched for in PATH; both must fail with
    // the same text.
    for (const char* program : {"/nonexistent/velka-no-such-program", "velka-no-such-program"}) {
        auto r = system_process_runner().run_capture({program}, 5s);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), "No such file or directory (os error 2)") << program;
    }
    // Default options name no program, which is refused as an error.
    EXPECT_FALSE(system_process_runner().spawn(SpawnOptions{}));
}

TEST(ProcessRunner, TimeoutKillsTheWholeGroup) {
    const auto start = std::chrono::steady_clock::now();
    // The grandchild holds the output pipe open; it must die with the group.
    auto r = system_process_runner().run_capture({"sh", "-c", "sleep 30 & sleep 30"}, 200ms);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().find("timed out"), std::string::npos);
    // Both sleeps last 30 s, so a run that merely waited for the pipe to close would be far over
    // this bound.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

// Whether `pid` names a running process: gone, or a zombie its new parent has still to reap.
bool running(int pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return false;
    // The program name stands in parentheses and may itself contain ")", so the last one is
    // searched for. The state letter follows after a space: in "12 (a) b) Z 1" this finds the Z.
    const auto close = line.rfind(')');
    return close != std::string::npos && line.size() > close + 2 && line[close + 2] != 'Z';
}

// A run that waits on a person (a password prompt) ends when a stop is asked, its whole group
// with it; a stop asked before runs nothing.
TEST(ProcessRunner, AStopEndsARunAndItsGroup) {
    velka::test::TempDir dir;
    const auto marker = dir.path / "grandchild";
    SpawnOptions o;
    // The pid goes to a side file that is then renamed, so once the marker exists the pid is
    // already in it. The "sh" after the script becomes $0 and the marker's path $1.
    o.argv = {"sh", "-c", "sleep 600 & echo $! > \"$1.part\"; mv \"$1.part\" \"$1\"; wait", "sh",
              marker.string()};
    std::stop_source stop;
    o.stop = stop.get_token();
    // run_capture blocks, so it gets its own thread. That thread uses o by reference, so o must
    // stay unchanged until run.get() has returned.
    auto run = std::async(std::launch::async,
                          [&o] { return system_process_runner().run_capture(o, 120s); });
    ASSERT_TRUE(velka::test::eventually([&] { return std::filesystem::exists(marker); }));
    int grandchild = 0;
    std::ifstream(marker) >> grandchild;
    ASSERT_GT(grandchild, 0);
    stop.request_stop();
    const auto r = run.get();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "sh: stopped");
    // The grandchild is not this process's to reap and may vanish a little later, hence the
    // repeated check.
    EXPECT_TRUE(velka::test::eventually([&] { return !running(grandchild); }));

    // With the old marker gone, its absence at the end proves that touch never ran.
    std::filesystem::remove(marker);
    o.argv = {"sh", "-c", "touch \"$1\"", "sh", marker.string()};
    // The options still carry the token that was stopped above.
    const auto early = system_process_runner().run_capture(o, 5s);
    ASSERT_FALSE(early);
    EXPECT_EQ(early.error(), "sh: stopped");
    EXPECT_FALSE(std::filesystem::exists(marker));
}

TEST(ProcessRunner, SpawnAppliesEnvironmentAndWorkingFolder) {
    const auto dir = std::filesystem::temp_directory_path();
    SpawnOptions o;
    o.argv = {"sh", "-c", "echo \"$VELKA_A:$VELKA_B:$(pwd)\""};
    o.working_dir = dir;
    o.extra_env = {{"VELKA_A", "one"}, {"VELKA_B", "two"}};
    ::setenv("VELKA_A", "overridden", 1);
    // The caller's own VELKA_A has another value at this moment, so "one" in the output shows that
    // extra_env wins.
    auto child = system_process_runner().spawn(o);
    ::unsetenv("VELKA_A");
    ASSERT_TRUE(child) << child.error();
    EXPECT_EQ(read_all((*child)->take_stdout()),
              "one:two:" + std::filesystem::canonical(dir).string() + "\n");
    auto status = (*child)->wait();
    ASSERT_TRUE(status);
    EXPECT_TRUE(status->success());
    // The first take handed the descriptor over, so the child object has none left to give.
    EXPECT_FALSE((*child)->take_stdout());
}

// A captured run drops the named variables of the caller's environment and keeps the rest; the
// streams are captured even when the options ask for none.
TEST(ProcessRunner, RunCaptureLeavesOutUnsetVariables) {
    SpawnOptions o;
    // The form ${NAME-unset} prints "unset" only for a missing variable; one that is merely empty
    // would print nothing.
    o.argv = {"sh", "-c", "echo \"${VELKA_A-unset}:${VELKA_B-unset}\""};
    o.unset_env = {"VELKA_A"};
    o.pipe_stdout = false;
    ::setenv("VELKA_A", "one", 1);
    ::setenv("VELKA_B", "two", 1);
    auto r = system_process_runner().run_capture(o, 5s);
    ::unsetenv("VELKA_A");
    ::unsetenv("VELKA_B");
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->out, "unset:two\n");
}

TEST(ProcessRunner, TheChildReadsItsStandardInputTextThenTheEnd) {
    struct Case {
        std::string text;
        std::string out;
    };
    const Case cases[] = {
        {"proxy-user = \"u:p\"\n", "proxy-user = \"u:p\"\n"},
        {"", ""},  // /dev/null
        {std::string(velka::platform::kMaxStdinText, 'x'),
         std::string(velka::platform::kMaxStdinText, 'x')},
    };
    for (const auto& c : cases) {
        SpawnOptions o;
        o.argv = {"cat"};
        o.stdin_text = c.text;
        auto r = system_process_runner().run_capture(o, 5s);
        ASSERT_TRUE(r) << r.error();
        EXPECT_EQ(r->out, c.out);
    }
    SpawnOptions o;
    o.argv = {"cat"};
    // One byte over the limit is refused as a whole and not cut short.
    o.stdin_text = std::string(velka::platform::kMaxStdinText + 1, 'x');
    EXPECT_FALSE(system_process_runner().run_capture(o, 5s));
}

TEST(ProcessRunner, DescriptorsOpenedWithoutCloexecDoNotReachTheChild) {
    const int fd = ::open("/dev/null", O_RDONLY);  // as a library or another thread might
    // Numbers 0 to 2 are the standard streams, which the child has in any case, so finding one of
    // those open would prove nothing.
    ASSERT_GE(fd, 3);
    auto r = system_process_runner().run_capture(
        {"sh", "-c",
         "test -e /proc/self/fd/" + std::to_string(fd) + " && echo leaked || echo closed"},
        5s);
    ::close(fd);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->out, "closed\n");
}

TEST(ProcessRunner, TerminateStopsAGroupAndReportsAnEndedChild) {
    SpawnOptions o;
    o.argv = {"sh", "-c", "sleep 30 & wait"};
    o.own_process_group = true;
    o.die_with_parent = true;
    auto child = system_process_runner().spawn(o);
    ASSERT_TRUE(child) << child.error();
    // Two answers in one: the outer value says whether the call worked, the inner one is empty
    // while the child still runs.
    auto running = (*child)->try_wait();
    ASSERT_TRUE(running);
    EXPECT_FALSE(*running);
    // Taken before the child ends, so that the pipe can be read to its end afterwards.
    auto out = (*child)->take_stdout();
    auto status = (*child)->terminate(2s);
    ASSERT_TRUE(status);
    // The recorded signal shows that SIGTERM was enough and no SIGKILL was needed.
    EXPECT_EQ(status->signal, SIGTERM);
    // Every writer of the pipe, the grandchild included, is gone.
    EXPECT_EQ(read_all(std::move(out)), "");
    // The child is already reaped, so this must answer with the remembered status and not signal a
    // pid that may since belong to another process.
    auto again = (*child)->terminate(2s);
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, *status);
}

TEST(ProcessRunner, DestroyingARunningChildReapsIt) {
    SpawnOptions o;
    o.argv = {"sleep", "30"};
    int pid = 0;
    {
        auto child = system_process_runner().spawn(o);
        ASSERT_TRUE(child) << child.error();
        // Kept beyond the child object for the probe below: signal 0 sends nothing and only asks
        // whether the pid exists, and an unreaped zombie would still count as existing.
        pid = (*child)->pid();
    }
    // Reaped: the pid no longer names a process or zombie of ours.
    EXPECT_EQ(::kill(pid, 0), -1);
}

// Another thread learns of the end while the child still runs unreaped, and its watch outlives
// the child object.
TEST(ProcessRunner, AnExitWatchReportsTheEndWithoutReaping) {
    SpawnOptions o;
    o.argv = {"sleep", "30"};
    auto child = system_process_runner().spawn(o);
    ASSERT_TRUE(child) << child.error();
    const auto watch = (*child)->watch_exit();
    ASSERT_TRUE(watch) << "no exit watch on this kernel";
    EXPECT_FALSE(watch.wait(50ms));
    ASSERT_EQ(::kill((*child)->pid(), SIGKILL), 0);
    EXPECT_TRUE(watch.wait(10s));
    // The watch only observed the end; had it reaped the child, the status would be lost here.
    auto status = (*child)->try_wait();  // still the owner's to reap
    ASSERT_TRUE(status && *status);
    EXPECT_EQ((*status)->signal, SIGKILL);
    // Destroys the child object. The watch does not depend on it and answers at once, even with no
    // time to wait.
    child->reset();
    EXPECT_TRUE(watch.wait(0ms));
}

TEST(ExitStatus, Describe) {
    EXPECT_EQ((ExitStatus{1, 0}).describe(), "exit code: 1");
    // With a signal set the text leaves out the code, which is 0 here and would read like a
    // success.
    EXPECT_EQ((ExitStatus{0, 9}).describe(), "signal: 9");
}

}  // namespace
