// The real client on a virtual display: its window, the page served from the asset table, a
// command through the bridge, the navigation rules, a page of another origin, and a screenshot.

#include <gtest/gtest.h>
#include <httplib.h>
#include <poll.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "velka/common/app_version.hpp"
#include "velka/platform/process.hpp"
#include "velka/test_support/processes.hpp"
#include "velka/test_support/temp_dir.hpp"

namespace velka::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using platform::ChildProcess;
using platform::SpawnOptions;

fs::path build_dir() {
    const char* dir = std::getenv("VELKA_BUILD_DIR");
    return dir ? fs::path(dir) : fs::current_path();
}

void write_file(const fs::path& path, const std::string& text, fs::perms perms = fs::perms(0644)) {
    std::ofstream(path) << text;
    fs::permissions(path, perms);
}

std::string read_file(const fs::path& path) {
    std::ifstream in(path);
    return {std::istreambuf_iterator<char>(in), {}};
}

// Lines of a child's standard output, read with a deadline.
class LineReader {
  public:
    explicit LineReader(platform::UniqueFd fd) : fd_(std::move(fd)) {}

    std::optional<std::string> next(std::chrono::milliseconds limit) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        for (;;) {
            if (auto nl = buffer_.find('\n'); nl != std::string::npos) {
                std::string line = buffer_.substr(0, nl);
                buffer_.erase(0, nl + 1);
                return line;
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left <= 0ms) return std::nullopt;
            pollfd p{fd_.get(), POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
            char chunk[4096];
            const ssize_t n = ::read(fd_.get(), chunk, sizeof chunk);
            if (n <= 0) return std::nullopt;
            buffer_.append(chunk, static_cast<std::size_t>(n));
        }
    }

  private:
    platform::UniqueFd fd_;
    std::string buffer_;
};

// Helpers lead a process group of their own, so their children go with them; the client does
// not, so that it alone can be asked to end, as the desktop would.
std::unique_ptr<ChildProcess> spawn(SpawnOptions options, bool own_group = true) {
    options.own_process_group = own_group;
    options.die_with_parent = true;
    auto child = platform::system_process_runner().spawn(options);
    EXPECT_TRUE(child.has_value()) << (child ? "" : child.error());
    return child ? std::move(*child) : nullptr;
}

std::string run_x_tool(const std::vector<std::string>& argv, const std::string& display) {
    std::vector<std::string> full{"env", "DISPLAY=" + display};
    full.insert(full.end(), argv.begin(), argv.end());
    auto result = platform::system_process_runner().run_capture(full, 20s);
    return result ? result->out : std::string();
}

// "probe LABEL ok JSON" or "probe LABEL error TEXT" as {LABEL, "ok JSON"} or {LABEL, "error TEXT"}.
std::optional<std::pair<std::string, std::string>> probe_reply(std::string_view line) {
    constexpr std::string_view kPrefix = "probe ";
    if (!line.starts_with(kPrefix)) return std::nullopt;
    line.remove_prefix(kPrefix.size());
    const auto space = line.find(' ');
    if (space == 0 || space == std::string_view::npos) return std::nullopt;
    const std::string_view outcome = line.substr(space + 1);
    if (!outcome.starts_with("ok ") && !outcome.starts_with("error ")) return std::nullopt;
    return std::pair{std::string(line.substr(0, space)), std::string(outcome)};
}

