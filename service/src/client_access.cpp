/*
 * Takes the uid to serve from the environment: the first of three variables, in the listed order,
 * whose whole text is a valid uid wins, and an unset or malformed one is passed over for the next.
 */
#include "velka/service/client_access.hpp"

#include <charconv>
#include <cstdlib>
#include <string_view>

namespace velka::service {

std::optional<platform::UserId> served_client_uid() {
    for (const char* name : {"VELKA_CLIENT_UID", "PKEXEC_UID", "SUDO_UID"}) {
        const char* v = std::getenv(name);
        if (!v) continue;
        const std::string_view text(v);
        platform::UserId uid = 0;
        const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), uid);
        // (uid_t)-1 means "no user" to the kernel.
        if (!text.empty() && ec == std::errc{} && end == text.data() + text.size() &&
            uid != static_cast<platform::UserId>(-1))
            return uid;
    }
    return std::nullopt;
}

}  // namespace velka::service
