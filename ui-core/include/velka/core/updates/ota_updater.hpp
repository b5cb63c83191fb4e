#pragma once

// Set-up of the self-updater: it asks every backend origin the client knows, in the order backend
// requests try them, so an update is found while the built-in origin is blocked.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velka::api {
struct ApiClient;
}

namespace velka::core {

struct AppHandle;

// A newer version that an update endpoint offers for this system.
struct UpdateOffer {
    std::string version{};
    // The running version.
    std::string current{};
    // The release notes; empty when there are none.
    std::string notes{};
    // Only the JSON literal true in the manifest marks an update required.
    bool required = false;
    // The package (https) and its minisign signature file, base64-encoded as the manifest has it.
    std::string url{};
    std::string signature{};
};

// What a download reports while it runs, on the download's thread.
struct DownloadObserver {
    // Each piece received: its length and the length the server announced, if any.
    std::function<void(std::uint64_t piece, std::optional<std::uint64_t> total)> on_piece;
    // Once, when the whole package has arrived (before its signature is checked).
    std::function<void()> on_complete;
};

// A downloaded package whose signature has been verified, in a private folder of its own that is
// removed, with the package, when this object ends.
class DownloadedUpdate {
  public:
    virtual ~DownloadedUpdate() = default;
    virtual const std::filesystem::path& package() const = 0;
    // The signature as the manifest gave it, for the installer's own check.
    virtual const std::string& signature() const = 0;
    virtual const std::string& version() const = 0;
};

// An updater instance of the updater facility.
class Updater {
  public:
    virtual ~Updater() = default;
    // The manifest addresses it asks, in order.
    virtual const std::vector<std::string>& endpoints() const = 0;
    // Asks the endpoints in order until one answers: an offer, nothing when there is no newer
    // version for this system, or the error text of the last endpoint that failed.
    virtual std::expected<std::optional<UpdateOffer>, std::string> check() = 0;
    // Downloads the offer's package into a private file and verifies its signature; nothing of it
    // is handed on before that. The error is a text for the user.
    virtual std::expected<std::unique_ptr<DownloadedUpdate>, std::string> download(
        const UpdateOffer& offer, const DownloadObserver& observer) = 0;
    // Hands a verified package to the system's installer.
    virtual std::expected<void, std::string> install(const DownloadedUpdate& update) = 0;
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
