#include "velka/core/account/registration.hpp"

#include "velka/api/requests/account.hpp"
#include "velka/api/requests/auth.hpp"

namespace velka::core {

std::string_view registration_word(Registration outcome) {
    switch (outcome) {
        case Registration::Code:
            return "code";
        case Registration::Done:
            return "done";
        case Registration::Registered:
            return "registered";
    }
    return "";
}

std::expected<Registration, std::string> register_account(AppState& state, std::string_view email,
                                                          std::string_view password,
                                                          std::optional<std::int64_t> referrer_id) {
    const api::ApiClient& api = state.api;
    auto paired = api::api_tv_pair_init(api, state.session.device_material());
    if (!paired) return std::unexpected(api::user_message(paired.error()));
    const std::string pairing_token = std::move(paired->tv_jwt);
    state.registration_token_slot.set(pairing_token);

    // Without the settings the account is created at once, as no code is asked for.
    auto branding = api::api_branding_public(api);
    if (branding && branding->require_email_confirmation) {
        auto sent = api::api_sign_up_request(api, pairing_token, email, password, true, true);
        if (!sent) return std::unexpected(api::user_message(sent.error()));
        return Registration::Code;
    }

    auto created = api::api_sign_up(api, pairing_token, email, password, referrer_id, true, true);
    if (!created) return std::unexpected(api::user_message(created.error()));
    state.registration_token_slot.set(std::nullopt);
    if (api::login_and_store_session(api, state.session, email, password)) {
        return Registration::Done;
    }
    state.session_token_slot.set(std::nullopt);
    return Registration::Registered;
}

}  // namespace velka::core
