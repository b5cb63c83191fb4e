#include "velka/service/firewall.hpp"

#include <fmt/format.h>
#include <linux/netlink.h>
#include <nftables/libnftables.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>

#include "link_upkeep.hpp"
#include "velka/platform/os_error.hpp"
#include "velka/service/singbox_config.hpp"

namespace velka::service {

std::string nft_firewall_rules(FirewallPolicy policy) {
    const auto t = fmt::format("inet {}", kNftTable);
    if (policy == FirewallPolicy::Open)
        // Adding first makes the delete succeed whether or not the table was there.
        return fmt::format("add table {0} ; delete table {0}", t);
    // A drop in any base chain is final, so this holds whatever other tables accept. The tunnel
    // is told apart by its link's name and sing-box's own traffic by the mark the service gives
    // it (only a process with CAP_NET_ADMIN can set one), not by its user, which other programs
    // share.
    std::string out = fmt::format(
        "add table {0} ; flush table {0} ; "
        "add chain {0} output {{ type filter hook output priority 0 ; policy drop ; }} ; "
        "add rule {0} output oifname \"lo\" accept ; "
        "add rule {0} output oifname \"{1}\" accept ; "
        "add rule {0} output meta mark {2:#x} accept ; ",
        t, kAdapterName, kSingboxMark);
    const auto discovery = [](bool outbound) {
        std::string types;
        for (const auto& m : kDiscoveryMessages)
            if (outbound ? m.sent : m.received)
                types += fmt::format("{}{}", types.empty() ? "" : ", ", m.nft_name);
        return types;
    };
    for (const auto& lease : kLeaseExchanges)
        out += fmt::format("add rule {} output udp sport {} udp dport {} accept ; ", t,
                           lease.client_port, lease.server_port);
    out += fmt::format("add rule {} output icmpv6 type {{ {} }} accept ; ", t, discovery(true));
    out += fmt::format(
        "add chain {0} input {{ type filter hook input priority 0 ; policy drop ; }} ; "
        "add rule {0} input iifname \"lo\" accept ; "
        "add rule {0} input iifname \"{1}\" accept ; "
        "add rule {0} input ct state established,related accept ; ",
        t, kAdapterName);
    for (const auto& lease : kLeaseExchanges)
        out += fmt::format("add rule {} input udp sport {} udp dport {} accept ; ", t,
                           lease.server_port, lease.client_port);
    out += fmt::format("add rule {} input icmpv6 type {{ {} }} accept", t, discovery(false));
    return out;
}

namespace {

// nftables' first line of complaint; the rest repeats the command with a marker under it.
std::string_view first_line(const char* text) {
    std::string_view s = text ? text : "";
    s = s.substr(0, s.find('\n'));
    while (!s.empty() && (s.back() == '\r' || s.back() == ' ')) s.remove_suffix(1);
    return s;
}

struct FreeContext {
    void operator()(nft_ctx* ctx) const { nft_ctx_free(ctx); }
};
using Context = std::unique_ptr<nft_ctx, FreeContext>;

// libnftables ends the whole process when it cannot open its netlink socket, so one is tried
// first: a machine without nftables or without a free descriptor gets a firewall that says so.
std::expected<Context, std::string> open_nftables() {
    const int probe = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_NETFILTER);
    if (probe < 0)
        return std::unexpected(
            fmt::format("nftables unavailable: {}", platform::os_error_text(errno)));
    ::close(probe);
    Context ctx(nft_ctx_new(NFT_CTX_DEFAULT));
    // Complaints and listings are kept for us rather than written to the service's stdio.
    if (!ctx || nft_ctx_buffer_error(ctx.get()) != 0 || nft_ctx_buffer_output(ctx.get()) != 0)
        return std::unexpected(std::string("nftables unavailable: no libnftables context"));
    return ctx;
}

class NftFirewall final : public Firewall {
  public:
    NftFirewall(std::function<void(std::string_view)> log, bool dry_run)
        : log_(std::move(log)), dry_run_(dry_run) {
        if (dry_run_) return;
        if (auto opened = open_nftables())
            ctx_ = std::move(*opened);
        else
            unavailable_ = std::move(opened.error());
    }

    std::expected<void, std::string> apply(FirewallPolicy policy) override {
        const auto rules = nft_firewall_rules(policy);
        if (dry_run_) {
            log_(fmt::format("firewall (dry-run): nft {}", rules));
            return {};
        }
        if (auto ran = run(rules); !ran) return std::unexpected(ran.error());
        return {};
    }

    std::expected<bool, std::string> blocked() override {
        constexpr auto kList = "list tables inet";
        if (dry_run_) {
            log_(fmt::format("firewall (dry-run): nft {}", kList));
            return false;
        }
        auto listed = run(kList);
        if (!listed) return std::unexpected(listed.error());
        const auto ours = fmt::format("table inet {}", kNftTable);
        std::string_view rest = *listed;
        while (!rest.empty()) {
            const auto end = std::min(rest.find('\n'), rest.size());
            if (rest.substr(0, end) == ours) return true;
            rest.remove_prefix(std::min(end + 1, rest.size()));
        }
        return false;
    }

  private:
    // Runs one transaction; its listing, or nftables' complaint.
    std::expected<std::string, std::string> run(const std::string& commands) {
        if (!ctx_) return std::unexpected(unavailable_);
        // A context runs one transaction at a time; its buffers are read (and so emptied) after
        // each, so that a complaint is always this transaction's.
        std::lock_guard guard(lock_);
        const bool ok = nft_run_cmd_from_buffer(ctx_.get(), commands.c_str()) == 0;
        const char* output = nft_ctx_get_output_buffer(ctx_.get());
        std::string listing = output ? output : "";
        const auto complaint = first_line(nft_ctx_get_error_buffer(ctx_.get()));
        if (ok) return listing;
        if (complaint.empty()) return std::unexpected(std::string("nft failed"));
        return std::unexpected(fmt::format("nft failed: {}", complaint));
    }

    std::function<void(std::string_view)> log_;
    bool dry_run_;
    std::mutex lock_;
    Context ctx_;
    std::string unavailable_;
};

}  // namespace

std::unique_ptr<Firewall> make_firewall(std::function<void(std::string_view)> log, bool dry_run) {
    return std::make_unique<NftFirewall>(std::move(log), dry_run);
}

}  // namespace velka::service
