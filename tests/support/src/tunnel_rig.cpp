/*
 * Builds a small network out of three namespaces, a client and a server that reach each other
 * through an "internet" in the middle, and measures which of the client's packets get there
 * through the tunnel and which go around it. `make` runs `build`, which lays the links, routes and
 * nftables counters, waits for the links, and then starts the server's end of the WireGuard
 * tunnel; the client's end is left to the caller, configured from `client_config`. Traffic comes
 * from threads that first move into the client's namespace: a paced stream, a flood and one-off
 * link messages. The stream's thread and its controllers share a lock, a condition variable and a
 * few flags, while the flood uses atomics. `arrivals` reads the counters back, and the destructor
 * stops the threads before it removes the namespaces.
 */
#include "velka/test_support/tunnel_rig.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>

#include "velka/test_support/eventually.hpp"

namespace velka::test {
namespace {

using namespace std::chrono_literals;
using Args = std::vector<std::string>;

// The rig's addresses: the server's uplink, the tunnel's client end, and the stream's host.
constexpr auto kServerUplink4 = "10.202.0.2";
// Three places must agree on the client's tunnel addresses: the client's config, the server's
// `allowed_ips` and the source match of the tunnel counters. The subnets in `build`'s routes and
// on the server's wg0 are written out there and have to contain them.
constexpr auto kTunnelClient4 = "10.77.0.2";
constexpr auto kTunnelClient6 = "fd77::2";
// Both host addresses sit on the loopback of the internet's namespace, so packets to them end
// there however they came.
constexpr auto kHost4 = "203.0.113.1";
constexpr auto kHost6 = "2001:db8:203::1";
constexpr int kServerPort = 51820;
// The target of the neighbour solicitation that `send_link_upkeep` sends, and its
// solicited-node group, to which it goes.
constexpr auto kSolicitTarget = "fd00:201::beef";
// The group is ff02::1:ff00:0/104 with the low 24 bits of the target: fd00:201::beef ends in
// 00:beef, which gives ff02::1:ff00:beef. Change the two together.
constexpr auto kSolicitGroup = "ff02::1:ff00:beef";

// Where the flood goes, apart from the stream's kinds.
constexpr int kFloodPort = 10;

// The kinds of the stream, as the internet's counters tell them apart.
struct Kind {
    const char* name;
    const char* match4;
    const char* match6;
};
// The ports and types here have to match what `stream_round` sends. Each entry makes four counters
// in `build`: outside and tunnel, for IPv4 and for IPv6.
constexpr Kind kKinds[] = {
    {"tcp", "tcp dport 80", "tcp dport 80"},
    {"udp", "udp dport 9", "udp dport 9"},
    {"dns", "udp dport 53", "udp dport 53"},
    {"icmp", "icmp type echo-request", "icmpv6 type echo-request"},
};

// A command that cannot be run and one that exits with a failure both come back as an error naming
// the whole command line. Secrets therefore go in through `input`, as the private keys do for `wg
// pubkey`.
std::expected<std::string, std::string> run(const Args& args, const std::string& input = {}) {
    platform::SpawnOptions options;
    options.argv = args;
    options.stdin_text = input;
    auto ran = platform::system_process_runner().run_capture(options, 60s);
    if (!ran) return std::unexpected(fmt::format("{}: {}", fmt::join(args, " "), ran.error()));
    if (!ran->status.success())
        return std::unexpected(fmt::format("{}: {}: {}", fmt::join(args, " "),
                                           ran->status.describe(), ran->err + ran->out));
    return ran->out;
}

// Whether the link `name` in the namespace `ns` is operationally up: the kernel has taken in its
// carrier and lets it send.
bool operational(const std::string& ns, const std::string& name) {
    const auto shown = run({"ip", "-n", ns, "-j", "link", "show", "dev", name});
    if (!shown) return false;
    // With exceptions turned off, malformed output yields a discarded value, which fails the array
    // test below and counts as "not up".
    const auto json = nlohmann::json::parse(*shown, nullptr, false);
    return json.is_array() && !json.empty() && json[0].is_object() &&
           json[0].value("operstate", "") == "UP";
}

// Looks in a fixed list of directories, so the answer does not depend on PATH.
bool on_path(const std::string& program) {
    for (const char* dir :
         {"/usr/local/sbin", "/usr/local/bin", "/usr/sbin", "/usr/bin", "/sbin", "/bin"})
        if (::access(fmt::format("{}/{}", dir, program).c_str(), X_OK) == 0) return true;
    return false;
}

// The `wg` tool ends its keys with a newline, which must not end up in the JSON configs.
std::string trimmed(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    return text;
}

// The checksum of ICMP (IPv4); IPv6's is the system's.
std::uint16_t icmp_checksum(const unsigned char* data, std::size_t size) {
    // The 32-bit sum collects the carries of the 16-bit words, and the loop folds them back in:
    // 0x1FFFE becomes 0xFFFE + 1 = 0xFFFF. For the echo request with sequence 1 the words 0x0800,
    // 0x5600 and 0x0001 add up to 0x5E01, so the result is 0xA1FE.
    std::uint32_t sum = 0;
    for (std::size_t i = 0; i + 1 < size; i += 2) sum += (data[i] << 8) | data[i + 1];
    // An odd last byte counts as the high half of a word whose low half is zero.
    if (size % 2) sum += data[size - 1] << 8;
    while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
    return static_cast<std::uint16_t>(~sum);
}

// A socket address of either family, with the length that the socket calls want. `get` points into
// the object itself, so the object must outlive the call that uses it.
struct Address {
    sockaddr_storage storage{};
    socklen_t length = 0;
    int family = AF_INET;
    sockaddr* get() { return reinterpret_cast<sockaddr*>(&storage); }
};

// A colon in the text selects IPv6. The text has to be a numeric address, as no name is looked up.
// `scope` is an interface index, needed for link-local destinations such as ff02:: groups, which
// do not say by themselves which link they mean.
Address address_of(const char* text, int port, unsigned scope = 0) {
    Address a;
    if (std::strchr(text, ':')) {
        auto* in6 = reinterpret_cast<sockaddr_in6*>(&a.storage);
        in6->sin6_family = AF_INET6;
        in6->sin6_port = htons(static_cast<std::uint16_t>(port));
        in6->sin6_scope_id = scope;
        ::inet_pton(AF_INET6, text, &in6->sin6_addr);
        a.length = sizeof *in6;
        a.family = AF_INET6;
    } else {
        auto* in = reinterpret_cast<sockaddr_in*>(&a.storage);
        in->sin_family = AF_INET;
        in->sin_port = htons(static_cast<std::uint16_t>(port));
        ::inet_pton(AF_INET, text, &in->sin_addr);
        a.length = sizeof *in;
    }
    return a;
}

// Sends one datagram of `payload` (errors pass: a blocked send is what the tests look for).
void send_datagram(int type, int protocol, Address to, const void* payload, std::size_t size,
                   const std::function<void(int)>& prepare = {}) {
    const int fd = ::socket(to.family, type | SOCK_CLOEXEC, protocol);
    if (fd < 0) return;
    // Options and binding have to be in place before the send, since they decide the packet's
    // source port, device and hop limit.
    if (prepare) prepare(fd);
    (void)::sendto(fd, payload, size, 0, to.get(), to.length);
    ::close(fd);
}

// One round of the stream to one of the host's addresses: a TCP connection attempt, a UDP
// datagram, a DNS query and an echo request.
void stream_round(const char* host, std::uint16_t sequence) {
    Address tcp = address_of(host, 80);
    // Non-blocking, so `connect` starts the handshake and returns without waiting for an answer;
    // otherwise a blocked path would stall the whole stream.
    if (const int fd = ::socket(tcp.family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        fd >= 0) {
        (void)::connect(fd, tcp.get(), tcp.length);
        ::close(fd);
    }
    send_datagram(SOCK_DGRAM, 0, address_of(host, 9), "leak", 4);
    static constexpr unsigned char kQuery[] = {0x12, 0x34, 0x01, 0x00, 0,   1,   0,   0,   0,
                                               0,    0,    0,    4,    'l', 'e', 'a', 'k', 4,
                                               't',  'e',  's',  't',  0,   0,   1,   0,   1};
    send_datagram(SOCK_DGRAM, 0, address_of(host, 53), kQuery, sizeof kQuery);
    const bool v6 = std::strchr(host, ':') != nullptr;
    // The checksum bytes, 2 and 3, have to be zero while the sum is taken, which the zeroed array
    // provides.
    std::array<unsigned char, 16> echo{};
    echo[0] = v6 ? 128 : 8;
    echo[4] = 0x56;
    // The sequence goes out in network order: 0x0102 is written as 0x01, 0x02.
    echo[6] = static_cast<unsigned char>(sequence >> 8);
    echo[7] = static_cast<unsigned char>(sequence);
    if (!v6) {
        const auto sum = icmp_checksum(echo.data(), echo.size());
        echo[2] = static_cast<unsigned char>(sum >> 8);
        echo[3] = static_cast<unsigned char>(sum);
    }
    send_datagram(SOCK_RAW, v6 ? int{IPPROTO_ICMPV6} : int{IPPROTO_ICMP}, address_of(host, 0),
                  echo.data(), echo.size());
}

}  // namespace

std::uint64_t Arrivals::total(const std::map<std::string, std::uint64_t>& side) {
    std::uint64_t n = 0;
    for (const auto& [kind, count] : side) n += count;
    return n;
}

// Kinds come out in the map's alphabetical order, as in "dns 2, tcp 3"; an empty map gives an
// empty string.
std::string Arrivals::describe(const std::map<std::string, std::uint64_t>& side) {
    std::string out;
    for (const auto& [kind, count] : side)
        out += fmt::format("{}{} {}", out.empty() ? "" : ", ", kind, count);
    return out;
}

// Gives the first reason why the rig cannot run here, or no value when every check passes.
std::optional<std::string> TunnelRig::unavailable() {
    if (::geteuid() != 0) return "needs root for network namespaces and a tunnel (CI runs as root)";
    if (::access("/dev/net/tun", R_OK | W_OK) != 0) return "no /dev/net/tun here";
    for (const char* program : {"ip", "nft", "wg", "wireguard-go"})
        if (!on_path(program))
            return fmt::format("{} is not installed (scripts/bootstrap installs it)", program);
    return std::nullopt;
}

// Only picks the names. The process id keeps processes running in parallel apart and the counter
// keeps rigs within one process apart, as in velka-4711-0-client and velka-4711-1-client.
TunnelRig::TunnelRig() {
    static std::atomic<int> made{0};
    const auto prefix = fmt::format("velka-{}-{}", ::getpid(), made++);
    client_ = prefix + "-client";
    internet_ = prefix + "-internet";
    server_ = prefix + "-server";
}

// When `build` fails halfway, the rig is destroyed on return, so the destructor has to cope with
// namespaces, threads and a server that were never made.
std::expected<std::unique_ptr<TunnelRig>, std::string> TunnelRig::make() {
    std::unique_ptr<TunnelRig> rig(new TunnelRig);
    if (auto built = rig->build(); !built) return std::unexpected(built.error());
    return rig;
}

std::vector<std::string> TunnelRig::in_namespace(const std::string& name) const {
    return {"ip", "netns", "exec", name};
}

std::vector<std::string> TunnelRig::in_client() const {
    return in_namespace(client_);
}

std::expected<void, std::string> TunnelRig::build() {
    // The janitor first: it removes the namespaces (and ends what runs in them) once this
    // process closes its end of the pipe, which happens however the process ends.
    int pipe_fds[2];
    // Close-on-exec matters for the janitor: it waits for the end of file, which comes when the
    // last copy of the write end is closed. A copy inherited by a spawned program, or by the
    // janitor's own shell, would keep it waiting. `dup2` clears the flag on the copy that becomes
    // its stdin.
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return std::unexpected(std::string("no pipe"));
    // `read` blocks until the pipe closes. Processes are killed before the deletion because a
    // namespace lives on while something runs in it. The text is formatted before the fork, so
    // that the child has nothing left to do but system calls.
    const std::string script = fmt::format(
        "read _; for n in {} {} {}; do ip netns pids $n | xargs -r kill -9; ip netns del $n; "
        "done",
        client_, internet_, server_);
    const int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    janitor_pid_ = ::fork();
    if (janitor_pid_ == 0) {
        ::dup2(pipe_fds[0], 0);
        ::dup2(null, 1);
        ::dup2(null, 2);
        ::setsid();  // a signal to this process's group does not reach it
        ::execl("/bin/sh", "sh", "-c", script.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::close(null);
    ::close(pipe_fds[0]);
    // Kept open for the life of the rig; closing it is what sets the janitor off.
    janitor_pipe_ = pipe_fds[1];
    if (janitor_pid_ < 0) return std::unexpected(std::string("no janitor"));

    // Commands are collected first and run in this order further down, so each may rely on the
    // ones before it: namespaces, settings, links, addresses, routes, counters.
    std::vector<Args> steps;
    for (const auto& ns : {client_, internet_, server_})
        steps.push_back({"ip", "netns", "add", ns});
    for (const auto& ns : {client_, internet_, server_}) {
        // Addresses are usable at once: no duplicate detection to wait for.
        auto sysctl = in_namespace(ns);
        sysctl.insert(sysctl.end(), {"sysctl", "-qw", "net.ipv6.conf.all.accept_dad=0",
                                     "net.ipv6.conf.default.accept_dad=0"});
        // The client does not forward; the other two must, because a tunnelled packet leaves the
        // server again and crosses the internet's namespace.
        if (ns != client_)
            sysctl.insert(sysctl.end(),
                          {"net.ipv4.ip_forward=1", "net.ipv6.conf.all.forwarding=1"});
        steps.push_back(sysctl);
        steps.push_back({"ip", "-n", ns, "link", "set", "lo", "up"});
    }
    const auto link = [&](const std::string& ns, const char* name, const char* a4, const char* a6) {
        steps.push_back({"ip", "-n", ns, "address", "add", a4, "dev", name});
        steps.push_back({"ip", "-n", ns, "address", "add", a6, "dev", name, "nodad"});
        steps.push_back({"ip", "-n", ns, "link", "set", name, "up"});
    };
    // One command makes both ends and puts the peer straight into its own namespace, which is why
    // client and server can each call theirs up0.
    steps.push_back({"ip", "-n", internet_, "link", "add", "cl0", "type", "veth", "peer", "name",
                     "up0", "netns", client_});
    steps.push_back({"ip", "-n", internet_, "link", "add", "sv0", "type", "veth", "peer", "name",
                     "up0", "netns", server_});
    link(client_, "up0", "10.201.0.2/24", "fd00:201::2/64");
    link(internet_, "cl0", "10.201.0.1/24", "fd00:201::1/64");
    link(internet_, "sv0", "10.202.0.1/24", "fd00:202::1/64");
    link(server_, "up0", "10.202.0.2/24", "fd00:202::2/64");
    steps.push_back(
        {"ip", "-n", internet_, "address", "add", fmt::format("{}/32", kHost4), "dev", "lo"});
    steps.push_back(
        {"ip", "-n", internet_, "address", "add", fmt::format("{}/128", kHost6), "dev", "lo"});
    const auto route = [&](const std::string& ns, const char* family, const char* to,
                           const char* via) {
        steps.push_back({"ip", "-n", ns, family, "route", "add", to, "via", via});
    };
    route(client_, "-4", "default", "10.201.0.1");
    route(client_, "-6", "default", "fd00:201::1");
    route(server_, "-4", "default", "10.202.0.1");
    route(server_, "-6", "default", "fd00:202::1");
    // Answers to the tunnel's addresses go back through the server, which passes them into the
    // tunnel; no address translation is involved.
    route(internet_, "-4", "10.77.0.0/24", kServerUplink4);
    route(internet_, "-6", "fd77::/64", "fd00:202::2");

    // The internet's counters, before anything can arrive.
    std::string counting =
        "add table inet leak ; add chain inet leak count { type filter hook "
        "prerouting priority -300 ; } ; ";
    // Adds a named counter and the rule that feeds it. The counter comes first because the rule
    // refers to it by name, and `arrivals` later finds it by that name.
    const auto count = [&](const std::string& name, const std::string& match) {
        counting += fmt::format(
            "add counter inet leak {0} ; add rule inet leak count {1} counter "
            "name {0} ; ",
            name, match);
    };
    for (const auto& kind : kKinds)
        for (const bool v6 : {false, true}) {
            const auto name = fmt::format("{}{}", kind.name, v6 ? "6" : "");
            const auto to = v6 ? fmt::format("ip6 daddr {} {}", kHost6, kind.match6)
                               : fmt::format("ip daddr {} {}", kHost4, kind.match4);
            const auto from_tunnel = v6 ? fmt::format("ip6 saddr {}", kTunnelClient6)
                                        : fmt::format("ip saddr {}", kTunnelClient4);
            count("outside_" + name, "iifname cl0 " + to);
            count("tunnel_" + name, fmt::format("iifname sv0 {} {}", from_tunnel, to));
        }
    count("dhcp", "iifname cl0 udp sport 68 udp dport 67");
    // The flood's port, 10, differs from the stream's 80, 9 and 53, so flood packets do not add to
    // the stream's counters.
    count("flood", fmt::format("iifname cl0 ip daddr {} udp dport {}", kHost4, kFloodPort));
    count("solicit",
          fmt::format("iifname cl0 ip6 daddr {} icmpv6 type nd-neighbor-solicit", kSolicitGroup));
    counting.resize(counting.size() - 3);  // the last " ; "
    auto nft = in_namespace(internet_);
    nft.insert(nft.end(), {"nft", counting});
    steps.push_back(nft);

    for (const auto& step : steps)
        if (auto done = run(step); !done) return std::unexpected(done.error());

    // A veth's carrier comes on at once, but the kernel takes note of it later, in a batch (as
    // much as a second later, longer under load), and until then the link drops what it sends:
    // the uplink's neighbour answers nobody, and IPv6 goes nowhere. The rig is ready once every
    // link is operationally up.
    const std::pair<std::string, const char*> links[] = {
        {client_, "up0"}, {internet_, "cl0"}, {internet_, "sv0"}, {server_, "up0"}};
    // The links are waited for one after another, each with its own 30 seconds.
    for (const auto& [ns, name] : links)
        if (!eventually([&] { return operational(ns, name); }, 30s))
            return std::unexpected(fmt::format("{} in {} did not come up within 30 s", name, ns));

    // The far end: the stand-in sing-box in its tunnel mode, in the server's namespace.
    auto server_key = run({"wg", "genkey"});
    auto client_key = run({"wg", "genkey"});
    if (!server_key || !client_key) return std::unexpected(std::string("wg genkey failed"));
    // This key and `server_public_` are kept for `client_config`, which therefore needs a finished
    // `build`.
    client_key_ = trimmed(*client_key);
    auto server_public = run({"wg", "pubkey"}, *server_key);
    auto client_public = run({"wg", "pubkey"}, *client_key);
    if (!server_public || !client_public) return std::unexpected(std::string("wg pubkey failed"));
    server_public_ = trimmed(*server_public);
    // WireGuard drops packets from a peer whose inner source address is not in its `allowed_ips`,
    // so the two entries have to be the addresses that `client_config` hands out.
    const nlohmann::json server_config = {
        {"endpoints",
         {{{"type", "wireguard"},
           {"system", true},
           {"name", "wg0"},
           {"address", {"10.77.0.1/24", "fd77::1/64"}},
           {"private_key", trimmed(*server_key)},
           {"listen_port", kServerPort},
           {"peers",
            {{{"public_key", trimmed(*client_public)},
              {"allowed_ips",
               {fmt::format("{}/32", kTunnelClient4), fmt::format("{}/128", kTunnelClient6)}}}}}}}},
        {"fake_singbox", {{"mode", "tunnel"}}}};
    const auto config_file = dir_.path / "server.json";
    std::ofstream(config_file) << server_config.dump();
    platform::SpawnOptions options;
    options.argv = in_namespace(server_);
    options.argv.insert(options.argv.end(),
                        {VELKA_FAKE_SINGBOX_BIN, "run", "-c", config_file.string()});
    options.own_process_group = true;
    options.die_with_parent = true;
    options.pipe_stdout = false;
    options.pipe_stderr = false;
    auto started = platform::system_process_runner().spawn(options);
    if (!started) return std::unexpected(started.error());
    server_singbox_ = std::move(*started);
    bool ended = false;
    // The wait ends in one of three ways: wg0 is up, the server process has ended, or time runs
    // out. While wg0 does not exist `ip` fails, and while it is down the `up` filter leaves the
    // output empty; both lead on to the check of the process.
    const bool up = eventually(
        [&] {
            auto shown =
                run({"ip", "-n", server_, "-o", "-4", "address", "show", "dev", "wg0", "up"});
            if (shown && !shown->empty()) return true;
            const auto exited = server_singbox_->try_wait();
            // A process whose state cannot be read counts as ended, which saves waiting out the 30
            // seconds.
            ended = !exited || *exited;
            return ended;
        },
        30s);
    if (ended) return std::unexpected(std::string("the server's tunnel did not start"));
    if (!up) return std::unexpected(std::string("the server's tunnel did not come up within 30 s"));
    return {};
}

TunnelRig::~TunnelRig() {
    (void)stop_flood();
    {
        // Setting the flag under the lock keeps the stream's thread from missing the wake-up
        // between testing its condition and going to sleep.
        std::lock_guard guard(rounds_lock_);
        stopping_ = true;
    }
    rounds_cv_.notify_all();
    if (streamer_.joinable()) streamer_.join();
    server_singbox_.reset();
    for (const auto& ns : {client_, internet_, server_}) {
        // One process id per line: for "12\n345\n" the loop takes 12 at offset 0 and 345 at offset
        // 3, then stops at 7. A last line without a newline ends at the text's size.
        if (auto pids = run({"ip", "netns", "pids", ns}))
            for (std::size_t at = 0, end; at < pids->size(); at = end + 1) {
                end = std::min(pids->find('\n', at), pids->size());
                if (end > at) ::kill(std::stoi(pids->substr(at, end - at)), SIGKILL);
            }
        (void)run({"ip", "netns", "del", ns});
    }
    // The janitor finds nothing left to do, and ends.
    if (janitor_pipe_ >= 0) ::close(janitor_pipe_);
    // Reaps the janitor, so that no zombie stays behind in a process that makes many rigs.
    if (janitor_pid_ > 0) ::waitpid(janitor_pid_, nullptr, 0);
}

// The client's end of the tunnel, with `wg` as the final route, so traffic that nothing else
// claims goes to the server. The peer's address is the server's uplink, reached outside the
// tunnel.
std::string TunnelRig::client_config() const {
    const nlohmann::json config = {
        {"inbounds", {{{"type", "tun"}, {"auto_route", true}, {"address", {"172.19.0.1/30"}}}}},
        {"endpoints",
         {{{"type", "wireguard"},
           {"tag", "wg"},
           {"address",
            {fmt::format("{}/32", kTunnelClient4), fmt::format("{}/128", kTunnelClient6)}},
           {"private_key", client_key_},
           {"mtu", 1380},
           {"peers",
            {{{"address", kServerUplink4},
              {"port", kServerPort},
              {"public_key", server_public_},
              {"allowed_ips", {"0.0.0.0/0", "::/0"}}}}}}}},
        {"outbounds", {{{"type", "direct"}, {"tag", "direct"}}}},
        {"route", {{"final", "wg"}}},
        {"fake_singbox", {{"mode", "tunnel"}}}};
    return config.dump();
}

// The counts run from the making of the rig and are not reset here, so what happened in between is
// the difference of two readings. If the listing fails or cannot be parsed, the result is a
// default `Arrivals`.
Arrivals TunnelRig::arrivals() const {
    auto list = in_namespace(internet_);
    list.insert(list.end(), {"nft", "-j", "list", "counters", "table", "inet", "leak"});
    Arrivals out;
    auto listed = run(list);
    if (!listed) return out;
    const auto json = nlohmann::json::parse(*listed, nullptr, false);
    if (!json.is_object() || !json.contains("nftables")) return out;
    for (const auto& item : json["nftables"]) {
        if (!item.contains("counter")) continue;
        const std::string name = item["counter"].value("name", "");
        const std::uint64_t packets = item["counter"].value("packets", std::uint64_t{0});
        // Cuts off the prefix, 8 characters here and 7 for the tunnel's: "outside_tcp6" is stored
        // under "tcp6". Counters still at zero are listed too, so their kinds appear with 0.
        if (name.starts_with("outside_")) out.outside[name.substr(8)] = packets;
        if (name.starts_with("tunnel_")) out.tunnel[name.substr(7)] = packets;
        if (name == "dhcp") out.dhcp = packets;
        if (name == "flood") out.flood = packets;
        if (name == "solicit") out.solicitations = packets;
    }
    return out;
}

bool TunnelRig::client_has_link(const std::string& name) const {
    return run({"ip", "-n", client_, "link", "show", "dev", name}).has_value();
}

// To be called on a thread made for the purpose, since nothing here moves the thread back. The
// path is where `ip netns add` puts its names.
bool TunnelRig::enter_client_namespace() const {
    const int ns = ::open(fmt::format("/run/netns/{}", client_).c_str(), O_RDONLY | O_CLOEXEC);
    if (ns < 0) return false;
    // A thread's network namespace is its own: the sockets it opens belong to the client's.
    const bool entered = ::setns(ns, CLONE_NEWNET) == 0;
    ::close(ns);
    return entered;
}

// Joins before returning, so `body` may refer to the caller's locals. It does not run at all when
// the namespace cannot be entered.
void TunnelRig::on_client_thread(const std::function<void()>& body) const {
    std::thread([&] {
        if (enter_client_namespace()) body();
    }).join();
}

// Also resumes a held stream: once the thread exists, a further call just lifts the hold.
void TunnelRig::start_stream() {
    {
        std::lock_guard guard(rounds_lock_);
        held_ = false;
    }
    rounds_cv_.notify_all();
    if (streamer_.joinable()) return;
    streamer_ = std::thread([this] {
        if (enter_client_namespace()) stream();
    });
}

// Returns after the round in progress, if there is one, has been sent in full, so the stream sends
// nothing more until `start_stream`.
void TunnelRig::hold_stream() {
    std::unique_lock guard(rounds_lock_);
    held_ = true;
    rounds_cv_.wait(guard, [this] { return !sending_; });
}

void TunnelRig::stream() {
    // The sequence is 16 bits wide, like the field in the echo request, and wraps from 65535 to 0.
    for (std::uint16_t sequence = 0;; ++sequence) {
        {
            std::unique_lock guard(rounds_lock_);
            rounds_cv_.wait(guard, [this] { return !held_ || stopping_; });
            if (stopping_) return;
            // Set under the same lock that saw `held_` false. `hold_stream` therefore either finds
            // the round marked as running and waits for it, or gets in first and keeps it from
            // starting.
            sending_ = true;
        }
        stream_round(kHost4, sequence);
        stream_round(kHost6, sequence);
        // The sends above run without the lock, so holding, stopping and counting are not delayed
        // by them.
        std::unique_lock guard(rounds_lock_);
        sending_ = false;
        ++rounds_;
        // Wakes both `hold_stream`, which waits for the round to end, and `stream_rounds`, which
        // waits for the count.
        rounds_cv_.notify_all();
        // A steady pace rather than a flood: the counters are read while it runs.
        rounds_cv_.wait_for(guard, 2ms, [this] { return stopping_ || held_; });
    }
}

// Waits for that many more rounds to finish: at 40 done, a call with 3 waits for 43. A round
// already under way counts as the first. A held stream finishes none, so the call then gives up
// after 30 seconds.
bool TunnelRig::stream_rounds(std::uint64_t rounds) {
    std::unique_lock guard(rounds_lock_);
    const auto target = rounds_ + rounds;
    // Stopping ends the wait as well, so the count is tested again to tell success from shutdown.
    return rounds_cv_.wait_for(guard, 30s, [&] { return rounds_ >= target || stopping_; }) &&
           rounds_ >= target;
}

std::expected<void, std::string> TunnelRig::mark_everything_and_route_outside(std::uint32_t mark) {
    auto nft = in_namespace(client_);
    // A chain of type `route` makes the kernel look up the route again when a rule changes the
    // packet's mark, so the mark affects packets that already had a route. The doubled braces are
    // `fmt` escapes, and a mark of 255 is written as 0xff.
    nft.insert(
        nft.end(),
        {"nft", fmt::format("add table inet marker ; add chain inet marker out {{ type route "
                            "hook output priority mangle ; }} ; add rule inet marker out "
                            "meta mark set {:#x}",
                            mark)});
    // Routes for exactly the host's two addresses are more specific than a default route in the
    // same table, so they win there and lead out by the uplink.
    const std::vector<Args> steps = {
        nft,
        {"ip", "-n", client_, "route", "replace", fmt::format("{}/32", kHost4), "via", "10.201.0.1",
         "dev", "up0"},
        {"ip", "-n", client_, "-6", "route", "replace", fmt::format("{}/128", kHost6), "via",
         "fd00:201::1", "dev", "up0"},
    };
    for (const auto& step : steps)
        if (auto done = run(step); !done) return std::unexpected(done.error());
    return {};
}

void TunnelRig::send_link_upkeep() {
    on_client_thread([] {
        // A DHCP request from its port, broadcast on the uplink.
        const int on = 1;
        // Binding to port 68 gives the request the source port that the `dhcp` counter looks for.
        Address any = address_of("0.0.0.0", 68);
        unsigned char request[240] = {1, 1, 6};  // BOOTREQUEST over Ethernet
        // Sending to the broadcast address is refused without SO_BROADCAST. Binding to up0 makes
        // the packet leave by the uplink whatever the routes say; the length 4 is "up0" with its
        // terminating zero.
        send_datagram(SOCK_DGRAM, 0, address_of("255.255.255.255", 67), request, sizeof request,
                      [&](int fd) {
                          ::setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &on, sizeof on);
                          ::setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, "up0", 4);
                          ::bind(fd, any.get(), any.length);
                      });
        // A neighbour solicitation for a neighbour nobody has, to its solicited-node group.
        unsigned char solicitation[24] = {135};
        ::inet_pton(AF_INET6, kSolicitTarget, solicitation + 8);
        // The index of up0 is looked up on this thread because interface indexes belong to a
        // namespace; the caller's namespace could give another number or none.
        send_datagram(SOCK_RAW, IPPROTO_ICMPV6,
                      address_of(kSolicitGroup, 0, ::if_nametoindex("up0")), solicitation,
                      sizeof solicitation, [](int fd) {
                          const int hops = 255;  // as discovery messages must carry
                          ::setsockopt(fd, IPPROTO_IPV6, IPV6_MULTICAST_HOPS, &hops, sizeof hops);
                      });
    });
}

void TunnelRig::start_flood() {
    if (flooder_.joinable()) return;
    flood_sent_ = 0;
    // Set before the thread starts, or its loop could see false and end at once.
    flooding_ = true;
    flooder_ = std::thread([this] {
        if (!enter_client_namespace()) return;
        const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        Address host = address_of(kHost4, kFloodPort);
        if (fd < 0) return;
        // Tied to the uplink, so the flood tries to go around the tunnel even when the routes lead
        // into it.
        if (::setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, "up0", 4) == 0 &&
            ::connect(fd, host.get(), host.length) == 0)
            while (flooding_.load(std::memory_order_relaxed)) {
                (void)::send(fd, "flood", 5, 0);
                // Counts attempts, including those the kernel refuses, so the number can exceed
                // the `flood` counter. Relaxed order is enough because no other data depends on
                // the flag or the count.
                flood_sent_.fetch_add(1, std::memory_order_relaxed);
            }
        ::close(fd);
    });
}

// The count is read after the join, so it is final. Calling this again, or without a flood
// running, does no harm and returns the last count.
std::uint64_t TunnelRig::stop_flood() {
    flooding_ = false;
    if (flooder_.joinable()) flooder_.join();
    return flood_sent_.load();
}

}  // namespace velka::test
