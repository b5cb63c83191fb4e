#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

namespace velka::service {

// The name sing-box gives the tunnel link; the adapter clean-up, the counters and the kill
// switch (which lets the link's traffic out) look for it.
inline constexpr std::string_view kAdapterName = "VelkaVPN";

// sing-box puts a mark on all its own traffic (the tunnel's carrier, its DNS), by which the kill
// switch lets that traffic out; only a process with CAP_NET_ADMIN can set a mark. Each run gets a
// mark of its own: this in the upper half, a random lower half (`fresh_singbox_mark`).
inline constexpr std::uint32_t kSingboxMarkTag = 0x564b0000;

// A mark for the next run of sing-box, never `last`'s: a socket an ended run marked matches no
// later run's exemption (but for the one in 65,535 the lower half repeats).
std::uint32_t fresh_singbox_mark(std::uint32_t last);

// What the service does with the members of a configuration that reach beyond the tunnel: files
// sing-box writes, serves or reads, and what it would do to the machine. sing-box runs contained
// (singbox_launch.hpp); these rules are the second layer, so that no member the service cannot
// place ever reaches it.
struct ConfigPolicy {
    // sing-box's working folder: every member naming a file or folder that sing-box writes (cache
    // file, geo databases) is pointed here, whatever the client sent; a log output is dropped, so
    // sing-box's log goes to its standard error, which the service keeps in "singbox.log".
    std::filesystem::path work_dir;
    // Copies a file the configuration reads (rule sets, certificates, keys) into the service's
    // folder and answers the copy's path, or the reason it was refused.
    std::function<std::expected<std::string, std::string>(const std::string& source)> copy_in;
    // Told of each member the service turned off without refusing the configuration, for the log.
    std::function<void(std::string_view note)> note;
    // The mark of this run (`route.default_mark`), whatever the client sent.
    std::uint32_t mark = kSingboxMarkTag;
};

// A configuration as sing-box gets it.
struct AdaptedConfig {
    std::string text;
    // It holds a rule by program (`process_name`, `process_path`, `process_path_regex`,
    // `package_name`, `user` or `user_id` in a rule, or `route.find_process`): sing-box then
    // finds the program of each connection in the /proc/<pid>/fd of its user's processes.
    // Rule sets are files of their own, never looked into: a rule by program there finds nothing
    // unless the configuration has one too.
    bool finds_programs = false;
};

// Rewrites a client's sing-box configuration for this machine's tunnel (stack, strict routing,
// the "wg-out" detour of WireGuard endpoints; whatever the client sent, the link name and the
// mark that the kill switch relies on), applies `policy` to its members, and
// writes it back compact with sorted keys. Members are matched as sing-box matches them, without
// regard to case; every member named "...path", "...directory", "...file" or "...files" is a file
// or is known not to be one, and any other is refused.
// Errors: "parse: {}" or "path: {member}: {reason}".
std::expected<AdaptedConfig, std::string> adapt_singbox_config(std::string_view text,
                                                               const ConfigPolicy& policy);

}  // namespace velka::service
