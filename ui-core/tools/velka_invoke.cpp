// velka-invoke [--token TEXT] COMMAND ['JSON-ARGS'] [COMMAND 'JSON-ARGS']...
//
// Runs commands through the real command table on one real AppState, as the page would call them,
// one after another, each after the previous one answered.
//   One command: its JSON reply on standard output, exit 0; or its error on standard error, exit 1.
//   An error is its text, after its code and ": " when it has one ("wg_busy: ...").
//   Several COMMAND JSON-ARGS pairs: each reply printed as it arrives, one line on standard output
//   (the JSON reply, or "error: " and the error string); exit 1 when any command failed.
// A wrong command line (JSON-ARGS that is not a JSON object included) exits 2. Events go to
// standard error as "event NAME PAYLOAD". Main-thread commands run on this program's main thread,
// task commands on threads of their own; the program ends after the last reply without waiting
// for background tasks (a heartbeat, say). The client's background work is not started.
//
// --token TEXT puts TEXT into the session slot first, as a sign-in would.
//
// For checks end to end against a loopback backend it takes the test drivers' variables of
// test_overrides.hpp (VELKA_INVOKE_BRAND_FILE and the others).
// The updater is the real one; VELKA_TEST_INSTALLER names a program to run in place of the
// installer, and a restart prints "restart" on standard error and exits 0.

#include <cstdio>
#include <cstdlib>
#include <future>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "test_overrides.hpp"
#include "velka/api/client.hpp"
#include "velka/common/json_value.hpp"
#include "velka/core/app_handle.hpp"
#include "velka/core/app_state.hpp"
#include "velka/core/background/background_work.hpp"
#include "velka/core/commands.hpp"
#include "velka/core/updates/manifest_updater.hpp"
#include "velka/core/updates/update_installer.hpp"
#include "velka/platform/autostart.hpp"
#include "velka/platform/executable_path.hpp"
#include "velka/platform/process.hpp"

namespace {

using namespace velka;

std::mutex g_output;

void print_to(std::FILE* stream, const std::string& line) {
    std::lock_guard lock(g_output);
    std::fprintf(stream, "%s\n", line.c_str());
    std::fflush(stream);
}

// A failed command's text, after its code when it has one: "wg_busy: ...".
std::string error_text(const core::CommandError& error) {
    if (!error.code) return error.message;
    return std::string(core::error_code_name(*error.code)) + ": " + error.message;
}

void print_err(const std::string& line) {
    print_to(stderr, line);
}

[[noreturn]] void usage(const std::string& why) {
    print_err("velka-invoke: " + why);
    print_err("usage: velka-invoke [--token TEXT] COMMAND ['JSON-ARGS'] [COMMAND 'JSON-ARGS']...");
    std::exit(2);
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

// Each task on a thread of its own, never joined: the program ends after its last reply.
class DetachedTasks final : public core::TaskRunner {
  public:
    void spawn(std::function<void()> job) override { std::thread(std::move(job)).detach(); }
};

// Restarting would start this driver again; the tests only need to see that it was asked.
class PrintedRestart final : public core::ProcessControl {
  public:
    void restart() override {
        print_err("restart");
        std::fflush(nullptr);
        std::_Exit(0);
    }
};

struct Call {
    std::string name;
    common::json::Value args;
};

std::vector<Call> parse_calls(const std::vector<std::string>& words) {
    if (words.empty() || (words.size() > 2 && words.size() % 2 != 0))
        usage("expected COMMAND ['JSON-ARGS'] or COMMAND 'JSON-ARGS' pairs");
    std::vector<Call> calls;
    for (std::size_t i = 0; i < words.size(); i += 2) {
        // Parsed here, as the bridge parses the page's message: the table takes the parsed object.
        auto args = common::json::parse_value(i + 1 < words.size() ? words[i + 1] : "{}");
        if (!args || !args->as_object())
            usage("JSON-ARGS is not a JSON object: " +
                  (args ? std::string("another value") : args.error().message));
        calls.push_back({words[i], std::move(*args)});
    }
    return calls;
}

// The real updater; VELKA_TEST_INSTALLER (an absolute program) stands in for the installer.
std::unique_ptr<core::UpdateInstaller> installer() {
    const char* program = std::getenv("VELKA_TEST_INSTALLER");
    if (program != nullptr && program[0] == '/')
        return core::make_program_installer(program, platform::system_process_runner());
    return core::make_system_installer();
}

}  // namespace

int main(int argc, char** argv) {
    std::optional<std::string> token;
    std::vector<std::string> words;
    for (int i = 1; i < argc; ++i) {
        if (std::string_view(argv[i]) == "--token" && words.empty()) {
            if (++i == argc) usage("--token needs a value");
            token = argv[i];
        } else {
            words.emplace_back(argv[i]);
        }
    }
    const std::vector<Call> calls = parse_calls(words);
    const bool one = calls.size() == 1;

    if (auto set = core::speedtest_options_from_environment(); !set) usage(set.error());
    auto options = core::state_options_from_environment();
    if (!options) usage(options.error());
    auto built = core::build_app_state(*options);
    if (!built) {
        print_err(built.error());
        return 1;
    }
    core::AppState& state = **built;
    if (token) state.session_token_slot.set(*token);
    StderrEvents events;
    NoWindow window;
    PrintedRestart restart;
    DetachedTasks tasks;
    auto updater = core::make_client_updater_facility(
        state,
        // The backend serves this client's updates on its Windows client's path.
        {.endpoint = api::split_api_base(state.brand_config.api_base).origin + state.api.base_path +
                     "/win-update?current={{current_version}}",
         .public_key = std::string(core::compiled_update_key())},
        installer());
    auto autostart =
        platform::make_login_autostart(platform::default_autostart_dir(),
                                       platform::current_executable(), state.brand_config.app_name);
    // Not started: this driver runs commands only, and vpn_status polls through the watch.
    core::BackgroundWork background(core::background_environment(state, events, nullptr));
    core::AppHandle app{state,
                        events,
                        window,
                        tasks,
                        platform::system_process_runner(),
                        *autostart,
                        *updater,
                        restart,
                        background.tunnel(),
                        background.traffic()};

    int status = 0;
    for (const Call& call : calls) {
        std::promise<core::CommandResult> reply;
        auto replied = reply.get_future();
        if (!core::dispatch_command(app, call.name, call.args, [&reply](core::CommandResult r) {
                reply.set_value(std::move(r));
            })) {
            reply.set_value(std::unexpected(core::command_not_found(call.name)));
        }
        const core::CommandResult result = replied.get();
        if (!result) status = 1;
        if (one && !result)
            print_err(error_text(result.error()));
        else
            print_to(stdout, result ? *result : "error: " + error_text(result.error()));
    }
    // Background tasks may still run on the state: end here rather than tear it down under them.
    std::fflush(nullptr);
    std::_Exit(status);
}
