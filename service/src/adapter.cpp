/*
 * Deletes a network link by name through `ip` and reads a link's byte counts from its files under
 * `sys_class_net`. Both check the name first, since it becomes part of a path there. A link that
 * is not there is an ordinary case: no command is run, or empty counters come back.
 */
#include "velka/service/adapter.hpp"

#include <fmt/format.h>

#include <charconv>
#include <fstream>
#include <optional>

#include "velka/service/service_log.hpp"

namespace velka::service {
namespace {

std::optional<std::uint64_t> read_counter(const std::filesystem::path& file) {
    std::ifstream in(file);
    std::string text;
    if (!std::getline(in, text)) return std::nullopt;
    std::uint64_t value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // The whole first line must be the number: "123" gives 123, while "12x", an empty line or a
    // value past 64 bits gives none.
    if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
    return value;
}

// A link name is one path component; anything else never names a link.
bool plausible_link_name(std::string_view name) {
    // Linux keeps a link name in 16 bytes with its final NUL, so 15 characters is the longest.
    return !name.empty() && name.size() < 16 && name != "." && name != ".." &&
           name.find('/') == std::string_view::npos;
}

}  // namespace

void remove_leftover_adapter(platform::ProcessRunner& runner, std::string_view name,
                             const std::filesystem::path& sys_class_net) {
    std::error_code ec;
    if (!plausible_link_name(name) || !std::filesystem::exists(sys_class_net / name, ec)) return;
    auto r =
        runner.run_capture({"ip", "link", "delete", std::string(name)}, std::chrono::seconds(10));
    if (r && r->status.success())
        log_service(fmt::format("wintun: removed leftover adapter '{}'", name));
}

AdapterCounters read_adapter_counters(std::string_view name,
                                      const std::filesystem::path& sys_class_net) {
    if (!plausible_link_name(name)) return {};
    const auto stats = sys_class_net / name / "statistics";
    const auto rx = read_counter(stats / "rx_bytes");
    const auto tx = read_counter(stats / "tx_bytes");
    if (!rx || !tx) return {};
    return {*rx, *tx};
}

}  // namespace velka::service
