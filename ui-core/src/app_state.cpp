/*
 * Builds the state the application shares and adapts it to the session interface that the api
 * calls work with. build_app_state goes from brand configuration to api client to credential
 * store, stops at the first error, and then fills the session slot from the stored device token,
 * so a restart resumes the session. AppSessionStore keeps no tokens of its own: it forwards to the
 * slot and to the credential functions.
 */
#include "velka/core/app_state.hpp"

#include "velka/core/account/credentials.hpp"
#include "velka/platform/paths.hpp"

namespace velka::core {

// The copy is made under a shared lock, so readers do not block each other and the result is
// unaffected by a later set.
std::optional<std::string> TextSlot::get() const {
    std::shared_lock lock(mutex_);
    return value_;
}

void TextSlot::set(std::optional<std::string> value) {
    std::unique_lock lock(mutex_);
    value_ = std::move(value);
}

// Reading and emptying happen under one exclusive lock, so of two threads taking at once only one
// gets the text. A get followed by a set could give it to both.
std::optional<std::string> TextSlot::take() {
    std::unique_lock lock(mutex_);
    return std::exchange(value_, std::nullopt);
}

std::optional<std::string> AppSessionStore::token() const {
    return state_.session_token_slot.get();
}
void AppSessionStore::set_token(std::optional<std::string> token) {
    state_.session_token_slot.set(std::move(token));
}
std::optional<api::StoredLogin> AppSessionStore::load_credentials() {
    return core::load_credentials(*state_.credential_store);
}
void AppSessionStore::save_device_token(std::string_view token) {
    (void)core::save_device_token(*state_.credential_store, token);
}
void AppSessionStore::delete_device_token() {
    (void)core::delete_device_token(*state_.credential_store);
}
void AppSessionStore::delete_credentials() {
    (void)core::delete_credentials(*state_.credential_store);
}
std::string AppSessionStore::device_material() {
    return core::device_material();
}
// Reports the failure that save_device_token drops; login_and_store_session depends on it to stop
// before the session changes.
std::expected<void, std::string> AppSessionStore::save_device_token_checked(
    std::string_view token) {
    auto saved = core::save_device_token(*state_.credential_store, token);
    if (!saved) return std::unexpected(std::move(saved.error().message));
    return {};
}
std::expected<void, std::string> AppSessionStore::save_credentials(const api::StoredLogin& login) {
    auto saved = core::save_credentials(*state_.credential_store, login.login, login.password);
    if (!saved) return std::unexpected(std::move(saved.error().message));
    return {};
}

// session refers back to this object, so an AppState has to stay at one address; build_app_state
// creates it on the heap and hands out the pointer.
AppState::AppState(common::BrandConfig brand, api::ApiClient client,
                   std::shared_ptr<platform::CredentialStore> store)
    : brand_config(std::move(brand)),
      api(std::move(client)),
      credential_store(std::move(store)),
      wg_generation(std::make_shared<std::atomic<std::uint64_t>>(0)),
      wg_lock(std::make_shared<WgLockCell>()),
      speedtest_stop(std::make_shared<std::atomic<bool>>(false)),
      session(*this) {}

// An empty brand_toml selects the configuration compiled into the program.
std::expected<common::BrandConfig, std::string> load_brand_config(const AppStateOptions& options) {
    auto brand = common::parse_brand_config(options.brand_toml.empty()
                                                ? common::compiled_brand_toml()
                                                : std::string_view(options.brand_toml));
    if (!brand) return std::unexpected("valid velka.toml: " + brand.error());
    return brand;
}

std::expected<std::unique_ptr<AppState>, std::string> build_app_state(
    const AppStateOptions& options) {
    auto brand = load_brand_config(options);
    if (!brand) return std::unexpected(brand.error());
    const auto resolver_file = platform::product_dir() / "backend_resolver.json";
    auto client = api::build_api_client(*brand, resolver_file, options.api_options);
    if (!client) return std::unexpected("build api client: " + api::describe(client.error()));
    auto store =
        options.credential_store ? options.credential_store : platform::make_credential_store();
    // The store is copied in and not moved, as the next line still reads through it.
    auto state = std::make_unique<AppState>(std::move(*brand), std::move(*client), store);
    state->session_token_slot.set(load_device_token(*store));
    state->blocklist_downloads = options.blocklist_downloads;
    state->tunnel_links = options.tunnel_links;
    state->web_options = options.web_options;
    return state;
}

}  // namespace velka::core
