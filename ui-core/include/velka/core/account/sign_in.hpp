#pragma once

// Beginning and ending the session with the backend: the bodies of `login`, `deeplink_exchange`
// and `account_sign_out`. None of them runs in the session pattern: no stored token is sent to
// sign in, nothing is re-authenticated.
//
// A signed-in state lives in three places: the session token slot, "device-jwt" (the same token,
// which fills the slot at the next start) and "credentials" (the login of the silent re-login).
// "remember" only fills the sign-in screen and outlives sign-out.
//
// The failure lines of app.log carry the answered text, which may be a backend's hint; no password,
// session token or link token is ever logged.

#include <expected>
#include <string>
#include <string_view>

#include "velka/core/app_state.hpp"

namespace velka::core {

// Signs in with a login and password. On success: the token in "device-jwt", the login in
// "credentials", the login in "remember" or "remember" deleted, then the token in the slot.
// Fails with the user's text of the sign-in (logged as "login failed: {}"; nothing changed), or
// with "не удалось сохранить токен: {}" when "device-jwt" cannot be written (nothing changed, not
// logged). Failures to write "credentials" or "remember" are ignored.
std::expected<void, std::string> sign_in_with_password(AppState& state, std::string_view login,
                                                       std::string_view password, bool remember);

// Trades a sign-in link's token for a session token: "device-jwt" and the slot as above;
// "credentials" and "remember" untouched. Failures as above, logged as
// "deeplink exchange failed: {}".
std::expected<void, std::string> exchange_sign_in_link(AppState& state, std::string_view token);

// Ends the session here first (the slot emptied, "device-jwt" and "credentials" deleted, a pending
// registration forgotten, "remember" kept), then tells the backend with the token that was in the
// slot, if any; the backend's answer is not read. Closing the client while the backend is out of
// reach therefore never leaves it signed in.
void sign_out(AppState& state);

}  // namespace velka::core
