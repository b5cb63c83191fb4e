#include "velka/api/records/notifications.hpp"

#include <utility>

namespace velka::api {

NotificationsReply to_notifications_reply(NotificationsResp resp) {
    return {std::move(resp)};
}

UpdateInfoReply to_update_info(VersionResponse v) {
    return {std::move(v)};
}

bool update_required(const json::Value& description) {
    const json::Value* flag = description.find("required");
    const bool* value = flag ? flag->as_bool() : nullptr;
    return value != nullptr && *value;
}

}  // namespace velka::api
