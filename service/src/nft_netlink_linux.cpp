#include "nft_netlink.hpp"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <linux/netfilter.h>
#include <linux/netfilter/nf_tables.h>
#include <linux/netfilter/nfnetlink.h>
#include <linux/netlink.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <filesystem>
#include <span>
#include <vector>

#include "velka/platform/os_error.hpp"
#include "velka/platform/unique_fd.hpp"

namespace velka::service {

namespace {

bool is_netfilter_socket(int fd) {
    int domain = 0, protocol = 0;
    socklen_t size = sizeof domain;
    if (::getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &domain, &size) != 0 || domain != AF_NETLINK)
        return false;
    size = sizeof protocol;
    return ::getsockopt(fd, SOL_SOCKET, SO_PROTOCOL, &protocol, &size) == 0 &&
           protocol == NETLINK_NETFILTER;
}

// Each netfilter socket of this process: its descriptor and its inode.
std::vector<std::pair<int, std::uint64_t>> each_netfilter_socket() {
    std::vector<std::pair<int, std::uint64_t>> found;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
        const auto name = entry.path().filename().string();
        int fd = -1;
        if (std::from_chars(name.data(), name.data() + name.size(), fd).ec != std::errc()) continue;
        struct stat st {};
        if (::fstat(fd, &st) == 0 && S_ISSOCK(st.st_mode) && is_netfilter_socket(fd))
            found.emplace_back(fd, st.st_ino);
    }
    return found;
}

// Every message of a table's content (chain, rule, set, element, object, flowtable; their
// deletions and destructions too) names its table in its first attribute, as the table's own do.
constexpr int kTableAttribute = NFTA_TABLE_NAME;
static_assert(NFTA_CHAIN_TABLE == kTableAttribute && NFTA_RULE_TABLE == kTableAttribute &&
              NFTA_SET_TABLE == kTableAttribute && NFTA_SET_ELEM_LIST_TABLE == kTableAttribute &&
              NFTA_OBJ_TABLE == kTableAttribute && NFTA_FLOWTABLE_TABLE == kTableAttribute);

// The attributes of one message (`message`, its head included) after its nfnetlink head:
// (type, payload) for each whole one.
template <class F>
void each_attribute(std::span<const unsigned char> message, F take) {
    std::size_t at = NLMSG_ALIGN(NLMSG_LENGTH(sizeof(nfgenmsg)));
    while (at + NLA_HDRLEN <= message.size()) {
        nlattr head{};
        std::memcpy(&head, message.data() + at, sizeof head);
        if (head.nla_len < NLA_HDRLEN || head.nla_len > message.size() - at) return;
        take(head.nla_type & NLA_TYPE_MASK,
             message.subspan(at + NLA_HDRLEN, head.nla_len - NLA_HDRLEN));
        at += NLA_ALIGN(head.nla_len);
    }
}

std::string_view text_of(std::span<const unsigned char> payload) {
    const auto* chars = reinterpret_cast<const char*>(payload.data());
    return {chars, ::strnlen(chars, payload.size())};
}

// What the notifications of a run of reads say about one table. A transaction's messages may
// come in several datagrams, ended by its generation message; it counts once, as soon as one of
// its messages touches the table, so that the repair need not wait for its end.
class TableNewsReader {
  public:
    TableNewsReader(std::string table, std::uint8_t family,
                    std::optional<std::vector<std::uint32_t>> own_ports)
        : table_(std::move(table)), family_(family), own_ports_(std::move(own_ports)) {}

    void take(std::span<const unsigned char> datagram) {
        std::size_t at = 0;
        while (datagram.size() - at >= sizeof(nlmsghdr)) {
            nlmsghdr head{};
            std::memcpy(&head, datagram.data() + at, sizeof head);
            if (head.nlmsg_len < sizeof head || head.nlmsg_len > datagram.size() - at) return;
            take_message(head, datagram.subspan(at, head.nlmsg_len));
            at += NLMSG_ALIGN(head.nlmsg_len);
        }
    }

    // Whatever was lost, the transaction under way included, a look covers.
    void lost() {
        news_.look = true;
        counted_ = false;
    }

    FirewallNews collect() { return std::exchange(news_, {}); }

