// The tunnel area at scale, each against nlohmann::json::parse plus dump() of the same bytes in
// the same run:
// - the edit chain of a connect (the cached lookup with a server code, then split rules, MTU cap,
//   user MTU and keepalive, DNS pinning) on a ~4.5 MB configuration, with antifilter rules of
//   100,000 domains and 100,000 addresses and all three rule-set files present; target: at most
//   2x one parse plus dump of the configuration;
// - one block-list source's refresh from a downloaded 100,000-line body to both files written;
//   target: at most 2x one parse plus dump of the rule-set file it writes.
// - a whole `vpn_connect` served from the cache with the same configuration, split rules and
//   pins, against a stub service that answers at once: from the command's start to its answer
//   against the edit chain alone; target: at most 100 ms more (the cache read and unsealing, the
//   split text, the status probe, the settings and the `Connect` line of several megabytes).
// - a whole `vpn_connect` through the real service (its decoding, adaptation and path rules, the
//   configuration file, the stand-in sing-box) with configurations of 10,000, 50,000 and 100,000
//   members, each against one parse plus dump of its text, beside the client's edits and the
//   service's adaptation alone; the service's fixed waits (its start check of 100 ms under
//   VELKA_TEST_TIMING=instant, the previous sing-box's stop) are those of a configuration of ten
//   members and are taken off; target: the rest at most 2x one parse plus dump at 100,000
//   members, and no step growing faster than the configuration. The stand-in's own reading of
//   the file is not in it: that runs beside the start check, which ends at its fixed time
//   whether the reading has finished or not; only the stand-in's exit at the next connect's
//   stop (a few milliseconds) falls in the measure.
// Runs in a scratch product folder under the system's temporary folder, the real service in one
// under /var/tmp.

#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "measure.hpp"
#include "velka/common/json.hpp"
#include "velka/core/app_handle.hpp"
#include "velka/core/app_state.hpp"
#include "velka/core/background/background_work.hpp"
#include "velka/core/tunnel/blocklist.hpp"
#include "velka/core/tunnel/config_cache.hpp"
#include "velka/core/tunnel/config_edits.hpp"
#include "velka/core/tunnel/settings_store.hpp"
#include "velka/core/tunnel/tunnel_control.hpp"
#include "velka/core/updates/ota_updater.hpp"
#include "velka/platform/autostart.hpp"
#include "velka/platform/credential_store.hpp"
#include "velka/platform/host_resolver.hpp"
#include "velka/platform/local_socket.hpp"
#include "velka/platform/process.hpp"
#include "velka/service/singbox_config.hpp"
#include "velka/test_support/service_folder.hpp"

