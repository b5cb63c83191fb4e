// How soon the kill switch's block stands after sing-box dies: the real service with the real
// firewall and the stand-in sing-box, in a network namespace of this program's own, against
// nftables transactions measured in the same run (an empty one, in-process and through the nft
// program, and the block's own rule text on a table of the benchmark's). The rounds run twice:
// with connection tracking unused in the namespace, so that the block's `ct state` rule switches
// it on (a machine without a stateful firewall), and with it already in use.
//   - target: the block in place within 50 ms of the death at the 90th percentile.
// Needs root (a network namespace, nftables). Prints each figure and the load average; exit code
// 1 when the target is missed, 2 when the run fails.
#include <fmt/format.h>
#include <nftables/libnftables.h>
#include <sched.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "velka/platform/local_socket.hpp"
#include "velka/platform/process.hpp"
#include "velka/service/firewall.hpp"
#include "velka/test_support/log_time.hpp"

namespace {

using velka::platform::LocalStream;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr int kRounds = 20;
constexpr double kTargetMs = 50;

const std::string kConnect =
    R"({"cmd":"connect","config_json":"{\"inbounds\":[{\"type\":\"tun\"}],)"
    R"(\"fake_singbox\":{\"mode\":\"run\"}}","kill_switch":true})"
    "\n";
const std::string kDisconnect = "{\"cmd\":\"disconnect\"}\n";

std::string request(const std::filesystem::path& socket, const std::string& line) {
    auto stream = LocalStream::connect(socket, std::nullopt);
    if (!stream || !stream->write_all(line)) return {};
    auto reply = stream->read_line(4096, Clock::now() + std::chrono::seconds(20));
    return reply ? *reply : std::string();
}

double ms_since(Clock::time_point t) {
    return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

double percentile(std::vector<double> v, double p) {
    std::sort(v.begin(), v.end());
    return v[static_cast<std::size_t>(p * static_cast<double>(v.size() - 1))];
}

// The service's children (sing-box), from every one of its threads.
std::vector<pid_t> children_of(pid_t pid) {
    std::vector<pid_t> out;
    std::error_code ec;
    for (const auto& task :
         std::filesystem::directory_iterator(fmt::format("/proc/{}/task", pid), ec)) {
        std::ifstream in(task.path() / "children");
        for (pid_t child; in >> child;) out.push_back(child);
    }
    return out;
}

// Whether `pid` has ended (a zombie, or gone).
bool is_dead(pid_t pid) {
    std::ifstream in(fmt::format("/proc/{}/stat", pid));
    std::string line;
    std::getline(in, line);
    const auto close = line.rfind(')');
    return !in || close == std::string::npos || close + 2 >= line.size() || line[close + 2] == 'Z';
}

// The time of day, in ms, of the service's last "BLOCK applied" line ("[YYYY-MM-DD HH:MM:SS.mmm]
// …"); -1 when there is none.
long long applied_at(const std::filesystem::path& log) {
    std::ifstream in(log);
    std::stringstream text;
    text << in.rdbuf();
    return velka::test::logged_at(text.str(), "kill-switch: firewall BLOCK applied");
}

// One libnftables context of the benchmark's own: it looks for the block and measures the
// references.
class Nft {
  public:
    Nft() : ctx_(nft_ctx_new(NFT_CTX_DEFAULT)) {
        nft_ctx_buffer_output(ctx_);
        nft_ctx_buffer_error(ctx_);
    }
    ~Nft() { nft_ctx_free(ctx_); }
    bool run(const char* commands) {
        const bool ok = nft_run_cmd_from_buffer(ctx_, commands) == 0;
        (void)nft_ctx_get_output_buffer(ctx_);
        (void)nft_ctx_get_error_buffer(ctx_);
        return ok;
    }

  private:
    nft_ctx* ctx_;
};

constexpr auto kEmpty = "add table inet velka_bench ; delete table inet velka_bench";

}  // namespace

