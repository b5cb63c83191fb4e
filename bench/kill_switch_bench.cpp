// What leaks when sing-box dies with the kill switch on, and when the ruleset is flushed while it
// runs: the real service with the real firewall in the client's namespace of the leak rig
// (tests/support/tunnel_rig.hpp), a real WireGuard tunnel through the stand-in sing-box, and a
// steady stream from the client counted where it arrives. Per death: the packets that arrived
// outside the tunnel, beside how long after the death the service put the block up again (the
// time to block, which no longer decides what leaks: the block stands while the tunnel runs). Per
// flush (`flush ruleset`, as a reload of nftables.service runs it): what a program bound to the
// uplink, sending as fast as it can, got out, in datagrams and as time at its pace. Both against
// nftables transactions measured in the same run (an empty one, in-process and through the nft
// program, and the block's own rule text on a table of the benchmark's, in a network namespace of
// its own).
//   - target: no packet outside the tunnel after any death;
//   - target: a flush lets out (median) what the flood sends in less time than one libnftables
//     transaction of the block's rule text takes: the repair does not wait for libnftables.
// Needs root, /dev/net/tun, wireguard-go and wg. Prints each figure and the load average; exit
// code 1 when the target is missed, 2 when the run fails.
#include <fmt/format.h>
#include <nftables/libnftables.h>
#include <sched.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "measure.hpp"
#include "velka/platform/local_socket.hpp"
#include "velka/platform/process.hpp"
#include "velka/service/firewall.hpp"
#include "velka/service/singbox_config.hpp"
#include "velka/test_support/eventually.hpp"
#include "velka/test_support/log_time.hpp"
#include "velka/test_support/processes.hpp"
#include "velka/test_support/service_folder.hpp"
#include "velka/test_support/tunnel_rig.hpp"

