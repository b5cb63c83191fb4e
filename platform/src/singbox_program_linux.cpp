/*
 * Looks for the sing-box program in a fixed order of places and returns the first that exists, or
 * the list of paths tried.
 */
#include "velka/platform/singbox_program.hpp"

#include <cstdlib>
#include <vector>

namespace velka::platform {

SingboxPlaces singbox_places(std::filesystem::path service_dir) {
    SingboxPlaces places;
    // A relative value is ignored, so the result never depends on the working folder.
    if (const char* dir = std::getenv("VELKA_SINGBOX_DIR"); dir && dir[0] == '/')
        places.env_dir = dir;
    places.service_dir = std::move(service_dir);
    return places;
}

std::expected<std::filesystem::path, std::string> find_singbox(const SingboxPlaces& places) {
    std::vector<std::filesystem::path> candidates;
    if (places.env_dir) candidates.push_back(*places.env_dir / kSingboxName);
    candidates.push_back(places.system_program);
    if (!places.service_dir.empty()) {
        candidates.push_back(places.service_dir / kSingboxName);
        candidates.push_back(places.service_dir / "resources" / kSingboxName);
    }
    std::string searched;
    for (const auto& candidate : candidates) {
        if (!candidate.is_absolute()) continue;
        std::error_code ec;
        // symlink_status looks at the link itself, so a link whose target is missing still counts
        // as found and ends the search. Relative candidates are skipped above and do not appear in
        // the error's list.
        if (std::filesystem::exists(std::filesystem::symlink_status(candidate, ec)))
            return candidate;
        searched += searched.empty() ? candidate.string() : ", " + candidate.string();
    }
    return std::unexpected(std::move(searched));
}

}  // namespace velka::platform
