#pragma once

// The signed-in device's session: the bearer token in memory, silent sign-in with the stored
// login, and the one re-authentication of an authorized call.

#include <cstdint>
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

// Why an authorized call failed. It stays this value up to the command that answers the page,
// which makes its text last (`user_message`).
struct SessionError {
    enum class Kind : std::uint8_t {
        // No token and no stored login: nothing was sent.
        NotAuthenticated,
        // The backend refused the stored login: the device has been signed out.
        SessionExpired,
        // The request failed, or a sign-in that could not finish (the backend out of reach or
        // failing on its side).
        Failed,
    };
    Kind kind = Kind::Failed;
    // How it failed, for Failed only.
    std::optional<ApiError> error{};

    static SessionError failed(ApiError error) { return {Kind::Failed, std::move(error)}; }
    // The backend could not be reached.
    bool offline() const { return error && error->is<ApiError::Network>(); }
    bool operator==(const SessionError&) const = default;
};

// "not_authenticated", "session_expired", or the user text of the failed call.
std::string user_message(const SessionError& error);

// The token in memory, or a silent sign-in with the stored login: NotAuthenticated when no login
// is stored, else the failed sign-in.
std::expected<std::string, SessionError> session_token(const ApiClient& api, SessionStore& store);

// Forgets the token in memory and signs in again with the stored login.
std::expected<std::string, SessionError> reauth(const ApiClient& api, SessionStore& store);

namespace detail {

// Whether a failed re-login means the session cannot be renewed: no login is stored, or the
// backend refused it (as opposed to a failure to reach it or a fault on its side, after which the
// login must be kept).
bool login_refused(const SessionError& error);

// Signs the device out after a refused re-login; returns SessionExpired.
SessionError end_session(SessionStore& store);

}  // namespace detail

// Runs `call(token)` (a request function returning std::expected<T, ApiError>) with the session
// token; on 401 re-authenticates once and repeats the call once.
//
// The stored token and login are deleted only when the backend refused the stored login; when the
// re-login could not reach the backend (or it failed on the server's side) the device stays
// signed in and the error is that failure.
template <class Call>
auto call_authorized(const ApiClient& api, SessionStore& store, Call&& call)
    -> std::expected<typename std::invoke_result_t<Call&, const std::string&>::value_type,
                     SessionError> {
    using Value = typename std::invoke_result_t<Call&, const std::string&>::value_type;
    using Result = std::expected<Value, SessionError>;
    auto finish = [](auto&& outcome) -> Result {
        if (!outcome) return std::unexpected(SessionError::failed(std::move(outcome.error())));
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
    auto renewed = reauth(api, store);
    if (!renewed) {
        if (detail::login_refused(renewed.error())) {
            return std::unexpected(detail::end_session(store));
        }
        return std::unexpected(std::move(renewed.error()));
    }
    return finish(call(std::as_const(*renewed)));
}

}  // namespace velka::api