    // A change was heard of, and the transaction that made it has ended.
    bool change_told() const { return news_.changes > 0 && !counted_; }

  private:
    void take_message(const nlmsghdr& head, std::span<const unsigned char> message) {
        if (head.nlmsg_type < NLMSG_MIN_TYPE ||
            NFNL_SUBSYS_ID(head.nlmsg_type) != NFNL_SUBSYS_NFTABLES ||
            message.size() < NLMSG_LENGTH(sizeof(nfgenmsg)))
            return;
        const int kind = NFNL_MSG_TYPE(head.nlmsg_type);
        if (kind == NFT_MSG_NEWGEN) return end_transaction(message);
        if (kind == NFT_MSG_TRACE) return;
        nfgenmsg family{};
        std::memcpy(&family, message.data() + NLMSG_HDRLEN, sizeof family);
        if (family.nfgen_family != family_) return;
        bool ours = false;
        each_attribute(message, [&](int type, std::span<const unsigned char> payload) {
            if (type == kTableAttribute && text_of(payload) == table_) ours = true;
        });
        if (!ours) return;
        if (!own_ports_) {
            news_.look = true;
            return;
        }
        if (counted_ || std::ranges::find(*own_ports_, head.nlmsg_pid) != own_ports_->end()) return;
        counted_ = true;
        ++news_.changes;
        news_.by.clear();
    }

    // The generation message ends a transaction and names whoever committed it.
    void end_transaction(std::span<const unsigned char> message) {
        if (!std::exchange(counted_, false)) return;
        std::string name;
        std::optional<std::uint32_t> pid;
        each_attribute(message, [&](int type, std::span<const unsigned char> payload) {
            if (type == NFTA_GEN_PROC_NAME) name = text_of(payload);
            if (type == NFTA_GEN_PROC_PID && payload.size() >= sizeof(std::uint32_t)) {
                std::uint32_t value = 0;
                std::memcpy(&value, payload.data(), sizeof value);
                pid = ntohl(value);
            }
        });
        if (pid) news_.by = fmt::format("{} (pid {})", name, *pid);
    }

    std::string table_;
    std::uint8_t family_;
    std::optional<std::vector<std::uint32_t>> own_ports_;
    FirewallNews news_;
    bool counted_ = false;  // the transaction under way has counted
};

class TableNewsWatch final : public FirewallWatch {
    static constexpr int kMostDatagrams = 256;

  public:
    TableNewsWatch(platform::UniqueFd events, TableNewsReader reader)
        : events_(std::move(events)), reader_(std::move(reader)), buffer_(64 * 1024) {}

    FirewallNews wait(std::chrono::milliseconds period) override {
        pollfd ready{events_.get(), POLLIN, 0};
        if (::poll(&ready, 1, static_cast<int>(period.count())) <= 0) return {};
        // What waits is read, but no longer than it takes to hear of a whole change: a program
        // changing other tables without end must not hold the repair back.
        for (int read = 0; read < kMostDatagrams && !reader_.change_told(); ++read) {
            sockaddr_nl from{};
            socklen_t size = sizeof from;
            const ssize_t n =
                ::recvfrom(events_.get(), buffer_.data(), buffer_.size(), MSG_DONTWAIT | MSG_TRUNC,
                           reinterpret_cast<sockaddr*>(&from), &size);
            if (n < 0) {
                // A queue that overflowed lost news: only a look can tell what it said.
                if (errno == ENOBUFS) reader_.lost();
                if (errno == ENOBUFS || errno == EINTR) continue;
                break;
            }
            if (from.nl_pid != 0) continue;  // sent to the group by a program, not the kernel
            if (static_cast<std::size_t>(n) > buffer_.size()) {
                reader_.lost();
                continue;
            }
            reader_.take(std::span(buffer_.data(), static_cast<std::size_t>(n)));
        }
        return reader_.collect();
    }

  private:
    platform::UniqueFd events_;
    TableNewsReader reader_;
    std::vector<unsigned char> buffer_;
};

}  // namespace

