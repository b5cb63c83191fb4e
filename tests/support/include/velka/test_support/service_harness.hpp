#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "velka/platform/process.hpp"
#include "velka/test_support/eventually.hpp"
#include "velka/test_support/service_folder.hpp"

namespace velka::service::testing {

// A real velka-vpn-service in a folder of its own (velka::test::ServiceFolder), on its own socket,
// with the stand-in sing-box and the firewall in dry-run mode.
class ServiceHarness {
  public:
    explicit ServiceHarness(bool fast_timing = true);
    ~ServiceHarness();

    // Sets a variable of the program's environment for the next start (an empty `value` is kept
    // as empty); VELKA_TEST_TIMING and VELKA_FIREWALL too.
    void set_env(const std::string& name, const std::string& value);
    // The program the next start runs: the service's test program unless a test says otherwise
    // (VELKA_SHIPPED_SERVICE_BIN, the shipped service).
    void set_program(std::filesystem::path program) { program_ = std::move(program); }

    // Words put before the program, e.g. "ip netns exec NAME" to run it in a network namespace.
    void set_launcher(std::vector<std::string> words) { launcher_ = std::move(words); }

    // Starts the program and waits until it answers on its socket.
    void start();
    // Starts a copy (another one when `start` ran) with the same settings and runs it to its end.
    platform::CaptureResult run_second_copy();

    // One request as the client makes it: connect, send the line, read one reply line, close.
    std::string request(const std::string& line) const;
    // A connected socket (or an invalid fd when nobody listens).
    platform::UniqueFd connect_socket() const;

    std::string service_log() const;
    std::string singbox_log() const;
    const std::filesystem::path& root() const { return root_; }
    // In a folder of its own, as the service's is: a contained sing-box sees that folder empty,
    // so it must not hold sing-box's own files.
    std::filesystem::path socket_path() const { return root_ / "run" / "s.sock"; }
    std::filesystem::path service_dir() const { return folder_.service_dir(); }
    std::filesystem::path product_dir() const { return root_ / "client" / "VelkaVPN"; }
    std::filesystem::path singbox_dir() const { return folder_.singbox_dir(); }
    // sing-box's working folder, and the copies of the files a configuration reads.
    std::filesystem::path work_dir() const { return service_dir() / "sing-box" / "work"; }
    std::filesystem::path inputs_dir() const { return service_dir() / "inputs"; }
    platform::ChildProcess& process() { return *service_; }

  private:
    platform::SpawnOptions options() const;

    bool fast_;
    std::filesystem::path program_ = VELKA_SERVICE_BIN;
    std::vector<std::string> launcher_;
    std::vector<std::pair<std::string, std::string>> env_;
    velka::test::ServiceFolder folder_{VELKA_FAKE_SINGBOX_BIN};
    const std::filesystem::path root_ = folder_.root();
    std::unique_ptr<platform::ChildProcess> service_;
};

// A connect request whose configuration tells the stand-in sing-box what to do.
std::string connect_line(const std::string& fake_singbox_script, bool kill_switch,
                         const std::string& extra_members = "");

// Reads one line (without its line feed) from a socket; nothing at end of input.
std::optional<std::string> read_line(int fd);

// Runs `body` in a child process with the identity of `uid` (its own group too) and answers its
// result (a number from 0 to 99), 100 when the identity cannot be taken. The child is a fork of a
// threaded process: `body` may only make system calls.
int run_as_user(unsigned uid, const std::function<int()>& body);

// Polls `done` until it holds or a generous time passes, for a machine under load.
using velka::test::eventually;

}  // namespace velka::service::testing
