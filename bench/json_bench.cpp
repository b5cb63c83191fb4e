// Our reader decoding straight into records against nlohmann::json::parse on the same bytes:
// a ~1 MB sing-box-like configuration and a small sign-in reply. Prints ours/nlohmann ratios.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "velka/common/json.hpp"

namespace json = velka::common::json;

namespace {

// The JSON keys of each record are paired with members by hand in json_fields, so a renamed member
// keeps its key. The generated outbounds never mention insecure, which therefore has to be
// defaulted for the decode to succeed.
struct Tls {
    bool enabled = false;
    std::optional<std::string> server_name;
    bool insecure = false;
    static constexpr std::string_view json_name = "Tls";
    static constexpr auto json_fields =
        std::make_tuple(json::field("enabled", &Tls::enabled, json::defaulted),
                        json::field("server_name", &Tls::server_name),
                        json::field("insecure", &Tls::insecure, json::defaulted));
};

// The direct and block outbounds that end the generated list carry only type and tag, so what a
// vless node adds is optional here. No generated outbound has an mtu.
struct Outbound {
    std::string type;
    std::string tag;
    std::optional<std::string> server;
    std::optional<std::uint16_t> server_port;
    std::optional<std::string> uuid;
    std::optional<std::uint32_t> mtu;
    std::optional<Tls> tls;
    static constexpr std::string_view json_name = "Outbound";
    static constexpr auto json_fields = std::make_tuple(
        json::field("type", &Outbound::type), json::field("tag", &Outbound::tag),
        json::field("server", &Outbound::server),
        json::field("server_port", &Outbound::server_port), json::field("uuid", &Outbound::uuid),
        json::field("mtu", &Outbound::mtu), json::field("tls", &Outbound::tls));
};

// The two fixed rules at the head of the route have no lists at all, hence the defaulted vectors.
// The generated text never fills rule_set inside a rule; the rule_set it does contain belongs to
// the route, and Route does not name it.
struct RouteRule {
    std::vector<std::string> domain_suffix;
    std::vector<std::string> ip_cidr;
    std::vector<std::string> process_name;
    std::vector<std::string> rule_set;
    std::optional<std::string> outbound;
    std::optional<std::string> action;
    static constexpr std::string_view json_name = "RouteRule";
    static constexpr auto json_fields = std::make_tuple(
        json::field("domain_suffix", &RouteRule::domain_suffix, json::defaulted),
        json::field("ip_cidr", &RouteRule::ip_cidr, json::defaulted),
        json::field("process_name", &RouteRule::process_name, json::defaulted),
        json::field("rule_set", &RouteRule::rule_set, json::defaulted),
        json::field("outbound", &RouteRule::outbound), json::field("action", &RouteRule::action));
};

struct Route {
    std::vector<RouteRule> rules;
    // Read from the key "final"; the member's name differs, so only the string in json_fields ties
    // the two together.
    std::optional<std::string> final_outbound;
    bool auto_detect_interface = false;
    static constexpr std::string_view json_name = "Route";
    static constexpr auto json_fields = std::make_tuple(
        json::field("rules", &Route::rules, json::defaulted),
        json::field("final", &Route::final_outbound),
        json::field("auto_detect_interface", &Route::auto_detect_interface, json::defaulted));
};

struct Config {
    std::vector<Outbound> outbounds;
    std::optional<Route> route;
    static constexpr std::string_view json_name = "Config";
    static constexpr auto json_fields =
        std::make_tuple(json::field("outbounds", &Config::outbounds, json::defaulted),
                        json::field("route", &Config::route));
};

struct AuthReply {
    std::string device_id;
    std::string token;
    std::optional<std::int64_t> shm_user_id;
    std::int64_t expires_in_sec = 0;
    static constexpr std::string_view json_name = "DesktopAuthResponse";
    static constexpr auto json_fields = std::make_tuple(
        json::field("deviceId", &AuthReply::device_id), json::field("token", &AuthReply::token),
        json::field("shmUserId", &AuthReply::shm_user_id, json::defaulted),
        json::field("expiresInSec", &AuthReply::expires_in_sec));
};

// A configuration shaped like the ones the backend hands out, padded with outbounds and route
// rules until it reaches `target` bytes. Members the records do not name (dns, inbounds,
// transport, multiplex, reality) are there to be skipped.
std::string make_config(std::size_t target) {
    std::string s =
        R"({"log":{"level":"warn","timestamp":true},)"
        R"("dns":{"servers":[{"tag":"remote","address":"https://1.1.1.1/dns-query",)"
        R"("detour":"proxy"},{"tag":"local","address":"local"}],"rules":[{"outbound":)"
        R"("any","server":"local"}],"strategy":"ipv4_only"},)"
        R"("inbounds":[{"type":"tun","tag":"tun-in","interface_name":"VelkaVPN",)"
        R"("address":["172.19.0.1/30"],"mtu":1400,"auto_route":true,"strict_route":true,)"
        R"("stack":"mixed","sniff":true}],"outbounds":[)";
    // Route rules come after the outbounds in the document but grow in step with them, so they are
    // gathered apart and spliced in once the outbounds array is closed.
    std::string rules;
    int i = 0;
    // Both strings count towards the size. The check comes before each node and its rule are
    // added, and the closing text follows the loop, so the result ends somewhat above the target.
    while (s.size() + rules.size() < target) {
        if (i > 0) s += ',';
        s +=
            R"({"type":"vless","tag":"node-)" + std::to_string(i) + R"(","server":"nl-)" +
            std::to_string(i) +
            R"(.example.net","server_port":443,"uuid":"3f1c2a9e-8b7d-4c55-9e1a-)" +
            std::to_string(100000000000 + i) +
            R"(","flow":"xtls-rprx-vision","packet_encoding":"xudp","tls":{"enabled":true,)"
            R"("server_name":"www.example.com","utls":{"enabled":true,"fingerprint":"chrome"},)"
            R"("reality":{"enabled":true,"public_key":"Zx8bH1cQm2pXn4vL7sR9tW0yA3eD6fG5jK8uI1oP2q",)"
            R"("short_id":"a1b2c3d4"}},"transport":{"type":"grpc","service_name":"svc\u002dgrpc"},)"
            R"("multiplex":{"enabled":false,"padding":false,"brutal":{"up_mbps":100,"down_mbps":)"
            R"(1000.5}},"detour_weight":0.75})";
        if (!rules.empty()) rules += ',';
        rules += R"({"domain_suffix":["ru-)" + std::to_string(i) +
                 R"(.example","yandex.ru",)"
                 R"("vk.com","gosuslugi.ru"],"ip_cidr":["10.)" +
                 std::to_string(i % 256) +
                 R"(.0.0/16","192.168.0.0/16"],"process_name":)"
                 R"(["steam.exe","Discord.exe"],"outbound":"direct"})";
        ++i;
    }
    s += R"(,{"type":"direct","tag":"direct"},{"type":"block","tag":"block"}],)";
    s += R"("route":{"rules":[{"action":"sniff"},{"protocol":"dns","action":"hijack-dns"},)" +
         rules +
         R"(],"rule_set":[{"tag":"antifilter","type":"remote","format":"binary","url":)"
         R"("https://example.net/antifilter.srs","download_detour":"direct"}],)"
         R"("final":"proxy","auto_detect_interface":true}})";
    return s;
}

