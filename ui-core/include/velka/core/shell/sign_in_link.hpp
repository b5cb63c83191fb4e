#pragma once

// Sign-in links of the "velkavpn" scheme: velkavpn://auth?token=...&brand=...

#include <optional>
#include <string>
#include <string_view>

namespace velka::core {

struct SignInLink {
    std::string token;  // never empty
    std::optional<std::string> brand;
};

// The token and brand of a sign-in link, or nothing when the text is not one. Surrounding white
// space is ignored; values are taken exactly as written (no percent-decoding); the brand is not
// checked here.
std::optional<SignInLink> parse_sign_in_link(std::string_view text);

// Equal when ASCII letters are compared without regard to case (other bytes exactly).
bool ascii_iequal(std::string_view a, std::string_view b);

}  // namespace velka::core
