#include "velka/core/account/sign_in.hpp"

#include <optional>
#include <utility>

#include "velka/api/requests/auth.hpp"
#include "velka/common/log_store.hpp"
#include "velka/core/account/credentials.hpp"

namespace velka::core {

namespace {

// Logs `what` followed by the answered text (the log store keeps a backend's line breaks from
// forging lines), and answers that text.
std::unexpected<std::string> refused(std::string_view what, const api::ApiError& error) {
    std::string text = api::user_message(error);
    common::write_log_line("app", std::string(what) + text);
    return std::unexpected(std::move(text));
}

// The one step both sign-ins share before anything else is written: without the stored token the
// session would not survive a restart, so nothing else may change.
std::expected<void, std::string> store_device_token(AppState& state, std::string_view token) {
    auto saved = save_device_token(*state.credential_store, token);
    if (!saved) return std::unexpected("не удалось сохранить токен: " + saved.error().message);
    return {};
}

}  // namespace

std::expected<void, std::string> sign_in_with_password(AppState& state, std::string_view login,
                                                       std::string_view password, bool remember) {
    auto reply = api::api_desktop_auth(state.api, login, password, state.session.device_material());
    if (!reply) return refused("login failed: ", reply.error());
    if (auto stored = store_device_token(state, reply->token); !stored) return stored;
    // Without these only the silent re-login or the filled sign-in screen is lost.
    (void)save_credentials(*state.credential_store, login, password);
    if (remember) {
        (void)save_remembered_login(*state.credential_store, login, password);
    } else {
        (void)delete_remembered_login(*state.credential_store);
    }
    state.session_token_slot.set(std::move(reply->token));
    return {};
}

std::expected<void, std::string> exchange_sign_in_link(AppState& state, std::string_view token) {
    auto reply = api::api_desktop_auth_exchange(state.api, token, state.session.device_material());
    if (!reply) return refused("deeplink exchange failed: ", reply.error());
    if (auto stored = store_device_token(state, reply->token); !stored) return stored;
    state.session_token_slot.set(std::move(reply->token));
    return {};
}

void sign_out(AppState& state) {
    const std::optional<std::string> token = state.session_token_slot.take();
    (void)logout(state);
    if (token) (void)api::api_account_sign_out(state.api, *token);
}

}  // namespace velka::core
