#include "velka/service/firewall.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <cstdlib>
#include <cstring>

namespace velka::service {

std::vector<std::vector<std::string>> nft_firewall_commands(FirewallPolicy policy) {
    const auto t = fmt::format("inet {}", kNftTable);
    if (policy == FirewallPolicy::Open)
        // Adding first makes the delete succeed whether or not the table was there.
        return {{"nft", fmt::format("add table {0} ; delete table {0}", t)}};
    // A drop in any base chain is final, so this holds whatever other tables accept.
    return {{"nft", fmt::format("add table {0} ; flush table {0} ; "
                                "add chain {0} output {{ type filter hook output priority 0 ; "
                                "policy drop ; }} ; "
                                "add rule {0} output oifname \"lo\" accept ; "
                                "add chain {0} input {{ type filter hook input priority 0 ; "
                                "policy drop ; }} ; "
                                "add rule {0} input iifname \"lo\" accept ; "
                                "add rule {0} input ct state established accept",
                                t)}};
}

namespace {

constexpr auto kNftTimeout = std::chrono::seconds(10);

// nft's first line of complaint; the rest repeats the command with a marker under it.
std::string_view first_line(std::string_view s) {
    s = s.substr(0, s.find('\n'));
    while (!s.empty() && (s.back() == '\r' || s.back() == ' ')) s.remove_suffix(1);
    return s;
}

class NftFirewall final : public Firewall {
  public:
    NftFirewall(platform::ProcessRunner& runner, std::function<void(std::string_view)> log,
                bool dry_run)
        : runner_(runner), log_(std::move(log)), dry_run_(dry_run) {}

    std::expected<void, std::string> apply(FirewallPolicy policy) override {
        for (const auto& argv : nft_firewall_commands(policy)) {
            if (dry_run_) {
                log_(fmt::format("firewall (dry-run): {}", fmt::join(argv, " ")));
                continue;
            }
            auto r = runner_.run_capture(argv, kNftTimeout);
            if (!r) return std::unexpected(fmt::format("nft failed to run: {}", r.error()));
            if (!r->status.success())
                return std::unexpected(
                    fmt::format("nft failed ({}): {}", r->status.describe(), first_line(r->err)));
        }
        return {};
    }

  private:
    platform::ProcessRunner& runner_;
    std::function<void(std::string_view)> log_;
    bool dry_run_;
};

}  // namespace

std::unique_ptr<Firewall> make_firewall(platform::ProcessRunner& runner,
                                        std::function<void(std::string_view)> log) {
    const char* mode = std::getenv("VELKA_FIREWALL");
    const bool dry_run = mode && std::strcmp(mode, "dry-run") == 0;
    return std::make_unique<NftFirewall>(runner, std::move(log), dry_run);
}

}  // namespace velka::service