// The page steps of the probe; see testing/test_probe.hpp.
std::string probe_steps(const fs::path& shot_done, int foreign_port) {
    const std::string post = "window.webkit.messageHandlers.velka.postMessage";
    const std::string rejection =
        "return 'accepted'; } catch (e) { return String(e.message ?? e); }";
    const std::string settle = "await new Promise(r => setTimeout(r, 300)); return location.href;";
    std::string s;
    // Without a session the page boots into the sign-in screen once its splash has left.
    s += "eval ready for (let i = 0; i < 400; i++) { "
         "const h = document.querySelector('#loginBody p'); "
         "if (h && !document.getElementById('splash')) return ['signin', h.textContent]; "
         "await new Promise(r => setTimeout(r, 50)); } return 'timeout';\n";
    s += "eval command return await " + post + "({cmd: 'app_version', args: {}});\n";
    s += "eval unknown try { await " + post + "({cmd: 'no_such_command', args: {}}); " + rejection +
         "\n";
    s += "eval forbidden_op try { await " + post +
         "({op: 'window_set_title', args: {title: 'x'}}); " + rejection + "\n";
    // An event the page emits comes back to it through the shell's event delivery.
    s += "eval event const page = window.__velka_emit; let got = null; "
         "window.__velka_emit = (n, p) => { got = [n, p]; page?.(n, p); }; "
         "await " +
         post +
         "({op: 'emit', args: {event: 'theme:changed', payload: 'dark'}}); "
         "for (let i = 0; i < 100 && !got; i++) await new Promise(r => setTimeout(r, 20)); "
         "window.__velka_emit = page; return got;\n";
    s += "eval notices return await " + post +
         "({op: 'notification_permission_granted', args: {}});\n";
    s += "eval tray return await " + post +
         "({cmd: 'tray_set_state', args: {connected: true, country: 'Германия', flag: ''}});\n";
    // The content policy requires Trusted Types: mark-up from a string reaches no HTML sink.
    s += "eval trusted try { document.createElement('div').innerHTML = '<b>x</b>'; "
         "return 'assigned'; } catch (e) { return e.name; }\n";
    s += "eval storage localStorage.setItem('probe', 'kept'); "
         "return location.origin + ' ' + localStorage.getItem('probe');\n";
    s += "eval navigate_web location.href = 'https://example.invalid/offer'; " + settle + "\n";
    s += "eval navigate_file location.href = 'file:///etc/hostname'; " + settle + "\n";
    s += "await " + shot_done.string() + "\n";
    s += "eval close return await " + post + "({op: 'window_close', args: {}});\n";
    s += "load http://127.0.0.1:" + std::to_string(foreign_port) + "/foreign.html\n";
    s += "eval foreign try { await " + post + "({cmd: 'app_version', args: {}}); " + rejection +
         "\n";
    return s;
}

// True once none of `pids` runs any more (a zombie counts as ended), within `limit`.
bool all_ended(const std::vector<int>& pids, std::chrono::milliseconds limit) {
    const auto running = [](int pid) {
        std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
        std::string line;
        if (!std::getline(stat, line)) return false;
        const auto close = line.rfind(')');
        return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z';
    };
    for (auto deadline = std::chrono::steady_clock::now() + limit;;
         std::this_thread::sleep_for(50ms)) {
        if (std::ranges::none_of(pids, running)) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
    }
}

