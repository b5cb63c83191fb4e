/*
 * Gets a session token, by reuse or by signing in, and ends the session when asked to.
 * session_token prefers the token held in the store and falls back on the stored login; reauth
 * forces that fallback by clearing the held token first. The two helpers in detail sort out a
 * failed sign-in and wipe the store's login state.
 */
#include "velka/api/session.hpp"

#include "velka/api/requests/auth.hpp"
#include "velka/common/log_store.hpp"

namespace velka::api {

namespace {

std::expected<std::string, SessionError> sign_in_with_stored_login(const ApiClient& api,
                                                                   SessionStore& store) {
    auto login = store.load_credentials();
    if (!login) return std::unexpected(SessionError{.kind = SessionError::Kind::NotAuthenticated});
    auto reply = api_desktop_auth(api, login->login, login->password, store.device_material());
    if (!reply) return std::unexpected(SessionError::failed(std::move(reply.error())));
    store.save_device_token(reply->token);
    store.set_token(reply->token);
    // Moved last, since the two store calls above still read it.
    return std::move(reply->token);
}

}  // namespace

std::string user_message(const SessionError& error) {
    switch (error.kind) {
        case SessionError::Kind::NotAuthenticated:
            return std::string(kNotAuthenticated);
        case SessionError::Kind::SessionExpired:
            return std::string(kSessionExpired);
        case SessionError::Kind::Failed:
            break;
    }
    // A Failed error without an inner ApiError yields an empty text.
    return error.error ? user_message(*error.error) : std::string();
}

std::expected<std::string, SessionError> session_token(const ApiClient& api, SessionStore& store) {
    if (auto token = store.token()) return std::move(*token);
    return sign_in_with_stored_login(api, store);
}

std::expected<std::string, SessionError> reauth(const ApiClient& api, SessionStore& store) {
    store.set_token(std::nullopt);
    return session_token(api, store);
}

namespace detail {

bool login_refused(const SessionError& error) {
    if (error.kind == SessionError::Kind::NotAuthenticated) return true;
    if (!error.error) return false;
    if (error.error->is<ApiError::Unauthorized>()) return true;
    if (const auto* api = std::get_if<ApiError::Api>(&error.error->value)) {
        // The whole 4xx range counts as a refusal, so a 403 is one, while a 503 is not.
        return api->status >= 400 && api->status <= 499;
    }
    return false;
}

// The stored login goes too: left in place, the next session_token would sign in with it again.
SessionError end_session(SessionStore& store) {
    store.delete_device_token();
    store.delete_credentials();
    store.set_token(std::nullopt);
    common::write_log_line("app", "session expired (reauth failed)");
    return {.kind = SessionError::Kind::SessionExpired};
}

}  // namespace detail

}  // namespace velka::api
