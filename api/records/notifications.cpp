#include "velka/api/records/notifications.hpp"

#include <utility>

namespace velka::api {

NotificationsReply to_notifications_reply(NotificationsResp resp) {
    return {std::move(resp)};
}

UpdateInfoReply to_update_info(VersionResponse v) {
    // The page reads an empty text as "no version" or "no link"; it never has to test for null.
    if (!v.version) v.version.emplace();
    if (!v.apk_url) v.apk_url.emplace();
    return {std::move(v)};
}

bool update_required(const json::Value& description) {
    const json::Value* flag = description.find("required");
    const bool* value = flag ? flag->as_bool() : nullptr;
    return value != nullptr && *value;
}

}  // namespace velka::api
