#include "velka/api/requests/auth.hpp"

#include "velka/api/records/request_bodies.hpp"
#include "velka/api/request_frame.hpp"

namespace velka::api {

namespace {

struct TvPairInitBody {
    std::string tv_device_id;

    static constexpr std::string_view json_name = "TvPairInitBody";
    static constexpr auto json_fields =
        std::make_tuple(json::field("tvDeviceId", &TvPairInitBody::tv_device_id));
};

}  // namespace

std::expected<DesktopAuthResponse, ApiError> api_desktop_auth(const ApiClient& api,
                                                              std::string_view login,
                                                              std::string_view password,
                                                              std::string_view device_material) {
    const LoginRequest body{std::string(device_material), std::string(login),
                            std::string(password)};
    return fetch<DesktopAuthResponse>(api,
                                      post_request("/desktop/auth", kNoBearer, json::encode(body)));
}

std::expected<TvPairInitResponse, ApiError> api_tv_pair_init(const ApiClient& api,
                                                             std::string_view device_id) {
    return fetch<TvPairInitResponse>(
        api, post_request("/tv/pair/init", kNoBearer,
                          json::encode(TvPairInitBody{std::string(device_id)})));
}

std::expected<Resp, ApiError> api_tv_pair_confirm(const ApiClient& api, std::string_view token,
                                                  std::string_view code) {
    return fetch<Resp>(
        api, post_request("/tv/pair/confirm", token, json::encode(CodeBody{std::string(code)})));
}

std::expected<void, std::string> login_and_store_session(const ApiClient& api,
                                                         NewSessionStore& store,
                                                         std::string_view login,
                                                         std::string_view password) {
    const std::string device = store.device_material();
    auto signed_in = api_desktop_auth(api, login, password, device);
    if (!signed_in) return std::unexpected(user_message(signed_in.error()));
    std::string& token = signed_in->token;
    if (auto saved = store.save_device_token_checked(token); !saved) {
        return std::unexpected(std::move(saved.error()));
    }
    // Without the stored login only the silent re-login is lost; the session itself works.
    (void)store.save_credentials(StoredLogin{std::string(login), std::string(password)});
    store.set_token(std::move(token));
    return {};
}

}  // namespace velka::api
