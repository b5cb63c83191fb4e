#include "velka/platform/loopback_listener.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <span>
#include <sstream>
#include <string>
#include <string_view>

namespace velka::platform {
namespace {

constexpr std::string_view kListenState = "0A";  // TCP_LISTEN

// Whether a listener on `address`, as the tables write it, takes a connection to 127.0.0.1: each
// 32-bit word is written in hexadecimal as the machine holds it in memory.
bool serves_loopback(std::string_view address) {
    // Eight hexadecimal digits are an IPv4 address, 32 an IPv6 address.
    if (address.size() != 8 && address.size() != 32) return false;
    std::array<unsigned char, 16> bytes{};
    for (std::size_t word = 0; word * 8 < address.size(); ++word) {
        std::uint32_t value = 0;
        const char* first = address.data() + word * 8;
        const auto [end, error] = std::from_chars(first, first + 8, value, 16);
        if (error != std::errc() || end != first + 8) return false;
        std::memcpy(bytes.data() + word * 4, &value, 4);
    }
    constexpr std::array<unsigned char, 4> kLoopback = {127, 0, 0, 1};
    constexpr std::array<unsigned char, 4> kAny = {0, 0, 0, 0};
    const auto first4 = std::span(bytes).first<4>();
    if (address.size() == 8)
        return std::ranges::equal(first4, kLoopback) || std::ranges::equal(first4, kAny);
    // ::, or 127.0.0.1 mapped (::ffff:127.0.0.1).
    constexpr std::array<unsigned char, 12> kMapped = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    const auto head = std::span(bytes).first<12>();
    const auto tail = std::span(bytes).last<4>();
    return std::ranges::all_of(bytes, [](unsigned char b) { return b == 0; }) ||
           (std::ranges::equal(head, kMapped) && std::ranges::equal(tail, kLoopback));
}

// The inodes of the listening sockets in `table` (/proc/net/tcp or tcp6) that take a connection
// to 127.0.0.1:`port`.
void listeners_in(const char* table, std::uint16_t port, std::set<std::string>& inodes) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // the heading
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
        // The inode is the tenth field; a line with fewer is skipped.
        if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >>
              timeout >> inode))
            continue;
        const auto colon = local.find(':');
        if (colon == std::string::npos || state != kListenState) continue;
        unsigned value = 0;
        // Unlike the address, the port is written as a plain number: 1F90 is 8080 on any machine.
        const std::string_view hex_port = std::string_view(local).substr(colon + 1);
        const auto [end, error] =
            std::from_chars(hex_port.data(), hex_port.data() + hex_port.size(), value, 16);
        if (error != std::errc() || end != hex_port.data() + hex_port.size() || value != port)
            continue;
        if (serves_loopback(std::string_view(local).substr(0, colon))) inodes.insert(inode);
    }
}

}  // namespace

LoopbackListener loopback_listener(int pid, std::uint16_t port) {
    std::set<std::string> listening;
    listeners_in("/proc/net/tcp", port, listening);
    listeners_in("/proc/net/tcp6", port, listening);
    // Settled before the process is looked at, so None says nothing about whether the pid exists.
    if (listening.empty()) return LoopbackListener::None;

    // A descriptor that cannot be read counts as not the process's: the answer is then Other.
    std::set<std::string> own;
    std::error_code ec;
    // If the directory cannot be opened, the loop is skipped and no socket counts as the process's
    // own.
    std::filesystem::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", ec);
    for (; !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
        std::error_code unreadable;
        const std::string target = std::filesystem::read_symlink(it->path(), unreadable);
        // The prefix takes 8 characters and the bracket one: "socket:[12345]" has 14, so 5 are
        // kept from position 8, giving "12345", the form the tables use.
        if (!unreadable && target.starts_with("socket:[") && target.ends_with("]"))
            own.insert(target.substr(8, target.size() - 9));
    }
    // Several sockets can match one port, such as one for IPv4 and one for IPv6; a single one not
    // found in the process is enough for Other.
    const bool all_own = std::ranges::all_of(
        listening, [&own](const std::string& inode) { return own.contains(inode); });
    return all_own ? LoopbackListener::Process : LoopbackListener::Other;
}

}  // namespace velka::platform
