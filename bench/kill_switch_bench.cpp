// How soon the kill switch's block stands after sing-box dies: the real service with the real
// firewall and the stand-in sing-box, in a network namespace of this program's own, against the
// cost of one empty nftables transaction (a table added and deleted) measured in the same run,
// in-process and through the nft program.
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
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "velka/platform/local_socket.hpp"
#include "velka/platform/process.hpp"

namespace {

using velka::platform::LocalStream;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr int kRounds = 30;
constexpr double kTargetMs = 50;

const std::string kConnect =
    R"({"cmd":"connect","config_json":"{\"inbounds\":[{\"type\":\"tun\"}],)"
    R"(\"fake_singbox\":{\"mode\":\"run\"}}","kill_switch":true})"
    "\n";
const std::string kDisconnect = "{\"cmd\":\"disconnect\"}\n";

std::string request(const std::filesystem::path& socket, const std::string& line) {
    auto stream = LocalStream::connect(socket, std::nullopt);
    if (!stream || !stream->write_all(line)) return {};
    auto reply = stream->read_line(4096, std::chrono::seconds(20));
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

// One libnftables context of the benchmark's own: it looks for the block and measures the
// reference.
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
    char tmpl[] = "/tmp/velka-bench-XXXXXX";
    const std::filesystem::path root = ::mkdtemp(tmpl);
    std::filesystem::create_directories(root / "singbox");
    std::filesystem::create_directories(root / "client" / "VelkaVPN");
    std::filesystem::create_symlink(VELKA_FAKE_SINGBOX_BIN, root / "singbox" / "sing-box");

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
    std::vector<double> block_ms, empty_ms, program_ms;
    for (int round = 0; round < kRounds; ++round) {
        if (request(socket, kConnect).find("\"connected\"") == std::string::npos) {
            fmt::print(stderr, "connect failed in round {}\n", round);
            return 2;
        }
        // The references, taken beside each kill so that both see the same load.
        auto t = Clock::now();
        if (!nft.run(kEmpty)) return 2;
        empty_ms.push_back(ms_since(t));
        t = Clock::now();
        auto r = runner.run_capture({"nft", kEmpty}, 10s);
        if (!r || !r->status.success()) return 2;
        program_ms.push_back(ms_since(t));

        const auto singbox = children_of((*service)->pid());
        if (singbox.size() != 1) {
            fmt::print(stderr, "expected one sing-box, found {}\n", singbox.size());
            return 2;
        }
        const auto died = Clock::now();
        ::kill(singbox[0], SIGKILL);
        while (!nft.run("list table inet velka_vpn")) {
            if (Clock::now() - died > 10s) {
                fmt::print(stderr, "no block within 10 s\n");
                return 2;
            }
            std::this_thread::sleep_for(100us);
        }
        block_ms.push_back(ms_since(died));
        if (request(socket, kDisconnect).find("\"idle\"") == std::string::npos) return 2;
    }

    std::ifstream loadavg("/proc/loadavg");
    std::string l1, l5, l15;
    loadavg >> l1 >> l5 >> l15;
    const auto row = [](const char* name, const std::vector<double>& v) {
        fmt::print("{:<34} {:>8.2f} {:>8.2f} {:>8.2f}\n", name, percentile(v, 0.5),
                   percentile(v, 0.9), percentile(v, 1.0));
    };
    fmt::print("{} rounds, load average {} {} {} on {} processors\n", kRounds, l1, l5, l15,
               std::thread::hardware_concurrency());
    fmt::print("{:<34} {:>8} {:>8} {:>8}\n", "ms", "median", "p90", "max");
    row("block after sing-box's death", block_ms);
    row("empty transaction, libnftables", empty_ms);
    row("empty transaction, nft program", program_ms);
    const double p90 = percentile(block_ms, 0.9);
    fmt::print("block / empty in-process transaction (medians): {:.1f}\n",
               percentile(block_ms, 0.5) / percentile(empty_ms, 0.5));
    fmt::print("target: block within {:.0f} ms at p90: {}\n", kTargetMs,
               p90 <= kTargetMs ? "met" : "missed");

    service->reset();
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
    return p90 <= kTargetMs ? 0 : 1;
}
