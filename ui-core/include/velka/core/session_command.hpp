#pragma once

// How a command reaches the backend and answers the page, whatever its area. A command body is one
// of two shapes, each a few lines:
//
//   session  `session_reply(state, request, to_reply)`: `request(api, token)` is one request
//            function of api/requests, run as an authorized call on the state's session
//            (api::call_authorized): the token in the slot, else a silent sign-in with the stored
//            login; on 401 one re-login and the same request once more.
//   direct   `direct_reply(outcome, to_reply)`: the outcome of a request sent without a session
//            (sign-in, public settings, password reset); no token, no re-login, no clean-up.
//
// The reply record goes through `to_reply` (by default unchanged) and is written as compact JSON;
// a request without a record answers null. Failures are a text for the user with a code
// (session_failure):
//   - not_authenticated: no token and no stored login; nothing was sent;
//   - session_expired: a 401, and the re-login was refused (or no login is stored). Only then
//     are "device-jwt" and "credentials" deleted, the slot emptied and
//     "session expired (reauth failed)" logged; "remember" stays;
//   - otherwise api::user_message of the request's error, or of the re-login's when it could not
//     reach the backend or failed on its side (then nothing is deleted: a dropped connection never
//     signs the user out), with no_subscription when the backend says there is none.
// Nothing here logs or holds a lock across a request; a command with checks of its own (an
// amount, a code) runs them before it calls in. A command that needs the record itself (to
// filter, to cache) uses api::call_authorized on `state.session` directly, as fetch_subscription
// does, keeps its typed error, and hands the outcome to `answer`.
//
//   return session_reply(
//       app.state,
//       [](const api::ApiClient& api, std::string_view token) {
//           return api::api_tariffs(api, token, false);
//       },
//       [](api::TariffsResponse r) { return to_tariff_rows(std::move(r.tariffs)); });

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "velka/api/error.hpp"
#include "velka/api/session.hpp"
#include "velka/common/json.hpp"
#include "velka/core/app_state.hpp"
#include "velka/core/command_table.hpp"
#include "velka/core/error_codes.hpp"

namespace velka::core {

// The user's texts of the two session failures.
inline constexpr std::string_view kNotAuthenticatedText =
    "Вы не вошли в аккаунт. Войдите и повторите.";
inline constexpr std::string_view kSessionExpiredText = "Сессия истекла. Войдите в аккаунт снова.";

// The code of a backend answer the page tells apart: no_subscription for the backend's "no active
// subscription" (its code or its text).
std::optional<ErrorCode> backend_error_code(const api::ApiError& error);

// A failed request without a session: the user's text, and its code where it has one.
CommandError request_failure(const api::ApiError& error);

// A failed authorized call: the user's text with its code.
CommandError session_failure(const api::SessionError& error);

// The reply mapping of a command whose reply record is written as the backend sent it.
inline constexpr auto as_is = [](auto&& record) -> decltype(auto) {
    return std::forward<decltype(record)>(record);
};

namespace detail {

// The JSON of a successful call: the mapped record, or null for a call without one.
template <class T, class E, class ToReply>
std::string write_reply(std::expected<T, E>& outcome, ToReply& to_reply) {
    if constexpr (std::is_void_v<T>) {
        return reply_null();
    } else {
        return common::json::encode(to_reply(std::move(*outcome)));
    }
}

}  // namespace detail

// The page's answer for a finished call: the mapped record as JSON, null for a call without a
// record, or the error text unchanged.
template <class T, class ToReply = std::decay_t<decltype(as_is)>>
CommandResult answer(std::expected<T, std::string> outcome, ToReply to_reply = as_is) {
    if (!outcome) return std::unexpected(std::move(outcome.error()));
    return detail::write_reply(outcome, to_reply);
}

// An authorized call's outcome: its error becomes the page's text here, at the command's edge.
template <class T, class ToReply = std::decay_t<decltype(as_is)>>
CommandResult answer(std::expected<T, api::SessionError> outcome, ToReply to_reply = as_is) {
    if (!outcome) return std::unexpected(session_failure(outcome.error()));
    return detail::write_reply(outcome, to_reply);
}

// A request sent without a session: its error becomes the user's text.
template <class T, class ToReply = std::decay_t<decltype(as_is)>>
CommandResult direct_reply(std::expected<T, api::ApiError> outcome, ToReply to_reply = as_is) {
    if (!outcome) return std::unexpected(request_failure(outcome.error()));
    return detail::write_reply(outcome, to_reply);
}

// `request(const api::ApiClient&, std::string_view token)`, returning std::expected<T,
// api::ApiError>, run on the state's session.
template <class Request, class ToReply = std::decay_t<decltype(as_is)>>
CommandResult session_reply(AppState& state, Request&& request, ToReply to_reply = as_is) {
    return answer(api::call_authorized(state.api, state.session,
                                       [&](const std::string& token) {
                                           return request(state.api, std::string_view(token));
                                       }),
                  std::move(to_reply));
}

}  // namespace velka::core
