#pragma once

// The client's one record of shared state: created once at start-up and shared by every command
// and background task for the life of the process.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "velka/api/client.hpp"
#include "velka/api/session.hpp"
#include "velka/api/web_client.hpp"
#include "velka/common/branding.hpp"
#include "velka/core/account/session_setup.hpp"
#include "velka/core/servers/location_book.hpp"
#include "velka/core/shell/page_errors.hpp"
#include "velka/core/tunnel/blocklist.hpp"
#include "velka/core/tunnel/tunnel_links.hpp"
#include "velka/platform/credential_store.hpp"

namespace velka::core {

// An optional text behind a reader-writer lock; readers get copies.
class TextSlot {
  public:
    std::optional<std::string> get() const;
    void set(std::optional<std::string> value);
    // The value, leaving the slot empty.
    std::optional<std::string> take();

  private:
    mutable std::shared_mutex mutex_;
    std::optional<std::string> value_;
};

// The WireGuard session this client holds, if any.
struct WgLock {
    bool held = false;
    std::optional<std::int64_t> user_service_id;
};

struct WgLockCell {
    std::mutex mutex;
    WgLock lock;
    // Signalled whenever the generation counter moves (advance_wg_generation), so that a
    // superseded heartbeat ends at once rather than holding a worker for the rest of its wait.
    std::condition_variable generation_changed;
};

struct AppState;

// The session's view of the state: the token slot and the credential store.
class AppSessionStore final : public CheckedSessionStore {
  public:
    explicit AppSessionStore(AppState& state) : state_(state) {}
    std::optional<std::string> token() const override;
    void set_token(std::optional<std::string> token) override;
    std::optional<api::StoredLogin> load_credentials() override;
    void save_device_token(std::string_view token) override;
    void delete_device_token() override;
    void delete_credentials() override;
    std::string device_material() override;
    std::expected<void, std::string> save_device_token_checked(std::string_view token) override;
    std::expected<void, std::string> save_credentials(const api::StoredLogin& login) override;

  private:
    AppState& state_;
};

struct AppState {
    AppState(common::BrandConfig brand, api::ApiClient client,
             std::shared_ptr<platform::CredentialStore> store);
    AppState(const AppState&) = delete;
    AppState& operator=(const AppState&) = delete;

    const common::BrandConfig brand_config;
    const api::ApiClient api;
    // Where the user's secrets live ("device-jwt", "remember", "credentials").
    const std::shared_ptr<platform::CredentialStore> credential_store;
    // Shared cells: tasks keep their own references and may outlive the command that started them.
    const std::shared_ptr<std::atomic<std::uint64_t>> wg_generation;
    const std::shared_ptr<WgLockCell> wg_lock;
    const std::shared_ptr<std::atomic<bool>> speedtest_stop;
    TextSlot session_token_slot;
    // The pairing token of a registration that waits for its e-mail code, the bearer of the
    // sign-up requests only. Kept out of the session slot: there every session request would send
    // it, and a re-login would overwrite it before the code is confirmed.
    TextSlot registration_token_slot;
    TextSlot pending_deeplink;
    // Where block lists are downloaded from.
    BlocklistDownloads blocklist_downloads;
    // The service's socket and start, and the pace of the tunnel's waits.
    TunnelLinks tunnel_links;
    // The service's questions asked over and over (the watch's status, the traffic counters), on
    // one kept connection to the socket of `tunnel_links.pipe`.
    PipeSession service_queries;
    // For `call_authorized`, `session_token` and `reauth`.
    AppSessionStore session;
    // The base of every client for hosts outside the backend (tests add their root and map the
    // host names onto loopback).
    api::WebClientOptions web_options;
    // The page's faults on their way into the log "app", at a bounded rate.
    PageErrorLog page_errors;
    // The names of the locations the backend listed, by code.
    LocationBook locations;
};

struct AppStateOptions {
    // Empty: the branding text compiled into the program.
    std::string brand_toml;
    // Null: the store of this system (Secret Service, else sealed files).
    std::shared_ptr<platform::CredentialStore> credential_store;
    api::ApiClientOptions api_options;
    // The build's list addresses unless a test points them elsewhere.
    BlocklistDownloads blocklist_downloads;
    // The product's service and timing unless a test points them elsewhere.
    TunnelLinks tunnel_links;
    // The Web-PKI client's options for outside hosts unless a test points them elsewhere.
    api::WebClientOptions web_options;
};

// The branding record the options name (the compiled-in text unless a test gives its own); fails
// with "valid velka.toml: ...". The window's context is built from it before the state is.
std::expected<common::BrandConfig, std::string> load_brand_config(const AppStateOptions& options);

// Builds the state: the branding record, the backend client with its resolver file in the product
// folder, and the session token from the credential store (absent when it cannot be read). Fails
// with "valid velka.toml: ..." or "build api client: ...", after which the client must stop.
std::expected<std::unique_ptr<AppState>, std::string> build_app_state(
    const AppStateOptions& options = {});

}  // namespace velka::core
