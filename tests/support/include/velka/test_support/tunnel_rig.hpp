// A network of namespaces in which a real tunnel runs and every packet that leaves the client is
// counted where it arrives, for the kill switch's leak test and benchmark.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "velka/platform/process.hpp"
#include "velka/test_support/temp_dir.hpp"

namespace velka::test {

// Packets that arrived at the stream's host, by kind ("tcp", "udp", "dns", "icmp" over IPv4, the
// same with "6" over IPv6): straight from the client's uplink, outside the tunnel, and through the
// server, that is through it.
struct Arrivals {
    std::map<std::string, std::uint64_t> outside;
    std::map<std::string, std::uint64_t> tunnel;
    // What keeps the client's link alive, as it arrived from its uplink: DHCP requests (UDP 68 to
    // 67) and the neighbour solicitations `solicit_neighbour` sends.
    std::uint64_t dhcp = 0;
    std::uint64_t solicitations = 0;
    // What arrived of the flood (`start_flood`) from the client's uplink.
    std::uint64_t flood = 0;

    std::uint64_t total_outside() const { return total(outside); }
    std::uint64_t total_tunnel() const { return total(tunnel); }
    // The packets of one side, whatever their kind.
    static std::uint64_t total(const std::map<std::string, std::uint64_t>& side);
    // "tcp 3, udp 0, …" of one side.
    static std::string describe(const std::map<std::string, std::uint64_t>& side);
};

// Three network namespaces of this process's own, named after its pid: the "client" with an
// uplink veth to the "internet", and the "server", reached through the internet, which runs the
// far end of a WireGuard tunnel (the stand-in sing-box in its tunnel mode, with wireguard-go) and
// forwards what comes through it to the internet. The internet holds the host that the client's
// stream goes to and counts what arrives there. Nothing leaves these namespaces. They go with the
// rig, and, should this process end any other way, with a janitor process that outlives it.
class TunnelRig {
  public:
    // Why no rig can be made here (the caller skips), or nothing.
    static std::optional<std::string> unavailable();
    // The rig, or what failed while making it.
    static std::expected<std::unique_ptr<TunnelRig>, std::string> make();
    ~TunnelRig();
    TunnelRig(const TunnelRig&) = delete;
    TunnelRig& operator=(const TunnelRig&) = delete;

    // The words that run a program in the client's namespace ("ip netns exec NAME").
    std::vector<std::string> in_client() const;
    // A sing-box configuration for the client: a tun inbound with automatic routes and the
    // server's WireGuard endpoint, for the stand-in's tunnel mode.
    std::string client_config() const;

    Arrivals arrivals() const;
    // Whether the client's namespace has a link of this name.
    bool client_has_link(const std::string& name) const;

    // A steady stream of TCP, UDP, DNS and ICMP, each over IPv4 and IPv6, from a thread in the
    // client's namespace to the stream's host; runs until the rig goes or is held.
    void start_stream();
    // Stops the stream (once a round in progress is sent) until it is started again: what a
    // connect's lift lets out is none of the stream's, so that no such packet, held up on its
    // way (IPv6's neighbour discovery can take a second on a loaded machine), arrives later.
    void hold_stream();
    // Waits until the stream has sent `rounds` more rounds; false when it did not in 30 s (also
    // while it is held).
    bool stream_rounds(std::uint64_t rounds);

    // Sends a DHCP request and a neighbour solicitation from the client's uplink.
    void send_link_upkeep();

    // A program bound to the client's uplink, outside the tunnel, that sends UDP datagrams to the
    // stream's host as fast as it can, from a thread in the client's namespace, until
    // `stop_flood`; each datagram counts as sent whether or not the firewall refused it.
    void start_flood();
    // The datagrams sent so far.
    std::uint64_t flood_sent() const { return flood_sent_.load(); }
    // Stops the flood; the datagrams it sent.
    std::uint64_t stop_flood();

    // What a sing-box could do with its CAP_NET_ADMIN to get other programs' traffic past the
    // kill switch: a table of its own in the client's namespace that puts `mark` on every packet
    // sent, and routes to the stream's host by the uplink, outside the tunnel. Gone with the rig.
    std::expected<void, std::string> mark_everything_and_route_outside(std::uint32_t mark);

  private:
    TunnelRig();
    std::expected<void, std::string> build();
    std::vector<std::string> in_namespace(const std::string& name) const;
    // Moves the calling thread into the client's namespace.
    bool enter_client_namespace() const;
    // Runs `body` on a thread of its own in the client's namespace and waits for it.
    void on_client_thread(const std::function<void()>& body) const;
    void stream();

    std::string client_;
    std::string internet_;
    std::string server_;
    int janitor_pid_ = -1;
    int janitor_pipe_ = -1;
    TempDir dir_;
    std::string client_key_;
    std::string server_public_;
    std::unique_ptr<platform::ChildProcess> server_singbox_;

    std::thread flooder_;
    std::atomic<bool> flooding_{false};
    std::atomic<std::uint64_t> flood_sent_{0};

    std::thread streamer_;
    std::atomic<bool> stopping_{false};
    std::mutex rounds_lock_;
    std::condition_variable rounds_cv_;
    std::uint64_t rounds_ = 0;
    bool held_ = false;
    bool sending_ = false;
};

}  // namespace velka::test
