// The real client on a virtual display: its window, the page served from the asset table, a
// command through the bridge, the navigation rules, a page of another origin, and a screenshot;
// the window under a window manager, with and without a tray; the server check on the demo.

#include <gtest/gtest.h>
#include <httplib.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "velka/common/app_version.hpp"
#include "velka/platform/process.hpp"
#include "velka/test_backend/pki.hpp"
#include "velka/test_support/processes.hpp"
#include "velka/test_support/service_harness.hpp"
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
    // A failed command crosses with its code; signed out, nothing is sent to the backend.
    s += "eval coded try { await " + post + "({cmd: 'get_subscription', args: {}}); " + rejection +
         "\n";
    // The content policy requires Trusted Types: mark-up from a string reaches no HTML sink.
    s += "eval trusted try { document.createElement('div').innerHTML = '<b>x</b>'; "
         "return 'assigned'; } catch (e) { return e.name; }\n";
    s += "eval storage localStorage.setItem('probe', 'kept'); "
         "return location.origin + ' ' + localStorage.getItem('probe');\n";
    s += "eval navigate_web location.href = 'https://example.invalid/offer'; " + settle + "\n";
    s += "eval navigate_file location.href = 'file:///etc/hostname'; " + settle + "\n";
    s += "await " + shot_done.string() + "\n";
    s += "tray true\n";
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

