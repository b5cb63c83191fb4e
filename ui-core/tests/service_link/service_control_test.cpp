/*
 * Checks how the client finds, installs, removes, starts and warms up its VPN service, without
 * starting a real process. Calls to systemctl and pkexec go to a fake runner that records them and
 * returns prepared results, while pauses are only counted. A hook run in each pause can open a
 * listening socket, which is how a test makes the service come up in the middle of a wait.
 * ControlFixture covers a client that installs its own unit; PackagedFixture adds a packaged unit
 * template, which moves the same calls to systemd alone.
 */
#include "velka/core/service_link/service_control.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <fstream>
#include <functional>
#include <latch>
#include <mutex>
#include <stop_token>

#include "temp_dir.hpp"
#include "velka/common/log_store.hpp"
#include "velka/core/background/background_work.hpp"
#include "velka/platform/files.hpp"
#include "velka/platform/testing/fake_process_runner.hpp"
#include "velka/platform/testing/raw_socket.hpp"

using namespace velka::core;
using velka::common::Response;
using velka::platform::CaptureResult;
using velka::platform::ChildProcess;
using velka::platform::ExitStatus;
using velka::platform::FakeProcessRunner;
using velka::platform::UniqueFd;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

using Argv = std::vector<std::string>;

const std::string kUnitNotFound =
    "Не удалось включить запуск VPN-службы при загрузке: после установки система не знает "
    "службу. Повторите; если ошибка не пройдёт, переустановите Velka VPN.";
// Only the beginning of the refusal: the tests match it with starts_with, because the details that
// follow name a file in the temporary folder.
const std::string kNotRootOnly =
    "Не удалось включить запуск VPN-службы при загрузке: её файлы может изменить не только root.";
const std::string kNoAnswer =
    "VPN-служба запущена, но не отвечает. Перезапустите Velka VPN и подключитесь снова.";

std::unexpected<CommandError> unreachable(std::string text) {
    return std::unexpected(CommandError(ErrorCode::ServiceUnreachable, std::move(text)));
}

// A pkexec child that ends with `code` after `polls` looks, or never.
struct FakeChild final : ChildProcess {
    std::optional<int> code;
    int polls = 0;
    int pid() const override { return 4242; }
    UniqueFd take_stdout() override { return {}; }
    UniqueFd take_stderr() override { return {}; }
    std::expected<std::optional<ExitStatus>, std::string> try_wait() override {
        // The count goes down only when an exit code is set. With polls = 2 the first look leaves
        // 1 and reports a running child, the second reaches 0 and reports the exit. Without a code
        // the child never ends here.
        if (code && --polls <= 0) return ExitStatus{*code, 0};
        return std::optional<ExitStatus>{};
    }
    std::expected<ExitStatus, std::string> wait() override {
        // Returns at once even for a child that try_wait reports as running for ever, with 0 in
        // place of the absent code, so terminate cannot hang a test.
        return ExitStatus{code.value_or(0), 0};
    }
    std::expected<ExitStatus, std::string> terminate(std::chrono::milliseconds) override {
        return wait();
    }
};

// A socket that answers as the service does, opened on demand.
struct FakeService {
    UniqueFd fd;
    void listen(const fs::path& path) {
        // Nothing accepts on this socket. The kernel completes each connection into the backlog,
        // so a probe has to succeed on connecting alone; the 16 places leave room for repeated
        // probes.
        fd = velka::platform::raw_listen(path, 16);
        ASSERT_TRUE(fd);
    }
};

// Every path in `control` points into the temporary folder, and its callbacks capture this
// fixture. A copy of `control` therefore still counts its pauses in `sleeps` and `pauses` here.
struct ControlFixture : ::testing::Test {
    velka::core::testing::TempProductDir dir;
    FakeProcessRunner runner;
    FakeService service;
    int sleeps = 0;
    std::vector<std::chrono::milliseconds> pauses;
    std::function<void()> on_sleep = [] {};
    bool unit_installed = false;
    ServiceControl control;

