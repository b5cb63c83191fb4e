#include "velka/api/session.hpp"

#include "velka/api/requests/auth.hpp"
#include "velka/common/log_store.hpp"

namespace velka::api {

namespace {

// Whether a failed sign-in means the backend turned the stored login down, as opposed to a
// failure to reach it or a fault on its side (after which the login must be kept).
bool login_refused(const ApiError& error) {
    if (error.is<ApiError::Unauthorized>()) return true;
    if (const auto* api = std::get_if<ApiError::Api>(&error.value)) {
        return api->status >= 400 && api->status <= 499;
    }
    return false;
}

std::expected<std::string, detail::ReauthFailure> sign_in_with_stored_login(const ApiClient& api,
                                                                            SessionStore& store) {
    auto login = store.load_credentials();
    if (!login) return std::unexpected(detail::ReauthFailure{std::string(kNotAuthenticated), true});
    auto reply = api_desktop_auth(api, login->login, login->password, store.device_material());
    if (!reply) {
        return std::unexpected(
            detail::ReauthFailure{user_message(reply.error()), login_refused(reply.error())});
    }
    store.save_device_token(reply->token);
    store.set_token(reply->token);
    return std::move(reply->token);
}

std::expected<std::string, detail::ReauthFailure> token_or_sign_in(const ApiClient& api,
                                                                   SessionStore& store) {
    if (auto token = store.token()) return std::move(*token);
    return sign_in_with_stored_login(api, store);
}

std::expected<std::string, std::string> text_only(
    std::expected<std::string, detail::ReauthFailure> result) {
    if (!result) return std::unexpected(std::move(result.error().text));
    return std::move(*result);
}

}  // namespace

std::expected<std::string, std::string> session_token(const ApiClient& api, SessionStore& store) {
    return text_only(token_or_sign_in(api, store));
}

std::expected<std::string, std::string> reauth(const ApiClient& api, SessionStore& store) {
    return text_only(detail::reauth_classified(api, store));
}

namespace detail {

std::expected<std::string, ReauthFailure> reauth_classified(const ApiClient& api,
                                                            SessionStore& store) {
    store.set_token(std::nullopt);
    return token_or_sign_in(api, store);
}

std::string end_session(SessionStore& store) {
    store.delete_device_token();
    store.delete_credentials();
    store.set_token(std::nullopt);
    common::write_log_line("app", "session expired (reauth failed)");
    return std::string(kSessionExpired);
}

}  // namespace detail

}  // namespace velka::api