// True once `done` holds, asked every 50 ms for at most `limit`.
bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    for (auto deadline = std::chrono::steady_clock::now() + limit;;
         std::this_thread::sleep_for(50ms)) {
        if (done()) return true;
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
        // The desktop of most tests shows a tray: closing the window hides it there.
        if (tray_at_start_) start_tray_host();
    }

    // A stand-in for a panel with a tray: the StatusNotifier watcher with a host registered.
    void start_tray_host() {
        SpawnOptions host;
        host.argv = {(build_dir() / "tests" / "fixtures" / "status_notifier_host" /
                      "velka-status-notifier-host")
                         .string()};
        host.extra_env = {{"DBUS_SESSION_BUS_ADDRESS", bus_address_}};
        host.pipe_stderr = false;
        tray_host_ = spawn(std::move(host));
        ASSERT_NE(tray_host_, nullptr);
        EXPECT_EQ(LineReader(tray_host_->take_stdout()).next(20s), "ready") << "no tray host";
    }

    // openbox, a window manager that minimises for real (it shows no tray of its own).
    void start_window_manager() {
        SpawnOptions wm;
        // Its complaints go to a file of the test's, shown when it does not come up.
        const fs::path wm_log = tmp_.path / "openbox.log";
        wm.argv = {"sh", "-c", "exec openbox --sm-disable 2>\"$0\"", wm_log.string()};
        wm.extra_env = {{"DISPLAY", display_},
                        {"HOME", (tmp_.path / "home").string()},
                        {"XDG_CONFIG_HOME", (tmp_.path / "config").string()},
                        {"XDG_CACHE_HOME", (tmp_.path / "home" / ".cache").string()}};
        wm.pipe_stdout = false;
        wm.pipe_stderr = false;
        // A running window manager names its check window on the root window. On a busy machine
        // openbox was once seen to end at once, saying nothing; it is started again, at most
        // twice more, before the test gives up.
        bool up = false;
        bool ended = false;
        for (int start = 0; start < 3 && (start == 0 || ended); ++start) {
            wm_ = spawn(wm);
            ASSERT_NE(wm_, nullptr);
            up = eventually(
                [&] {
                    const auto exited = wm_->try_wait();
                    ended = !exited || exited->has_value();
                    return ended || x_tool({"xprop", "-root", "_NET_SUPPORTING_WM_CHECK"})
                                            .find("window id") != std::string::npos;
                },
                30s);
        }
        ASSERT_TRUE(up && !ended) << "the window manager did not start"
                                  << (ended ? " (it ended)" : "") << ": " << read_file(wm_log);
    }

    // The probe step "listen": from now on the page keeps in window.__shown what the shell tells it
    // of the window being seen ("visible") or not ("hidden").
    static std::string listen_visibility_step() {
        return "eval listen window.__shown = []; const page = window.__velka_emit; "
               "window.__velka_emit = (n, p) => { if (n === 'window:visibility') "
               "window.__shown.push(p); page?.(n, p); }; return null;\n";
    }

    // A step's body that waits until the shell's last word on the window is `last` and the
    // animations follow it: [all the words, whether the animations stand still].
    static std::string told_visibility(const std::string& last) {
        const std::string still = "document.documentElement.hasAttribute('data-still')";
        return "for (let i = 0; i < 1500 && !(window.__shown.at(-1) === '" + last + "' && " +
               still + " === " + (last == "hidden" ? "true" : "false") +
               "); i++) await new Promise(r => setTimeout(r, 20)); return [window.__shown, " +
               still + "];";
    }

    // The whole numbers in `text` (a probe's reply), in order.
    static std::vector<int> numbers_in(const std::string& text) {
        std::vector<int> found;
        for (std::size_t i = 0; i < text.size();) {
            const bool sign = text[i] == '-' && i + 1 < text.size() &&
                              std::isdigit(static_cast<unsigned char>(text[i + 1]));
            if (!sign && !std::isdigit(static_cast<unsigned char>(text[i]))) {
                ++i;
                continue;
            }
            std::size_t used = 0;
            found.push_back(std::stoi(text.substr(i), &used));
            i += used;
        }
        return found;
    }

    // A real click of the pointer at (x, y) of the page in `window`.
    void click_in(const std::string& window, int x, int y) {
        const std::string info = x_tool({"xwininfo", "-id", window});
        const auto number = [&](std::string_view key) {
            const auto at = info.find(key);
            return at == std::string::npos ? 0 : std::atoi(info.c_str() + at + key.size());
        };
        x_tool({"xdotool", "mousemove", std::to_string(number("Absolute upper-left X:") + x),
                std::to_string(number("Absolute upper-left Y:") + y), "click", "1"});
    }

    // The client's main window, not the indicator's own small window of the same name that its
    // fallback makes while no watcher runs; "" when there is none.
    std::string main_window() {
        std::istringstream ids(x_tool({"xdotool", "search", "--name", "^Velka VPN$"}));
        for (std::string id; std::getline(ids, id);)
            if (x_tool({"xwininfo", "-id", id}).find("Width: 1040") != std::string::npos) return id;
        return "";
    }

    // "Normal", "Iconic" or "Withdrawn" as the window manager keeps it, "" while it keeps none.
    std::string wm_state(const std::string& window) {
        const std::string out = x_tool({"xprop", "-id", window, "WM_STATE"});
        constexpr std::string_view kState = "window state: ";
        const auto at = out.find(kState);
        if (at == std::string::npos) return "";
        const auto from = at + kState.size();
        return out.substr(from, out.find_first_of("\n ", from) - from);
    }

    bool viewable(const std::string& window) {
        return x_tool({"xwininfo", "-id", window}).find("IsViewable") != std::string::npos;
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
        for (const auto& [name, value] : client_env_) {
            std::erase_if(run.extra_env, [&](const auto& entry) { return entry.first == name; });
            run.extra_env.emplace_back(name, value);
        }
        run.pipe_stderr = false;
        Client client{spawn(std::move(run), false), nullptr};
        if (client.process)
            client.out = std::make_unique<LineReader>(client.process->take_stdout());
        return client;
    }

    // The probe's replies by label ("ok <JSON>" or "error <text>") until "probe done";
    // `on_await` runs when the probe waits for a file, and finds the replies before it in heard_.
    std::map<std::string, std::string> replies(Client& client,
                                               const std::function<void()>& on_await = {}) {
        std::map<std::string, std::string> seen;
        heard_.clear();
        while (auto line = client.out->next(90s)) {
            if (*line == "probe done") return seen;
            if (auto reply = probe_reply(*line)) {
                seen.insert_or_assign(reply->first, reply->second);
                heard_.insert_or_assign(reply->first, reply->second);
            }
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
    bool tray_at_start_ = true;
    // Set over the client's environment above, by name.
    std::vector<std::pair<std::string, std::string>> client_env_;
    test::TempDir tmp_;
    std::unique_ptr<ChildProcess> xvfb_;
    std::unique_ptr<ChildProcess> bus_;
    std::unique_ptr<ChildProcess> tray_host_;
    std::unique_ptr<ChildProcess> wm_;
    // The replies of the running probe so far, for what it waits for.
    std::map<std::string, std::string> heard_;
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
        // Name and class are the desktop entry's (velka-vpn.desktop, StartupWMClass=velka-vpn).
        const std::string wm_class = x_tool({"xprop", "-id", window_id, "WM_CLASS"});
        EXPECT_NE(wm_class.find("WM_CLASS(STRING) = \"velka-vpn\", \"velka-vpn\""),
                  std::string::npos)
            << wm_class;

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
    EXPECT_EQ(replies["unknown"],
              R"(ok "{\"code\":null,\"message\":\"Command no_such_command not found\"}")");
    EXPECT_EQ(replies["forbidden_op"], R"(ok "operation `window_set_title` not allowed")");
    EXPECT_EQ(replies["event"], R"(ok ["theme:changed","dark"])");
    EXPECT_EQ(replies["notices"], "ok true");
    EXPECT_EQ(replies["coded"],
              R"(ok "{\"code\":\"not_authenticated\",\"message\":\"Вы не вошли в аккаунт. )"
              R"(Войдите и повторите.\"}")");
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

    // No service runs here: the tunnel's watch keeps the tray idle, its one picture.
    std::size_t tray_pictures = 0;
    for (const auto& entry : fs::directory_iterator(tmp_.path / "runtime" / "velka-vpn" / "tray"))
        tray_pictures += entry.path().extension() == ".png";
    EXPECT_EQ(tray_pictures, 1u);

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

// Signed out, the tray menu's page items show the closed window (its sign-in screen) and send the
// page nothing, as "show" does (the page hears of the window each time, and its animations stand
// still while it is hidden), and "quit" ends the client with code 0 even though no service
// answers its disconnect.
TEST_F(ShellOnDisplay, TrayMenuItemsShowAndQuit) {
    const std::string post = "window.webkit.messageHandlers.velka.postMessage";
    const std::string still = "document.documentElement.hasAttribute('data-still')";
    const std::string wait = "await new Promise(r => setTimeout(r, 20));";
    std::string steps =
        "eval listen window.__seen = []; window.__shown = []; const page = window.__velka_emit; "
        "window.__velka_emit = (n, p) => { (n === 'window:visibility' ? window.__shown : "
        "window.__seen).push(n === 'window:visibility' ? p : n); page?.(n, p); }; return null;\n"
        "tray true\n";
    // Each item in turn: the window closed, then the item picked.
    const std::vector<std::string> items{"connect", "disconnect", "support", "account", "show"};
    std::vector<fs::path> waits;
    for (const auto& item : items) {
        waits.push_back(tmp_.path / ("hidden-" + item));
        waits.push_back(tmp_.path / ("shown-" + item));
        steps += "eval close-" + item + " return await " + post +
                 "({op: 'window_close', args: {}});\nawait " + waits.at(waits.size() - 2).string() +
                 "\neval still-" + item + " for (let i = 0; i < 500 && !(" + still +
                 " && window.__shown.at(-1) === 'hidden'); i++) " + wait + " return " + still +
                 ";\nmenu " + item + "\nawait " + waits.back().string() + "\neval moving-" + item +
                 " for (let i = 0; i < 500 && " + still + "; i++) " + wait + " return " + still +
                 ";\n";
    }
    steps +=
        "menu no-such-item\neval seen return [window.__seen, window.__shown.length];\nmenu quit\n";
    Client client = launch(steps);
    ASSERT_NE(client.process, nullptr);

    // Each wait of the probe: the window reaches the state expected there (X maps it a moment
    // after the client asks), hidden and shown in turn.
    std::vector<bool> viewable;
    const auto look = [&] {
        const bool want = viewable.size() % 2 == 1;
        bool now = !want;
        for (int i = 0; i < 100 && now != want; ++i, std::this_thread::sleep_for(20ms))
            now = !x_tool({"xdotool", "search", "--onlyvisible", "--name", "^Velka VPN$"}).empty();
        viewable.push_back(now);
        write_file(waits.at(viewable.size() - 1), "");
    };
    auto seen = replies(client, look);
    EXPECT_EQ(viewable,
              (std::vector<bool>{false, true, false, true, false, true, false, true, false, true}));
    for (const auto& item : items) {
        EXPECT_EQ(seen["still-" + item], "ok true") << item;
        EXPECT_EQ(seen["moving-" + item], "ok false") << item;
    }
    // No page event: nothing of the signed-out page would hear it.
    EXPECT_EQ(seen["seen"], "ok [[],10]");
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

// Without a window manager nothing minimises a window: the title bar's "−" then hides the window
// to the tray where the desktop shows one, and is not offered where it shows none. A window
// manager that comes later minimises again. The shell tells the page which, as the desktop changes.
TEST_F(ShellOnDisplay, MinimiseWithoutAWindowManagerHidesToTheTrayOrIsNotOffered) {
    const std::string wait = "await new Promise(r => setTimeout(r, 50));";
    // Whether "−" is offered, as [the root's mark, whether it is drawn]; and its centre.
    const std::string offer =
        "const root = document.documentElement; const min = document.querySelector('.win-min');";
    const std::string centre =
        "const box = min.getBoundingClientRect(); "
        "return [Math.round(box.left + box.width / 2), Math.round(box.top + box.height / 2)];";
    const std::string offered = "!root.hasAttribute('data-no-minimize') && min.offsetWidth > 0";
    const fs::path pressed = tmp_.path / "pressed", tray_gone = tmp_.path / "tray-gone",
                   manager = tmp_.path / "manager", minimised = tmp_.path / "minimised";
    std::string steps = listen_visibility_step();
    steps += "tray true\n";
    steps += "eval offered for (let i = 0; i < 1200; i++) { " + offer +
             " if (document.querySelector('#loginBody p') && !document.getElementById('splash') "
             "&& min && " +
             offered + ") { " + centre + " } " + wait + " } return 'timeout';\n";
    steps += "await " + pressed.string() + "\n";
    steps += "eval hidden " + told_visibility("hidden") + "\n";
    steps += "menu show\n";
    steps += "eval shown " + told_visibility("visible") + "\n";
    steps += "await " + tray_gone.string() + "\n";
    steps += "tray false\n";
    steps += "eval not-offered for (let i = 0; i < 1200; i++) { " + offer + " if (!(" + offered +
             ")) return [root.hasAttribute('data-no-minimize'), getComputedStyle(min).display]; " +
             wait + " } return 'timeout';\n";
    steps += "await " + manager.string() + "\n";
    steps += "eval offered-again for (let i = 0; i < 1200; i++) { " + offer + " if (" + offered +
             ") { " + centre + " } " + wait + " } return 'timeout';\n";
    steps += "await " + minimised.string() + "\n";
    steps += "eval minimised " + told_visibility("hidden") + "\n";
    Client client = launch(steps);
    ASSERT_NE(client.process, nullptr);

    std::string window;
    const auto press_minimise = [&](const std::string& label) {
        const std::vector<int> at = numbers_in(heard_[label]);
        ASSERT_EQ(at.size(), 2u) << label << ": " << heard_[label];
        click_in(window, at[0], at[1]);
    };
    const std::vector<std::function<void()>> hooks{
        // With the stand-in tray and no window manager: "−" takes the window into the tray.
        [&] {
            window = main_window();
            ASSERT_FALSE(window.empty()) << "no window named Velka VPN";
            ASSERT_TRUE(viewable(window));
            press_minimise("offered");
            EXPECT_TRUE(eventually([&] { return !viewable(window); }, 30s))
                << "without a window manager, \"−\" left the window on the screen";
        },
        // Back from the tray; the tray goes away.
        [&] {
            EXPECT_TRUE(viewable(window));
            ASSERT_TRUE(tray_host_->terminate(5s).has_value());
        },
        // Nothing minimises and nothing takes the window: no "−". A window manager comes.
        [&] {
            EXPECT_TRUE(viewable(window));
            start_window_manager();
        },
        [&] {
            press_minimise("offered-again");
            EXPECT_TRUE(eventually([&] { return wm_state(window) == "Iconic"; }, 30s))
                << "under a window manager, \"−\" left the window " << wm_state(window);
        },
    };
    std::size_t next = 0;
    auto seen = replies(client, [&] {
        const fs::path files[] = {pressed, tray_gone, manager, minimised};
        if (next < hooks.size()) hooks[next]();
        write_file(files[std::min(next, hooks.size() - 1)], "");
        ++next;
    });
    EXPECT_EQ(next, hooks.size());
    EXPECT_TRUE(seen["offered"].starts_with("ok [")) << seen["offered"];
    EXPECT_EQ(seen["hidden"], R"(ok [["hidden"],true])");
    EXPECT_EQ(seen["shown"], R"(ok [["hidden","visible"],false])");
    EXPECT_EQ(seen["tray-false"], "ok false");
    EXPECT_EQ(seen["not-offered"], R"(ok [true,"none"])");
    EXPECT_TRUE(seen["offered-again"].starts_with("ok [")) << seen["offered-again"];
    EXPECT_EQ(seen["minimised"], R"(ok [["hidden","visible","hidden"],true])");
    auto still = client.process->try_wait();
    ASSERT_TRUE(still.has_value());
    EXPECT_FALSE(still->has_value()) << "the client ended\n" << read_file(app_log());
}

// A desktop whose window manager minimises for real (openbox, which shows no tray of its own).
class ShellUnderWindowManager : public ShellOnDisplay {
  protected:
    void SetUp() override {
        tray_at_start_ = false;
        ShellOnDisplay::SetUp();
        if (HasFatalFailure()) return;
        start_window_manager();
    }
};

// Without a tray on the desktop, closing the window minimises it (it stays on the taskbar) and a
// second launch brings it back; with a tray, closing hides it; a tray that goes away while the
// window is hidden gives it back, minimised. The page hears each of these as the window being
// hidden or seen, and its animations stand still while it is not seen.
TEST_F(ShellUnderWindowManager, CloseMinimisesWithoutATrayAndHidesWithOne) {
    const std::string post = "window.webkit.messageHandlers.velka.postMessage";
    const std::string close = "return await " + post + "({op: 'window_close', args: {}});";
    const auto told = told_visibility;
    const fs::path checked = tmp_.path / "checked", given_back = tmp_.path / "given-back";
    Client client =
        launch(listen_visibility_step() +
               "eval ready for (let i = 0; i < 400; i++) { "
               "if (document.querySelector('#loginBody p') && !document.getElementById('splash')) "
               "return true; await new Promise(r => setTimeout(r, 50)); } return 'timeout';\n"
               "tray false\n"
               "eval close " +
               close + "\neval minimised " + told("hidden") + "\nawait " + checked.string() +
               "\neval restored " + told("visible") + "\ntray true\neval close-again " + close +
               "\neval hidden " + told("hidden") + "\nawait " + given_back.string() +
               "\neval given-back " + told("hidden") + "\n");
    ASSERT_NE(client.process, nullptr);

    std::string window;
    const auto without_tray = [&] {
        window = main_window();
        ASSERT_FALSE(window.empty()) << "no window named Velka VPN";
        EXPECT_TRUE(eventually([&] { return wm_state(window) == "Iconic"; }, 30s))
            << "closed without a tray, the window is " << wm_state(window);
        auto still = client.process->try_wait();
        ASSERT_TRUE(still.has_value());
        EXPECT_FALSE(still->has_value()) << "the client ended when its window was closed";

        Client second = launch("");
        ASSERT_NE(second.process, nullptr);
        auto ended = second.process->wait();
        ASSERT_TRUE(ended.has_value());
        EXPECT_TRUE(ended->success()) << ended->describe();
        EXPECT_TRUE(
            eventually([&] { return wm_state(window) == "Normal" && viewable(window); }, 30s))
            << "a second launch left the window " << wm_state(window);

        start_tray_host();
        write_file(checked, "");
    };
    const auto tray_goes = [&] {
        ASSERT_FALSE(window.empty());
        EXPECT_TRUE(
            eventually([&] { return !viewable(window) && wm_state(window) != "Iconic"; }, 30s))
            << "closed with a tray, the window is " << wm_state(window);
        ASSERT_TRUE(tray_host_->terminate(5s).has_value());
        EXPECT_TRUE(eventually([&] { return wm_state(window) == "Iconic"; }, 30s))
            << "the tray went away and the hidden window is " << wm_state(window);
        write_file(given_back, "");
    };
    int awaits = 0;
    auto seen = replies(client, [&] { ++awaits == 1 ? without_tray() : tray_goes(); });
    EXPECT_EQ(seen["ready"], "ok true");
    EXPECT_EQ(seen["close"], "ok null");
    EXPECT_EQ(seen["minimised"], R"(ok [["hidden"],true])");
    EXPECT_EQ(seen["restored"], R"(ok [["hidden","visible"],false])");
    EXPECT_EQ(seen["tray-true"], "ok true");
    EXPECT_EQ(seen["close-again"], "ok null");
    EXPECT_EQ(seen["hidden"], R"(ok [["hidden","visible","hidden"],true])");
    // Given back minimised, the window is still not seen: the page is never told otherwise.
    EXPECT_EQ(seen["given-back"], R"(ok [["hidden","visible","hidden"],true])");
    auto still = client.process->try_wait();
    ASSERT_TRUE(still.has_value());
    EXPECT_FALSE(still->has_value()) << "the client ended\n" << read_file(app_log());
}

// A quick click on the title bar's free area (press and release together) starts no move: under
// openbox a move started after the release keeps the window on the pointer until the next click.
// A press drawn past the drag threshold moves the window, and it stays put once let go.
TEST_F(ShellUnderWindowManager, QuickClickOnTheTitleBarLeavesTheWindowWhereItIs) {
    const fs::path clicked = tmp_.path / "clicked";
    Client client = launch(
        "eval ready for (let i = 0; i < 400; i++) { "
        "if (document.querySelector('#loginBody p') && !document.getElementById('splash')) "
        "return true; await new Promise(r => setTimeout(r, 50)); } return 'timeout';\n"
        "await " +
        clicked.string() + "\n");
    ASSERT_NE(client.process, nullptr);

    const auto position = [&](const std::string& window) {
        const std::string out = x_tool({"xdotool", "getwindowgeometry", window});
        const auto at = out.find("Position: ");
        return at == std::string::npos ? std::string()
                                       : out.substr(at, out.find(' ', at + 10) - at);
    };
    const auto pointer = [&](int x, int y) {
        x_tool({"xdotool", "mousemove", std::to_string(x), std::to_string(y)});
    };
    const auto drive = [&] {
        // The probe waits for this file whatever the checks below find.
        struct Done {
            const fs::path& file;
            ~Done() { write_file(file, ""); }
        } done{clicked};
        const std::string window = main_window();
        ASSERT_FALSE(window.empty()) << "no window named Velka VPN";
        const std::string start = position(window);
        ASSERT_FALSE(start.empty()) << x_tool({"xdotool", "getwindowgeometry", window});
        const std::string info = x_tool({"xwininfo", "-id", window});
        const auto number = [&](std::string_view key) {
            const auto at = info.find(key);
            return at == std::string::npos ? 0 : std::atoi(info.c_str() + at + key.size());
        };
        const int left = number("Absolute upper-left X:");
        const int top = number("Absolute upper-left Y:");
        // The sign-in screens' bar: 46 px across the top, its free area left of the buttons.
        pointer(left + 400, top + 20);
        x_tool({"xdotool", "click", "1"});
        for (int step = 1; step <= 10; ++step)
            pointer(left + 400 + step * 20, top + 20 + step * 15);
        EXPECT_FALSE(eventually([&] { return position(window) != start; }, 2s))
            << "a quick click glued the window to the pointer: " << position(window);

        // A real drag moves it.
        pointer(left + 400, top + 20);
        x_tool({"xdotool", "mousedown", "1"});
        for (int step = 1; step <= 10; ++step) pointer(left + 400 + step * 10, top + 20 + step * 5);
        x_tool({"xdotool", "mouseup", "1"});
        EXPECT_TRUE(eventually([&] { return position(window) != start; }, 30s))
            << "a drag across the bar did not move the window";
        const std::string moved = position(window);
        for (int step = 1; step <= 10; ++step)
            pointer(left + 700 - step * 30, top + 500 - step * 20);
        EXPECT_FALSE(eventually([&] { return position(window) != moved; }, 2s))
            << "after the drag the window still follows the pointer";
    };
    auto seen = replies(client, drive);
    EXPECT_EQ(seen["ready"], "ok true");
}

// The demo of scripts/run in small: the demo backend on loopback under a certificate made for this
// test, the service's test program (as root it runs sing-box contained) with the stand-in sing-box,
// and the client pinned to that backend. The client and the service are told the same sing-box
// folder, the client's probes the demo backend's latency address and files, and curl the test root.
class ShellOnTheDemo : public ShellOnDisplay {
  protected:
    void SetUp() override {
        ShellOnDisplay::SetUp();
        if (HasFatalFailure()) return;
        ASSERT_NO_FATAL_FAILURE(service_.start());

        const test::Cert root = test::make_root("Velka demo test root");
        const test::Cert leaf =
            test::issue(root, {.common_name = "localhost", .dns_names = {"localhost"}});
        write_file(tmp_.path / "backend.crt", leaf.cert_pem);
        write_file(tmp_.path / "backend.key", leaf.key_pem, fs::perms(0600));
        write_file(tmp_.path / "root.pem", root.cert_pem);
        SpawnOptions backend;
        backend.argv = {
            (build_dir() / "tests" / "fixtures" / "local_backend" / "velka-local-backend").string(),
            (tmp_.path / "backend.crt").string(), (tmp_.path / "backend.key").string(), "0"};
        backend.pipe_stderr = false;
        backend_ = spawn(std::move(backend));
        ASSERT_NE(backend_, nullptr);
        LineReader out(backend_->take_stdout());
        // "demo backend on https://127.0.0.1:PORT/api/v1/velka", then a line per request.
        const auto started = out.next(30s);
        ASSERT_TRUE(started) << "the demo backend did not start";
        const auto colon = started->rfind(':');
        const auto slash = started->find('/', colon);
        ASSERT_TRUE(colon != std::string::npos && slash != std::string::npos) << *started;
        const std::string origin =
            "https://localhost:" + started->substr(colon + 1, slash - colon - 1);
        // Its request lines are kept, so that it never waits on a full pipe.
        requests_reader_ = std::thread([this, out = std::move(out)]() mutable {
            while (auto line = out.next(24h)) {
                std::lock_guard lock(requests_mutex_);
                requests_ += *line + "\n";
            }
        });

        std::string brand = "brand = \"velka\"\napp_name = \"Velka VPN\"\n";
        brand += "primary_color = \"#0EA5B7\"\napi_base = \"" + origin + "/api/v1/velka\"\n";
        brand += "[pins]\nhost = \"localhost\"\nspki = [\"" + leaf.pin + "\"]\n";
        write_file(tmp_.path / "brand.toml", brand);
        const std::string root_pem = (tmp_.path / "root.pem").string();
        client_env_ = {
            {"VELKA_SOCKET_PATH", service_.socket_path().string()},
            {"VELKA_SINGBOX_DIR", service_.singbox_dir().string()},
            {"VELKA_INVOKE_BRAND_FILE", (tmp_.path / "brand.toml").string()},
            {"VELKA_INVOKE_TRUST_PEM", root_pem},
            {"VELKA_INVOKE_SPEEDTEST_LATENCY_URL", origin + "/__down?bytes=0"},
            {"VELKA_INVOKE_SPEEDTEST_FILE_URLS",
             origin + "/__down?bytes=16777216," + origin + "/__down?bytes=8388608"},
            {"VELKA_INVOKE_SPEEDTEST_TRUST_PEM", root_pem},
            {"CURL_CA_BUNDLE", root_pem},
            // The demo backend is reached directly; anything else still meets the closed proxy.
            {"no_proxy", "localhost"},
        };
    }

    void TearDown() override {
        if (backend_) (void)backend_->terminate(5s);
        if (requests_reader_.joinable()) requests_reader_.join();
    }

    std::string backend_requests() {
        std::lock_guard lock(requests_mutex_);
        return requests_;
    }

    // The page steps that wait at start for the sign-in screen and the demo's update offer (put
    // off, so that no other dialog waits behind it), sign in with the demo account and press the
    // ring until the tunnel is up: "connected" answers the ring's state, or the banner's failure.
    static std::string connected_steps(const std::string& before_connect = "") {
        const std::string wait = "await new Promise(r => setTimeout(r, 50));";
        const std::string banner =
            "const banner = document.getElementById('banner'); "
            "if (banner && !banner.hidden && banner.classList.contains('danger')) "
            "return ['banner', banner.textContent];";
        std::string steps;
        steps +=
            "eval ready for (let i = 0; i < 1200; i++) { if (document.getElementById('login') && "
            "!document.getElementById('splash') && document.getElementById('otaLater')) { "
            "document.getElementById('otaLater').click(); return true; } " +
            wait + " } return 'timeout';\n";
        steps += before_connect;
        steps +=
            "eval signed-in document.getElementById('login').value = 'demo@velka.example'; "
            "document.getElementById('password').value = 'demo-pass'; "
            "document.getElementById('submit').click(); "
            "for (let i = 0; i < 1200; i++) { const ring = document.getElementById('ring'); "
            "if (ring && !ring.classList.contains('gated')) return true; " +
            wait + " } return 'timeout';\n";
        steps +=
            "eval connected document.getElementById('ring').click(); "
            "for (let i = 0; i < 1200; i++) { " +
            banner +
            " const state = document.getElementById('main').dataset.state; "
            "if (state === 'connected' || state === 'error') return state; " +
            wait + " } return 'timeout';\n";
        return steps;
    }

    // The step "signed-out": the title bar's "Выход", its question confirmed, then a wait until the
    // sign-in screen's tunnel notice `n` shows and `found` holds: `result` answers it.
    static std::string signed_out_step(const std::string& found, const std::string& result) {
        const std::string wait = "await new Promise(r => setTimeout(r, 50));";
        return "eval signed-out document.getElementById('logoutBtn').click(); "
               "for (let i = 0; i < 1200; i++) { const ok = document.querySelector("
               "'.confirm-actions .btn-cta:not(.secondary-cta)'); "
               "if (ok) { ok.click(); break; } " +
               wait +
               " } for (let i = 0; i < 1200; i++) { "
               "const n = document.getElementById('tunnelNotice'); "
               "if (n && !n.hidden && document.getElementById('login') && " +
               found + ") return " + result + "; " + wait + " } return 'timeout';\n";
    }

    // The pid of the tunnel's sing-box, found as the service's child (its own log names the pid
    // it has in its namespace, where it is the first process); 0 when none comes within 30 s.
    int singbox_pid() {
        std::vector<int> found;
        eventually(
            [&] {
                found = test::children_of(service_.process().pid(), "sing-box");
                return found.size() == 1;
            },
            30s);
        return found.size() == 1 ? found[0] : 0;
    }

    service::testing::ServiceHarness service_;
    std::unique_ptr<ChildProcess> backend_;
    std::thread requests_reader_;
    std::mutex requests_mutex_;
    std::string requests_;
};

// The server check in the window, on the demo: signed in with the demo account, "Ping" draws a
// ping for every location, and a location's speed button draws its gauge. Each pool is reached
// through a proxy of the stand-in sing-box that the client starts from the folder the service uses.
TEST_F(ShellOnTheDemo, PingAndOneMeasurementDrawTheirResults) {
    const std::string wait = "await new Promise(r => setTimeout(r, 50));";
    const std::string rows =
        "[...document.querySelectorAll('.loc[data-code]')]"
        ".filter(b => b.dataset.code !== 'auto')";
    // A failure the page tells in its banner ends the wait at once.
    const std::string banner =
        "const banner = document.getElementById('banner'); "
        "if (banner && !banner.hidden && banner.classList.contains('danger')) "
        "return ['banner', banner.textContent];";
    const std::string de = "document.querySelector('.loc[data-code=\"de-1\"] ";
    std::string steps;
    steps +=
        "eval ready for (let i = 0; i < 600; i++) { if (document.getElementById('login') && "
        "!document.getElementById('splash')) return true; " +
        wait + " } return 'timeout';\n";
    steps +=
        "eval signed-in document.getElementById('login').value = 'demo@velka.example'; "
        "document.getElementById('password').value = 'demo-pass'; "
        "document.getElementById('submit').click(); "
        "for (let i = 0; i < 1200; i++) { const ping = document.getElementById('pingBtn'); "
        "const codes = " +
        rows +
        ".map(b => b.dataset.code); "
        "if (ping && !ping.hidden && codes.length >= 4) return codes; " +
        wait + " } return 'timeout';\n";
    // Done when the button no longer reads "Стоп" and every row has its ping cell filled.
    steps +=
        "eval ping document.getElementById('pingBtn').click(); "
        "for (let i = 0; i < 1500; i++) { " +
        banner + " const cells = " + rows +
        ".map(b => [b.dataset.code, b.querySelector('.pg').textContent]); "
        "if (!document.getElementById('pingBtn').classList.contains('run') && "
        "cells.every(([, text]) => text !== '')) return cells; " +
        wait + " } return 'timeout';\n";
    // Done when the gauge has counted up and can be pressed again, or the cross of a failure.
    steps += "eval measure " + de + "[data-spd]').click(); for (let i = 0; i < 1500; i++) { " +
             banner + " const slot = " + de +
             ".gslot'); if (slot.querySelector('.gcross')) return ['broken']; "
             "const gauge = slot.querySelector('.gauge.clk'); "
             "if (gauge) return ['gauge', Number(gauge.querySelector('.gval').textContent)]; " +
             wait + " } return 'timeout';\n";
    Client client = launch(steps);
    ASSERT_NE(client.process, nullptr);

    auto seen = replies(client);
    const std::string log = read_file(app_log());
    EXPECT_EQ(seen["ready"], "ok true");
    ASSERT_EQ(seen["signed-in"], R"(ok ["de-1","nl-1","fi-1","tr-1"])") << log;

    // Every location answered through its own pool: "N мс", never the dead mark.
    const std::string pings = seen["ping"];
    for (const char* code : {"de-1", "nl-1", "fi-1", "tr-1"}) {
        const auto at = pings.find(std::string("[\"") + code + "\",\"");
        ASSERT_NE(at, std::string::npos) << code << " has no ping drawn: " << pings << "\n" << log;
        const auto text = pings.substr(at, pings.find(']', at) - at);
        EXPECT_TRUE(text.ends_with(" мс\"")) << text << "\n" << log;
    }
    EXPECT_NE(log.find("speedtest: done (4 pools)"), std::string::npos) << log;

    // The gauge shows a whole number of Mbit/s, at least the 1 that tells a working pool.
    const std::string measured = seen["measure"];
    ASSERT_TRUE(measured.starts_with(R"(ok ["gauge",)")) << measured << "\n" << log;
    EXPECT_GE(std::stoi(measured.substr(std::string(R"(ok ["gauge",)").size())), 1) << measured;
    // Its downloads came from the demo backend's files, through the pool's proxy.
    EXPECT_NE(backend_requests().find("/__down?bytes=16777216"), std::string::npos)
        << backend_requests();
    EXPECT_EQ(log.find("PANIC"), std::string::npos) << log;
}

// A new user's walk on the demo, in the window: the update on offer at start with its notes, a
// sign-up whose e-mailed code is checked (a wrong one refused, the demo's one accepted, and the new
// account signed in), then, signed out, a password reset of the trial account and a sign-in with
// the new password, which the trial account's record then answers.
TEST_F(ShellOnTheDemo, NewUserSignsUpResetsAPasswordAndSeesTheUpdate) {
    const std::string post = "window.webkit.messageHandlers.velka.postMessage";
    const std::string wait = "await new Promise(r => setTimeout(r, 50));";
    const auto until = [&](const std::string& found, const std::string& result) {
        return "for (let i = 0; i < 1200; i++) { if (" + found + ") return " + result + "; " +
               wait + " } return 'timeout';";
    };
    // Waits as `until` does but goes on with the steps after it (they find what they need or fail).
    const auto after = [&](const std::string& found) {
        return "for (let i = 0; i < 1200 && !(" + found + "); i++) " + wait + " ";
    };
    const auto set = [](const std::string& id, const std::string& value) {
        return "document.getElementById('" + id + "').value = '" + value + "'; ";
    };
    const auto click = [](const std::string& id) {
        return "document.getElementById('" + id + "').click(); ";
    };
    const std::string error = "document.getElementById('err')?.textContent";
    const std::string signin =
        "document.getElementById('submit') && !document.getElementById('splash')";
    std::string steps;
    steps += "eval update " +
             until("document.querySelector('.ota-notes') && " + signin,
                   "[document.querySelector('.ota-ver').textContent, "
                   "document.querySelector('.ota-notes').innerText]") +
             "\n";
    steps += "eval later " + click("otaLater") +
             until("!document.querySelector('.ota-ver')", "true") + "\n";
    steps += "eval code " + click("lnkSignup") + set("email", "new@velka.example") +
             set("pass", "new-pass-1") + set("pass2", "new-pass-1") + click("go") +
             until("document.getElementById('code')",
                   "document.querySelector('#loginBody p').textContent") +
             "\n";
    steps += "eval wrong-code " + set("code", "000000") + click("go") +
             until(error + " && !document.getElementById('go').disabled", error) + "\n";
    steps += "eval signed-up " + set("code", "123456") + click("go") +
             until("document.getElementById('ring')", "true") + "\n";
    steps += "eval signed-out return await " + post + "({cmd: 'logout', args: {}});\n";
    steps += "load velka://app/index.html\n";
    steps += "eval reset-code " + after(signin) + click("lnkReset") +
             set("email", "trial@velka.example") + click("go") +
             until("document.getElementById('pass') && document.getElementById('code')",
                   "document.querySelector('#loginBody p').textContent") +
             "\n";
    steps += "eval reset " + set("code", "654321") + set("pass", "trial-pass-2") + click("go") +
             until(error, error) + "\n";
    // The sign-in pane comes back 1.5 s after the reset.
    steps += "eval old-password " + after("document.getElementById('login')") +
             set("login", "trial@velka.example") + set("password", "trial-pass") + click("submit") +
             until(error + " && !document.getElementById('submit').disabled", error) + "\n";
    steps += "eval signed-in " + set("password", "trial-pass-2") + click("submit") +
             until("document.getElementById('ring')", "true") + "\n";
    Client client = launch(steps);
    ASSERT_NE(client.process, nullptr);

    auto seen = replies(client);
    const std::string log = read_file(app_log());
    // The demo offers the next patch version of the running one.
    const std::string current(common::kAppVersion);
    const auto dot = current.rfind('.');
    const std::string offered = "Версия " + current.substr(0, dot + 1) +
                                std::to_string(std::stoi(current.substr(dot + 1)) + 1);
    EXPECT_TRUE(seen["update"].starts_with("ok [\"" + offered + " (у вас " + current + ")\""))
        << seen["update"];
    EXPECT_NE(seen["update"].find("Быстрее подключение к WireGuard.\\nИсправлен"),
              std::string::npos)
        << seen["update"];
    EXPECT_EQ(seen["later"], "ok true");
    EXPECT_EQ(seen["code"], R"(ok "Код отправлен на new@velka.example")") << log;
    EXPECT_EQ(seen["wrong-code"], R"(ok "Неверный код из письма.")");
    EXPECT_EQ(seen["signed-up"], "ok true") << log;
    EXPECT_EQ(seen["reset-code"], R"(ok "Код отправлен на trial@velka.example")");
    EXPECT_EQ(seen["reset"], R"(ok "Пароль изменён. Войдите с новым паролем.")");
    EXPECT_EQ(seen["old-password"], R"(ok "Неверный логин или пароль.")");
    EXPECT_EQ(seen["signed-in"], "ok true") << log;

    // The new account signed in with the token the demo made for it; the trial account's record
    // went to its own bearer. The page asks for that record once the ring is up, so its request
    // may reach the backend's log after the walk ended: wait for it.
    const auto bearer_after_reset = [this] {
        const std::string requests = backend_requests();
        const auto reset_at = requests.find("/account/password-reset/confirm");
        return reset_at != std::string::npos &&
               requests.find("\"authorization\":\"Bearer trial-token\"", reset_at) !=
                   std::string::npos;
    };
    (void)eventually(bearer_after_reset, 30s);
    const std::string requests = backend_requests();
    EXPECT_NE(requests.find("/account/sign-up/confirm"), std::string::npos) << requests;
    EXPECT_NE(requests.find("/account/password-reset/confirm"), std::string::npos) << requests;
    const auto reset_at = requests.find("/account/password-reset/confirm");
    EXPECT_NE(requests.find("\"authorization\":\"Bearer user-", 0), std::string::npos) << requests;
    EXPECT_NE(requests.find("\"authorization\":\"Bearer trial-token\"", reset_at),
              std::string::npos)
        << requests;
    EXPECT_EQ(log.find("PANIC"), std::string::npos) << log;
}

// Signed out while connected, the tunnel stays up, and the sign-in screen says so: its
// "Отключить" ends sing-box and the notice goes.
TEST_F(ShellOnTheDemo, SignedOutWhileConnectedTheSignInScreenSaysSoAndDisconnects) {
    const std::string wait = "await new Promise(r => setTimeout(r, 50));";
    const std::string notice = "document.getElementById('tunnelNotice')";
    const fs::path checked = tmp_.path / "checked";
    std::string steps = connected_steps();
    steps += signed_out_step("true", "n.querySelector('.login-tunnel-text').textContent");
    steps += "await " + checked.string() + "\n";
    steps +=
        "eval disconnected document.getElementById('tunnelOff').click(); "
        "for (let i = 0; i < 1200; i++) { const n = " +
        notice +
        "; const off = document.getElementById('tunnelOff'); "
        // The notice goes on the core's news of the tunnel, the button comes back with the
        // command's reply: whichever is last.
        "if (n.hidden && !off.disabled) return [off.textContent, "
        "n.querySelector('.login-tunnel-err').hidden]; " +
        wait + " } return 'timeout';\n";
    Client client = launch(steps);
    ASSERT_NE(client.process, nullptr);

    int singbox = 0;
    bool up_when_signed_out = false;
    auto seen = replies(client, [&] {
        singbox = singbox_pid();
        up_when_signed_out = singbox > 0 && !test::has_ended(singbox);
        write_file(checked, "");
    });
    const std::string log = read_file(app_log());
    EXPECT_EQ(seen["ready"], "ok true");
    EXPECT_EQ(seen["signed-in"], "ok true") << log;
    ASSERT_EQ(seen["connected"], R"(ok "connected")") << log << service_.service_log();
    EXPECT_EQ(seen["signed-out"],
              "ok \"VPN всё ещё подключён: вы вышли из аккаунта, но трафик по-прежнему идёт "
              "через VPN.\"")
        << log;
    EXPECT_TRUE(up_when_signed_out) << "sing-box " << singbox << " did not outlive the sign-out\n"
                                    << service_.singbox_log();
    EXPECT_EQ(seen["disconnected"], R"(ok ["Отключить",true])") << log << service_.service_log();
    ASSERT_GT(singbox, 0);
    EXPECT_TRUE(eventually([&] { return test::has_ended(singbox); }, 30s))
        << "sing-box " << singbox << " still runs after the notice's disconnect";
    EXPECT_EQ(log.find("PANIC"), std::string::npos) << log;
}

// Connected over VLESS as the demo account, signed out, then signed in to the trial account, which
// holds no VLESS service: the sign-in screen and then the trial's VLESS tab show the tunnel where
// it goes and since when (one start for both), and the ring's press ends sing-box.
TEST_F(ShellOnTheDemo, AnAccountWithoutTheTunnelsKindShowsTheTunnelAndDisconnects) {
    const std::string wait = "await new Promise(r => setTimeout(r, 50));";
    const fs::path checked = tmp_.path / "checked";
    std::string steps = connected_steps();
    steps +=
        "eval kind return [document.querySelector('#segment button.on')?.dataset.cat, "
        "document.querySelector('#ringFlag .flag-circle')?.dataset.flag ?? null];\n";
    // Where the tunnel goes and since when: [place, flag, time].
    const std::string where = "n.querySelector('.login-tunnel-where')";
    steps += signed_out_step("!" + where + ".hidden",
                             "[" + where + ".querySelector('.login-tunnel-place').textContent, " +
                                 where +
                                 ".querySelector('.flag-circle')?.dataset.flag ?? null, "
                                 "document.getElementById('tunnelTimer').textContent]");
    steps += "await " + checked.string() + "\n";
    // The trial account, on its VLESS tab (a kind it only has tariffs of).
    steps +=
        "eval trial document.getElementById('login').value = 'trial@velka.example'; "
        "document.getElementById('password').value = 'trial-pass'; "
        "document.getElementById('submit').click(); "
        "for (let i = 0; i < 1200; i++) { const tab = document.querySelector("
        "'#segment button[data-cat=\"vless\"]'); const ring = document.getElementById('ring'); "
        "if (tab && ring && !ring.classList.contains('gated') && "
        "document.getElementById('ringTimer')) { tab.click(); break; } " +
        wait +
        " } for (let i = 0; i < 1200; i++) { "
        "const on = document.querySelector('#segment button.on')?.dataset.cat; "
        "if (on === 'vless') return [on, !document.getElementById('hero').hidden, "
        "document.getElementById('noSub').hidden, "
        "document.querySelector('#ringFlag .flag-circle')?.dataset.flag ?? null, "
        "document.getElementById('ringTimer')?.textContent ?? null]; " +
        wait + " } return 'timeout';\n";
    steps +=
        "eval disconnected document.getElementById('ring').click(); "
        "for (let i = 0; i < 1200; i++) { const offer = document.querySelector('#noSub "
        ".nosub-none'); "
        "if (offer && !document.getElementById('noSub').hidden && "
        "document.getElementById('main').dataset.state === 'idle') return offer.textContent; " +
        wait + " } return 'timeout';\n";
    Client client = launch(steps);
    ASSERT_NE(client.process, nullptr);

    int singbox = 0;
    auto seen = replies(client, [&] {
        singbox = singbox_pid();
        write_file(checked, "");
    });
    const std::string log = read_file(app_log());
    ASSERT_EQ(seen["connected"], R"(ok "connected")") << log << service_.service_log();
    EXPECT_EQ(seen["kind"], R"(ok ["vless","de"])") << log;
    // [place, flag, time]: the location the demo connected to, and the tunnel's time.
    const std::string signed_out = seen["signed-out"];
    EXPECT_TRUE(signed_out.starts_with(R"(ok ["Германия","de","00:)")) << signed_out << log;
    // [tab, hero shown, offer hidden, flag, time]: the ring stays with the tunnel.
    const std::string trial = seen["trial"];
    EXPECT_TRUE(trial.starts_with(R"(ok ["vless",true,true,"de","00:)")) << trial << log;
    // One start for both screens: the main screen's time is the sign-in screen's or later.
    const auto seconds = [](const std::string& reply) {
        const auto at = reply.rfind("\"00:");
        if (at == std::string::npos) return -1;
        return std::stoi(reply.substr(at + 4, 2)) * 60 + std::stoi(reply.substr(at + 7, 2));
    };
    EXPECT_GE(seconds(trial), seconds(signed_out)) << signed_out << " " << trial;
    EXPECT_GE(seconds(signed_out), 0) << signed_out;
    EXPECT_EQ(seen["disconnected"],
              R"(ok "У вас пока нет подписки VLESS — оформите, чтобы пользоваться.")")
        << log << service_.service_log();
    ASSERT_GT(singbox, 0);
    EXPECT_TRUE(eventually([&] { return test::has_ended(singbox); }, 30s))
        << "sing-box " << singbox << " still runs after the ring's disconnect";
    EXPECT_EQ(log.find("PANIC"), std::string::npos) << log;
}

// A new user's first WireGuard connect, after another account chose a VLESS location on this
// machine: signed up, the tour skipped, the WireGuard tab's trial taken, the list that arrives with
// it has a location chosen, and the ring's press connects there, which the tunnel's record names;
// the tray's "Отключить" ends it.
TEST_F(ShellOnTheDemo, ATrialsFirstConnectGoesToAListedLocation) {
    const std::string post = "window.webkit.messageHandlers.velka.postMessage";
    const std::string wait = "await new Promise(r => setTimeout(r, 50));";
    const auto until = [&](const std::string& found, const std::string& result) {
        return "for (let i = 0; i < 1200; i++) { if (" + found + ") return " + result + "; " +
               wait + " } return 'timeout';";
    };
    const auto click = [](const std::string& selector) {
        return "document.querySelector('" + selector + "').click(); ";
    };
    const auto set = [](const std::string& id, const std::string& value) {
        return "document.getElementById('" + id + "').value = '" + value + "'; ";
    };
    const std::string ring_open =
        "document.getElementById('ring') && "
        "!document.getElementById('ring').classList.contains('gated')";
    const std::string active =
        "document.querySelector('#locWrap .loc.active')?.dataset.code ?? null";
    std::string steps;
    steps += "eval ready " +
             until(
                 "document.getElementById('login') && !document.getElementById('splash') && "
                 "document.getElementById('otaLater')",
                 "(document.getElementById('otaLater').click(), true)") +
             "\n";
    // The demo account picks the Netherlands, which stays stored for the next account.
    steps += "eval picked " + set("login", "demo@velka.example") + set("password", "demo-pass") +
             click("#submit") + "for (let i = 0; i < 1200 && !(" + ring_open +
             " && document.querySelector('.loc[data-code=\"nl-1\"]')); i++) " + wait + " " +
             click(".loc[data-code=\"nl-1\"] .loc-pick") +
             "return [localStorage.getItem('sel_server'), " + active + "];\n";
    steps += "eval signed-out " + click("#logoutBtn") +
             "for (let i = 0; i < 1200 && !document.querySelector('.confirm-actions "
             ".btn-cta:not(.secondary-cta)'); i++) " +
             wait + " " + click(".confirm-actions .btn-cta:not(.secondary-cta)") +
             until("document.getElementById('lnkSignup')", "true") + "\n";
    steps += "eval code " + click("#lnkSignup") + set("email", "new@velka.example") +
             set("pass", "new-pass-1") + set("pass2", "new-pass-1") + click("#go") +
             until("document.getElementById('code')", "true") + "\n";
    // Signed up, the first-run tour is skipped.
    steps += "eval signed-up " + set("code", "123456") + click("#go") +
             until(ring_open + " && document.querySelector('.tour-skip')",
                   "(document.querySelector('.tour-skip').click(), true)") +
             "\n";
    // The WireGuard tab, its offer, the trial; then the list that comes with the service.
    steps +=
        "eval trial "
        "for (let i = 0; i < 1200 && !document.querySelector('#segment "
        "button[data-cat=\"wg\"]'); i++) " +
        wait + " " + click("#segment button[data-cat=\"wg\"]") +
        "for (let i = 0; i < 1200 && !document.getElementById('nosubBuy'); i++) " + wait + " " +
        click("#nosubBuy") +
        "for (let i = 0; i < 1200 && !document.querySelector('.list-trial'); i++) " + wait + " " +
        click(".list-trial") +
        until(
            "document.querySelectorAll('#locWrap .loc').length === 3 && "
            "!document.querySelector('.modal-overlay')",
            "[" + active + ", localStorage.getItem('sel_server')]") +
        "\n";
    // The ring's press (past the trial's "Подписка заканчивается" with "Продолжить"); the
    // record of the tunnel that came up.
    steps += "eval connected " + click("#ring") +
             "for (let i = 0; i < 1200; i++) { const banner = document.getElementById('banner'); "
             "const go = document.querySelector('.prompt-actions .secondary-cta'); "
             "if (go) go.click(); "
             "if (!banner.hidden && banner.classList.contains('danger')) "
             "return ['banner', banner.textContent]; "
             "const state = document.getElementById('main').dataset.state; "
             "if (state === 'connected' || state === 'error') break; " +
             wait + " } const record = await " + post +
             "({cmd: 'vpn_status', args: {}}); "
             "return [document.getElementById('main').dataset.state, record.connection?.kind, "
             "record.connection?.server, record.connection?.name, "
             "document.querySelector('#ringFlag .flag-circle')?.dataset.flag ?? null];\n";
    // Signed in, the tray's "Отключить" reaches the main screen.
    steps += "menu disconnect\neval disconnected " +
             until("document.getElementById('main').dataset.state === 'idle'", "true") + "\n";
    Client client = launch(steps);
    ASSERT_NE(client.process, nullptr);

    auto seen = replies(client);
    const std::string log = read_file(app_log());
    EXPECT_EQ(seen["ready"], "ok true");
    ASSERT_EQ(seen["picked"], R"(ok ["nl-1","nl-1"])") << log;
    ASSERT_EQ(seen["signed-out"], "ok true") << log;
    ASSERT_EQ(seen["code"], "ok true") << log;
    ASSERT_EQ(seen["signed-up"], "ok true") << log;
    // The first location of the list is chosen, and the choice stays automatic (unstored).
    EXPECT_EQ(seen["trial"], R"(ok ["wg-fi",null])") << log;
    // [state, kind, location, name, the ring's flag]
    EXPECT_EQ(seen["connected"], R"(ok ["connected","wg","wg-fi","Helsinki","fi"])")
        << log << service_.service_log();
    EXPECT_EQ(seen["disconnected"], "ok true") << log;
    EXPECT_EQ(log.find("PANIC"), std::string::npos) << log;
}

// The service killed while connected with the kill switch on: the ring rests, and the main screen
// says the service stopped and that the kill switch's block stands.
TEST_F(ShellOnTheDemo, TheServiceKilledWhileConnectedShowsTheBanner) {
    const std::string post = "window.webkit.messageHandlers.velka.postMessage";
    const std::string wait = "await new Promise(r => setTimeout(r, 50));";
    const fs::path killed = tmp_.path / "killed";
    std::string steps = connected_steps(
        "eval kill-switch return await " + post +
        "({cmd: 'save_settings', args: {killSwitch: true, wgMtu: null, wgKeepalive: null}});\n");
    steps += "await " + killed.string() + "\n";
    steps +=
        "eval banner for (let i = 0; i < 1200; i++) { "
        "const b = document.getElementById('serviceBanner'); "
        "if (b && !b.hidden) return [document.getElementById('main').dataset.state, "
        "document.getElementById('serviceText').textContent, "
        "document.getElementById('serviceStart').hidden ? null : "
        "document.getElementById('serviceStart').textContent]; " +
        wait + " } return 'timeout';\n";
    Client client = launch(steps);
    ASSERT_NE(client.process, nullptr);

    auto seen = replies(client, [&] {
        ::kill(service_.process().pid(), SIGKILL);
        (void)service_.process().wait();
        write_file(killed, "");
    });
    const std::string log = read_file(app_log());
    EXPECT_EQ(seen["ready"], "ok true");
    EXPECT_EQ(seen["kill-switch"], "ok null") << log;
    EXPECT_EQ(seen["signed-in"], "ok true") << log;
    ASSERT_EQ(seen["connected"], R"(ok "connected")") << log << service_.service_log();
    // The ring rests; the banner says once that the service stopped, names the block and offers
    // the service's start.
    EXPECT_EQ(seen["banner"],
              R"(ok ["idle","VPN-служба перестала отвечать. Перезапустите Velka VPN; если служба )"
              R"(не поднимется, переустановите программу. Kill-switch по-прежнему блокирует )"
              R"(интернет: он снимется, когда служба снова заработает.","Запустить службу"])")
        << log;
    EXPECT_EQ(log.find("PANIC"), std::string::npos) << log;
}

// The keyboard after the pointer, in the real window, where GTK names the keys: a dialog opened by
// a click shows no focus ring until a key moves the focus, and then shows it, in both themes (the
// sign-out question in the light theme, a developer's reply in the dark one); Shift+Tab on a
// dialog's first control, its "✕", goes round to its last (the update offer at start, the sign-out
// question). The ring is looked for on the screen, around the focused control.
TEST_F(ShellOnTheDemo, KeysAfterAClickShowTheFocusRingAndShiftTabGoesRound) {
    const std::string wait = "await new Promise(r => setTimeout(r, 50));";
    const auto until = [&](const std::string& found, const std::string& result) {
        return "for (let i = 0; i < 1200; i++) { if (" + found + ") return " + result + "; " +
               wait + " } return 'timeout';";
    };
    const std::string keys = "window.__keys";
    const std::string active = keys + ".name(document.activeElement)";
    // Waits for `count` moves of the focus from the mark on, and answers them once `then` ran.
    const auto moved = [&](int count, const std::string& then) {
        return until(keys + ".log.length >= " + keys + ".mark + " + std::to_string(count),
                     "(() => { const seen = " + keys + ".log.slice(" + keys + ".mark); " + then +
                         " return seen; })()");
    };
    const std::string mark =
        "await new Promise(r => setTimeout(r, 0)); " + keys + ".mark = " + keys + ".log.length; ";
    const std::string settled =
        "await Promise.all(document.getAnimations().filter(a => "
        "a.effect?.getComputedTiming().iterations !== Infinity).map(a => a.finished.catch(() => "
        "{}))); ";
    // Waits as `until` does, then goes on with the step (which finds what it needs or says not).
    const auto after = [&](const std::string& found) {
        return "for (let i = 0; i < 1200 && !(" + found + "); i++) " + wait + " ";
    };
    const auto centre = [](const std::string& element) {
        return "(() => { const b = " + element +
               ".getBoundingClientRect(); return [Math.round(b.left + b.width / 2), "
               "Math.round(b.top + b.height / 2)]; })()";
    };
    // [control, its ring shown, outline style and width, theme, left, top, height].
    const std::string ring =
        "await new Promise(r => requestAnimationFrame(() => requestAnimationFrame(r))); "
        "const e = document.activeElement; const s = getComputedStyle(e); "
        "const b = e.getBoundingClientRect(); return [" +
        active +
        ", e.matches(':focus-visible'), s.outlineStyle, s.outlineWidth, "
        "document.documentElement.dataset.theme, Math.round(b.left), Math.round(b.top), "
        "Math.round(b.height)];";
    std::string steps;
    steps += "eval keys " + keys +
             " = {log: [], mark: 0, name: (e) => !e || e === document.body ? 'body' : "
             "e.classList.contains('modal-x') ? '✕' : e.closest('.win-controls') ? "
             "'window ' + e.title : (e.textContent.trim() || e.id)}; "
             "document.addEventListener('focusin', (e) => setTimeout(() => " +
             keys + ".log.push(" + keys + ".name(e.target))), true); return null;\n";
    steps += "eval offer " +
             until(
                 "document.getElementById('login') && !document.getElementById('splash') && "
                 "document.activeElement?.id === 'otaLater'",
                 "(async () => { " + mark + "return " + active + "; })()") +
             "\n";
    steps += "await " + (tmp_.path / "offer").string() + "\n";
    steps += "eval offer-round " + moved(2, "document.getElementById('otaLater').click();") + "\n";
    steps +=
        "eval signed-in document.getElementById('login').value = 'demo@velka.example'; "
        "document.getElementById('password').value = 'demo-pass'; "
        "document.getElementById('submit').click(); " +
        until(
            "document.getElementById('ring') && !document.getElementById('ring')."
            "classList.contains('gated') && document.getElementById('bugFab')",
            centre("document.getElementById('logoutBtn')")) +
        "\n";
    steps += "await " + (tmp_.path / "question-open").string() + "\n";
    steps += "eval question " +
             until("document.activeElement?.closest('[role=\"alertdialog\"]')",
                   "(async () => { " + settled + mark + "return [" + active +
                       ", document.activeElement.matches(':focus-visible')]; })()") +
             "\n";
    steps += "await " + (tmp_.path / "question-tab").string() + "\n";
    steps += "eval question-ring " + after(active + " === 'Выйти'") + ring + "\n";
    steps += "await " + (tmp_.path / "question-back").string() + "\n";
    steps +=
        "eval question-round " + moved(4, "document.querySelector('.modal-x').click();") + "\n";
    steps += "eval reply-open document.getElementById('themeBtn').click(); " +
             until(
                 "document.documentElement.dataset.theme === 'dark' && "
                 "!document.querySelector('.modal-overlay')",
                 centre("document.getElementById('bugFab')")) +
             "\n";
    steps += "await " + (tmp_.path / "reply-open").string() + "\n";
    steps += "eval reply " +
             until("document.activeElement?.id === 'fbReply'",
                   "(async () => { " + settled + mark + "return " + active + "; })()") +
             "\n";
    steps += "await " + (tmp_.path / "reply-tab").string() + "\n";
    steps += "eval reply-ring " + after(active + " === 'Отправить'") + ring + "\n";
    steps += "await " + (tmp_.path / "reply-shot").string() + "\n";
    Client client = launch(steps);
    ASSERT_NE(client.process, nullptr);

    std::string window;
    const auto keys_pressed = [&](const std::vector<std::string>& pressed) {
        std::vector<std::string> argv{"xdotool", "key", "--delay", "100"};
        argv.insert(argv.end(), pressed.begin(), pressed.end());
        x_tool(argv);
    };
    const auto click_at = [&](const std::string& label) {
        const std::vector<int> at = numbers_in(heard_[label]);
        ASSERT_EQ(at.size(), 2u) << label << ": " << heard_[label];
        click_in(window, at[0], at[1]);
    };
    // The colour on the screen just left of the focused control, where its ring is drawn (2 px
    // wide, 2 px off the control), against `want` as {red, green, blue}.
    const auto ring_on_screen = [&](const std::string& label, std::array<int, 3> want) {
        const std::vector<int> at = numbers_in(heard_[label]);
        ASSERT_GE(at.size(), 3u) << label << ": " << heard_[label];
        const int left = at[at.size() - 3], top = at[at.size() - 2], height = at.back();
        const fs::path shot = tmp_.path / (label + ".png");
        x_tool({"import", "-window", window, shot.string()});
        ASSERT_TRUE(fs::exists(shot)) << "no screenshot";
        // Kept among the build's test artifacts, to be looked at.
        const fs::path artifacts = build_dir() / "test-artifacts";
        fs::create_directories(artifacts);
        fs::copy_file(shot, artifacts / ("focus-" + label + ".png"),
                      fs::copy_options::overwrite_existing);
        const std::string pixel =
            x_tool({"convert", shot.string(), "-crop",
                    "1x1+" + std::to_string(left - 3) + "+" + std::to_string(top + height / 2),
                    "-depth", "8", "txt:-"});
        // "0,0: (R,G,B)  #RRGGBB  srgb(R,G,B)" below a comment line of its own.
        const auto line = pixel.find('\n');
        const auto hash = line == std::string::npos ? line : pixel.find('#', line);
        ASSERT_TRUE(hash != std::string::npos && hash + 7 <= pixel.size() &&
                    std::all_of(pixel.begin() + static_cast<std::ptrdiff_t>(hash) + 1,
                                pixel.begin() + static_cast<std::ptrdiff_t>(hash) + 7,
                                [](unsigned char c) { return std::isxdigit(c); }))
            << pixel;
        for (int channel = 0; channel < 3; ++channel) {
            const int value = std::stoi(pixel.substr(hash + 1 + 2 * channel, 2), nullptr, 16);
            EXPECT_NEAR(value, want[channel], 24) << label << ": the ring's place shows " << pixel;
        }
    };
    const std::vector<std::function<void()>> hooks{
        // The update offer at start: its focus on "Позже"; Shift+Tab to "✕" and on round.
        [&] {
            window = main_window();
            ASSERT_FALSE(window.empty()) << "no window named Velka VPN";
            keys_pressed({"shift+Tab", "shift+Tab"});
        },
        [&] { click_at("signed-in"); },
        [&] { keys_pressed({"Tab"}); },
        // The brand colour darkened for the light ground.
        [&] {
            ring_on_screen("question-ring", {10, 116, 128});
            keys_pressed({"shift+Tab", "shift+Tab", "shift+Tab"});
        },
        [&] { click_at("reply-open"); },
        [&] { keys_pressed({"Tab"}); },
        // The brand colour itself on the dark ground.
        [&] {
            ring_on_screen("reply-ring", {14, 165, 183});
        },
    };
    const std::vector<std::string> waits{"offer",         "question-open", "question-tab",
                                         "question-back", "reply-open",    "reply-tab",
                                         "reply-shot"};
    std::size_t next = 0;
    auto seen = replies(client, [&] {
        if (next >= hooks.size()) return;
        hooks[next]();
        write_file(tmp_.path / waits[next], "");
        ++next;
    });
    const std::string log = read_file(app_log());
    EXPECT_EQ(next, hooks.size());
    EXPECT_EQ(seen["offer"], R"(ok "Позже")");
    EXPECT_EQ(seen["offer-round"], R"(ok ["✕","Обновить и перезапустить"])");
    EXPECT_TRUE(seen["signed-in"].starts_with("ok [")) << seen["signed-in"] << log;
    // Opened by a click: no ring until a key moves the focus.
    EXPECT_EQ(seen["question"], R"(ok ["Отмена",false])");
    EXPECT_TRUE(seen["question-ring"].starts_with(R"(ok ["Выйти",true,"solid","2px","light",)"))
        << seen["question-ring"];
    EXPECT_EQ(seen["question-round"], R"(ok ["Выйти","Отмена","✕","Выйти"])");
    EXPECT_EQ(seen["reply"], R"(ok "fbReply")");
    EXPECT_TRUE(seen["reply-ring"].starts_with(R"(ok ["Отправить",true,"solid","2px","dark",)"))
        << seen["reply-ring"];
    EXPECT_EQ(log.find("PANIC"), std::string::npos) << log;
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