    void SetUp() override {
        fs::create_directories(dir.path / "bin");
        // An empty file is enough: the program is looked up but never run, since the runner is
        // fake.
        std::ofstream(dir.path / "bin" / "velka-vpn-service") << "";
        control.runner = &runner;
        control.socket_path = dir.path / "s.sock";
        control.client_dir = dir.path / "bin";
        // This folder is not created here, so these tests take the way without a packaged unit.
        // PackagedFixture creates it and puts a template inside.
        control.packaged_unit_dirs = {dir.path / "units"};
        control.systemd_marker = dir.path;
        // Files a test makes are root's only when the test runs as root; else they pass as such.
        if (::geteuid() != 0)
            control.root_only = [](const fs::path& p) { return fs::canonical(p); };
        // Returns without waiting, so a wait of 50 x 500 ms costs no time. The counter goes up
        // before the hook runs, so a hook that checks for 3 acts during the third pause.
        control.sleep = [this](std::chrono::milliseconds pause, std::stop_token) {
            ++sleeps;
            pauses.push_back(pause);
            on_sleep();
        };
        runner.on_run = [this](const Argv& argv) -> std::expected<CaptureResult, std::string> {
            CaptureResult r;
            // Only this exact command depends on the flag. Any other one, pkexec included, gets
            // the default result, so a test that wants a failure has to replace on_run.
            if (argv == Argv{"systemctl", "cat", "velka-vpn.service"})
                r.status.code = unit_installed ? 0 : 1;
            return r;
        };
    }
    std::vector<Argv> runs() const { return runner.runs(); }
};

}  // namespace

TEST(ServiceControlPaths, ServiceProgramIsFoundBesideTheClientOrInResources) {
    velka::core::testing::TempDir dir;
    ServiceControl c;
    c.client_dir = dir.path;
    EXPECT_EQ(service_exe_path(c), fs::path("velka-vpn-service"));  // bare name: never started
    // The files appear in reverse order of preference, so each new one must displace the answer
    // before it: first the resources folder over the bare name, then the client's own folder over
    // resources.
    fs::create_directories(dir.path / "resources");
    std::ofstream(dir.path / "resources" / "velka-vpn-service") << "";
    EXPECT_EQ(service_exe_path(c), dir.path / "resources" / "velka-vpn-service");
    std::ofstream(dir.path / "velka-vpn-service") << "";
    EXPECT_EQ(service_exe_path(c), dir.path / "velka-vpn-service");
}

TEST_F(ControlFixture, TaskExistsExactlyWhenTheUnitIsFound) {
    EXPECT_FALSE(service_task_exists(control));
    unit_installed = true;
    EXPECT_TRUE(service_task_exists(control));
    // Here systemctl cannot be run at all, which is different from its exit code 1 but must also
    // read as "no unit".
    runner.on_run = [](const Argv&) -> std::expected<CaptureResult, std::string> {
        return std::unexpected(std::string("No such file or directory (os error 2)"));
    };
    EXPECT_FALSE(service_task_exists(control));
    EXPECT_EQ(runs().front(), (Argv{"systemctl", "cat", "velka-vpn.service"}));
}

TEST_F(ControlFixture, InstallSucceedsOnlyWhenTheUnitIsThereAfterwards) {
    Argv elevated;
    std::string unit_file_content;
    auto base = runner.on_run;
    runner.on_run = [&](const Argv& argv) -> std::expected<CaptureResult, std::string> {
        // The unit file has to be read while the elevated command is being "run": it is temporary
        // and is gone once the install call returns.
        if (argv.front() == "pkexec") {
            elevated = argv;
            std::ifstream in(argv.back());
            unit_file_content.assign(std::istreambuf_iterator<char>(in), {});
        }
        return base(argv);
    };
    // The elevated command succeeds but the unit is still unknown to systemctl, so its exit code
    // alone must not count as success.
    auto r = install_service_task(control);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), CommandError(kUnitNotFound));
    // The six words are pkexec, the shell, -c, the script, "sh" and the file's path. The shell
    // takes the word after the script as $0, so without "sh" the path would become $0 and "$1"
    // would be empty.
    ASSERT_EQ(elevated.size(), 6u);
    EXPECT_EQ((Argv(elevated.begin(), elevated.begin() + 3)), (Argv{"pkexec", "/bin/sh", "-c"}));
    EXPECT_EQ(elevated[4], "sh");
    EXPECT_NE(elevated[3].find("install -m 0644 -- \"$1\" /etc/systemd/system/velka-vpn.service"),
              std::string::npos);
    EXPECT_EQ(elevated[3].find(dir.path.string()), std::string::npos);  // the path is an argument
    EXPECT_NE(
        unit_file_content.find("ExecStart=\"" + (dir.path / "bin" / "velka-vpn-service").string()),
        std::string::npos);
    EXPECT_FALSE(fs::exists(elevated[5]));  // the temporary unit file is removed

    unit_installed = true;
    // Drops whatever the first attempt recorded, so that the comparison below sees the second
    // attempt's pauses alone.
    pauses.clear();
    EXPECT_TRUE(install_service_task(control));
    // Waited 30 x 400 ms for a service that never answered, and still succeeded.
    EXPECT_EQ(pauses, std::vector<std::chrono::milliseconds>(30, 400ms));
}

