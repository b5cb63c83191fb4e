/*
 * Creates an account and signs in to it, in one call or in two when the e-mail address has to be
 * confirmed. register_account obtains a pairing token and keeps it in registration_token_slot;
 * confirm_registration reads it back from there, so it only works after a register_account on the
 * same AppState. Both paths end in sign_in_new_account, which empties that slot.
 */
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
    // Reached only by a value outside the enumerators, as each of them returns above.
    return "";
}

namespace {

// The account exists: the pairing token has served its purpose, and the new login signs in.
Registration sign_in_new_account(AppState& state, std::string_view email,
                                 std::string_view password) {
    state.registration_token_slot.set(std::nullopt);
    if (login_and_store_session(state.api, state.session, email, password)) {
        return Registration::Done;
    }
    // The account exists even though the sign-in failed, so the outcome is Registered and not an
    // error. Emptying the slot keeps the token of an earlier session from staying in use.
    state.session_token_slot.set(std::nullopt);
    return Registration::Registered;
}

}  // namespace

std::expected<Registration, std::string> register_account(AppState& state, std::string_view email,
                                                          std::string_view password,
                                                          std::optional<std::int64_t> referrer_id) {
    const api::ApiClient& api = state.api;
    auto paired = api::api_tv_pair_init(api, state.session.device_material());
    if (!paired) return std::unexpected(api::user_message(paired.error()));
    const std::string pairing_token = std::move(paired->tv_jwt);
    // Stored before the sign-up call, because the code is confirmed in a later call that has only
    // the slot to read from.
    state.registration_token_slot.set(pairing_token);

    // Without the settings the account is created at once, as no code is asked for.
    auto branding = api::api_branding_public(api);
    if (branding && branding->require_email_confirmation) {
        // The referrer is not part of this request; confirm_registration sends it, so the caller
        // has to pass it again there.
        auto sent = api::api_sign_up_request(api, pairing_token, email, password, true, true);
        if (!sent) return std::unexpected(api::user_message(sent.error()));
        return Registration::Code;
    }

    auto created = api::api_sign_up(api, pairing_token, email, password, referrer_id, true, true);
    if (!created) return std::unexpected(api::user_message(created.error()));
    return sign_in_new_account(state, email, password);
}

std::expected<Registration, std::string> confirm_registration(
    AppState& state, std::string_view email, std::string_view code, std::string_view password,
    std::optional<std::int64_t> referrer_id) {
    // Copied, not taken: after a refused code the token is still in the slot for another attempt.
    const std::optional<std::string> pairing_token = state.registration_token_slot.get();
    if (!pairing_token) return std::unexpected(std::string(kRegistrationExpired));
    auto confirmed = api::api_sign_up_confirm(state.api, *pairing_token, email, code, referrer_id);
    if (!confirmed) return std::unexpected(api::user_message(confirmed.error()));
    return sign_in_new_account(state, email, password);
}

}  // namespace velka::core
