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
#include "velka/platform/interruption.hpp"
#include "velka/platform/process.hpp"
#include "velka/platform/user_files.hpp"
#include "velka/service/firewall.hpp"
#include "velka/service/singbox_config.hpp"
#include "velka/service/singbox_users.hpp"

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
    // The child that opens and copies one of the user's files for a configuration has done so
    // within this, or it is killed and the connect fails: the user can stop it, or make its open
    // or its reads hang.
    std::chrono::milliseconds file_answer{5000};
    // A kill switch's block changed from outside again this soon after it was put back stops the
    // tunnel: something keeps breaking it, and each change lets traffic out until its repair.
    std::chrono::milliseconds tamper_window{60000};
};

// How sing-box is contained where the service is root, and as whom.
struct ContainedSingbox {
    platform::Containment containment;  // its user is filled in at each start
    std::shared_ptr<SingboxUsers> users;
};

struct ManagerSettings {
    // Where singbox-config.json is written.
    std::filesystem::path service_dir;
    // sing-box's working folder: its cache, controller UI, geo databases. It belongs to whom
    // sing-box runs as; what stood there for another user is set aside into `trash_dir`.
    std::filesystem::path work_dir;
    std::filesystem::path trash_dir;
    // Copies of the files a configuration reads; emptied whenever sing-box stops.
    std::filesystem::path inputs_dir;
    // Whose rights those files are read with: the served user (none when root alone is served).
    std::optional<platform::Identity> file_reader;
    // None where the service is not root and so cannot give sing-box more than its own rights.
    // sing-box may read its configuration and the copies.
    std::optional<ContainedSingbox> singbox_containment;
    ManagerTiming timing;
    std::filesystem::path sys_class_net = "/sys/class/net";
};

// Owns the one sing-box of the service: starts it from a client's configuration, watches it, keeps
// the kill switch's block up while a tunnel that asked for it runs, fails or drops, and stops it.
// `connect` and `disconnect` run one at a time; `status` answers at once with the last settled
// state. Every operation answers with a State reply; a kill switch that could not be applied or
// lifted is reported in it, never passed over. A disconnect does not wait for a connect's work on
// the user's files: it cuts that work short, and the connect answers that it was cancelled.
class Manager {
  public:
    Manager(platform::ProcessRunner& runner, Firewall& firewall, ManagerSettings settings);
    // Stops the tunnel and waits for the threads of this manager.
    ~Manager();
    Manager(const Manager&) = delete;
    Manager& operator=(const Manager&) = delete;

    common::Response connect(const std::string& config_json, bool kill_switch);
    // Cuts a running connect's work on the user's files short first.
    common::Response disconnect();
    common::Response status();
    // Cuts the work on the user's files of the connect that runs now (or the next one to start
    // before a disconnect) short; it then answers that it was cancelled. For a disconnect or
    // shutdown as soon as it arrives, before it waits for its turn. Touches nothing else.
    void cancel_file_work() { file_work_stop_.raise(); }
    // Called once at service start: a block left standing (by a service that was killed) is
    // kept, and the state is the drop's, until the user disconnects or connects.
    void keep_found_block();

  private:
    struct Tunnel;
    struct Threads;
    // What a connect has started so far; see connect's steps.
    struct Started;

    common::Response disconnect_locked();
    // The steps of `connect`, in their order. Each answers the reply that ends the connect when
    // it cannot go on.
    std::expected<std::optional<platform::Identity>, common::Response> check_singbox_runs();
    std::optional<common::Response> arm_block(bool kill_switch,
                                              const std::optional<platform::Identity>& own,
                                              std::uint32_t mark);
    void wait_start_spacing();
    std::uint64_t begin_attempt();
    std::expected<AdaptedConfig, common::Response> adapt_config(const std::string& config_json,
                                                                bool kill_switch,
                                                                std::uint32_t mark);
    std::expected<std::optional<platform::Containment>, common::Response> contain_singbox(
        const AdaptedConfig& adapted, bool kill_switch);
    std::expected<Started, common::Response> start_singbox(
        const std::string& adapted, const std::optional<platform::Containment>& contain,
        bool kill_switch);
    std::optional<common::Response> check_start(Started& started, bool kill_switch);
    common::Response hand_to_watcher(Started started, std::uint64_t generation, bool kill_switch);
    // The watcher's body: settles a drop of the tunnel of `generation`.
    void watch_tunnel(std::shared_ptr<Tunnel> tunnel, std::uint64_t generation, bool kill_switch,
                      platform::ExitWatch end);

    // Stops what a failed connect started; a block put up for it stays and is named.
    common::Response fail(std::string message, bool blocked);
    void cleanup_adapter();
    // Lifts the block; the text for the user when that failed.
    std::optional<std::string> lift_block();
    // Puts the block up (or up again; `rebuild` replaces a table changed from outside whole),
    // logging `applied_line`; the text for the user when it failed. Called with the state lock
    // held.
    std::optional<std::string> raise_block(std::string_view applied_line, bool rebuild = false);
    // Thread body while a tunnel with the kill switch runs: looks at the block at once, puts it
    // back at each change that `watch` tells of (and when a look, where the news cannot tell,
    // finds it removed or changed), and stops the tunnel when it cannot, or when it is changed
    // again within `tamper_window` of its repair.
    void watch_block(std::uint64_t generation, FirewallWatch& watch);
    // Replaces a block changed from outside whole; whether it then stands as put up. Called with
    // the state lock held.
    bool put_block_back();

    platform::ProcessRunner& runner_;
    Firewall& firewall_;
    ManagerSettings settings_;
    // Orders connect and disconnect; guards `singbox_mark_`. Taken before the state lock.
    std::mutex op_lock_;
    // The mark of the last run of sing-box.
    std::uint32_t singbox_mark_ = 0;
    // Raised by a disconnect that waits for a connect; lowered once the disconnect has its turn.
    platform::Interruption file_work_stop_;
    std::shared_ptr<Tunnel> tunnel_;
    std::unique_ptr<Threads> threads_;
};

}  // namespace velka::service