// Root runs the service and its sing-box at every boot: an installation from a folder that a user
// other than root could change is refused before any password prompt.
TEST_F(ControlFixture, InstallRefusesFilesThatAUserCanChange) {
    const fs::path bin = dir.path / "bin";
    struct Case {
        // `spoil` changes one thing in an otherwise acceptable folder, and `named` is the path
        // that the refusal must then point to.
        const char* name;
        std::function<void()> spoil;
        fs::path named;  // the file or folder the refusal names
    } cases[] = {
        {"a service program of another user",
         [&] { ASSERT_EQ(::chown((bin / "velka-vpn-service").c_str(), 65534, 65534), 0); },
         bin / "velka-vpn-service"},
        {"a folder others can write", [&] { ::chmod(bin.c_str(), 0777); }, bin},
        {"a sing-box beside it that others can write",
         [&] {
             std::ofstream(bin / "sing-box") << "";
             ::chmod((bin / "sing-box").c_str(), 0666);
         },
         bin / "sing-box"},
        {"a resources folder of another user",
         [&] {
             fs::create_directory(bin / "resources");
             ASSERT_EQ(::chown((bin / "resources").c_str(), 65534, 65534), 0);
         },
         bin / "resources"},
        {"a sing-box in resources that others can write",
         [&] {
             fs::create_directory(bin / "resources");
             std::ofstream(bin / "resources" / "sing-box") << "";
             ::chmod((bin / "resources" / "sing-box").c_str(), 0646);
         },
         bin / "resources" / "sing-box"},
    };
    if (::geteuid() != 0) {
        // A user's own files are exactly what must be refused; the rows need root to make root's.
        control.root_only = velka::platform::root_only_path;
        auto r = install_service_task(control);
        ASSERT_FALSE(r);
        EXPECT_TRUE(r.error().message.starts_with(kNotRootOnly)) << r.error().message;
        EXPECT_TRUE(runs().empty());
        GTEST_SKIP() << "the rows need root to make files of root and of another user";
    }
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each row starts from an empty folder, or the change made by the previous row would cause
        // the refusal in this one.
        fs::remove_all(bin);
        fs::create_directories(bin);
        ::chmod(bin.c_str(), 0755);
        std::ofstream(bin / "velka-vpn-service") << "";
        // Unspoilt, the installation gets as far as the prompt.
        auto unspoilt = install_service_task(control);
        ASSERT_FALSE(unspoilt);
        // This error comes from the look for the unit after the elevated command, so it proves
        // that the ownership check passed. The refusal that follows can then only be due to the
        // spoilt file.
        ASSERT_EQ(unspoilt.error(), CommandError(kUnitNotFound));
        const auto before = runs().size();
        c.spoil();
        auto r = install_service_task(control);
        ASSERT_FALSE(r);
        EXPECT_TRUE(r.error().message.starts_with(kNotRootOnly)) << r.error().message;
        // The message holds the resolved path, so the expected one is resolved too; the temporary
        // folder may itself be reached through a symbolic link.
        EXPECT_NE(r.error().message.find("Подробности: " + fs::canonical(c.named).string()),
                  std::string::npos)
            << r.error().message;
        EXPECT_EQ(runs().size(), before);  // no prompt, no unit
    }
}