std::optional<std::uint32_t> netfilter_socket_port(int fd) {
    if (fd < 0 || !is_netfilter_socket(fd)) return std::nullopt;
    sockaddr_nl address{};
    socklen_t size = sizeof address;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) != 0) return std::nullopt;
    if (address.nl_pid != 0) return address.nl_pid;
    // Not yet bound: the kernel gives it a port now rather than at its first message.
    sockaddr_nl any{};
    any.nl_family = AF_NETLINK;
    size = sizeof address;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&any), sizeof any) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) != 0 || address.nl_pid == 0)
        return std::nullopt;
    return address.nl_pid;
}

std::vector<std::uint64_t> netfilter_sockets() {
    std::vector<std::uint64_t> inodes;
    for (const auto& [fd, inode] : each_netfilter_socket()) inodes.push_back(inode);
    return inodes;
}

int new_netfilter_socket(const std::vector<std::uint64_t>& before) {
    int found = -1;
    for (const auto& [fd, inode] : each_netfilter_socket()) {
        if (std::find(before.begin(), before.end(), inode) != before.end()) continue;
        if (found >= 0) return -1;
        found = fd;
    }
    return found;
}

std::expected<std::unique_ptr<FirewallWatch>, std::string> watch_table_news(
    std::string_view table, std::uint8_t family,
    std::optional<std::vector<std::uint32_t>> own_ports) {
    platform::UniqueFd fd(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_NETFILTER));
    if (!fd) return std::unexpected(platform::os_error_text(errno));
    sockaddr_nl local{};
    local.nl_family = AF_NETLINK;
    const int group = NFNLGRP_NFTABLES;
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
        ::setsockopt(fd.get(), SOL_NETLINK, NETLINK_ADD_MEMBERSHIP, &group, sizeof group) != 0)
        return std::unexpected(platform::os_error_text(errno));
    // Room for a burst (a `flush ruleset` of a large ruleset tells of every rule), so that news
    // is seldom lost; root may exceed the system's limit.
    const int room = 8 << 20;
    if (::setsockopt(fd.get(), SOL_SOCKET, SO_RCVBUFFORCE, &room, sizeof room) != 0)
        (void)::setsockopt(fd.get(), SOL_SOCKET, SO_RCVBUF, &room, sizeof room);
    return std::make_unique<TableNewsWatch>(
        std::move(fd), TableNewsReader(std::string(table), family, std::move(own_ports)));
}

namespace {

// One netlink batch for nftables, message by message.
class Batch {
  public:
    explicit Batch(std::uint32_t first_sequence) : sequence_(first_sequence) {}

    // Starts a message; its attributes follow. Answers its sequence number.
    std::uint32_t begin(std::uint16_t type, std::uint16_t flags, std::uint8_t family,
                        std::uint16_t resource = 0) {
        start_ = bytes_.size();
        bytes_.resize(start_ + NLMSG_HDRLEN + NLMSG_ALIGN(sizeof(nfgenmsg)));
        nlmsghdr head{};
        head.nlmsg_type = type;
        head.nlmsg_flags = static_cast<std::uint16_t>(NLM_F_REQUEST | flags);
        head.nlmsg_seq = sequence_;
        std::memcpy(bytes_.data() + start_, &head, sizeof head);
        nfgenmsg body{};
        body.nfgen_family = family;
        body.version = NFNETLINK_V0;
        body.res_id = htons(resource);
        std::memcpy(bytes_.data() + start_ + NLMSG_HDRLEN, &body, sizeof body);
        return sequence_++;
    }
    void end() {
        const auto length = static_cast<std::uint32_t>(bytes_.size() - start_);
        std::memcpy(bytes_.data() + start_, &length, sizeof length);
    }
    void text(std::uint16_t type, std::string_view value) {
        std::string terminated(value);
        attribute(type, terminated.c_str(), terminated.size() + 1);
    }
    void number(std::uint16_t type, std::uint32_t value) {
        value = htonl(value);
        attribute(type, &value, sizeof value);
    }
    std::size_t nest(std::uint16_t type) {
        const auto at = bytes_.size();
        attribute(type | NLA_F_NESTED, nullptr, 0);
        return at;
    }
    void nest_end(std::size_t at) {
        const auto length = static_cast<std::uint16_t>(bytes_.size() - at);
        std::memcpy(bytes_.data() + at, &length, sizeof length);
    }
    const std::vector<unsigned char>& bytes() const { return bytes_; }
    std::uint32_t next_sequence() const { return sequence_; }

