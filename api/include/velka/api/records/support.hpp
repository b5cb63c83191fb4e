#pragma once

// The feedback thread and the support chat: the backend's replies (the support records use
// snake_case on the wire) and the attachments written back into a support message.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "velka/common/json.hpp"

namespace velka::api {

namespace json = common::json;

// ---- feedback thread (camelCase) ----

struct FeedbackThreadItem {
    std::int64_t id = 0;
    std::string message;
    std::optional<std::string> reply;
    std::optional<std::string> replied_at;
    std::string created_at;

    bool operator==(const FeedbackThreadItem&) const = default;
    static constexpr std::string_view json_name = "FeedbackThreadItem";
    static constexpr auto json_fields =
        std::make_tuple(json::field("id", &FeedbackThreadItem::id),
                        json::field("message", &FeedbackThreadItem::message, json::defaulted),
                        json::field("reply", &FeedbackThreadItem::reply),
                        json::field("repliedAt", &FeedbackThreadItem::replied_at),
                        json::field("createdAt", &FeedbackThreadItem::created_at, json::defaulted));
};

// The reply of GET /feedback/mine. Its snake_case form is the answer of `feedback_mine`.
struct FeedbackMineResp {
    bool has_unread = false;
    std::vector<FeedbackThreadItem> items;

    bool operator==(const FeedbackMineResp&) const = default;
    static constexpr std::string_view json_name = "FeedbackMineResp";
    static constexpr auto json_fields =
        std::make_tuple(json::field("hasUnread", &FeedbackMineResp::has_unread, json::defaulted),
                        json::field("items", &FeedbackMineResp::items, json::defaulted));
};

// ---- support chat (snake_case) ----

// Its snake_case form, without id and user name, is a row of the `support_messages` answer.
struct SupportMessage {
    std::int64_t id = 0;
    std::string role;
    std::string message;
    std::string user_name;
    std::string created_at;

    bool operator==(const SupportMessage&) const = default;
    static constexpr std::string_view json_name = "SupportMessage";
    static constexpr auto json_fields = std::make_tuple(
        json::field("id", &SupportMessage::id).snake(json::omit),
        json::field("role", &SupportMessage::role, json::defaulted),
        json::field("message", &SupportMessage::message, json::defaulted),
        json::field("user_name", &SupportMessage::user_name, json::defaulted).snake(json::omit),
        json::field("created_at", &SupportMessage::created_at, json::defaulted));
};

// The reply of GET /support/messages.
struct SupportMessagesResp {
    std::vector<SupportMessage> messages;

    bool operator==(const SupportMessagesResp&) const = default;
    static constexpr std::string_view json_name = "SupportMessagesResp";
    static constexpr auto json_fields =
        std::make_tuple(json::field("messages", &SupportMessagesResp::messages, json::defaulted));
};

// Its snake_case form, with status and rating only, is the answer of `support_ticket`.
struct SupportTicket {
    std::int64_t internal_ticket_id = 0;
    std::string external_ticket_id;
    std::string status;
    std::optional<std::int64_t> rating;

    bool operator==(const SupportTicket&) const = default;
    static constexpr std::string_view json_name = "SupportTicket";
    static constexpr auto json_fields = std::make_tuple(
        json::field("internal_ticket_id", &SupportTicket::internal_ticket_id).snake(json::omit),
        json::field("external_ticket_id", &SupportTicket::external_ticket_id, json::defaulted)
            .snake(json::omit),
        json::field("status", &SupportTicket::status, json::defaulted),
        json::field("rating", &SupportTicket::rating));
};

// The reply of GET /support/ticket and POST /support/upsert; no ticket while the user has none.
struct SupportTicketResp {
    std::optional<SupportTicket> ticket;

    bool operator==(const SupportTicketResp&) const = default;
    static constexpr std::string_view json_name = "SupportTicketResp";
    static constexpr auto json_fields =
        std::make_tuple(json::field("ticket", &SupportTicketResp::ticket));
};

// One file the backend stored for support; written back into a support message
// (`MessageAttachment`).
struct SupportAttachment {
    std::optional<std::string> file_id;
    std::optional<std::string> url;
    std::optional<std::string> file_name;
    std::optional<std::string> file_type;
    std::optional<std::string> mime_type;
    std::optional<std::int64_t> file_size;

    bool operator==(const SupportAttachment&) const = default;
    static constexpr std::string_view json_name = "SupportAttachment";
    static constexpr auto json_fields =
        std::make_tuple(json::field("file_id", &SupportAttachment::file_id),
                        json::field("url", &SupportAttachment::url),
                        json::field("file_name", &SupportAttachment::file_name),
                        json::field("file_type", &SupportAttachment::file_type),
                        json::field("mime_type", &SupportAttachment::mime_type),
                        json::field("file_size", &SupportAttachment::file_size));
};

// The reply of POST /support/upload.
struct SupportUploadResp {
    std::vector<SupportAttachment> files;

    bool operator==(const SupportUploadResp&) const = default;
    static constexpr std::string_view json_name = "SupportUploadResp";
    static constexpr auto json_fields =
        std::make_tuple(json::field("files", &SupportUploadResp::files, json::defaulted));
};

// An attachment as a support message sends it back: the fields that have a value, keys in
// ascending byte order like the rest of the body.
struct MessageAttachment {
    std::optional<std::string> file_id;
    std::optional<std::string> file_name;
    std::optional<std::int64_t> file_size;
    std::optional<std::string> file_type;
    std::optional<std::string> mime_type;
    std::optional<std::string> url;

    static constexpr std::string_view json_name = "MessageAttachment";
    static constexpr auto json_fields =
        std::make_tuple(json::field("file_id", &MessageAttachment::file_id).omit_when_absent(),
                        json::field("file_name", &MessageAttachment::file_name).omit_when_absent(),
                        json::field("file_size", &MessageAttachment::file_size).omit_when_absent(),
                        json::field("file_type", &MessageAttachment::file_type).omit_when_absent(),
                        json::field("mime_type", &MessageAttachment::mime_type).omit_when_absent(),
                        json::field("url", &MessageAttachment::url).omit_when_absent());
};

std::vector<MessageAttachment> message_attachments(
    const std::vector<SupportAttachment>& attachments);

}  // namespace velka::api
