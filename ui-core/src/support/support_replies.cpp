#include "velka/core/support/support_replies.hpp"

#include <utility>

namespace velka::core {

FeedbackMineReply to_feedback_mine_reply(api::FeedbackMineResp resp) {
    return {std::move(resp)};
}

std::vector<SupportMessageRow> to_support_message_rows(api::SupportMessagesResp resp) {
    std::vector<SupportMessageRow> rows;
    rows.reserve(resp.messages.size());
    for (api::SupportMessage& m : resp.messages) rows.push_back({std::move(m)});
    return rows;
}

std::optional<SupportTicketReply> to_support_ticket_reply(api::SupportTicketResp resp) {
    if (!resp.ticket) return std::nullopt;
    return SupportTicketReply{std::move(*resp.ticket)};
}

NotificationsReply to_notifications_reply(api::NotificationsResp resp) {
    return {std::move(resp)};
}

UpdateInfoReply to_update_info(api::VersionResponse v) {
    // The page reads an empty text as "no version" or "no link"; it never has to test for null.
    if (!v.version) v.version.emplace();
    if (!v.apk_url) v.apk_url.emplace();
    return {std::move(v)};
}

}  // namespace velka::core
