#pragma once

// The updater facility of this client: update manifests from the backend's origins over its pinned
// transport, packages from any https host with Web PKI (the minisign signature, checked against
// the compiled-in key, is what protects them), verified before anything is handed to the
// installer.
//
// Manifest: a 200 answer holds {"version": semantic version, "notes": text or null, "required",
// "targets": {"linux-x86_64": {"url": https URL, "signature": base64 minisign file}}}; unknown
// keys are ignored; 204 means no update. A refused connection, a time-out, another status or an
// unreadable manifest moves on to the next endpoint.
// Download: into a fresh mkdtemp folder under `updates_dir` (a private 0700 folder of this user),
// as a new 0600 file; https only, no redirects, at most kMaxPackageBytes (announced and received).

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "velka/api/web_client.hpp"
#include "velka/core/updates/ota_updater.hpp"
#include "velka/core/updates/update_installer.hpp"

namespace velka::api {
class HttpClient;
}

namespace velka::common::json {
class Value;
}

namespace velka::core {

inline constexpr std::uint64_t kMaxPackageBytes = 512ull * 1024 * 1024;

// The longest a package download may take, from its first connect to its last byte: the build
// setting VELKA_UPDATE_DOWNLOAD_MINUTES.
std::chrono::minutes package_download_limit();
inline constexpr std::string_view kUpdateTarget = "linux-x86_64";

// The updater settings of the application context.
struct UpdaterSettings {
    // The configured endpoint; "{{current_version}}" stands for the running version.
    std::string endpoint;
    // The base64 of a minisign public-key file.
    std::string public_key;
    // "passive": the installer asks no questions.
    std::string install_mode = "passive";
};

struct UpdaterParts {
    // The backend's pinned transport (manifest endpoints are backend origins).
    std::shared_ptr<api::HttpClient> manifest_transport;
    // The Web-PKI client for the package host, asked for when a download starts (setting one up
    // reads every trust anchor, which start-up need not pay for).
    std::function<std::expected<std::shared_ptr<api::WebClient>, std::string>()> package_client;
    std::shared_ptr<UpdateInstaller> installer;
    // The product folder's "updates" folder.
    std::filesystem::path updates_dir;
    std::string current_version;
    // A download ends below this speed, and in any case once its time is up.
    api::LowSpeedLimit low_speed{};
    std::chrono::milliseconds package_time_limit = package_download_limit();
};

// Whether a manifest marks its update required: only a top-level "required" that is the JSON
// `true` counts; the string "true", a number or a missing key do not.
bool update_required(const common::json::Value& manifest);

// The base64 of this build's minisign public-key file, the only key packages are checked with.
std::string_view compiled_update_key();

// Builders fail ("ключ обновлений повреждён: …") when the public key is not a minisign key.
std::unique_ptr<UpdaterFacility> make_manifest_updater_facility(UpdaterSettings settings,
                                                                UpdaterParts parts);

struct AppState;

// The facility of the running client: manifests over the backend transport of `state`, packages
// through a Web-PKI client, this build's key, the product folder's "updates" folder, the running
// version.
std::unique_ptr<UpdaterFacility> make_client_updater_facility(
    const AppState& state, UpdaterSettings settings, std::shared_ptr<UpdateInstaller> installer);

}  // namespace velka::core