namespace {

namespace fs = std::filesystem;
using namespace velka;

constexpr int kHosts = 20;
constexpr int kListSize = 100'000;

std::string host(int i) {
    return "nl-" + std::to_string(i) + ".velka-bench.example";
}

std::string make_config(int members = kListSize) {
    std::string s =
        R"({"log":{"level":"warn"},"dns":{"servers":[{"tag":"vpn","address":"8.8.8.8","detour":"p0"},)"
        R"({"tag":"local","address":"local"}],"final":"vpn"},)"
        R"("inbounds":[{"type":"tun","tag":"tun-in","address":["172.19.0.1/30"],"mtu":9000,)"
        R"("auto_route":true,"stack":"mixed"}],)"
        R"("endpoints":[{"type":"wireguard","tag":"wg-a","mtu":1420,"address":["10.8.0.2/32"],)"
        R"("private_key":"aGVsbG8gd29ybGQgaGVsbG8gd29ybGQgaGVsbG8gd28=","peers":[{"address":"198.51.100.1",)"
        R"("port":51820,"public_key":"d29ybGQgaGVsbG8gd29ybGQgaGVsbG8gd29ybGQgaA=","allowed_ips":["0.0.0.0/0"]}]},)"
        R"({"type":"wireguard","tag":"wg-b","mtu":1380,"address":["10.9.0.2/32"],)"
        R"("private_key":"aGVsbG8gd29ybGQgaGVsbG8gd29ybGQgaGVsbG8gd28=","peers":[{"address":"198.51.100.2",)"
        R"("port":51820,"public_key":"d29ybGQgaGVsbG8gd29ybGQgaGVsbG8gd29ybGQgaA=","allowed_ips":["0.0.0.0/0"]}]}],)"
        R"("outbounds":[)";
    for (int i = 0; i < kHosts; ++i) {
        s += R"({"type":"vless","tag":"p)" + std::to_string(i) + R"(","server":")" + host(i) +
             R"(","server_port":443,"uuid":"3f1c2a9e-8b7d-4c55-9e1a-0000000000)" +
             std::to_string(10 + i) +
             R"(","flow":"xtls-rprx-vision","tls":{"enabled":true,"utls":{"enabled":true,)"
             R"("fingerprint":"chrome"},"reality":{"enabled":true,"public_key":)"
             R"("Zx8bH1cQm2pXn4vL7sR9tW0yA3eD6fG5jK8uI1oP2q","short_id":"a1b2c3d4"}}},)";
    }
    s +=
        R"({"type":"direct","tag":"direct"},{"type":"block","tag":"block"}],)"
        R"("route":{"final":"p0","auto_detect_interface":true,"rules":[{"action":"sniff"},)"
        R"({"protocol":"dns","action":"hijack-dns"},{"ip_is_private":true,"action":"route","outbound":"direct"}],)"
        R"("rule_set":[{"type":"inline","tag":"bundled","rules":[{"domain_suffix":[)";
    for (int i = 0; i < members; ++i) {
        if (i > 0) s += ',';
        s += "\"blocked-" + std::to_string(i) + ".some-blocked-site.example.org\"";
    }
    s += "]}]}]}}";
    return s;
}

std::string make_split_text() {
    std::string s = R"({"mode":"antifilter","apps":["telegram.exe"],"domains":[)";
    for (int i = 0; i < kListSize; ++i) {
        if (i > 0) s += ',';
        s += "\"user-" + std::to_string(i) + ".example.ru\"";
    }
    s += R"(],"ips":[)";
    for (int i = 0; i < kListSize; ++i) {
        if (i > 0) s += ',';
        s += "\"10." + std::to_string(i / 65536) + "." + std::to_string(i / 256 % 256) + "." +
             std::to_string(i % 256) + "/32\"";
    }
    s += "]}";
    return s;
}

std::string make_list_body() {
    std::string s = "# a public list\n";
    for (int i = 0; i < kListSize; ++i)
        s += "Blocked-" + std::to_string(i) + ".Some-Site.example.ORG\r\n";
    return s;
}

// Answers every host of the configuration from a filled pin map.
class MapResolver final : public platform::HostResolver {
  public:
    platform::ResolveResult resolve(std::string_view name, std::uint16_t,
                                    std::chrono::milliseconds) override {
        for (int i = 0; i < kHosts; ++i)
            if (name == host(i))
                return std::vector<platform::IpAddress>{
                    {platform::IpAddress::Family::V4, "192.0.2." + std::to_string(i + 1)}};
        return std::unexpected("unknown");
    }
};

struct Scene {
    fs::path dir;
    std::string config = make_config();
    std::string split = make_split_text();
    std::string body = make_list_body();
    std::string rule_set;