// A virtual display, a session bus and a fresh home for one client at a time.
class ShellOnDisplay : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(fs::exists(program_)) << program_;
        for (const char* sub : {"home", "data", "runtime", "bin", "config", "share"})
            fs::create_directories(tmp_.path / sub);
        fs::permissions(tmp_.path / "runtime", fs::perms::owner_all);
        // The desktop's openers: record what they were asked, open nothing.
        write_file(tmp_.path / "bin" / "xdg-open",
                   "#!/bin/sh\nprintf '%s\\n' \"$@\" >> \"" + opened().string() + "\"\n",
                   fs::perms(0755));
        write_file(tmp_.path / "bin" / "xdg-mime", "#!/bin/sh\nexit 0\n", fs::perms(0755));

        SpawnOptions xvfb;
        xvfb.argv = {"Xvfb", "-displayfd", "1", "-screen", "0", "1280x800x24", "-nolisten", "tcp"};
        xvfb.pipe_stderr = false;
        xvfb_ = spawn(std::move(xvfb));
        ASSERT_NE(xvfb_, nullptr);
        if (auto number = LineReader(xvfb_->take_stdout()).next(20s)) display_ = ":" + *number;
        ASSERT_FALSE(display_.empty()) << "Xvfb did not start";

        SpawnOptions bus;
        bus.argv = {"dbus-daemon", "--session", "--nofork", "--print-address=1"};
        bus.pipe_stderr = false;
        bus_ = spawn(std::move(bus));
        ASSERT_NE(bus_, nullptr);
        if (auto address = LineReader(bus_->take_stdout()).next(20s)) bus_address_ = *address;
        ASSERT_FALSE(bus_address_.empty()) << "no session bus";
    }

    struct Client {
        std::unique_ptr<ChildProcess> process;
        std::unique_ptr<LineReader> out;
    };

    // Starts the client with the probe steps `steps` and the arguments `args`.
    Client launch(const std::string& steps, const std::vector<std::string>& args = {}) {
        write_file(tmp_.path / "probe.txt", steps);
        SpawnOptions run;
        run.argv = {program_.string()};
        run.argv.insert(run.argv.end(), args.begin(), args.end());
        run.extra_env = {
            {"DISPLAY", display_},
            {"DBUS_SESSION_BUS_ADDRESS", bus_address_},
            {"HOME", (tmp_.path / "home").string()},
            {"LOCALAPPDATA", (tmp_.path / "data").string()},
            {"XDG_RUNTIME_DIR", (tmp_.path / "runtime").string()},
            {"XDG_CONFIG_HOME", (tmp_.path / "config").string()},
            {"XDG_DATA_HOME", (tmp_.path / "share").string()},
            {"XDG_CACHE_HOME", (tmp_.path / "home" / ".cache").string()},
            {"PATH", (tmp_.path / "bin").string() + ":" + std::getenv("PATH")},
            {"VELKA_SOCKET_PATH", (tmp_.path / "no-service.sock").string()},
            {"VELKA_TEST_PROBE", (tmp_.path / "probe.txt").string()},
            // The compiled-in backend is not reachable from tests: its requests go to a closed
            // loopback port as their proxy instead of looking the host up.
            {"https_proxy", "http://127.0.0.1:9"},
            {"no_proxy", ""},
            {"NO_AT_BRIDGE", "1"},
            // Sanitizer builds: the library false positives of WebKit's JavaScript engine.
            {"UBSAN_OPTIONS", "print_stacktrace=1:suppressions=" VELKA_UBSAN_SUPPRESSIONS},
            {"GDK_BACKEND", "x11"},
        };
        run.pipe_stderr = false;
        Client client{spawn(std::move(run), false), nullptr};
        if (client.process)
            client.out = std::make_unique<LineReader>(client.process->take_stdout());
        return client;
    }

    // The probe's replies by label ("ok <JSON>" or "error <text>") until "probe done";
    // `on_await` runs when the probe waits for a file.
    std::map<std::string, std::string> replies(Client& client,
                                               const std::function<void()>& on_await = {}) {
        std::map<std::string, std::string> seen;
        while (auto line = client.out->next(90s)) {
            if (*line == "probe done") return seen;
            if (auto reply = probe_reply(*line)) seen.insert_or_assign(reply->first, reply->second);
            if (line->starts_with("probe await ") && on_await) on_await();
        }
        ADD_FAILURE() << "the client stopped answering after " << seen.size() << " replies";
        return seen;
    }

    std::string x_tool(const std::vector<std::string>& argv) { return run_x_tool(argv, display_); }
    fs::path opened() const { return tmp_.path / "opened.txt"; }
    fs::path app_log() const { return tmp_.path / "data" / "VelkaVPN" / "logs" / "app.log"; }

    // The shipped shell with the probe attached; velka_vpn itself has no way to drive its page.
    const fs::path program_ = build_dir() / "app" / "velka_vpn_probed";
    test::TempDir tmp_;
    std::unique_ptr<ChildProcess> xvfb_;
    std::unique_ptr<ChildProcess> bus_;
    std::string display_;
    std::string bus_address_;
};

