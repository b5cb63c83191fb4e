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

// The mark sing-box puts on all its own traffic (the tunnel's carrier, its DNS), by which the
// kill switch lets that traffic out. Only a process with CAP_NET_ADMIN can set a mark.
inline constexpr std::uint32_t kSingboxMark = 0x564b;

// Where the files of a configuration go. sing-box runs as root, so no file it writes, serves or
// reads is left where the client's configuration says.
struct SingboxFiles {
    // sing-box's working folder, root's own: every member naming a file or folder that sing-box
    // writes or serves (cache file, controller UI, geo databases, certificates it obtains) is
    // pointed here, whatever the client sent; a log output is dropped, so sing-box's log goes to
    // its standard error, which the service keeps in "singbox.log".
    std::filesystem::path work_dir;
    // Copies a file the configuration reads (rule sets, certificates, keys) into the service's
    // folder and answers the copy's path, or the reason it was refused.
    std::function<std::expected<std::string, std::string>(const std::string& source)> copy_in;
};

// Rewrites a client's sing-box configuration for this machine's tunnel (stack, strict routing,
// the "wg-out" detour of WireGuard endpoints; whatever the client sent, the link name and the
// mark that the kill switch relies on), places its files as `files` says, and
// writes it back compact with sorted keys. Members are matched as sing-box matches them, without
// regard to case; every member named "...path" or "...directory" is a file or is known not to be
// one, and any other is refused.
// Errors: "parse: {}", "serialize: {}" or "path: {member}: {reason}".
std::expected<std::string, std::string> adapt_singbox_config(std::string_view text,
                                                             const SingboxFiles& files);

}  // namespace velka::service