    Scene() {
        std::string tmpl = (fs::temp_directory_path() / "velka-bench-XXXXXX").string();
        dir = ::mkdtemp(tmpl.data());
        ::setenv("LOCALAPPDATA", dir.c_str(), 1);
        (void)core::save_settings({.kill_switch = true, .wg_mtu = 1400, .wg_keepalive = 25});
        (void)core::save_blocklist_sources({true, true, true});
        for (const auto& source : core::kBlocklistSources)
            std::ofstream(core::rule_set_path(source.id)) << "{}";
        core::cache_put_vless(7, config);
        (void)core::store_blocklist(core::kBlocklistSources[0], body);
        std::ifstream in(core::rule_set_path("itdog"), std::ios::binary);
        rule_set.assign(std::istreambuf_iterator<char>(in), {});
    }
    ~Scene() {
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
};

Scene& scene() {
    static Scene s;
    return s;
}

// Runs the connect's chain once and gives the text for the service.
std::string run_chain(const core::ConfigCache& cache, const std::string& split,
                      platform::HostResolver& resolver) {
    auto editor = cache.vless_editor(7, "p3");
    if (!editor) return {};
    (void)core::apply_connect_edits(*editor, {.split_rules = core::decode_split_rules(split),
                                              .prefer = std::nullopt,
                                              .resolver = &resolver,
                                              .log = [](std::string_view) {}});
    return std::move(*editor).text();
}

// The same steps through the text functions, each parsing and writing on its own.
std::string run_stepwise(const std::string& split, platform::HostResolver& resolver) {
    auto cached = core::cached_vless_config(7, "p3");
    if (!cached) return {};
    std::string text = std::move(*cached);
    if (auto rules = common::json::decode<core::SplitRules>(split)) {
        if (auto edited = core::apply_split_rules(text, *rules, core::load_blocklist_sources()))
            text = std::move(*edited);
    }
    text = core::cap_tun_mtu(std::move(text));
    const auto settings = core::load_settings().value();
    if (settings.wg_mtu) text = core::apply_wg_mtu(std::move(text), *settings.wg_mtu);
    if (settings.wg_keepalive)
        text = core::apply_wg_keepalive(std::move(text), *settings.wg_keepalive);
    const auto pins =
        core::resolve_dns_pins(core::collect_outbound_hosts(text), resolver, [](auto) {});
    return core::apply_dns_pins(std::move(text), pins).first;
}

// The client's side of a connect without a window: no events, no updater, tasks on threads.
class Quiet final : public core::EventEmitter,
                    public core::WindowControl,
                    public core::TaskRunner,
                    public core::UpdaterFacility,
                    public core::ProcessControl {
  public:
    void emit(std::string_view, std::string_view) override {}
    void show_main_window() override {}
    void spawn(std::function<void()> job) override { std::thread(std::move(job)).detach(); }
    std::unique_ptr<core::UpdaterBuilder> builder() override { return nullptr; }
    void restart() override {}
};

class NoCredentials final : public platform::CredentialStore {
  public:
    std::expected<std::string, platform::CredentialError> get(std::string_view) override {
        return std::unexpected(platform::no_entry());
    }
    std::expected<void, platform::CredentialError> set(std::string_view,
                                                       std::string_view) override {
        return {};
    }
    std::expected<void, platform::CredentialError> remove(std::string_view) override {
        return std::unexpected(platform::no_entry());
    }
};

// A service that answers every request at once: idle to a status, connected to a connect.
class InstantService {
  public:
    explicit InstantService(const fs::path& path)
        : listener_(*platform::LocalListener::claim(path, {})), thread_([this] {
              for (;;) {
                  auto stream = listener_.accept();
                  if (!stream || stop_) return;
                  auto line = stream->read_line(std::size_t(1) << 30, std::nullopt);
                  if (!line) continue;
                  (void)stream->write_all(line->find(R"("cmd":"connect")") != std::string::npos
                                              ? "{\"type\":\"state\",\"state\":\"connected\"}\n"
                                              : "{\"type\":\"state\",\"state\":\"idle\"}\n");
              }
          }) {}
    ~InstantService() {
        stop_ = true;
        (void)platform::LocalStream::connect(listener_.path(), std::nullopt);
        thread_.join();
    }

  private:
    platform::LocalListener listener_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

std::string parse_and_dump(const std::string& text) {
    return nlohmann::json::parse(text).dump();
}

using velka::bench::Clock;
using velka::bench::load_average;
using velka::bench::median;

template <class F>
double time_ms(F&& f) {
    const auto start = Clock::now();
    auto out = f();
    const auto end = Clock::now();
    // A step that failed would be timed as a failure: no figure is printed for it.
    if (out.empty()) {
        std::printf("a measured step failed; no figures\n");
        std::exit(1);
    }
    return std::chrono::duration<double, std::milli>(end - start).count();
}

// Ours and the reference in turns, so that both meet the allocator in the same state (on a
// virtual machine its page faults can outweigh the work); medians of `rounds`.
void compare(const char* label, int rounds, const std::function<std::string()>& ours,
             const std::function<std::string()>& reference, bool targeted = true) {
    std::vector<double> a, b;
    for (int i = 0; i < rounds; ++i) {
        a.push_back(time_ms(ours));
        b.push_back(time_ms(reference));
    }
    const double ratio = median(a) / median(b);
    std::printf(
        "%s: median %.1f ms (least %.1f), reference (nlohmann parse + dump) median %.1f ms "
        "(least %.1f), ratio of the medians %.2f",
        label, median(a), *std::min_element(a.begin(), a.end()), median(b),
        *std::min_element(b.begin(), b.end()), ratio);
    if (targeted) std::printf(" (target at most 2: %s)", ratio <= 2.0 ? "met" : "missed");
    std::printf("\n");
}

// The client's state and command handle of a connect to the service on `socket`.
struct ClientSide {
    std::unique_ptr<core::AppState> state;
    Quiet quiet;
    std::unique_ptr<platform::Autostart> autostart;
    std::unique_ptr<core::BackgroundWork> background;
    std::unique_ptr<core::AppHandle> app;

