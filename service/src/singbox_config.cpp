#include "velka/service/singbox_config.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <random>

#include "singbox_members.hpp"
#include "velka/common/json_value.hpp"

namespace velka::service {
namespace {

// The system's one JSON reader: it keeps a key given twice at its first place with its last
// value, holds integers as 64-bit values, refuses text that is not UTF-8 and nests no deeper than
// its limit, so a hostile configuration cannot exhaust the stack.
using common::json::Member;
using common::json::Value;

bool is_type(const Value& v, std::string_view type) {
    const Value* t = v.find("type");
    const std::string* text = t ? t->as_string() : nullptr;
    return text && *text == type;
}

// The elements of the array member `key` of `v`; none when it is missing or no array.
Value::Array* elements(Value& v, std::string_view key) {
    Value* array = v.find(key);
    return array ? array->as_array() : nullptr;
}

void erase(Value& object, std::string_view key) {
    if (auto* members = object.as_object())
        std::erase_if(*members, [key](const Member& m) { return m.key == key; });
}

bool has_wireguard(Value& root) {
    const auto* endpoints = elements(root, "endpoints");
    return endpoints &&
           std::ranges::any_of(*endpoints, [](const Value& e) { return is_type(e, "wireguard"); });
}

void adapt_tun_inbounds(Value& root, bool wg) {
    auto* inbounds = elements(root, "inbounds");
    if (!inbounds) return;
    for (auto& in : *inbounds) {
        if (!is_type(in, "tun")) continue;
        // WireGuard's own UDP would loop back into a strictly routed system stack.
        in.set("stack", wg ? "gvisor" : "system");
        in.set("strict_route", !wg);
        erase(in, "override_android_vpn");
        erase(in, "platform");
    }
}

void route_wireguard_direct(Value& root) {
    if (auto* outbounds = elements(root, "outbounds")) {
        const bool present = std::ranges::any_of(*outbounds, [](const Value& o) {
            const Value* tag = o.find("tag");
            return tag && tag->as_string() && *tag->as_string() == "wg-out";
        });
        if (!present)
            outbounds->push_back(Value(Value::Object{
                {"type", "direct"}, {"tag", "wg-out"}, {"domain_strategy", "ipv4_only"}}));
    }
    for (auto& e : *elements(root, "endpoints"))
        if (is_type(e, "wireguard")) e.set("detour", "wg-out");
}

// The member of `object` that sing-box reads as `folded`, under whatever spelling it was sent.
Value* member_as_read(Value& object, std::string_view folded) {
    if (auto* members = object.as_object())
        for (auto& m : *members)
            if (fold_member_name(m.key) == folded) return &m.value;
    return nullptr;
}

void set_as_read(Value& object, std::string_view folded, Value value) {
    if (Value* present = member_as_read(object, folded))
        *present = std::move(value);
    else
        object.set(folded, std::move(value));
}

// What the kill switch lets out while a tunnel runs is told apart by these two members, so they
// are the service's whatever the client sent: the tun inbounds' link name and the mark on
// sing-box's own traffic.
void force_kill_switch_members(Value& root, std::uint32_t mark) {
    if (!root.as_object()) return;
    if (Value* inbounds = member_as_read(root, "inbounds"); inbounds && inbounds->as_array())
        for (auto& in : *inbounds->as_array())
            if (const Value* type = member_as_read(in, "type"); type && *type == Value("tun"))
                set_as_read(in, "interface_name", kAdapterName);
    // A "route" that is no object is left for sing-box to refuse.
    Value* route = member_as_read(root, "route");
    if (!route) route = &root.set("route", Value::Object{});
    if (route->as_object()) set_as_read(*route, "default_mark", std::uint64_t{mark});
}

}  // namespace

std::expected<AdaptedConfig, std::string> adapt_singbox_config(std::string_view text,
                                                               const ConfigPolicy& policy) {
    // The reader's messages name the line and column, never the text they failed on.
    auto parsed = common::json::parse_value(text);
    if (!parsed) return std::unexpected(fmt::format("parse: {}", parsed.error().message));
    Value& root = *parsed;
    const bool wg = has_wireguard(root);
    adapt_tun_inbounds(root, wg);
    if (Value* route = root.find("route")) erase(*route, "override_android_vpn");
    if (wg) route_wireguard_direct(root);
    force_kill_switch_members(root, policy.mark);
    const auto placed = apply_member_rules(root, policy);
    if (!placed) return std::unexpected(fmt::format("path: {}", placed.error()));
    return AdaptedConfig{common::json::to_string(root, common::json::KeyOrder::Ascending),
                         placed->finds_programs};
}

std::uint32_t fresh_singbox_mark(std::uint32_t last) {
    std::uint32_t lower = 0;
    try {
        std::random_device random;
        lower = random();
    } catch (const std::exception&) {
        // No source of randomness: the clock still differs from run to run.
        lower = static_cast<std::uint32_t>(
            std::chrono::steady_clock::now().time_since_epoch().count() / 1000);
    }
    auto mark = kSingboxMarkTag | (lower & 0xffff);
    if (mark == last) mark = kSingboxMarkTag | ((lower + 1) & 0xffff);
    return mark;
}

}  // namespace velka::service