TEST_F(ControlFixture, ElevationRefusalsAreReported) {
    for (int code : {126, 127}) {
        runner.on_run = [&](const Argv& argv) -> std::expected<CaptureResult, std::string> {
            CaptureResult r;
            // All other commands succeed, so systemctl would report the unit as present. The
            // install must fail all the same, on the exit code of pkexec.
            r.status.code = argv.front() == "pkexec" ? code : 0;
            return r;
        };
        const std::string why =
            code == 126 ? "пароль администратора не введён. Повторите и введите пароль в окне "
                          "запроса."
                        : "права администратора не получены (код 127). Повторите и введите "
                          "пароль администратора.";
        auto installed = install_service_task(control);
        ASSERT_FALSE(installed);
        EXPECT_EQ(installed.error(),
                  CommandError(ErrorCode::ServiceUnreachable,
                               "Не удалось включить запуск VPN-службы при загрузке: " + why));
        auto removed = uninstall_service_task(control);
        ASSERT_FALSE(removed);
        EXPECT_EQ(removed.error(),
                  CommandError(ErrorCode::ServiceUnreachable,
                               "Не удалось выключить запуск VPN-службы при загрузке: " + why));
    }
}

TEST_F(ControlFixture, UninstallSucceedsOnlyWhenTheUnitIsGone) {
    unit_installed = true;
    auto r = uninstall_service_task(control);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(),
              CommandError("Не удалось выключить запуск VPN-службы при загрузке: служба всё ещё "
                           "включена. Повторите."));
    unit_installed = false;
    EXPECT_TRUE(uninstall_service_task(control));
    // The first removal took two runs, the elevated script and the look for the unit. Index 2 is
    // therefore the second removal's pkexec call, and word 3 of it is the shell script.
    EXPECT_NE(runs()[2][3].find("systemctl disable velka-vpn.service"), std::string::npos);
}

TEST_F(ControlFixture, ElevatedStart) {
    // `sleeps` is the exact number of pauses expected. A socket opened in the third pause is found
    // by the next probe, giving 3; a prompt that ends on its second look gives 2; a service that
    // never answers uses up all 50.
    struct Case {
        const char* what;
        bool program_present;
        std::optional<int> pkexec_exit;  // when pkexec ends by itself
        int listen_after_sleeps;         // 0: never
        std::expected<void, CommandError> result;
        int sleeps;
    } cases[] = {
        {"answers after three probes", true, std::nullopt, 3, {}, 3},
        {"prompt refused", true, 126, 0,
         unreachable("Не удалось запустить VPN-службу: пароль администратора не введён. Повторите "
                     "и введите пароль в окне запроса."),
         2},
        {"never answers", true, std::nullopt, 0, unreachable(kNoAnswer), 50},
        {"program missing", false, std::nullopt, 0,
         unreachable("Не удалось запустить VPN-службу. Файл VPN-службы не найден "
                     "(velka-vpn-service). Переустановите Velka VPN."),
         0},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A copy, so that the missing program of the last row is set without changing the
        // fixture's own `control`.
        ServiceControl ctl = control;
        if (!c.program_present) ctl.client_dir = dir.path / "empty";
        FakeService svc;
        // Closing a Unix socket leaves its file behind, so the one from an earlier row is removed
        // before the path is used again.
        fs::remove(control.socket_path);
        sleeps = 0;
        on_sleep = [&] {
            // The counter is at least 1 when this runs, so a row with 0 never opens the socket.
            if (sleeps == c.listen_after_sleeps) svc.listen(control.socket_path);
        };
        std::vector<Argv> spawned;
        runner.on_spawn = [&](const velka::platform::SpawnOptions& o)
            -> std::expected<std::unique_ptr<ChildProcess>, std::string> {
            spawned.push_back(o.argv);
            auto child = std::make_unique<FakeChild>();
            child->code = c.pkexec_exit;
            // Matters only for the row with an exit code: one look per pause makes the refusal
            // show after two pauses.
            child->polls = 2;
            return child;
        };
        EXPECT_EQ(start_service_elevated(ctl), c.result);
        EXPECT_EQ(sleeps, c.sleeps);
        // The program is passed to pkexec directly, with no shell between them. When it is
        // missing, nothing may be spawned, so no password is asked for in vain.
        if (c.program_present) {
            ASSERT_EQ(spawned.size(), 1u);
            EXPECT_EQ(spawned[0],
                      (Argv{"pkexec", (dir.path / "bin" / "velka-vpn-service").string()}));
        } else {
            EXPECT_TRUE(spawned.empty());
        }
    }
}