  private:
    void attribute(std::uint16_t type, const void* data, std::size_t size) {
        const auto at = bytes_.size();
        bytes_.resize(at + NLA_ALIGN(NLA_HDRLEN + size));
        nlattr head{static_cast<std::uint16_t>(NLA_HDRLEN + size), type};
        std::memcpy(bytes_.data() + at, &head, sizeof head);
        if (size > 0) std::memcpy(bytes_.data() + at + NLA_HDRLEN, data, size);
    }

    std::vector<unsigned char> bytes_;
    std::size_t start_ = 0;
    std::uint32_t sequence_;
};

}  // namespace

std::expected<NftSeal, std::string> NftSeal::open() {
    platform::UniqueFd fd(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_NETFILTER));
    if (!fd) return std::unexpected(platform::os_error_text(errno));
    auto port = netfilter_socket_port(fd.get());
    if (!port) return std::unexpected(platform::os_error_text(errno));
    return NftSeal(std::move(fd), *port);
}

std::expected<void, std::string> NftSeal::seal(std::string_view table, std::string_view chain) {
    Batch batch(++sequence_);
    batch.begin(NFNL_MSG_BATCH_BEGIN, 0, AF_UNSPEC, NFNL_SUBSYS_NFTABLES);
    batch.end();
    const auto first = batch.begin((NFNL_SUBSYS_NFTABLES << 8) | NFT_MSG_NEWTABLE,
                                   NLM_F_CREATE | NLM_F_ACK, NFPROTO_INET);
    batch.text(NFTA_TABLE_NAME, table);
    batch.number(NFTA_TABLE_FLAGS, 0);  // awake
    batch.end();
    const auto last = batch.begin((NFNL_SUBSYS_NFTABLES << 8) | NFT_MSG_NEWCHAIN,
                                  NLM_F_CREATE | NLM_F_ACK, NFPROTO_INET);
    batch.text(NFTA_CHAIN_TABLE, table);
    batch.text(NFTA_CHAIN_NAME, chain);
    const auto hook = batch.nest(NFTA_CHAIN_HOOK);
    batch.number(NFTA_HOOK_HOOKNUM, NF_INET_LOCAL_OUT);
    batch.number(NFTA_HOOK_PRIORITY, 0);
    batch.nest_end(hook);
    batch.number(NFTA_CHAIN_POLICY, NF_DROP);
    batch.text(NFTA_CHAIN_TYPE, "filter");
    batch.end();
    batch.begin(NFNL_MSG_BATCH_END, 0, AF_UNSPEC, NFNL_SUBSYS_NFTABLES);
    batch.end();
    sequence_ = batch.next_sequence();

    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (::sendto(fd_.get(), batch.bytes().data(), batch.bytes().size(), 0,
                 reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0)
        return std::unexpected(platform::os_error_text(errno));
    // Each of the two answers; the first refusal ends the batch. Answers to an earlier seal that
    // gave up waiting are passed over.
    std::vector<unsigned char> answer(16 * 1024);
    for (std::uint32_t answered = 0; answered < 2;) {
        pollfd ready{fd_.get(), POLLIN, 0};
        if (::poll(&ready, 1, 5000) <= 0)
            return std::unexpected(std::string("nftables did not answer the seal"));
        const ssize_t n = ::recv(fd_.get(), answer.data(), answer.size(), 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(platform::os_error_text(errno));
        }
        const auto size = static_cast<std::size_t>(n);
        for (std::size_t at = 0; size - at >= sizeof(nlmsghdr);) {
            nlmsghdr head{};
            std::memcpy(&head, answer.data() + at, sizeof head);
            if (head.nlmsg_len < sizeof head || head.nlmsg_len > size - at) break;
            if (head.nlmsg_type == NLMSG_ERROR && head.nlmsg_seq >= first &&
                head.nlmsg_seq <= last && head.nlmsg_len >= NLMSG_LENGTH(sizeof(nlmsgerr))) {
                nlmsgerr error{};
                std::memcpy(&error, answer.data() + at + NLMSG_HDRLEN, sizeof error);
                if (error.error != 0) return std::unexpected(platform::os_error_text(-error.error));
                ++answered;
            }
            at += NLMSG_ALIGN(head.nlmsg_len);
        }
    }
    return {};
}

}  // namespace velka::service
