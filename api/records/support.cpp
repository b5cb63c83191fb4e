#include "velka/api/records/support.hpp"

#include <utility>

namespace velka::api {

FeedbackMineReply to_feedback_mine_reply(FeedbackMineResp resp) {
    return {std::move(resp)};
}

std::vector<SupportMessageRow> to_support_message_rows(SupportMessagesResp resp) {
    std::vector<SupportMessageRow> rows;
    rows.reserve(resp.messages.size());
    for (SupportMessage& m : resp.messages) rows.push_back({std::move(m)});
    return rows;
}

std::optional<SupportTicketReply> to_support_ticket_reply(SupportTicketResp resp) {
    if (!resp.ticket) return std::nullopt;
    return SupportTicketReply{std::move(*resp.ticket)};
}

json::Value attachments_value(const std::vector<SupportAttachment>& attachments) {
    json::Value::Array list;
    list.reserve(attachments.size());
    for (const SupportAttachment& a : attachments) {
        json::Value object{json::Value::Object{}};
        std::apply(
            [&](const auto&... f) {
                auto put = [&](std::string_view name, const auto& value) {
                    if (value) object.set(name, json::Value(*value));
                };
                (put(f.name, a.*(f.member)), ...);
            },
            SupportAttachment::json_fields);
        list.push_back(std::move(object));
    }
    return json::Value(std::move(list));
}

}  // namespace velka::api