    ClientSide(const fs::path& socket, const fs::path& dir) {
        core::AppStateOptions options;
        options.credential_store = std::make_shared<NoCredentials>();
        auto built = core::build_app_state(options);
        if (!built) {
            std::printf("no app state: %s\n", built.error().c_str());
            return;
        }
        state = std::move(*built);
        state->tunnel_links.pipe.socket_path = socket;
        state->tunnel_links.resolver = std::make_shared<MapResolver>();
        autostart =
            platform::make_login_autostart(dir / "autostart", "/opt/velka/velka_vpn", "bench");
        background = std::make_unique<core::BackgroundWork>(
            core::background_environment(*state, quiet, nullptr));
        app.reset(new core::AppHandle{*state, quiet, quiet, quiet,
                                      platform::system_process_runner(), *autostart, quiet, quiet,
                                      background->tunnel(), background->traffic()});
    }
    explicit operator bool() const { return app != nullptr; }
};

// The real service (its test program) on a socket of its own, with a copy of the stand-in
// sing-box and a dry-run firewall.
class RealService {
  public:
    RealService() {
        fs::create_directories(socket_.parent_path());
        auto o =
            folder_.spawn_options({VELKA_SERVICE_BIN}, socket_, {{"VELKA_TEST_TIMING", "instant"}});
        o.pipe_stderr = false;
        auto child = platform::system_process_runner().spawn(o);
        if (child) child_ = std::move(*child);
        for (int i = 0; child_ && i < 3000; ++i) {
            if (auto stream = platform::LocalStream::connect(socket_, std::nullopt)) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        child_.reset();
    }
    explicit operator bool() const { return child_ != nullptr; }
    const fs::path& socket() const { return socket_; }

  private:
    test::ServiceFolder folder_{VELKA_FAKE_SINGBOX_BIN};
    // In a folder of its own: the contained sing-box sees the socket's folder empty, and would not
    // find the service's folder inside it.
    fs::path socket_ = folder_.root() / "run" / "service.sock";
    // Killed and reaped before the folder goes.
    std::unique_ptr<platform::ChildProcess> child_;
};

// The service's adaptation of a text alone: files copied nowhere.
std::string adapt_only(const std::string& text) {
    const service::ConfigPolicy policy{
        "/nonexistent/work",
        [](const std::string& source) { return std::expected<std::string, std::string>(source); },
        [](std::string_view) {}};
    auto adapted = service::adapt_singbox_config(text, policy);
    return adapted ? adapted->text : std::string();
}

}  // namespace

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 31;
    Scene& s = scene();
    std::printf(
        "configuration %zu bytes, split text %zu bytes, list body %zu bytes, rule set %zu "
        "bytes; %d rounds\n",
        s.config.size(), s.split.size(), s.body.size(), s.rule_set.size(), rounds);
    MapResolver resolver;
    const core::ConfigCache cache = core::ConfigCache::for_user();
    if (run_chain(cache, s.split, resolver).empty()) {
        std::printf("the chain gave nothing\n");
        return 1;
    }
    compare(
        "edit chain of a connect", rounds, [&] { return run_chain(cache, s.split, resolver); },
        [&] { return parse_and_dump(s.config); });
    compare(
        "for comparison, the chain parsing and writing at every step", std::max(1, rounds / 4),
        [&] { return run_stepwise(s.split, resolver); }, [&] { return parse_and_dump(s.config); },
        false);
    {
        InstantService service(s.dir / "s.sock");
        ClientSide client(s.dir / "s.sock", s.dir);
        if (!client) return 1;
        core::AppHandle& app = *client.app;
        const core::ConnectRequest request{
            .server_code = "p3", .prefer = "vless", .user_service_id = 7, .split_json = s.split};
        std::vector<double> connect, chain;
        for (int i = 0; i < rounds; ++i) {
            connect.push_back(time_ms([&] {
                auto answer = core::vpn_connect(app, request);
                return answer ? *answer : std::string();
            }));
            chain.push_back(time_ms([&] { return run_chain(cache, s.split, resolver); }));
        }
        const double more = median(connect) - median(chain);
        std::printf(
            "vpn_connect from the cache: median %.1f ms (least %.1f), the edit chain alone median "
            "%.1f ms, %.1f ms more (target at most 100: %s)\n",
            median(connect), *std::min_element(connect.begin(), connect.end()), median(chain), more,
            more <= 100.0 ? "met" : "missed");
    }
    compare(
        "block-list refresh", rounds,
        [&] {
            auto meta = core::store_blocklist(core::kBlocklistSources[0], s.body);
            return meta ? std::string("ok") : std::string();
        },
        [&] { return parse_and_dump(s.rule_set); });

