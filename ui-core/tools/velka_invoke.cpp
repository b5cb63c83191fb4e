// velka-invoke COMMAND ['JSON-ARGS']: runs one command through the real command table on a real
// AppState, as the page would call it, and prints the outcome:
//   success: the JSON reply on standard output, exit 0;
//   failure: the error string on standard error, exit 1 (2 for a wrong command line, JSON-ARGS
//   that is not a JSON object included).
// Events the command emits go to standard error as "event NAME PAYLOAD". Main-thread commands run
// on this program's main thread, task commands on a thread of their own.
//
// For checks end to end against a loopback backend, and only in this program (it is built with
// the tests and never installed, so no variable can unpin or redirect the shipped client):
//   VELKA_INVOKE_BRAND_FILE   a branding TOML file used instead of the compiled-in one
//   VELKA_INVOKE_TRUST_PEM    a PEM file of trust anchors used instead of the compiled-in roots
//   VELKA_INVOKE_CONNECT_TO   comma-separated HOST:PORT:CONNECT-HOST:CONNECT-PORT entries
//   VELKA_INVOKE_TIMEOUTS_MS  "CONNECT,REQUEST" time-outs of backend requests
//   VELKA_INVOKE_SPEEDTEST_LATENCY_URL   the speed test's latency address
//   VELKA_INVOKE_TUNNEL_PING_TARGETS     "HOST:PORT;..." resolvers of the tunnel ping
//   VELKA_INVOKE_SPEEDTEST_TRUST_PEM     a PEM file the speed test's proxy client trusts

#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "velka/common/json_value.hpp"
#include "velka/core/app_handle.hpp"
#include "velka/core/app_state.hpp"
#include "velka/core/commands.hpp"
#include "velka/core/servers/speedtest_options.hpp"
#include "velka/core/updates/ota_updater.hpp"
#include "velka/platform/atomic_file.hpp"
#include "velka/platform/autostart.hpp"
#include "velka/platform/executable_path.hpp"
#include "velka/platform/process.hpp"

namespace {

using namespace velka;

std::mutex g_stderr;

void print_err(const std::string& line) {
    std::lock_guard lock(g_stderr);
    std::fprintf(stderr, "%s\n", line.c_str());
    std::fflush(stderr);
}

class StderrEvents final : public core::EventEmitter {
  public:
    void emit(std::string_view name, std::string_view payload) override {
        print_err("event " + std::string(name) + " " + std::string(payload));
    }
};

// There is no window here.
class NoWindow final : public core::WindowControl {
  public:
    void show_main_window() override {}
};

class ThreadTasks final : public core::TaskRunner {
  public:
    void spawn(std::function<void()> job) override {
        std::lock_guard lock(m_);
        threads_.emplace_back(std::move(job));
    }
    ~ThreadTasks() override {
        std::lock_guard lock(m_);
        for (auto& t : threads_) t.join();
    }

  private:
    std::mutex m_;
    std::vector<std::thread> threads_;
};

// This driver carries no updater; commands that need one report it.
class NoUpdater final : public core::UpdaterFacility {
    struct Builder final : core::UpdaterBuilder {
        std::expected<void, std::string> set_endpoints(std::vector<std::string>) override {
            return {};
        }
        std::expected<std::unique_ptr<core::Updater>, std::string> build() override {
            return std::unexpected("no updater in velka-invoke");
        }
    };

  public:
    std::unique_ptr<core::UpdaterBuilder> builder() override { return std::make_unique<Builder>(); }
};

[[noreturn]] void bad_setting(const std::string& text) {
    std::fprintf(stderr, "velka-invoke: %s\n", text.c_str());
    std::exit(2);
}

std::vector<std::string> split(std::string_view text, char separator) {
    std::vector<std::string> parts;
    for (std::size_t start = 0;;) {
        const std::size_t end = text.find(separator, start);
        parts.emplace_back(text.substr(start, end - start));
        if (end == std::string_view::npos) return parts;
        start = end + 1;
    }
}

std::string file_named_by(const char* variable) {
    const char* path = std::getenv(variable);
    auto text = platform::read_file(path, 1 << 20);
    if (!text) bad_setting(std::string(variable) + ": cannot read " + path);
    return std::move(*text);
}

std::chrono::milliseconds milliseconds(const std::string& text) {
    long long value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size() || value <= 0)
        bad_setting("VELKA_INVOKE_TIMEOUTS_MS: not a positive number of milliseconds: " + text);
    return std::chrono::milliseconds(value);
}

