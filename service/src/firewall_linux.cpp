#include "velka/service/firewall.hpp"

#include <fmt/format.h>
#include <linux/netfilter.h>
#include <linux/netlink.h>
#include <nftables/libnftables.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <optional>
#include <thread>

#include "link_upkeep.hpp"
#include "nft_netlink.hpp"
#include "velka/platform/os_error.hpp"
#include "velka/service/singbox_config.hpp"

namespace velka::service {

namespace {

// The block's transaction. A drop in any base chain is final, so this holds whatever other tables
// accept. The tunnel is told apart by its link's name and sing-box's own traffic by the mark the
// service gives its run (only a process with CAP_NET_ADMIN can set one), and by its sockets' user
// too where it runs as a user of its own: sing-box itself holds CAP_NET_ADMIN and could mark
// anyone's packets. As the served user, whose other programs share the uid, the mark alone tells
// it. A socket keeps its mark and user when it is handed to another process, and after sing-box
// ends: so the mark is the run's own, and with no run nothing of sing-box's leaves.
//
// Flushed, the table's rules change in one step for every packet. Deleted and added again, the
// new chains' hooks stand before the transaction ends while the old ones are already going:
// measured, one packet in about a hundred sing-box deaths left outside the tunnel. So the block
// is flushed and refilled, and deleted and added again only to repair a table someone else
// changed (a flush keeps the chains and sets they added).
enum class BlockForm {
    Flush,
    Rebuild,
    // The block's twin for comparison (`reference_listing`): made from nothing under a name of its
    // own, and dormant, so that its chains hook no packet.
    Reference,
};

constexpr std::string_view kReferenceTable = "velka_vpn_reference";
// The chain that holds back what the machine sends; the seal makes it first.
constexpr std::string_view kOutputChain = "output";

std::string block_rules(BlockForm form, const SingboxExemption& singbox) {
    const auto t =
        fmt::format("inet {}", form == BlockForm::Reference ? kReferenceTable : kNftTable);
    std::string out = form == BlockForm::Flush
                          ? fmt::format("add table {0} ; flush table {0} ; ", t)
                          : fmt::format("add table {0} ; delete table {0} ; add table {0} {1}; ", t,
                                        form == BlockForm::Reference ? "{ flags dormant ; } " : "");
    out += fmt::format(
        "add chain {0} {2} {{ type filter hook output priority 0 ; policy drop ; }} ; "
        "add rule {0} {2} oifname \"lo\" accept ; "
        "add rule {0} {2} oifname \"{1}\" accept ; ",
        t, kAdapterName, kOutputChain);
    if (singbox.mark)
        out += fmt::format("add rule {} {} meta mark {:#x}{} accept ; ", t, kOutputChain,
                           *singbox.mark,
                           singbox.uid ? fmt::format(" meta skuid {}", *singbox.uid) : "");
    const auto discovery = [](bool outbound) {
        std::string types;
        for (const auto& m : kDiscoveryMessages)
            if (outbound ? m.sent : m.received)
                types += fmt::format("{}{}", types.empty() ? "" : ", ", m.nft_name);
        return types;
    };
    for (const auto& lease : kLeaseExchanges)
        out += fmt::format("add rule {} {} udp sport {} udp dport {} accept ; ", t, kOutputChain,
                           lease.client_port, lease.server_port);
    out += fmt::format("add rule {} {} icmpv6 type {{ {} }} accept ; ", t, kOutputChain,
                       discovery(true));
    out += fmt::format(
        "add chain {0} input {{ type filter hook input priority 0 ; policy drop ; }} ; "
        "add rule {0} input iifname \"lo\" accept ; "
        "add rule {0} input iifname \"{1}\" accept ; "
        "add rule {0} input ct state established,related accept ; ",
        t, kAdapterName);
    for (const auto& lease : kLeaseExchanges)
        out += fmt::format("add rule {} input udp sport {} udp dport {} accept ; ", t,
                           lease.server_port, lease.client_port);
    out += fmt::format("add rule {} input icmpv6 type {{ {} }} accept ; ", t, discovery(false));
    // What the machine forwards (containers, virtual machines, a shared connection) leaves and
    // comes in only through the tunnel, as its own traffic does.
    out += fmt::format(
        "add chain {0} forward {{ type filter hook forward priority 0 ; policy drop ; }} ; "
        "add rule {0} forward oifname \"{1}\" accept ; "
        "add rule {0} forward iifname \"{1}\" accept",
        t, kAdapterName);
    return out;
}

}  // namespace

std::string nft_firewall_rules(FirewallPolicy policy, const SingboxExemption& singbox) {
    // Adding first makes the delete succeed whether or not the table was there.
    if (policy == FirewallPolicy::Open)
        return fmt::format("add table inet {0} ; delete table inet {0}", kNftTable);
    return block_rules(BlockForm::Flush, singbox);
}

std::string nft_rebuild_block_rules(const SingboxExemption& singbox) {
    return block_rules(BlockForm::Rebuild, singbox);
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

// A libnftables context, with the netlink port of its socket: libnftables opens that socket with
// the context and keeps it for the context's life, and the notifications of the context's
// transactions carry its port. None when the socket cannot be told.
struct Nftables {
    Context ctx;
    std::optional<std::uint32_t> port;
};

// libnftables ends the whole process when it cannot open its netlink socket, so one is tried
// first: a machine without nftables or without a free descriptor gets a firewall that says so.
std::expected<Nftables, std::string> open_nftables() {
    const int probe = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_NETFILTER);
    if (probe < 0)
        return std::unexpected(
            fmt::format("nftables unavailable: {}", platform::os_error_text(errno)));
    ::close(probe);
    // libnftables does not name its socket: it is the netfilter socket its context adds.
    const auto before = netfilter_sockets();
    Context ctx(nft_ctx_new(NFT_CTX_DEFAULT));
    // Complaints and listings are kept for us rather than written to the service's stdio.
    if (!ctx || nft_ctx_buffer_error(ctx.get()) != 0 || nft_ctx_buffer_output(ctx.get()) != 0)
        return std::unexpected(std::string("nftables unavailable: no libnftables context"));
    auto port = netfilter_socket_port(new_netfilter_socket(before));
    return Nftables{std::move(ctx), port};
}

// Runs one transaction on `ctx`; its listing, or nftables' complaint. A context runs one
// transaction at a time; its buffers are read (and so emptied) after each, so that a complaint is
// always this transaction's.
std::expected<std::string, std::string> run_on(nft_ctx* ctx, const std::string& commands) {
    const bool ok = nft_run_cmd_from_buffer(ctx, commands.c_str()) == 0;
    const char* output = nft_ctx_get_output_buffer(ctx);
    std::string listing = output ? output : "";
    const auto complaint = first_line(nft_ctx_get_error_buffer(ctx));
    if (ok) return listing;
    if (complaint.empty()) return std::unexpected(std::string("nft failed"));
    return std::unexpected(fmt::format("nft failed: {}", complaint));
}

std::string list_our_table() {
    return fmt::format("list table inet {}", kNftTable);
}

// The block as nftables lists it when made from nothing: its dormant twin, listed, removed, and
// named as ours. Not in a network namespace of our own, which the shipped unit refuses
// (RestrictNamespaces): the twin is made in the machine's, with the block for a run, before that
// sing-box starts, and only the twin's head differs from the block's listing.
std::expected<std::string, std::string> reference_listing(nft_ctx* ctx,
                                                          const SingboxExemption& singbox) {
    if (auto made = run_on(ctx, block_rules(BlockForm::Reference, singbox)); !made)
        return std::unexpected(made.error());
    auto listed = run_on(ctx, fmt::format("list table inet {}", kReferenceTable));
    // A twin left standing hooks nothing, and the next one replaces it.
    (void)run_on(ctx, fmt::format("delete table inet {}", kReferenceTable));
    if (!listed) return std::unexpected(listed.error());
    const auto head = fmt::format("table inet {} {{\n\tflags dormant\n\n", kReferenceTable);
    if (!listed->starts_with(head))
        return std::unexpected(
            fmt::format("the twin is listed as \"{}\"", listed->substr(0, listed->find('\n'))));
    return fmt::format("table inet {} {{\n", kNftTable) + listed->substr(head.size());
}

// Where no news can be had: a look after each period.
class LookEachPeriod final : public FirewallWatch {
  public:
    FirewallNews wait(std::chrono::milliseconds period) override {
        std::this_thread::sleep_for(period);
        return FirewallNews::asking_for_a_look();
    }
};

class NftFirewall final : public Firewall {
  public:
    NftFirewall(std::function<void(std::string_view)> log, bool dry_run)
        : log_(std::move(log)), dry_run_(dry_run) {
        if (dry_run_) return;
        auto opened = open_nftables();
        if (!opened) {
            unavailable_ = std::move(opened.error());
            return;
        }
        ctx_ = std::move(opened->ctx);
        if (auto seal = NftSeal::open())
            seal_ = std::move(*seal);
        else
            log_(
                fmt::format("kill-switch: no seal of the block ({}): a repair puts it up whole "
                            "at once",
                            seal.error()));
        if (opened->port) {
            own_ports_ = std::vector{*opened->port};
            if (seal_) own_ports_->push_back(seal_->port());
        } else {
            log_(
                "kill-switch: libnftables' socket cannot be told: each change of the firewall's "
                "table is looked at");
        }
    }

