/*
 * Signs in with a login and password and makes the answered token both the stored and the current
 * one. The store comes first: if the token cannot be saved, the function returns before set_token
 * and the current session token is unchanged.
 */
#include "velka/core/account/session_setup.hpp"

#include <utility>

#include "velka/api/requests/auth.hpp"

namespace velka::core {

std::expected<void, std::string> login_and_store_session(const api::ApiClient& api,
                                                         CheckedSessionStore& store,
                                                         std::string_view login,
                                                         std::string_view password) {
    const std::string device = store.device_material();
    auto signed_in = api::api_desktop_auth(api, login, password, device);
    if (!signed_in) return std::unexpected(api::user_message(signed_in.error()));
    std::string& token = signed_in->token;
    if (auto saved = store.save_device_token_checked(token); !saved) {
        return std::unexpected(std::move(saved.error()));
    }
    // Without the stored login only the silent re-login is lost; the session itself works.
    (void)store.save_credentials(api::StoredLogin{std::string(login), std::string(password)});
    // The move empties the reply's token, so it has to follow the save that reads it.
    store.set_token(std::move(token));
    return {};
}

}  // namespace velka::core
