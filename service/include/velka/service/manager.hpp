#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "velka/common/pipe_protocol.hpp"
#include "velka/platform/containment.hpp"
#include "velka/platform/process.hpp"
#include "velka/platform/user_files.hpp"
#include "velka/service/firewall.hpp"

namespace velka::service {

// The fixed delays of the tunnel. The shipped service uses the defaults; its test program takes
// shorter ones (tests/fixtures/service_test_program).
struct ManagerTiming {
    std::chrono::milliseconds start_spacing{3000};  // least time between two sing-box starts
    std::chrono::milliseconds start_check{1200};    // a start has taken when sing-box still runs
    // How often a running tunnel is looked at where the system cannot tell the service at once
    // that sing-box has ended; also the longest a stale watcher lives.
    std::chrono::milliseconds watch_period{500};
    std::chrono::milliseconds stop_grace{1000};  // SIGTERM to SIGKILL when stopping sing-box
};

struct ManagerSettings {
    // Where singbox-config.json is written.
    std::filesystem::path service_dir;
    // sing-box's working folder: its cache, controller UI, geo databases.
    std::filesystem::path work_dir;
    // Copies of the files a configuration reads; emptied whenever sing-box stops.
    std::filesystem::path inputs_dir;
    // Whose rights those files are read with: the served user (none when root alone is served).
    std::optional<platform::FileReader> file_reader;
    // How sing-box is contained; none where the service is not root and so cannot give it more
    // than its own rights. sing-box may read its configuration and the copies.
    std::optional<platform::Containment> singbox_containment;
    ManagerTiming timing;
    std::filesystem::path sys_class_net = "/sys/class/net";
};

// Owns the one sing-box of the service: starts it from a client's configuration, watches it, keeps
// the kill switch's block up while a tunnel that asked for it runs, fails or drops, and stops it.
// `connect` and `disconnect` run one at a time; `status` answers at once with the last settled
// state. Every operation answers with a State reply; a kill switch that could not be applied or
// lifted is reported in it, never passed over.
class Manager {
  public:
    Manager(platform::ProcessRunner& runner, Firewall& firewall, ManagerSettings settings);
    // Stops the tunnel and waits for the threads of this manager.
    ~Manager();
    Manager(const Manager&) = delete;
    Manager& operator=(const Manager&) = delete;

    common::Response connect(const std::string& config_json, bool kill_switch);
    common::Response disconnect();
    common::Response status();
    // Called once at service start: a block left standing (by a service that was killed) is
    // kept, and the state is the drop's, until the user disconnects or connects.
    void keep_found_block();

  private:
    struct Tunnel;
    struct Threads;

    common::Response disconnect_locked();
    // Stops what a failed connect started; a block put up for it stays and is named.
    common::Response fail(std::string message, bool blocked);
    void cleanup_adapter();
    // Lifts the block; the text for the user when that failed.
    std::optional<std::string> lift_block();
    // Puts the block up (or up again), logging `applied_line`; the text for the user when it
    // failed. Called with the state lock held.
    std::optional<std::string> raise_block(std::string_view applied_line);
    // Thread body while a tunnel with the kill switch runs: looks at the block at once and at
    // each news of `watch`, puts it back when something removed or changed it, and stops the
    // tunnel when it cannot.
    void watch_block(std::uint64_t generation, FirewallWatch& watch);

    platform::ProcessRunner& runner_;
    Firewall& firewall_;
    ManagerSettings settings_;
    std::mutex op_lock_;
    std::shared_ptr<Tunnel> tunnel_;
    std::unique_ptr<Threads> threads_;
};

}  // namespace velka::service
