#pragma once

// The forms in which the support area's commands hand the backend's records to the page: the
// feedback thread, the support chat and its ticket, the notifications and the mobile app's
// version record.

#include <optional>
#include <vector>

#include "velka/api/records/notifications.hpp"
#include "velka/api/records/support.hpp"
#include "velka/common/json.hpp"

namespace velka::core {

// The answer of `feedback_mine`.
using FeedbackMineReply = common::json::SnakeCase<api::FeedbackMineResp>;

// One element of the `support_messages` answer.
using SupportMessageRow = common::json::SnakeCase<api::SupportMessage>;

// The answer of `support_ticket` when there is a ticket (the command answers null otherwise).
using SupportTicketReply = common::json::SnakeCase<api::SupportTicket>;

// The answer of `notifications`.
using NotificationsReply = common::json::SnakeCase<api::NotificationsResp>;

// The answer of `check_update`.
using UpdateInfoReply = common::json::SnakeCase<api::VersionResponse>;

FeedbackMineReply to_feedback_mine_reply(api::FeedbackMineResp resp);
std::vector<SupportMessageRow> to_support_message_rows(api::SupportMessagesResp resp);
std::optional<SupportTicketReply> to_support_ticket_reply(api::SupportTicketResp resp);
NotificationsReply to_notifications_reply(api::NotificationsResp resp);
// A missing or null version or download link becomes "".
UpdateInfoReply to_update_info(api::VersionResponse version);

}  // namespace velka::core
