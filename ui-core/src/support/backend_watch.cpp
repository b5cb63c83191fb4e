/*
 * Puts a fixed set of questions to the backend and emits an answer only when it differs from the
 * last one told. ask handles one question by its index: it compares the session, forgets old
 * answers if that changed, asks, then stores and emits the news. backend_watch_environment
 * supplies the questions with their events and periods, the session reader and the emitter.
 */
#include "velka/core/support/backend_watch.hpp"

#include "velka/api/requests/feedback.hpp"
#include "velka/api/requests/notifications.hpp"
#include "velka/api/requests/support.hpp"
#include "velka/core/app_handle.hpp"
#include "velka/core/app_state.hpp"
#include "velka/core/session_command.hpp"
#include "velka/core/support/support_replies.hpp"

namespace velka::core {

// told_ gets one empty slot per question and is sized from env_, so env_ must stay declared before
// it.
BackendWatch::BackendWatch(BackendWatchEnvironment env)
    : env_(std::move(env)), told_(env_.questions.size()) {}

bool BackendWatch::ask(std::size_t index) {
    // Held through the request as well, so questions run one at a time and told_, session_ and the
    // state inside a question's lambda need no other lock within this class.
    std::lock_guard one_ask(ask_lock_);
    auto& told = told_.at(index);
    auto session = env_.session_token();
    if (session != session_) {
        session_ = std::move(session);
        // Without this, a new session whose answer equals the old one's would never be told. The
        // slots are emptied in place, so the reference told stays valid.
        for (auto& answer : told_) answer.reset();
    }
    if (!session_) return false;
    auto answer = env_.questions[index].ask();
    // A failed question leaves told as it was, so the same answer after an outage is not emitted
    // again.
    if (!answer || answer == told) return false;
    told = std::move(answer);
    if (env_.emit) env_.emit(env_.questions[index].event, *told);
    return true;
}

namespace {

// The JSON of a successful authorized call, or nothing: a failed question is asked again at its
// next period, as the page's polls did.
template <class Request, class ToReply>
std::optional<std::string> session_answer(AppState& state, Request&& request, ToReply to_reply) {
    auto reply = session_reply(state, std::forward<Request>(request), std::move(to_reply));
    if (!reply) return std::nullopt;
    return std::move(*reply);
}

}  // namespace

// The lambdas keep references to state and events, so both must outlive the returned environment.
BackendWatchEnvironment backend_watch_environment(AppState& state, EventEmitter& events) {
    using std::chrono::seconds;
    return {
        .questions =
            {
                {"support:messages", seconds(20),
                 [&state] {
                     return session_answer(state, api::api_support_messages,
                                           to_support_message_rows);
                 }},
                {"support:replies", seconds(60),
                 [&state] {
                     return session_answer(state, api::api_feedback_mine, to_feedback_mine_reply);
                 }},
                // Asked from the last id seen, so each answer is small; the page asks from its own
                // read mark when the last id moves.
                {"notifications:last", seconds(30),
                 [&state, since = std::int64_t{0}]() mutable -> std::optional<std::string> {
                     auto reply = api::call_authorized(
                         state.api, state.session, [&](const std::string& token) {
                             return api::api_notifications(state.api, token, since);
                         });
                     if (!reply) return std::nullopt;
                     // Moves on only after a successful reply; a failed call asks from the same id
                     // again.
                     since = reply->last_id;
                     // Only the id goes into the answer, so a reply with an unchanged last_id
                     // compares equal in ask and stays silent.
                     return "{\"last_id\":" + std::to_string(reply->last_id) + "}";
                 }},
            },
        .session_token = [&state] { return state.session_token_slot.get(); },
        .emit = [&events](std::string_view event,
                          std::string_view payload) { events.emit(event, payload); },
    };
}

}  // namespace velka::core