TEST_F(ControlFixture, RunningServiceNeedsNoStart) {
    service.listen(control.socket_path);
    // The socket is probed before anything else, so a service that is already up costs neither a
    // systemctl call, nor a prompt, nor a pause.
    EXPECT_TRUE(start_service_elevated(control));
    prewarm_service(control);
    EXPECT_TRUE(runner.spawned().empty());
    EXPECT_TRUE(runs().empty());
    EXPECT_EQ(sleeps, 0);
}

TEST_F(ControlFixture, PrewarmTriesTheUnitThenElevation) {
    unit_installed = true;
    // This child never exits, so the elevated start runs through its whole wait instead of ending
    // early with a refusal.
    runner.on_spawn = [](const velka::platform::SpawnOptions&)
        -> std::expected<std::unique_ptr<ChildProcess>, std::string> {
        return std::make_unique<FakeChild>();
    };
    prewarm_service(control);
    const auto r = runs();
    // Guards the index below. The first run is the look for the unit, the second its start.
    ASSERT_GE(r.size(), 2u);
    EXPECT_EQ(r[1], (Argv{"systemctl", "start", "velka-vpn.service"}));
    // The unit's wait (40 x 250 ms), then the elevated start's (50 x 500 ms).
    auto expected = std::vector<std::chrono::milliseconds>(40, 250ms);
    // The two waits follow each other: 40 x 250 ms is 10 s for the unit, then 50 x 500 ms is 25 s
    // for the elevated start.
    expected.insert(expected.end(), 50, 500ms);
    EXPECT_EQ(pauses, expected);
    EXPECT_EQ(runner.spawned().size(), 1u);
    EXPECT_NE(
        velka::common::read_log_tail("app", 4096)
            .find("prewarm: служба не поднялась за ~10с → запускаем её с правами администратора"),
        std::string::npos);
}

TEST_F(ControlFixture, PrewarmWithoutTheUnitGoesStraightToElevation) {
    runner.on_spawn = [](const velka::platform::SpawnOptions&)
        -> std::expected<std::unique_ptr<ChildProcess>, std::string> {
        return std::make_unique<FakeChild>();
    };
    prewarm_service(control);
    // The look for the unit is the only systemctl call: with no unit there is nothing to start,
    // and the 10 s wait for it is skipped too.
    EXPECT_EQ(runs(), (std::vector<Argv>{{"systemctl", "cat", "velka-vpn.service"}}));
    EXPECT_EQ(pauses, std::vector<std::chrono::milliseconds>(50, 500ms));
    EXPECT_EQ(runner.spawned().size(), 1u);
    // The log line about falling back belongs to a unit that was started and did not come up, so
    // it must not appear here.
    EXPECT_EQ(velka::common::read_log_tail("app", 4096).find("prewarm:"), std::string::npos);
}

TEST_F(ControlFixture, PrewarmEndsWhenTheUnitBringsTheServiceUp) {
    unit_installed = true;
    on_sleep = [this] {
        if (sleeps == 5) service.listen(control.socket_path);
    };
    prewarm_service(control);
    // Five of the 40 pauses are used: the wait ends with the first probe that succeeds, and
    // elevation is not reached.
    EXPECT_EQ(sleeps, 5);
    EXPECT_TRUE(runner.spawned().empty());
}

