#include "velka/core/updates/ota_updater.hpp"

#include <fmt/format.h>

#include "velka/api/client.hpp"
#include "velka/api/url.hpp"
#include "velka/common/app_version.hpp"
#include "velka/core/app_handle.hpp"
#include "velka/core/app_state.hpp"

namespace velka::core {

std::vector<std::string> update_endpoints(const std::vector<std::string>& origins,
                                          std::string_view base_path, std::string_view version) {
    std::vector<std::string> urls;
    for (const auto& origin : origins) {
        // The version is not percent-encoded: it is digits and dots. The backend offers updates
        // to this client on its Windows client's path; its answers depend on it.
        if (auto url = api::parse_url(
                fmt::format("{}{}/win-update?current={}", origin, base_path, version)))
            urls.push_back(std::move(url->serialized));
    }
    return urls;
}

std::expected<std::unique_ptr<Updater>, std::string> build_updater_on(
    UpdaterFacility& facility, std::vector<std::string> urls) {
    if (!urls.empty()) {
        // A refusal or a failed build here is dropped: the configured endpoint still works.
        auto builder = facility.builder();
        if (builder->set_endpoints(std::move(urls))) {
            if (auto updater = builder->build()) return updater;
        }
    }
    return facility.builder()->build();
}

std::expected<std::unique_ptr<Updater>, std::string> build_ota_updater(AppHandle& app) {
    const api::ApiClient& client = app.state.api;
    return build_updater_on(app.updater, update_endpoints(api::client_candidates(client),
                                                          client.base_path, common::kAppVersion));
}

}  // namespace velka::core