    // The connect at scale, through the real service.
    {
        RealService service;
        if (!service) {
            std::printf("the real service did not start\n");
            return 1;
        }
        ClientSide client(service.socket(), s.dir);
        if (!client) return 1;
        core::AppHandle& app = *client.app;
        const core::ConnectRequest request{
            .server_code = "p3", .prefer = "vless", .user_service_id = 7, .split_json = {}};
        const int scale_rounds = std::max(3, rounds / 4);
        struct Row {
            int members;
            std::size_t bytes;
            double connect, edits, adaptation, reference;
        };
        std::vector<Row> rows;
        for (const int members : {10, 10'000, 50'000, 100'000}) {
            const std::string config = make_config(members);
            core::cache_put_vless(7, config);
            std::vector<double> connect, edits, adaptation, reference;
            for (int i = 0; i < scale_rounds; ++i) {
                connect.push_back(time_ms([&] {
                    auto answer = core::vpn_connect(app, request);
                    return answer && answer->find("connected") != std::string::npos ? *answer
                                                                                    : std::string();
                }));
                edits.push_back(time_ms([&] { return run_chain(cache, {}, resolver); }));
                adaptation.push_back(time_ms([&] { return adapt_only(config); }));
                reference.push_back(time_ms([&] { return parse_and_dump(config); }));
            }
            rows.push_back({members, config.size(), median(connect), median(edits),
                            median(adaptation), median(reference)});
        }
        (void)core::vpn_disconnect(app);
        const Row& fixed = rows.front();
        std::printf(
            "vpn_connect through the real service, medians of %d rounds (load average %s):\n"
            "%8s %9s %10s %10s %10s %11s %10s %12s\n",
            scale_rounds, load_average().c_str(), "members", "bytes", "connect", "less fixed",
            "edits", "adaptation", "parse+dump", "ratio");
        for (const Row& r : rows) {
            const double variable = r.connect - fixed.connect;
            std::printf("%8d %9zu %8.1fms %8.1fms %8.1fms %9.1fms %8.1fms %12.2f\n", r.members,
                        r.bytes, r.connect, variable, r.edits, r.adaptation, r.reference,
                        variable / r.reference);
        }
        // Per member from 10,000 to 100,000: the same cost each when the growth is linear.
        const Row& small = rows[1];
        const Row& large = rows.back();
        const double growth = (large.connect - fixed.connect) / (small.connect - fixed.connect);
        const double size_growth = static_cast<double>(large.bytes) / small.bytes;
        const double ratio = (large.connect - fixed.connect) / large.reference;
        std::printf(
            "from 10,000 to 100,000 members: the text grows %.1fx, the connect less its fixed "
            "part %.1fx, the edits %.1fx, the adaptation %.1fx (target: no faster than the text, "
            "with 30 %% to spare: %s); at 100,000 members %.2fx one parse plus dump (target at "
            "most 2: %s); load average %s\n",
            size_growth, growth, large.edits / small.edits, large.adaptation / small.adaptation,
            growth <= 1.3 * size_growth ? "met" : "missed", ratio, ratio <= 2.0 ? "met" : "missed",
            load_average().c_str());
    }
    return 0;
}