int main() {
    if (::geteuid() != 0) {
        fmt::print("kill switch: skipped (needs root for a network namespace and nftables)\n");
        return 0;
    }
    // Before any thread: the machine's own firewall is never touched.
    if (::unshare(CLONE_NEWNET) != 0) {
        fmt::print(stderr, "cannot make a network namespace\n");
        return 2;
    }
    // Not in /tmp, and open to the user sing-box runs as: the service contains it.
    char tmpl[] = "/var/tmp/velka-bench-XXXXXX";
    const std::filesystem::path root = ::mkdtemp(tmpl);
    std::filesystem::permissions(root, std::filesystem::perms(0755));
    std::filesystem::create_directories(root / "singbox");
    std::filesystem::create_directories(root / "client" / "VelkaVPN");
    std::filesystem::copy_file(VELKA_FAKE_SINGBOX_BIN, root / "singbox" / "sing-box");

    const auto socket = root / "service.sock";
    velka::platform::SpawnOptions o;
    o.argv = {VELKA_SERVICE_BIN};
    // A watch period no drop waits for: only the exit watch counts.
    o.extra_env = {{"VELKA_SOCKET_PATH", socket.string()},
                   {"VELKA_SERVICE_DIR", (root / "service").string()},
                   {"VELKA_SINGBOX_DIR", (root / "singbox").string()},
                   {"LOCALAPPDATA", (root / "client").string()},
                   {"VELKA_FIREWALL", "real"},
                   {"VELKA_TEST_TIMING", "instant"},
                   {"VELKA_CLIENT_UID", ""},
                   {"PKEXEC_UID", ""},
                   {"SUDO_UID", ""}};
    o.working_dir = root;
    o.own_process_group = true;
    o.die_with_parent = true;
    o.pipe_stdout = false;
    o.pipe_stderr = false;
    auto& runner = velka::platform::system_process_runner();
    auto service = runner.spawn(o);
    if (!service) {
        fmt::print(stderr, "cannot start the service: {}\n", service.error());
        return 2;
    }
    const auto deadline = Clock::now() + 10s;
    while (request(socket, "{\"cmd\":\"ping\"}\n").empty() && Clock::now() < deadline)
        std::this_thread::sleep_for(10ms);

    Nft nft;
    // The block's own rule text, on a table of the benchmark's.
    auto block_text = velka::service::nft_firewall_rules(velka::service::FirewallPolicy::Blocked);
    for (std::size_t at; (at = block_text.find(velka::service::kNftTable)) != std::string::npos;)
        block_text.replace(at, velka::service::kNftTable.size(), "velka_bench");
    bool met = true;
    for (const bool tracked : {false, true}) {
        if (tracked &&
            !nft.run(
                "add table inet velka_bench_ct ; add chain inet velka_bench_ct c { type filter "
                "hook prerouting priority 0 ; } ; add rule inet velka_bench_ct c ct state "
                "established accept"))
            return 2;
        std::vector<double> dying, from_death, seen, empty, program, block_text_ms;
        for (int round = 0; round < kRounds; ++round) {
            if (request(socket, kConnect).find("\"connected\"") == std::string::npos) {
                fmt::print(stderr, "connect failed in round {}\n", round);
                return 2;
            }
            // Whatever the last lift released has been released.
            std::this_thread::sleep_for(300ms);
            const auto singbox = children_of((*service)->pid());
            if (singbox.size() != 1) {
                fmt::print(stderr, "expected one sing-box, found {}\n", singbox.size());
                return 2;
            }
            const auto killed = Clock::now();
            ::kill(singbox[0], SIGKILL);
            while (!is_dead(singbox[0])) std::this_thread::sleep_for(20us);
            const auto death_of_day = velka::test::now_of_day();
            dying.push_back(ms_since(killed));
            while (!nft.run("list table inet velka_vpn")) {
                if (Clock::now() - killed > 10s) {
                    fmt::print(stderr, "no block within 10 s\n");
                    return 2;
                }
                std::this_thread::sleep_for(100us);
            }
            seen.push_back(ms_since(killed));
            const auto applied = applied_at(root / "service" / "logs" / "service.log");
            if (applied < 0) return 2;
            from_death.push_back(static_cast<double>(applied - death_of_day));
            if (request(socket, kDisconnect).find("\"idle\"") == std::string::npos) return 2;

            // The references, between two kills so that they see the same load.
            auto t = Clock::now();
            if (!nft.run(kEmpty)) return 2;
            empty.push_back(ms_since(t));
            t = Clock::now();
            auto r = runner.run_capture({"nft", kEmpty}, 10s);
            if (!r || !r->status.success()) return 2;
            program.push_back(ms_since(t));
            std::this_thread::sleep_for(300ms);
            t = Clock::now();
            if (!nft.run(block_text.c_str())) return 2;
            block_text_ms.push_back(ms_since(t));
            if (!nft.run("delete table inet velka_bench")) return 2;
        }
        std::ifstream loadavg("/proc/loadavg");
        std::string l1, l5, l15;
        loadavg >> l1 >> l5 >> l15;
        fmt::print("\nconnection tracking {}: {} rounds, load average {} {} {} on {} processors\n",
                   tracked ? "already in use" : "switched on by the block", kRounds, l1, l5, l15,
                   std::thread::hardware_concurrency());
        fmt::print("{:<46} {:>7} {:>7} {:>7}\n", "ms", "median", "p90", "max");
        const auto row = [](const char* name, const std::vector<double>& v) {
            fmt::print("{:<46} {:>7.1f} {:>7.1f} {:>7.1f}\n", name, percentile(v, 0.5),
                       percentile(v, 0.9), percentile(v, 1.0));
        };
        row("sing-box killed -> dead", dying);
        row("sing-box dead -> block applied (service log)", from_death);
        row("sing-box killed -> block seen from outside", seen);
        row("empty transaction, libnftables", empty);
        row("empty transaction, nft program", program);
        row("the block's rule text, libnftables", block_text_ms);
        const double p90 = percentile(from_death, 0.9);
        fmt::print("block after death / empty transaction (medians): {:.1f}\n",
                   percentile(from_death, 0.5) / std::max(0.01, percentile(empty, 0.5)));
        fmt::print("target: block within {:.0f} ms of the death at p90: {}\n", kTargetMs,
                   p90 <= kTargetMs ? "met" : "missed");
        met = met && p90 <= kTargetMs;
    }

    service->reset();
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
    return met ? 0 : 1;
}