// The quit during the warm-up's password prompt: the prompt ends with the stop, nothing further is
// tried, and the user, who is leaving, is told nothing.
TEST_F(ControlFixture, AQuitEndsTheWarmUpsPromptAndShowsNoError) {
    unit_installed = true;
    // Holds the test until the fake prompt is open. Without it the stop could arrive before
    // systemctl was called, and the interrupted prompt would go untested.
    std::latch prompted{1};
    const auto base = runner.on_run;
    runner.on_run = [&](const Argv& argv) -> std::expected<CaptureResult, std::string> {
        if (argv != Argv{"systemctl", "start", "velka-vpn.service"}) return base(argv);
        // A prompt no one answers: only the run's stop ends it.
        const std::stop_token stop = runner.captures().back().stop;
        prompted.count_down();
        std::mutex lock;
        std::unique_lock held(lock);
        // The predicate is always false and nobody notifies, so only the stop or the 30 s limit
        // ends this wait. The mutex can be local because it guards nothing shared.
        std::condition_variable_any().wait_for(held, stop, 30s, [] { return false; });
        return std::unexpected(std::string("systemctl: stopped"));
    };
    BackgroundWork work({.tunnel = {.ask_status = []() -> std::expected<Response, std::string> {
                             return std::unexpected("no service");
                         }},
                         .warm_up = [this](std::stop_token stop) {
                             // The warm-up works on a copy that carries the stop token of the
                             // background work; this is how a quit reaches the systemctl call.
                             ServiceControl warm = control;
                             warm.stop = std::move(stop);
                             return prewarm_service(warm);
                         }});
    work.start();
    prompted.wait();
    const auto asked = std::chrono::steady_clock::now();
    work.stop();
    // Well under the prompt's own 30 s, so a stop that did not reach the prompt would fail here.
    EXPECT_LT(std::chrono::steady_clock::now() - asked, 5s);
    // No pause was made, so the interrupted start was not followed by a wait for the service.
    EXPECT_EQ(sleeps, 0);
    EXPECT_TRUE(runner.spawned().empty()) << "pkexec after the quit";
    EXPECT_FALSE(work.tunnel().record().service_error);
    EXPECT_NE(
        velka::common::read_log_tail("app", 4096).find("prewarm: прервано выходом из клиента"),
        std::string::npos);
}

// Installed from the package, the service is systemd's alone: every start, the start at boot and
// its status go through the package's unit for this user, and pkexec is never used.
struct PackagedFixture : ControlFixture {
    const std::string instance =
        "velka-vpn@" + std::to_string(velka::platform::current_user_id()) + ".service";
    bool enabled = false;
    // What the start command returns. By default it is a success, and the start test sets it for
    // each row.
    CaptureResult start_result;
    std::vector<Argv> spawned;

    void SetUp() override {
        // Has to come first: it creates the client's files and fills in `control`, and it also
        // sets the on_run that is replaced below.
        ControlFixture::SetUp();
        fs::create_directories(dir.path / "units");
        // This file in the unit folder is what tells a packaged installation from the other kind.
        std::ofstream(dir.path / "units" / "velka-vpn@.service") << "[Unit]\n";
        runner.on_run = [this](const Argv& argv) -> std::expected<CaptureResult, std::string> {
            CaptureResult r;
            if (argv == Argv{"systemctl", "is-enabled", "--quiet", instance})
                r.status.code = enabled ? 0 : 1;
            // Enabling and disabling change the flag that is-enabled reports, so a call that
            // checks its own result afterwards sees the effect of its command.
            if (argv == Argv{"systemctl", "enable", "--now", instance}) enabled = true;
            if (argv == Argv{"systemctl", "disable", instance}) enabled = false;
            if (argv == Argv{"systemctl", "start", instance}) r = start_result;
            return r;
        };
        runner.on_spawn = [this](const velka::platform::SpawnOptions& o)
            -> std::expected<std::unique_ptr<ChildProcess>, std::string> {
            spawned.push_back(o.argv);
            return std::make_unique<FakeChild>();
        };
    }
};

