#include "velka/api/records/notifications.hpp"

#include <utility>

namespace velka::api {

NotificationsReply to_notifications_reply(NotificationsResp resp) {
    NotificationsReply reply{{}, resp.last_id, resp.last_read_id};
    reply.items.reserve(resp.notifications.size());
    for (NotificationItem& n : resp.notifications) {
        reply.items.push_back({n.id, std::move(n.type), std::move(n.title), std::move(n.body),
                               std::move(n.created_at)});
    }
    return reply;
}

UpdateInfoReply to_update_info(VersionResponse v) {
    return {v.version_code, std::move(v.version), std::move(v.apk_url), std::move(v.changelog),
            v.required};
}

bool update_required(const json::Value& description) {
    const json::Value* flag = description.find("required");
    const bool* value = flag ? flag->as_bool() : nullptr;
    return value != nullptr && *value;
}

}  // namespace velka::api
