// velka-invoke COMMAND ['JSON-ARGS']: runs one command through the real command table on a real
// AppState, as the page would call it, and prints the outcome:
//   success: the JSON reply on standard output, exit 0;
//   failure: the error string on standard error, exit 1 (2 for a wrong command line, JSON-ARGS
//   that is not a JSON object included).
// Events the command emits go to standard error as "event NAME PAYLOAD". Main-thread commands run
// on this program's main thread, task commands on a thread of their own. The updater is the real
// one; VELKA_TEST_INSTALLER names a program to run in place of the installer, and a restart prints
// "restart" on standard error and exits 0.

#include <cstdio>
#include <cstdlib>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "velka/api/client.hpp"
#include "velka/common/json_value.hpp"
#include "velka/core/app_handle.hpp"
#include "velka/core/app_state.hpp"
#include "velka/core/commands.hpp"
#include "velka/core/updates/manifest_updater.hpp"
#include "velka/core/updates/update_installer.hpp"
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

// Restarting would start this driver again; the tests only need to see that it was asked.
class PrintedRestart final : public core::ProcessControl {
  public:
    void restart() override {
        print_err("restart");
        std::fflush(nullptr);
        std::_Exit(0);
    }
};

// The real updater; VELKA_TEST_INSTALLER (an absolute program) stands in for the installer.
std::unique_ptr<core::UpdateInstaller> installer() {
    const char* program = std::getenv("VELKA_TEST_INSTALLER");
    if (program != nullptr && program[0] == '/')
        return core::make_program_installer(program, platform::system_process_runner());
    return core::make_system_installer();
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

    auto built = core::build_app_state();
    if (!built) {
        print_err(built.error());
        return 1;
    }
    core::AppState& state = **built;
    StderrEvents events;
    NoWindow window;
    PrintedRestart restart;
    auto updater = core::make_client_updater_facility(
        state,
        {.endpoint = api::split_api_base(state.brand_config.api_base).origin + state.api.base_path +
                     "/win-update?current={{current_version}}",
         .public_key = std::string(core::compiled_update_key())},
        installer());
    auto autostart =
        platform::make_login_autostart(platform::default_autostart_dir(),
                                       platform::current_executable(), state.brand_config.app_name);
    std::promise<core::CommandResult> reply;
    auto replied = reply.get_future();
    {
        ThreadTasks tasks;
        core::AppHandle app{state,      events,   window, tasks, platform::system_process_runner(),
                            *autostart, *updater, restart};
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
