/*
 * Turns failures of backend calls into the CommandError a command returns: an optional ErrorCode
 * together with a text for the user. session_failure settles a missing or expired session itself
 * with a fixed text and passes an ApiError carried inside on to request_failure, which takes the
 * code from backend_error_code and the text from the api layer. A failure that maps to no code
 * still keeps its text.
 */
#include "velka/core/session_command.hpp"

#include <algorithm>
#include <array>
#include <cctype>

namespace velka::core {
namespace {

bool ascii_iequal(std::string_view a, std::string_view b) {
    return std::ranges::equal(
        a, b, [](unsigned char x, unsigned char y) { return std::tolower(x) == std::tolower(y); });
}

// The backend's sentence, without its first letter so either case of it matches.
constexpr std::string_view kNoSubscriptionWords = "ет активной подписки";

}  // namespace

std::optional<ErrorCode> backend_error_code(const api::ApiError& error) {
    const auto* answer = std::get_if<api::ApiError::Api>(&error.value);
    if (!answer) return std::nullopt;
    // The same refusal is recognised as a machine code in either letter case, or as the Russian
    // sentence inside the code or the optional hint.
    if (ascii_iequal(answer->code, "no_subscription") ||
        answer->code.find(kNoSubscriptionWords) != std::string::npos ||
        (answer->hint && answer->hint->find(kNoSubscriptionWords) != std::string::npos))
        return ErrorCode::NoSubscription;
    return std::nullopt;
}

CommandError request_failure(const api::ApiError& error) {
    return {backend_error_code(error), api::user_message(error)};
}

CommandError session_failure(const api::SessionError& error) {
    switch (error.kind) {
        case api::SessionError::Kind::NotAuthenticated:
            return {ErrorCode::NotAuthenticated, std::string(kNotAuthenticatedText)};
        case api::SessionError::Kind::SessionExpired:
            return {ErrorCode::SessionExpired, std::string(kSessionExpiredText)};
        case api::SessionError::Kind::Failed:
            break;
    }
    // A failed session call without an ApiError inside leaves nothing to classify, so it gets a
    // text and no code.
    if (!error.error) return {std::nullopt, api::user_message(error)};
    return request_failure(*error.error);
}

}  // namespace velka::core