const std::string kSmall =
    R"({"deviceId":"6f0e3c1a-2b4d-4e8f-9a7c-5d1e2f3a4b5c","token":"eyJhbGciOiJSUzI1NiIsInR5cCI6)"
    R"(IkpXVCJ9.eyJzdWIiOiIxMjM0NTY3ODkwIiwiZGV2IjoiNmYwZTNjMWEifQ.c2lnbmF0dXJl","shmUserId":)"
    R"(48213,"expiresInSec":2592000})";

const std::string& config_text() {
    // Built on the first call and kept, so both configuration benchmarks read the same bytes and
    // repeated calls of a benchmark function do not generate the text again.
    static const std::string text = make_config(1 << 20);
    return text;
}

void BM_VelkaConfigRecord(benchmark::State& state) {
    const std::string& text = config_text();
    for (auto _ : state) {
        // The record is created and destroyed inside the loop, so the time covers freeing its
        // strings and vectors as well as decoding. The nlohmann loop pays for its document in the
        // same way.
        auto config = json::decode<Config>(text);
        if (!config) state.SkipWithError(config.error().message.c_str());
        // Without this the compiler could drop work whose result nobody reads.
        benchmark::DoNotOptimize(config);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void BM_NlohmannConfigParse(benchmark::State& state) {
    const std::string& text = config_text();
    for (auto _ : state) {
        // Builds the whole document, including the members that the records above leave out.
        auto doc = nlohmann::json::parse(text);
        benchmark::DoNotOptimize(doc);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void BM_VelkaSmallRecord(benchmark::State& state) {
    for (auto _ : state) {
        auto reply = json::decode<AuthReply>(kSmall);
        if (!reply) state.SkipWithError(reply.error().message.c_str());
        benchmark::DoNotOptimize(reply);
    }
}

void BM_NlohmannSmallParse(benchmark::State& state) {
    for (auto _ : state) {
        auto doc = nlohmann::json::parse(kSmall);
        benchmark::DoNotOptimize(doc);
    }
}

// The two benchmarks of a pair must share a time unit, because the reporter keeps times already
// scaled to it: microseconds against nanoseconds would put the ratio off by a factor of 1000. The
// function names are also the keys that main passes to print_ratio.
BENCHMARK(BM_VelkaConfigRecord)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_NlohmannConfigParse)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_VelkaSmallRecord);
BENCHMARK(BM_NlohmannSmallParse);

// Keeps each run's time per iteration so the ratios can be printed at the end.
class RatioReporter : public benchmark::ConsoleReporter {
  public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& run : runs) {
            // Aggregates such as the mean or standard deviation carry the same function name and
            // would overwrite the measured time; failed runs are left out too. With repetitions,
            // the last one stays.
            if (run.run_type == Run::RT_Iteration && !run.error_occurred) {
                times_[run.run_name.function_name] = run.GetAdjustedRealTime();
            }
        }
        // The base class still prints the usual table; without this call the results would be
        // stored but not shown.
        ConsoleReporter::ReportRuns(runs);
    }

    void print_ratio(const char* label, const std::string& ours, const std::string& theirs) {
        // A benchmark that was filtered out or failed has no entry, and then no ratio is printed.
        // The check also keeps operator[] below from inserting a zero and dividing by it. A
        // misspelt name ends here silently as well.
        if (!times_.contains(ours) || !times_.contains(theirs)) return;
        // With ours at 500 and theirs at 2000 this prints 0.250 and 4.00x.
        std::printf("%s: ours/nlohmann time ratio %.3f (%.2fx faster)\n", label,
                    times_[ours] / times_[theirs], times_[theirs] / times_[ours]);
    }

  private:
    std::map<std::string, double> times_;
};

}  // namespace

int main(int argc, char** argv) {
    // Takes the benchmark library's own flags out of argv, so whatever the next check finds left
    // over is unknown and ends the program with code 1.
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    // This first use also generates the text, before any benchmark starts.
    std::printf("configuration size: %zu bytes\n", config_text().size());
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    // The ratios can only follow the run, since the reporter's times are filled in while it goes
    // on.
    reporter.print_ratio("1 MB configuration", "BM_VelkaConfigRecord", "BM_NlohmannConfigParse");
    reporter.print_ratio("small record", "BM_VelkaSmallRecord", "BM_NlohmannSmallParse");
    benchmark::Shutdown();
    return 0;
}
