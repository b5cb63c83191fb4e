#pragma once

// Creating an account from the desktop: the body of the `sign_up` command. The sign-up requests
// carry a pairing token that this device obtains for its identifier; the backend's public settings
// decide whether the account is created at once or after an e-mailed code.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "velka/core/app_state.hpp"

namespace velka::core {

enum class Registration : std::uint8_t {
    // A code was e-mailed; the pairing token waits in the registration slot for its confirmation.
    Code,
    // The account exists and is signed in on this device (token and login stored).
    Done,
    // The account exists, but the sign-in after it failed; the user has to sign in.
    Registered,
};

// "code", "done" or "registered".
std::string_view registration_word(Registration outcome);

// Registers the account and, without a code, signs it in. Fails with the user's text of the
// pairing or sign-up request; the password and the pairing token are never logged.
//
// Slots afterwards: a failed pairing changes nothing; from the pairing on the registration slot
// holds the new pairing token, until the account exists ("done" and "registered" empty it);
// "done" fills the session slot, "registered" empties it.
std::expected<Registration, std::string> register_account(AppState& state, std::string_view email,
                                                          std::string_view password,
                                                          std::optional<std::int64_t> referrer_id);

// The answer when no registration waits for its code (none started, or it already ended).
inline constexpr std::string_view kRegistrationExpired = "сессия истекла, начните заново";

// Completes a registration whose code was e-mailed, with the pairing token of the registration
// slot (an empty slot answers kRegistrationExpired and sends nothing), then signs the account in
// as `register_account` does. A refused code leaves both slots and the store as they were.
std::expected<Registration, std::string> confirm_registration(
    AppState& state, std::string_view email, std::string_view code, std::string_view password,
    std::optional<std::int64_t> referrer_id);

}  // namespace velka::core
