#pragma once

// Signing devices in: this device's sign-in request, the sign-in that follows a registration,
// whose session is stored and put in use, and the pairing of a device by a code: a device asks
// for a pairing code and token, and the signed-in user confirms the code a TV shows.

#include <expected>
#include <string>
#include <string_view>

#include "velka/api/client.hpp"
#include "velka/api/error.hpp"
#include "velka/api/records/signin.hpp"
#include "velka/api/session.hpp"

namespace velka::api {

// POST /desktop/auth {"deviceMaterial","login","password"} without a bearer.
std::expected<DesktopAuthResponse, ApiError> api_desktop_auth(const ApiClient& api,
                                                              std::string_view login,
                                                              std::string_view password,
                                                              std::string_view device_material);

// POST /tv/pair/init {"tvDeviceId":...} without a bearer.
std::expected<TvPairInitResponse, ApiError> api_tv_pair_init(const ApiClient& api,
                                                             std::string_view device_id);

// POST /tv/pair/confirm {"code":...}, the code sent exactly as typed.
std::expected<Resp, ApiError> api_tv_pair_confirm(const ApiClient& api, std::string_view token,
                                                  std::string_view code);

// The credential-store writes of a new session, which report their failure (the session's own
// writes swallow theirs).
class NewSessionStore : public SessionStore {
  public:
    // Stores the token in "device-jwt"; the error is the credential store's own text.
    virtual std::expected<void, std::string> save_device_token_checked(std::string_view token) = 0;
    // Stores the login in "credentials"; the error is the credential store's own text.
    virtual std::expected<void, std::string> save_credentials(const StoredLogin& login) = 0;
};

// Signs in with the new account's login, stores the token and the login, and makes the token the
// session token. Fails with the sign-in's user text, or with the store's text when the token
// cannot be stored (then nothing is changed); a login that cannot be stored is not a failure.
std::expected<void, std::string> login_and_store_session(const ApiClient& api,
                                                         NewSessionStore& store,
                                                         std::string_view login,
                                                         std::string_view password);

}  // namespace velka::api
