#pragma once

// The session a new account begins with: after a registration the new login signs in, and its
// session is stored and put in use.

#include <expected>
#include <string>
#include <string_view>

#include "velka/api/client.hpp"
#include "velka/api/records/signin.hpp"
#include "velka/api/session.hpp"

namespace velka::core {

// The session's store with the two credential-store writes of a new session, which report their
// failure (the session's own writes swallow theirs).
class CheckedSessionStore : public api::SessionStore {
  public:
    // Stores the token in "device-jwt"; the error is the credential store's own text.
    virtual std::expected<void, std::string> save_device_token_checked(std::string_view token) = 0;
    // Stores the login in "credentials"; the error is the credential store's own text.
    virtual std::expected<void, std::string> save_credentials(const api::StoredLogin& login) = 0;
};

// Signs in with the new account's login, stores the token and the login, and makes the token the
// session token. Fails with the sign-in's user text, or with the store's text when the token
// cannot be stored (then nothing is changed); a login that cannot be stored is not a failure.
std::expected<void, std::string> login_and_store_session(const api::ApiClient& api,
                                                         CheckedSessionStore& store,
                                                         std::string_view login,
                                                         std::string_view password);

}  // namespace velka::core