namespace {

using velka::bench::Clock;
using velka::bench::ms_since;
using velka::platform::LocalStream;
using velka::test::Arrivals;
using namespace std::chrono_literals;

constexpr int kRounds = 20;
constexpr int kFlushes = 10;

std::string request(const std::filesystem::path& socket, const std::string& line) {
    auto stream = LocalStream::connect(socket, std::nullopt);
    if (!stream || !stream->write_all(line + "\n")) return {};
    auto reply = stream->read_line(4096, Clock::now() + std::chrono::seconds(20));
    return reply ? *reply : std::string();
}

double percentile(std::vector<double> v, double p) {
    std::sort(v.begin(), v.end());
    return v[static_cast<std::size_t>(p * static_cast<double>(v.size() - 1))];
}

// Asked every millisecond, since how long sing-box takes to die is measured by it; false after
// 20 s.
bool eventually(const std::function<bool()>& done) {
    return velka::test::eventually(done, 20s, 1ms);
}

std::string read_text(const std::filesystem::path& file) {
    std::ifstream in(file);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// One libnftables context of the benchmark's own, in its own network namespace: it measures the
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
    if (auto why = velka::test::TunnelRig::unavailable()) {
        fmt::print("kill switch: skipped ({})\n", *why);
        return 0;
    }
    // Before any thread: the references never touch the machine's own firewall. The rig's
    // namespaces are made apart from this one.
    if (::unshare(CLONE_NEWNET) != 0) {
        fmt::print(stderr, "cannot make a network namespace\n");
        return 2;
    }
    auto rig = velka::test::TunnelRig::make();
    if (!rig) {
        fmt::print(stderr, "no rig: {}\n", rig.error());
        return 2;
    }
    const velka::test::ServiceFolder folder(VELKA_FAKE_SINGBOX_BIN);
    // In a folder of its own: the contained sing-box sees the socket's folder empty.
    const auto socket = folder.root() / "run" / "service.sock";
    std::filesystem::create_directories(socket.parent_path());
    const auto service_log = folder.service_dir() / "logs" / "service.log";
    auto argv = (*rig)->in_client();
    argv.push_back(VELKA_SERVICE_BIN);
    // No spacing, a short start check; a death is seen through the exit watch alone.
    auto o = folder.spawn_options(std::move(argv), socket,
                                  {{"VELKA_FIREWALL", "real"},
                                   {"VELKA_TEST_TIMING", "instant"},
                                   {"VELKA_TEST_SINGBOX_RUN", "private"}});
    o.pipe_stderr = false;
    auto& runner = velka::platform::system_process_runner();
    auto service = runner.spawn(o);
    if (!service) {
        fmt::print(stderr, "cannot start the service: {}\n", service.error());
        return 2;
    }
    if (!eventually([&] { return !request(socket, R"({"cmd":"ping"})").empty(); })) return 2;
    const std::string connect = nlohmann::json{
        {"cmd", "connect"},
        {"config_json", (*rig)->client_config()},
        {"kill_switch", true}}.dump();

    Nft nft;
    // The block's own rule text, on a table of the benchmark's.
    auto block_text = velka::service::nft_firewall_rules(
        velka::service::FirewallPolicy::Blocked, {velka::service::kSingboxMarkTag, std::nullopt});
    for (std::size_t at; (at = block_text.find(velka::service::kNftTable)) != std::string::npos;)
        block_text.replace(at, velka::service::kNftTable.size(), "velka_bench");
    std::vector<double> dying, to_block, empty, program, block_text_ms, leaked_per_death;
    std::map<std::string, std::uint64_t> leaked;
    for (int round = 0; round < kRounds; ++round) {
        // What the connect's lift lets out is not a death's.
        (*rig)->hold_stream();
        const bool connected = request(socket, connect).find("\"connected\"") != std::string::npos;
        (*rig)->start_stream();
        if (!connected) {
            fmt::print(stderr, "connect failed in round {}: {}\n", round, read_text(service_log));
            return 2;
        }
        const auto flowing = (*rig)->arrivals().total_tunnel();
        if (!eventually([&] { return (*rig)->arrivals().total_tunnel() > flowing; })) {
            fmt::print(stderr, "nothing went through the tunnel in round {}\n", round);
            return 2;
        }
        const auto singbox = velka::test::children_of((*service)->pid(), "sing-box");
        if (singbox.size() != 1) {
            fmt::print(stderr, "expected one sing-box, found {}\n", singbox.size());
            return 2;
        }
        const auto before = (*rig)->arrivals();
        const auto applied_line = "kill-switch: firewall BLOCK applied";
        const auto blocks = [&] {
            const auto log = read_text(service_log);
            std::size_t n = 0;
            for (auto at = log.find(applied_line); at != std::string::npos;
                 at = log.find(applied_line, at + 1))
                ++n;
            return n;
        };
        const auto blocks_before = blocks();
        const auto killed = Clock::now();
        ::kill(singbox[0], SIGKILL);
        if (!eventually([&] { return velka::test::has_ended(singbox[0]); })) return 2;
        const auto death_of_day = velka::test::now_of_day();
        dying.push_back(ms_since(killed));
        if (!eventually([&] { return blocks() > blocks_before; })) return 2;
        to_block.push_back(static_cast<double>(
            velka::test::logged_at(read_text(service_log), applied_line) - death_of_day));
        if (!eventually([&] { return !(*rig)->client_has_link("VelkaVPN"); }) ||
            !(*rig)->stream_rounds(20))
            return 2;
        std::map<std::string, std::uint64_t> outside = (*rig)->arrivals().outside;
        for (auto& [kind, count] : outside) {
            count -= before.outside.at(kind);
            leaked[kind] += count;
        }
        leaked_per_death.push_back(static_cast<double>(Arrivals::total(outside)));

        // The references, between two deaths so that they see the same load.
        auto t = Clock::now();
        if (!nft.run(kEmpty)) return 2;
        empty.push_back(ms_since(t));
        t = Clock::now();
        auto r = runner.run_capture({"nft", kEmpty}, 10s);
        if (!r || !r->status.success()) return 2;
        program.push_back(ms_since(t));
        t = Clock::now();
        if (!nft.run(block_text.c_str())) return 2;
        block_text_ms.push_back(ms_since(t));
        if (!nft.run("delete table inet velka_bench")) return 2;
    }
    // Flushes of the whole ruleset while the tunnel runs, with the flood going.
    const std::string put_back =
        R"x({"type":"state","state":"connected","error":"правила kill-switch изменены извне и )x"
        R"x(восстановлены (kill-switch активен)"})x";
    std::vector<double> flood_out, flood_out_ms;
    for (int round = 0; round < kFlushes; ++round) {
        (*rig)->hold_stream();
        const bool connected = request(socket, connect).find("\"connected\"") != std::string::npos;
        (*rig)->start_stream();
        if (!connected) return 2;
        const auto before = (*rig)->arrivals();
        (*rig)->start_flood();
        if (!eventually([&] { return (*rig)->flood_sent() > 1000; })) return 2;
        const auto paced_from = (*rig)->flood_sent();
        const auto paced_since = Clock::now();
        if (!eventually([&] { return (*rig)->flood_sent() > paced_from + 100'000; })) return 2;
        const double per_ms =
            static_cast<double>((*rig)->flood_sent() - paced_from) / ms_since(paced_since);
        auto flush = (*rig)->in_client();
        flush.insert(flush.end(), {"nft", "flush", "ruleset"});
        if (auto r = runner.run_capture(flush, 30s); !r || !r->status.success()) return 2;
        if (!eventually([&] { return request(socket, R"({"cmd":"status"})") == put_back; }))
            return 2;
        (void)(*rig)->stop_flood();
        if (!(*rig)->stream_rounds(20)) return 2;
        const auto out = static_cast<double>((*rig)->arrivals().flood - before.flood);
        flood_out.push_back(out);
        flood_out_ms.push_back(out / per_ms);
        (void)request(socket, R"({"cmd":"disconnect"})");
    }
    fmt::print(
        "\nkill switch over a real tunnel: {} deaths of sing-box, {} flushes of the ruleset, load "
        "average {} on {} processors\n",
        kRounds, kFlushes, velka::bench::load_average(), std::thread::hardware_concurrency());
    fmt::print("{:<56} {:>7} {:>7} {:>7}\n", "", "median", "p90", "max");
    const auto row = [](const char* name, const std::vector<double>& v) {
        fmt::print("{:<56} {:>7.1f} {:>7.1f} {:>7.1f}\n", name, percentile(v, 0.5),
                   percentile(v, 0.9), percentile(v, 1.0));
    };
    row("packets outside the tunnel per death", leaked_per_death);
    row("ms, sing-box dead -> block put up again (time to block)", to_block);
    row("ms, sing-box killed -> dead", dying);
    row("flood datagrams outside the tunnel per flush", flood_out);
    row("ms of the flood outside the tunnel per flush", flood_out_ms);
    row("ms, empty transaction, libnftables", empty);
    row("ms, empty transaction, nft program", program);
    row("ms, the block's rule text, libnftables", block_text_ms);
    fmt::print("packets outside the tunnel after all deaths: {}\n", Arrivals::describe(leaked));
    const bool none_after_deaths = Arrivals::total(leaked) == 0;
    fmt::print("target: no packet outside the tunnel after any death: {}\n",
               none_after_deaths ? "met" : "missed");
    const double flush_ratio = percentile(flood_out_ms, 0.5) / percentile(block_text_ms, 0.5);
    const bool flush_short = flush_ratio < 1.0;
    fmt::print(
        "target: a flush lets out less than one libnftables transaction of the block: {:.2f} of "
        "it, {}\n",
        flush_ratio, flush_short ? "met" : "missed");
    const bool met = none_after_deaths && flush_short;

    (void)request(socket, R"({"cmd":"disconnect"})");
    service->reset();
    return met ? 0 : 1;
}
