#pragma once

// Set-up of the self-updater: it asks every backend origin the client knows, in the order backend
// requests try them, so an update is found while the built-in origin is blocked.

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace velka::api {
struct ApiClient;
}

namespace velka::core {

struct AppHandle;

// An updater instance of the framework's updater facility, used for its own check and
// download-and-install operations.
class Updater {
  public:
    virtual ~Updater() = default;
    // The manifest addresses it asks, in order.
    virtual const std::vector<std::string>& endpoints() const = 0;
};

// A fresh builder carries the facility's configuration: the configured endpoint, the public key
// of package signatures and the install mode.
class UpdaterBuilder {
  public:
    virtual ~UpdaterBuilder() = default;
    virtual std::expected<void, std::string> set_endpoints(std::vector<std::string> urls) = 0;
    virtual std::expected<std::unique_ptr<Updater>, std::string> build() = 0;
};

class UpdaterFacility {
  public:
    virtual ~UpdaterFacility() = default;
    virtual std::unique_ptr<UpdaterBuilder> builder() = 0;
};

// "{origin}{base path}/win-update?current={version}" for every candidate origin, in order; texts
// that do not parse as URLs are left out.
std::vector<std::string> update_endpoints(const std::vector<std::string>& origins,
                                          std::string_view base_path, std::string_view version);

// An updater of `facility` on `urls`; when there are none, or the facility refuses them, the
// updater of the facility's own configuration, whose failure is the error.
std::expected<std::unique_ptr<Updater>, std::string> build_updater_on(
    UpdaterFacility& facility, std::vector<std::string> urls);

// An updater on the client's candidate origins; when none forms a URL, or the facility refuses
// them, the updater of the facility's own configuration. Built anew on every call.
std::expected<std::unique_ptr<Updater>, std::string> build_ota_updater(AppHandle& app);

}  // namespace velka::core
