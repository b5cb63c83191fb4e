#include "velka/api/records/support.hpp"

#include <utility>

namespace velka::api {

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