TEST_F(PackagedFixture, StartsThroughTheUnitForThisUser) {
    struct Case {
        const char* what;
        int systemctl_code;
        // Only the first line of this text reaches the message, after "Подробности:". The second
        // and third failures both exit with 1, so it is the text that separates a refused request
        // from a system without systemd.
        std::string systemctl_err;
        int listen_after_sleeps;  // 0: never
        std::expected<void, CommandError> result;
        int sleeps;
    } cases[] = {
        {"answers after two probes", 0, "", 2, {}, 2},
        {"polkit refused", 1, "Failed to start " + instance + ": Access denied\nSee system logs.\n",
         0,
         unreachable("Не удалось запустить VPN-службу: systemd не выполнил запрос. Повторите; если "
                     "ошибка не пройдёт, переустановите Velka VPN. Подробности: Failed to start " +
                     instance + ": Access denied"),
         0},
        {"no systemd", 1,
         "System has not been booted with systemd as init system (PID 1). Can't operate.\n"
         "Failed to connect to bus: Host is down\n",
         0,
         std::unexpected(CommandError(
             ErrorCode::SystemdMissing,
             "Не удалось запустить VPN-службу: в системе не работает systemd, через который "
             "запускается VPN-служба. Запустите службу velka-vpn-service от имени root вручную "
             "или используйте систему с systemd. Подробности: System has not been booted with "
             "systemd as init system (PID 1). Can't operate.")),
         0},
        {"never answers", 0, "", 0, unreachable(kNoAnswer), 50},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        FakeService svc;
        fs::remove(control.socket_path);
        sleeps = 0;
        on_sleep = [&] {
            if (sleeps == c.listen_after_sleeps) svc.listen(control.socket_path);
        };
        start_result = CaptureResult{{c.systemctl_code, 0}, "", c.systemctl_err};
        // The runner's list grows over all rows, so the runs of this row are those after this
        // position.
        const auto before = runs().size();
        EXPECT_EQ(start_service_elevated(control), c.result);
        EXPECT_EQ(sleeps, c.sleeps);
        const auto all = runs();
        // Exactly one command is expected: the start is requested without a look at the unit
        // first, and is not repeated while the service stays silent.
        EXPECT_EQ((std::vector<Argv>(all.begin() + static_cast<std::ptrdiff_t>(before), all.end())),
                  (std::vector<Argv>{{"systemctl", "start", instance}}));
    }
    EXPECT_TRUE(spawned.empty()) << "pkexec while the package's unit exists";
}

TEST_F(PackagedFixture, PrewarmAsksSystemdOnce) {
    on_sleep = [this] {
        if (sleeps == 3) service.listen(control.socket_path);
    };
    prewarm_service(control);
    EXPECT_EQ(runs(), (std::vector<Argv>{{"systemctl", "start", instance}}));
    // There is a single wait with the 500 ms step, without the separate 250 ms wait that a
    // self-installed unit gets.
    EXPECT_EQ(pauses, std::vector<std::chrono::milliseconds>(3, 500ms));
    EXPECT_TRUE(spawned.empty());
}

// Start at boot is the package's unit enabled for this user; the program it runs is dpkg's, so a
// client in a folder others can change still enables it.
TEST_F(PackagedFixture, StartAtBootEnablesAndDisablesThePackagesUnit) {
    ::chmod(control.client_dir.c_str(), 0777);
    EXPECT_FALSE(service_task_exists(control));
    EXPECT_TRUE(install_service_task(control));
    EXPECT_TRUE(service_task_exists(control));
    EXPECT_TRUE(uninstall_service_task(control));
    EXPECT_FALSE(service_task_exists(control));
    // Each status question is one is-enabled call, while install and uninstall are a change
    // followed by a check. The five calls above thus make 1 + 2 + 1 + 2 + 1 = 7 runs, in this
    // order.
    const std::vector<Argv> expected{
        {"systemctl", "is-enabled", "--quiet", instance},
        {"systemctl", "enable", "--now", instance},
        {"systemctl", "is-enabled", "--quiet", instance},
        {"systemctl", "is-enabled", "--quiet", instance},
        {"systemctl", "disable", instance},
        {"systemctl", "is-enabled", "--quiet", instance},
        {"systemctl", "is-enabled", "--quiet", instance},
    };
    EXPECT_EQ(runs(), expected);
    EXPECT_TRUE(spawned.empty());
}