    std::expected<void, std::string> apply(FirewallPolicy policy) override {
        auto put_up = put(nft_firewall_rules(policy, exempted()));
        // After the block, which then stands the sooner; never by a rebuild, which repairs the
        // block while a sing-box runs that may be what broke it.
        if (policy == FirewallPolicy::Blocked) make_reference();
        return put_up;
    }

    // Sealed first: libnftables takes many times as long to put the whole block up, and until the
    // output chain stands again nothing of the block holds.
    std::expected<void, std::string> rebuild_block() override {
        if (!dry_run_ && seal_ && ctx_) {
            std::lock_guard guard(lock_);
            if (auto sealed = seal_->seal(kNftTable, kOutputChain); !sealed)
                log_(fmt::format("kill-switch: the block could not be sealed: {}", sealed.error()));
        }
        return put(nft_rebuild_block_rules(exempted()));
    }

    bool exempt_singbox_user(std::optional<std::uint32_t> uid) override {
        std::lock_guard guard(lock_);
        return exempt({exemption_.mark, uid});
    }

    bool exempt_singbox_run(std::optional<std::uint32_t> mark) override {
        std::lock_guard guard(lock_);
        return exempt({mark, exemption_.uid});
    }

    std::expected<void, std::string> put(const std::string& rules) {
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

    std::expected<BlockState, std::string> check_block() override {
        if (dry_run_) return BlockState::Intact;
        const auto found = blocked();
        if (!found) return std::unexpected(found.error());
        if (!*found) return BlockState::Missing;
        auto listed = run(list_our_table());
        if (!listed) return std::unexpected(listed.error());
        std::lock_guard guard(lock_);
        if (!reference_)
            return std::unexpected(
                fmt::format("no reference of the block: {}", reference_.error()));
        return *listed == *reference_ ? BlockState::Intact : BlockState::Changed;
    }

    std::unique_ptr<FirewallWatch> watch() override {
        if (dry_run_) return nullptr;
        auto news = watch_table_news(kNftTable, NFPROTO_INET, own_ports_);
        if (news) return std::move(*news);
        log_(fmt::format(
            "kill-switch: no news of firewall changes ({}): the block is looked at each watch "
            "period",
            news.error()));
        return std::make_unique<LookEachPeriod>();
    }

  private:
    // With `lock_` held.
    bool exempt(const SingboxExemption& exemption) {
        if (exemption == exemption_) return false;
        exemption_ = exemption;
        // The block to compare with changes with it: made again at the next block, which goes up
        // before the run it lets out starts.
        reference_ = std::unexpected(std::string("no block was put up for this run yet"));
        return true;
    }

    // For a block that lets a run of sing-box out, which is put up before that run starts (and
    // is the only one watched): again at the next such block when it failed.
    void make_reference() {
        if (dry_run_ || !ctx_) return;
        std::lock_guard guard(lock_);
        if (reference_ || !exemption_.mark) return;
        reference_ = reference_listing(ctx_.get(), exemption_);
        if (!reference_)
            log_(fmt::format("kill-switch: the block cannot be made for comparison: {}",
                             reference_.error()));
    }

    SingboxExemption exempted() {
        std::lock_guard guard(lock_);
        return exemption_;
    }

    std::expected<std::string, std::string> run(const std::string& commands) {
        if (!ctx_) return std::unexpected(unavailable_);
        std::lock_guard guard(lock_);
        return run_on(ctx_.get(), commands);
    }

    std::function<void(std::string_view)> log_;
    bool dry_run_;
    std::mutex lock_;  // the context, what a block lets out and what it should look like
    Context ctx_;
    std::string unavailable_;
    std::optional<NftSeal> seal_;
    // The netlink ports of libnftables' socket and the seal's; none when libnftables' is unknown.
    std::optional<std::vector<std::uint32_t>> own_ports_;
    SingboxExemption exemption_;
    std::expected<std::string, std::string> reference_ =
        std::unexpected(std::string("no block was put up yet"));
};

}  // namespace

std::unique_ptr<Firewall> make_firewall(std::function<void(std::string_view)> log, bool dry_run) {
    return std::make_unique<NftFirewall>(std::move(log), dry_run);
}

}  // namespace velka::service
