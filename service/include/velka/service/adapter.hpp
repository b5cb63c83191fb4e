#pragma once

#include <cstdint>
#include <filesystem>
#include <string_view>

#include "velka/platform/process.hpp"

namespace velka::service {

struct AdapterCounters {
    std::uint64_t rx_bytes = 0;
    std::uint64_t tx_bytes = 0;
};

// Deletes a link of this name left behind by an earlier sing-box, so that the next one can
// create it. Silent when there is none or the delete fails; logs the removal.
void remove_leftover_adapter(platform::ProcessRunner& runner, std::string_view name,
                             const std::filesystem::path& sys_class_net = "/sys/class/net");

// Bytes received and sent on the link; (0, 0) whenever anything fails. Takes no lock.
AdapterCounters read_adapter_counters(
    std::string_view name, const std::filesystem::path& sys_class_net = "/sys/class/net");

}  // namespace velka::service
