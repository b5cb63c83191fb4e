/*
 * Builds two replies for the shell's commands: the tail of a log file and the brand settings as
 * JSON.
 */
#include "velka/core/shell/shell_replies.hpp"

#include <algorithm>

#include "velka/common/json.hpp"
#include "velka/common/log_store.hpp"

namespace velka::core {

std::string read_log(std::string_view name) {
    // Only ASCII letters, digits, - and _ pass, so a name like ../x gives an empty text and never
    // reaches read_log_tail.
    const bool safe = std::all_of(name.begin(), name.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               c == '-' || c == '_';
    });
    if (!safe) return {};
    return common::read_log_tail(name, 300000);
}

std::string brand_reply(const common::BrandConfig& brand) {
    common::json::Writer w;
    w.begin_object();
    w.key("brand");
    w.string(brand.brand);
    w.key("app_name");
    w.string(brand.app_name);
    w.key("primary_color");
    w.string(brand.primary_color);
    w.key("api_base");
    w.string(brand.api_base);
    w.key("pins");
    // The pins form a nested object; without any spki entry the array is still written, as [].
    w.begin_object();
    w.key("host");
    w.string(brand.pins.host);
    w.key("spki");
    w.begin_array();
    for (const auto& pin : brand.pins.spki) w.string(pin);
    w.end_array();
    w.end_object();
    w.end_object();
    return w.take();
}

}  // namespace velka::core
