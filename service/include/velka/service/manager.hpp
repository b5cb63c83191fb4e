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
#include "velka/platform/process.hpp"
#include "velka/service/firewall.hpp"

namespace velka::service {

// The fixed delays of the tunnel. The service uses the defaults; tests of the real program set
// VELKA_TEST_TIMING=fast for 300 ms spacing, a 400 ms start check, a 50 ms watch period and a
// 200 ms stop grace.
struct ManagerTiming {
    std::chrono::milliseconds start_spacing{3000};  // least time between two sing-box starts
    std::chrono::milliseconds start_check{1200};    // a start has taken when sing-box still runs
    std::chrono::milliseconds watch_period{500};    // how often a running tunnel is looked at
    std::chrono::milliseconds stop_grace{1000};     // SIGTERM to SIGKILL when stopping sing-box

    static ManagerTiming from_environment();
};

struct ManagerSettings {
    // Where singbox-config.json is written.
    std::filesystem::path service_dir;
    // The folders the client's configuration may name files in.
    std::vector<std::filesystem::path> allowed_dirs;
    ManagerTiming timing;
    std::filesystem::path sys_class_net = "/sys/class/net";
};

// Owns the one sing-box of the service: starts it from a client's configuration, watches it,
// applies the kill switch when it drops, and stops it. `connect` and `disconnect` run one at a
// time; `status` answers at once. Every operation answers with a State reply.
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
    // Lifts a kill switch; also called once at service start for one left by an earlier run.
    void reset_firewall_policy();

  private:
    struct Tunnel;
    struct Threads;

    common::Response disconnect_locked();
    common::Response fail(const std::string& message);
    void cleanup_adapter();

    platform::ProcessRunner& runner_;
    Firewall& firewall_;
    ManagerSettings settings_;
    std::mutex op_lock_;
    std::shared_ptr<Tunnel> tunnel_;
    std::unique_ptr<Threads> threads_;
};

}  // namespace velka::service
