/*
 * Looks for sing-box in the places derived from the service program's folder, and words a failed
 * search for the user.
 */
#include "velka/core/service_link/singbox_lookup.hpp"

#include "velka/core/service_link/service_control.hpp"

namespace velka::core {

SingboxPlaces singbox_places() {
    // A relative path means the service wasn't found; an empty folder is passed on then.
    const auto service = service_exe_path(ServiceControl{});
    return platform::singbox_places(service.is_absolute() ? service.parent_path()
                                                          : std::filesystem::path());
}

std::expected<std::filesystem::path, std::string> find_singbox_exe(const SingboxPlaces& places) {
    auto found = platform::find_singbox(places);
    if (found) return *found;
    return std::unexpected("sing-box не найден: " + found.error());
}

}  // namespace velka::core