TEST_F(ShellOnDisplay, WindowBridgeNavigationAndForeignOrigin) {
    httplib::Server foreign;
    foreign.Get("/foreign.html", [](const httplib::Request&, httplib::Response& res) {
        res.set_content("<!doctype html><title>elsewhere</title><p>elsewhere</p>", "text/html");
    });
    const int foreign_port = foreign.bind_to_any_port("127.0.0.1");
    ASSERT_GT(foreign_port, 0);
    std::thread foreign_thread([&] { foreign.listen_after_bind(); });
    struct Stop {
        httplib::Server& s;
        std::thread& t;
        ~Stop() {
            s.stop();
            t.join();
        }
    } stop_foreign{foreign, foreign_thread};

    const fs::path shot_done = tmp_.path / "shot-done";
    Client client = launch(probe_steps(shot_done, foreign_port));
    ASSERT_NE(client.process, nullptr);

    std::string window_id;
    // The page is up and waits: look at the window and take the screenshot.
    const auto inspect_window = [&] {
        window_id = x_tool({"xdotool", "search", "--name", "^Velka VPN$"});
        window_id = window_id.substr(0, window_id.find('\n'));
        ASSERT_FALSE(window_id.empty()) << "no window named Velka VPN";
        const std::string info = x_tool({"xwininfo", "-id", window_id});
        EXPECT_NE(info.find("Width: 1040"), std::string::npos) << info;
        EXPECT_NE(info.find("Height: 680"), std::string::npos) << info;
        EXPECT_NE(info.find("Absolute upper-left X:  120"), std::string::npos) << info;
        EXPECT_NE(info.find("Absolute upper-left Y:  60"), std::string::npos) << info;
        EXPECT_NE(info.find("IsViewable"), std::string::npos) << info;
        const std::string hints =
            x_tool({"xprop", "-id", window_id, "WM_NORMAL_HINTS", "_MOTIF_WM_HINTS"});
        EXPECT_NE(hints.find("minimum size: 880 by 580"), std::string::npos) << hints;
        // Motif hints with the decorations flag set and no decorations: no system frame.
        EXPECT_NE(hints.find("_MOTIF_WM_HINTS(_MOTIF_WM_HINTS) = 0x2, 0x0, 0x0"), std::string::npos)
            << hints;

        // Taken privately, then put among the build's test artifacts in one step.
        const fs::path taken = tmp_.path / "shell-window.png";
        x_tool({"import", "-window", "root", taken.string()});
        ASSERT_TRUE(fs::exists(taken) && fs::file_size(taken) > 0) << "no screenshot";
        const fs::path artifacts = build_dir() / "test-artifacts";
        fs::create_directories(artifacts);
        fs::copy_file(taken, artifacts / "shell-window.png.part",
                      fs::copy_options::overwrite_existing);
        fs::rename(artifacts / "shell-window.png.part", artifacts / "shell-window.png");
        write_file(shot_done, "");
    };
    std::map<std::string, std::string> replies = this->replies(client, inspect_window);

    EXPECT_EQ(replies["ready"], R"(ok ["signin","Войдите в аккаунт"])");
    EXPECT_EQ(replies["command"], "ok \"" + std::string(common::kAppVersion) + "\"");
    EXPECT_EQ(replies["unknown"], R"(ok "Command no_such_command not found")");
    EXPECT_EQ(replies["forbidden_op"], R"(ok "operation `window_set_title` not allowed")");
    EXPECT_EQ(replies["event"], R"(ok ["theme:changed","dark"])");
    EXPECT_EQ(replies["notices"], "ok true");
    EXPECT_EQ(replies["tray"], "ok null");
    EXPECT_EQ(replies["trusted"], R"(ok "TypeError")");
    EXPECT_EQ(replies["storage"], R"(ok "velka://app kept")");
    // Links out stay outside: the page stays, http(s) goes to the desktop's browser.
    EXPECT_EQ(replies["navigate_web"], R"(ok "velka://app/index.html")");
    EXPECT_EQ(replies["navigate_file"], R"(ok "velka://app/index.html")");
    EXPECT_EQ(read_file(opened()), "https://example.invalid/offer\n");
    EXPECT_EQ(replies["close"], "ok null");
    EXPECT_EQ(replies["load"],
              "ok \"http://127.0.0.1:" + std::to_string(foreign_port) + "/foreign.html\"");
    EXPECT_EQ(replies["foreign"], R"(ok "bridge: message from a foreign origin")");

    // Closing hid the window; the client runs on in the tray.
    const std::string after = x_tool({"xwininfo", "-id", window_id});
    EXPECT_NE(after.find("IsUnMapped"), std::string::npos) << after;
    auto still = client.process->try_wait();
    ASSERT_TRUE(still.has_value());
    EXPECT_FALSE(still->has_value()) << "the client ended when its window was closed";

    // Connected, the tray pulses between two red frames besides its idle picture: three files.
    std::size_t tray_pictures = 0;
    for (const auto& entry : fs::directory_iterator(tmp_.path / "runtime" / "velka-vpn" / "tray"))
        tray_pictures += entry.path().extension() == ".png";
    EXPECT_EQ(tray_pictures, 3u);

    const std::string log = read_file(app_log());
    EXPECT_NE(log.find("app started"), std::string::npos) << log;
    EXPECT_EQ(log.find("PANIC"), std::string::npos) << log;
}

// The page's local storage belongs to its fixed origin and lives in the product folder, so what
// the page kept is there at the next start.
TEST_F(ShellOnDisplay, LocalStorageSurvivesARestart) {
    Client first = launch(
        "eval set localStorage.setItem('kept', 'across restarts'); "
        "return localStorage.getItem('kept');\n");
    ASSERT_NE(first.process, nullptr);
    EXPECT_EQ(replies(first)["set"], R"(ok "across restarts")");
    // Asked to end as the desktop would, the client alone; its web processes follow, and the
    // storage process writes what the page kept on its way out. The next start waits for them,
    // as a user's next start comes after them: a busy machine can take seconds over it.
    const std::vector<int> web_processes = test::children_of(first.process->pid());
    ASSERT_TRUE(first.process->terminate(5s).has_value());
    EXPECT_TRUE(all_ended(web_processes, 60s)) << "the web processes outlived the client";

    Client second = launch("eval get return [location.origin, localStorage.getItem('kept')];\n");
    ASSERT_NE(second.process, nullptr);
    EXPECT_EQ(replies(second)["get"], R"(ok ["velka://app","across restarts"])");
    EXPECT_TRUE(fs::is_directory(tmp_.path / "data" / "VelkaVPN" / "webview"));
}

// The tray menu's page items reach the page as events, "show" brings the closed window back (the
// page hears of both, and its animations stand still in between), and "quit" ends the client
// with code 0 even though no service answers its disconnect.
TEST_F(ShellOnDisplay, TrayMenuItemsShowAndQuit) {
    const std::string post = "window.webkit.messageHandlers.velka.postMessage";
    const fs::path hidden = tmp_.path / "hidden", shown = tmp_.path / "shown";
    const std::string still = "document.documentElement.hasAttribute('data-still')";
    Client client = launch(
        "eval listen window.__seen = []; window.__shown = []; const page = window.__velka_emit; "
        "window.__velka_emit = (n, p) => { (n === 'window:visibility' ? window.__shown : "
        "window.__seen).push(n === 'window:visibility' ? p : n); page?.(n, p); }; return null;\n"
        "menu connect\nmenu disconnect\nmenu support\nmenu account\nmenu no-such-item\n"
        "eval seen for (let i = 0; i < 200 && window.__seen.length < 4; i++) "
        "await new Promise(r => setTimeout(r, 20)); "
        "await new Promise(r => setTimeout(r, 100)); return window.__seen;\n"
        "eval close return await " +
        post + "({op: 'window_close', args: {}});\nawait " + hidden.string() +
        "\neval still for (let i = 0; i < 500 && !(" + still +
        " && window.__shown.length > 0); i++) await new Promise(r => setTimeout(r, 20)); return "
        "[window.__shown, " +
        still + "];\nmenu show\nawait " + shown.string() +
        "\neval moving for (let i = 0; i < 500 && " + still +
        "; i++) await new Promise(r => setTimeout(r, 20)); return [window.__shown, " + still +
        "];\nmenu quit\n");
    ASSERT_NE(client.process, nullptr);

    // Each wait of the probe: the window reaches the state expected there (X maps it a moment
    // after the client asks).
    std::vector<bool> viewable;
    const auto look = [&] {
        const bool want = !viewable.empty();
        bool now = !want;
        for (int i = 0; i < 100 && now != want; ++i, std::this_thread::sleep_for(20ms))
            now = !x_tool({"xdotool", "search", "--onlyvisible", "--name", "^Velka VPN$"}).empty();
        viewable.push_back(now);
        write_file(want ? shown : hidden, "");
    };
    auto seen = replies(client, look);
    EXPECT_EQ(seen["seen"],
              R"(ok ["tray:connect","tray:disconnect","tray:open-support","tray:open-account"])");
    EXPECT_EQ(viewable, (std::vector<bool>{false, true}));
    EXPECT_EQ(seen["still"], R"(ok [["hidden"],true])");
    EXPECT_EQ(seen["moving"], R"(ok [["hidden","visible"],false])");
    EXPECT_EQ(seen["menu-quit"], "ok null");
    // Bounded past the disconnect's own 20 s limit, so a client that stays fails the test.
    std::optional<platform::ExitStatus> ended;
    for (auto deadline = std::chrono::steady_clock::now() + 30s;
         !ended && std::chrono::steady_clock::now() < deadline; std::this_thread::sleep_for(50ms)) {
        auto polled = client.process->try_wait();
        ASSERT_TRUE(polled.has_value()) << polled.error();
        ended = *polled;
    }
    ASSERT_TRUE(ended.has_value()) << "the client did not end on quit";
    EXPECT_TRUE(ended->success()) << ended->describe();
}

// A tray that cannot be built ends start-up as a fatal error that names the cause.
TEST_F(ShellOnDisplay, FailedTrayEndsStartUpWithAPanicEntry) {
    const fs::path own = tmp_.path / "runtime" / "velka-vpn";
    fs::create_directories(own);
    fs::permissions(own, fs::perms::owner_all);
    write_file(own / "tray", "not a folder");

    Client client = launch("");
    ASSERT_NE(client.process, nullptr);
    auto ended = client.process->wait();
    ASSERT_TRUE(ended.has_value());
    EXPECT_EQ(ended->code, 101) << ended->describe();
    const std::string log = read_file(app_log());
    EXPECT_NE(log.find("PANIC: setup failed: tray icon folder:"), std::string::npos) << log;
}

// A sign-in link given at start waits for the page, which takes it as it boots (its exchange
// fails without a backend: the sign-in screen with an error notice, and nothing left pending);
// one given to a second launch reaches the running client, which tells the page, while the
// second launch ends.
TEST_F(ShellOnDisplay, SignInLinksAtStartAndFromASecondLaunch) {
    const fs::path second_done = tmp_.path / "second-done";
    const std::string post = "window.webkit.messageHandlers.velka.postMessage";
    Client first = launch(
        "eval pending for (let i = 0; i < 600; i++) { "
        "if (document.getElementById('loginBody') && document.querySelector('.error-toast')) "
        "return ['signin', 'notice', await " +
            post +
            "({cmd: 'take_pending_deeplink', args: {}})]; "
            "await new Promise(r => setTimeout(r, 50)); } return 'timeout';\n"
            "eval listen window.__seen = []; const page = window.__velka_emit; "
            "window.__velka_emit = (n, p) => { window.__seen.push([n, p]); page?.(n, p); }; "
            "return null;\n"
            "await " +
            second_done.string() +
            "\n"
            "eval forwarded for (let i = 0; i < 200 && !window.__seen.length; i++) "
            "await new Promise(r => setTimeout(r, 50)); return window.__seen;\n",
        {"velkavpn://auth?token=at-start&brand=velka"});
    ASSERT_NE(first.process, nullptr);

    const auto second_launch = [&] {
        Client second = launch("", {"velkavpn://auth?token=from-second&brand=velka"});
        ASSERT_NE(second.process, nullptr);
        auto ended = second.process->wait();
        ASSERT_TRUE(ended.has_value());
        EXPECT_TRUE(ended->success()) << ended->describe() << "\n" << read_file(app_log());
        write_file(second_done, "");
    };
    auto seen = replies(first, second_launch);
    EXPECT_EQ(seen["pending"], R"(ok ["signin","notice",null])");
    EXPECT_EQ(seen["forwarded"], R"(ok [["deeplink:auth","from-second"]])");
    auto still = first.process->try_wait();
    ASSERT_TRUE(still.has_value());
    EXPECT_FALSE(still->has_value()) << "the first client ended\n" << read_file(app_log());
    // Tokens are credentials: the log tells that one came, never what it is.
    const std::string log = read_file(app_log());
    EXPECT_NE(log.find("deeplink: auth token received"), std::string::npos) << log;
    EXPECT_EQ(log.find("at-start"), std::string::npos) << log;
    EXPECT_EQ(log.find("from-second"), std::string::npos) << log;
}

// The shipped program carries no page driver: nothing a user can set makes it run test steps.
TEST(ShippedClient, CarriesNoTestProbe) {
    const fs::path shipped = build_dir() / "app" / "velka_vpn";
    ASSERT_TRUE(fs::exists(shipped)) << shipped;
    const auto bytes_of = [](const fs::path& path) {
        std::string bytes(fs::file_size(path), '\0');
        std::ifstream(path, std::ios::binary).read(bytes.data(), std::ssize(bytes));
        return bytes;
    };
    const std::string bytes = bytes_of(shipped);
    for (const char* trace : {"VELKA_TEST_PROBE", "probe done", "attach_test_probe"})
        EXPECT_EQ(bytes.find(trace), std::string::npos) << trace;
    EXPECT_NE(bytes_of(build_dir() / "app" / "velka_vpn_probed").find("VELKA_TEST_PROBE"),
              std::string::npos)
        << "the check would not see the probe";
}

}  // namespace
}  // namespace velka::app
