#pragma once

// The signed-in device's session: the bearer token in memory, silent sign-in with the stored
// login, and the one re-authentication of an authorized call.

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "velka/api/client.hpp"
#include "velka/api/error.hpp"
#include "velka/api/records/signin.hpp"

namespace velka::api {

// What the session needs of the client's state and credential store; the client core implements
// it over its token slot (an optional token behind a reader-writer lock) and the credential store.
class SessionStore {
  public:
    virtual ~SessionStore() = default;

    // The token slot: a copy under the read lock; replaced (or cleared) under the write lock.
    virtual std::optional<std::string> token() const = 0;
    virtual void set_token(std::optional<std::string> token) = 0;

    // The credential store entries "credentials" and "device-jwt". Failures to save or delete are
    // the implementation's to swallow; a missing or unreadable login reads as none.
    virtual std::optional<StoredLogin> load_credentials() = 0;
    virtual void save_device_token(std::string_view token) = 0;
    virtual void delete_device_token() = 0;
    virtual void delete_credentials() = 0;

    // The device identifier sent as "deviceMaterial".
    virtual std::string device_material() = 0;
};

inline constexpr std::string_view kNotAuthenticated = "not_authenticated";
inline constexpr std::string_view kSessionExpired = "session_expired";

// The token in memory, or a silent sign-in with the stored login. The error is
// "not_authenticated" when no login is stored, else the user text of the failed sign-in.
std::expected<std::string, std::string> session_token(const ApiClient& api, SessionStore& store);

// Forgets the token in memory and signs in again with the stored login.
std::expected<std::string, std::string> reauth(const ApiClient& api, SessionStore& store);

namespace detail {

struct ReauthFailure {
    std::string text;
    // The backend refused the stored login (or there is none): the session cannot be renewed.
    bool refused = false;
};

std::expected<std::string, ReauthFailure> reauth_classified(const ApiClient& api,
                                                            SessionStore& store);

// Signs the device out after a refused re-login; returns "session_expired".
std::string end_session(SessionStore& store);

}  // namespace detail

// Runs `call(token)` (a request function returning std::expected<T, ApiError>) with the session
// token; on 401 re-authenticates once and repeats the call once. Errors come back as the user's
// text or as "not_authenticated" / "session_expired".
//
// The stored token and login are deleted only when the backend refused the stored login; when the
// re-login could not reach the backend (or it failed on the server's side) the device stays
// signed in and the error is that failure's user text.
template <class Call>
auto call_authorized(const ApiClient& api, SessionStore& store, Call&& call)
    -> std::expected<typename std::invoke_result_t<Call&, const std::string&>::value_type,
                     std::string> {
    using Value = typename std::invoke_result_t<Call&, const std::string&>::value_type;
    using Result = std::expected<Value, std::string>;
    auto finish = [](auto&& outcome) -> Result {
        if (!outcome) return std::unexpected(user_message(outcome.error()));
        if constexpr (std::is_void_v<Value>) {
            return {};
        } else {
            return std::move(*outcome);
        }
    };

    auto token = session_token(api, store);
    if (!token) return std::unexpected(std::move(token.error()));
    auto first = call(std::as_const(*token));
    if (first || !first.error().template is<ApiError::Unauthorized>()) {
        return finish(std::move(first));
    }
    auto renewed = detail::reauth_classified(api, store);
    if (!renewed) {
        if (renewed.error().refused) return std::unexpected(detail::end_session(store));
        return std::unexpected(std::move(renewed.error().text));
    }
    return finish(call(std::as_const(*renewed)));
}

}  // namespace velka::api