// The loopback backend of a test, when the environment names one.
core::AppStateOptions state_options() {
    core::AppStateOptions options;
    if (std::getenv("VELKA_INVOKE_BRAND_FILE"))
        options.brand_toml = file_named_by("VELKA_INVOKE_BRAND_FILE");
    if (std::getenv("VELKA_INVOKE_TRUST_PEM"))
        options.api_options.trust_anchors_pem = file_named_by("VELKA_INVOKE_TRUST_PEM");
    if (const char* entries = std::getenv("VELKA_INVOKE_CONNECT_TO"))
        options.api_options.http.connect_to = split(entries, ',');
    if (const char* timeouts = std::getenv("VELKA_INVOKE_TIMEOUTS_MS")) {
        const auto both = split(timeouts, ',');
        if (both.size() != 2) bad_setting("VELKA_INVOKE_TIMEOUTS_MS: expected CONNECT,REQUEST");
        options.api_options.http.connect_timeout = milliseconds(both[0]);
        options.api_options.http.request_timeout = milliseconds(both[1]);
    }
    return options;
}

// The probes' hosts, over the build's settings, when the environment names them.
void read_speedtest_options() {
    core::SpeedtestOptions options = core::speedtest_options();
    if (const char* url = std::getenv("VELKA_INVOKE_SPEEDTEST_LATENCY_URL"))
        options.latency_url = url;
    if (const char* list = std::getenv("VELKA_INVOKE_TUNNEL_PING_TARGETS")) {
        options.tunnel_ping_targets.clear();
        for (const auto& one : split(list, ';'))
            if (auto target = core::parse_host_port(one))
                options.tunnel_ping_targets.push_back(*target);
            else
                bad_setting("VELKA_INVOKE_TUNNEL_PING_TARGETS: not HOST:PORT: " + one);
    }
    if (std::getenv("VELKA_INVOKE_SPEEDTEST_TRUST_PEM"))
        options.trust_pem = file_named_by("VELKA_INVOKE_SPEEDTEST_TRUST_PEM");
    core::set_speedtest_options(std::move(options));
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2 || argc > 3) {
        std::fprintf(stderr, "usage: velka-invoke COMMAND ['JSON-ARGS']\n");
        return 2;
    }
    const std::string name = argv[1];
    // Parsed here, as the bridge parses the page's message: the table takes the parsed object.
    auto args = common::json::parse_value(argc == 3 ? argv[2] : "{}");
    if (!args || !args->as_object()) {
        std::fprintf(stderr, "velka-invoke: JSON-ARGS is not a JSON object: %s\n",
                     args ? "another value" : args.error().message.c_str());
        return 2;
    }

    read_speedtest_options();
    auto built = core::build_app_state(state_options());
    if (!built) {
        print_err(built.error());
        return 1;
    }
    core::AppState& state = **built;
    StderrEvents events;
    NoWindow window;
    NoUpdater updater;
    auto autostart =
        platform::make_login_autostart(platform::default_autostart_dir(),
                                       platform::current_executable(), state.brand_config.app_name);
    std::promise<core::CommandResult> reply;
    auto replied = reply.get_future();
    {
        ThreadTasks tasks;
        core::AppHandle app{state,      events, window, tasks, platform::system_process_runner(),
                            *autostart, updater};
        if (!core::dispatch_command(app, name, std::move(*args), [&reply](core::CommandResult r) {
                reply.set_value(std::move(r));
            })) {
            print_err(core::command_not_found(name));
            return 1;
        }
        replied.wait();
    }
    const core::CommandResult result = replied.get();
    if (!result) {
        print_err(result.error());
        return 1;
    }
    std::printf("%s\n", result->c_str());
    return 0;
}
