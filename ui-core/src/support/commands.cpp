// The support area's commands: problem reports and their queue, the support chat, the maker's
// notifications, the mobile app's version record and the news channel's subscriber count.

#include "velka/core/commands.hpp"

#include "velka/api/requests/feedback.hpp"
#include "velka/api/requests/notifications.hpp"
#include "velka/api/requests/support.hpp"
#include "velka/common/json.hpp"
#include "velka/core/app_handle.hpp"
#include "velka/core/app_state.hpp"
#include "velka/core/session_command.hpp"
#include "velka/core/shell/machine_description.hpp"
#include "velka/core/support/channel_count.hpp"
#include "velka/core/support/feedback.hpp"
#include "velka/core/support/support_replies.hpp"
#include "velka/core/support/support_send.hpp"

namespace velka::core {
namespace {

using enum CommandThread;
namespace json = common::json;

// The reply is the text send_feedback returns: "sent" when the report went out, "queued" when no
// login was available and the report was put in the queue instead.
CommandResult send_feedback_cmd(AppHandle& app, const CommandArgs& args) {
    auto outcome = send_feedback(app.state, args.string("message"), args.boolean("attachLogs"));
    if (!outcome) return std::unexpected(std::move(outcome.error()));
    return reply_string(*outcome);
}

CommandResult flush_pending_feedback_cmd(AppHandle& app, const CommandArgs&) {
    // The count covers only the reports sent in this run, so 0 means that the queue was empty or
    // that no send succeeded. The cast gives the encoder a fixed 64-bit type in place of size_t.
    return json::encode(static_cast<std::uint64_t>(flush_pending_feedback(app.state)));
}

CommandResult feedback_mine(AppHandle& app, const CommandArgs&) {
    return session_reply(app.state, api::api_feedback_mine, to_feedback_mine_reply);
}

CommandResult feedback_seen(AppHandle& app, const CommandArgs&) {
    return session_reply(app.state, api::api_feedback_seen);
}

CommandResult support_send(AppHandle& app, const CommandArgs& args) {
    // Only the device model is set here; the upload timeout keeps the default that
    // SupportSendOptions gives it.
    auto attached =
        send_support_message(app.state.api, app.state.session, args.string("message"),
                             args.boolean("attachLogs"), {.device_model = device_model()});
    if (!attached) return std::unexpected(std::move(attached.error()));
    // The number is how many attachments the message carries. It is 0 as well when the upload
    // failed and the log tails went into the text, so 0 does not mean that the message was not
    // sent.
    return json::encode(static_cast<std::uint64_t>(*attached));
}

CommandResult support_messages(AppHandle& app, const CommandArgs&) {
    return session_reply(app.state, api::api_support_messages, to_support_message_rows);
}

// Having no ticket is a successful reply, not an error: to_support_ticket_reply turns it into an
// empty optional.
CommandResult support_ticket(AppHandle& app, const CommandArgs&) {
    return session_reply(app.state, api::api_support_ticket, to_support_ticket_reply);
}

CommandResult support_rate(AppHandle& app, const CommandArgs& args) {
    // The rating is read before the call and captured by value. The lambda thereby fits the
    // three-argument request to the client-and-token form that the other commands pass to
    // session_reply directly.
    const auto rating = args.i64("rating");
    return session_reply(app.state, [rating](const api::ApiClient& api, std::string_view token) {
        return api::api_support_rate(api, token, rating);
    });
}

CommandResult notifications(AppHandle& app, const CommandArgs& args) {
    const auto since = args.i64("since");
    return session_reply(
        app.state,
        [since](const api::ApiClient& api, std::string_view token) {
            return api::api_notifications(api, token, since);
        },
        to_notifications_reply);
}

CommandResult notifications_read(AppHandle& app, const CommandArgs& args) {
    // The page's value goes to the request unchanged. No converter is passed, unlike in the
    // notifications command, which reshapes its answer.
    const auto up_to = args.i64("upTo");
    return session_reply(app.state, [up_to](const api::ApiClient& api, std::string_view token) {
        return api::api_notifications_read(api, token, up_to);
    });
}

// Needs no sign-in: the record is public.
CommandResult check_update(AppHandle& app, const CommandArgs&) {
    // The request takes the client alone, with no token. to_update_info then replaces a missing
    // version or link with empty text.
    return direct_reply(api::api_version(app.state.api), to_update_info);
}

// Never an error: the news line shows no count instead.
CommandResult tg_subscribers(AppHandle& app, const CommandArgs& args) {
    const ChannelFetch fetch{.origin = std::string(channel_origin()),
                             .client = app.state.web_options};
    return reply_optional_string(channel_subscribers(fetch, args.string("url")));
}

}  // namespace

// The argument names and types declared here must match what the handler reads: support_rate
// declares "rating" as I64, and its handler calls args.i64("rating").
std::vector<CommandEntry> support_commands() {
    // Shared by send_feedback and support_send, which both read a message and the attachLogs flag,
    // so a change here changes both commands.
    const std::vector<ArgSpec> report = {{"message", ArgType::String},
                                         {"attachLogs", ArgType::Boolean}};
    // Every entry runs as Task. The flush shows why that matters: it can wait for another flush
    // that holds its lock through several network sends.
    return {
        {"send_feedback", Task, report, send_feedback_cmd},
        {"flush_pending_feedback", Task, {}, flush_pending_feedback_cmd},
        {"feedback_mine", Task, {}, feedback_mine},
        {"feedback_seen", Task, {}, feedback_seen},
        {"support_send", Task, report, support_send},
        {"support_messages", Task, {}, support_messages},
        {"support_ticket", Task, {}, support_ticket},
        {"support_rate", Task, {{"rating", ArgType::I64}}, support_rate},
        {"notifications", Task, {{"since", ArgType::I64}}, notifications},
        {"notifications_read", Task, {{"upTo", ArgType::I64}}, notifications_read},
        {"check_update", Task, {}, check_update},
        {"tg_subscribers", Task, {{"url", ArgType::String}}, tg_subscribers},
    };
}

}  // namespace velka::core
