#include "velka/service/singbox_config.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "singbox_paths.hpp"

namespace velka::service {
namespace {

using nlohmann::json;

// Deeper values would exhaust the stack of the recursive writer; no configuration needs them.
constexpr int kMaxDepth = 128;

bool nested_too_deep(std::string_view text) {
    int depth = 0;
    bool in_string = false;
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (in_string) {
            if (c == '\\')
                ++i;
            else if (c == '"')
                in_string = false;
        } else if (c == '"') {
            in_string = true;
        } else if (c == '[' || c == '{') {
            if (++depth > kMaxDepth) return true;
        } else if (c == ']' || c == '}') {
            --depth;
        }
    }
    return false;
}

// The reader's message quotes the token it failed on, which may be part of a key; the position
// alone says where the fault is, and the message ends up in the service log.
std::string without_quoted_input(std::string_view message) {
    constexpr std::string_view kQuote = "; last read: '";
    const auto at = message.find(kQuote);
    if (at == std::string_view::npos) return std::string(message);
    const auto end = message.find("'; ", at + kQuote.size());
    std::string out(message.substr(0, at));
    if (end != std::string_view::npos) out += message.substr(end + 1);
    return out;
}

bool is_type(const json& v, std::string_view type) {
    if (!v.is_object()) return false;
    const auto it = v.find("type");
    return it != v.end() && it->is_string() && it->get_ref<const std::string&>() == type;
}

// The member `key` of `v` when `v` is an object that has it.
json* member(json& v, const char* key) {
    if (!v.is_object()) return nullptr;
    const auto it = v.find(key);
    return it == v.end() ? nullptr : &*it;
}

bool has_wireguard(json& root) {
    json* endpoints = member(root, "endpoints");
    if (!endpoints || !endpoints->is_array()) return false;
    for (const auto& e : *endpoints)
        if (is_type(e, "wireguard")) return true;
    return false;
}

void adapt_tun_inbounds(json& root, bool wg) {
    json* inbounds = member(root, "inbounds");
    if (!inbounds || !inbounds->is_array()) return;
    for (auto& in : *inbounds) {
        if (!is_type(in, "tun")) continue;
        // WireGuard's own UDP would loop back into a strictly routed system stack.
        in["stack"] = wg ? "gvisor" : "system";
        in["strict_route"] = !wg;
        in.erase("override_android_vpn");
        in.erase("platform");
    }
}

void route_wireguard_direct(json& root) {
    if (json* outbounds = member(root, "outbounds"); outbounds && outbounds->is_array()) {
        bool present = false;
        for (const auto& o : *outbounds) {
            const json* tag = o.is_object() && o.contains("tag") ? &o["tag"] : nullptr;
            present = present || (tag && tag->is_string() && *tag == "wg-out");
        }
        if (!present)
            outbounds->push_back(
                {{"type", "direct"}, {"tag", "wg-out"}, {"domain_strategy", "ipv4_only"}});
    }
    for (auto& e : *member(root, "endpoints"))
        if (is_type(e, "wireguard")) e["detour"] = "wg-out";
}

// The member of `object` that sing-box reads as `folded`, under whatever spelling it was sent.
json* member_as_read(json& object, std::string_view folded) {
    for (auto& [key, value] : object.items())
        if (fold_member_name(key) == folded) return &value;
    return nullptr;
}

void set_as_read(json& object, std::string_view folded, json value) {
    if (json* present = member_as_read(object, folded))
        *present = std::move(value);
    else
        object[std::string(folded)] = std::move(value);
}

// What the kill switch lets out while a tunnel runs is told apart by these two members, so they
// are the service's whatever the client sent: the tun inbounds' link name and the mark on
// sing-box's own traffic.
void force_kill_switch_members(json& root) {
    if (!root.is_object()) return;
    if (json* inbounds = member_as_read(root, "inbounds"); inbounds && inbounds->is_array())
        for (auto& in : *inbounds)
            if (const json* type = in.is_object() ? member_as_read(in, "type") : nullptr;
                type && *type == "tun")
                set_as_read(in, "interface_name", kAdapterName);
    // A "route" that is no object is left for sing-box to refuse.
    json* route = member_as_read(root, "route");
    if (!route) route = &(root["route"] = json::object());
    if (route->is_object()) set_as_read(*route, "default_mark", kSingboxMark);
}

}  // namespace

std::expected<std::string, std::string> adapt_singbox_config(std::string_view text,
                                                             const SingboxFiles& files) {
    if (nested_too_deep(text))
        return std::unexpected(fmt::format("parse: nesting deeper than {} levels", kMaxDepth));
    json root;
    try {
        root = json::parse(text);
    } catch (const json::exception& e) {
        return std::unexpected(fmt::format("parse: {}", without_quoted_input(e.what())));
    }
    try {
        const bool wg = has_wireguard(root);
        adapt_tun_inbounds(root, wg);
        if (json* route = member(root, "route"); route && route->is_object())
            route->erase("override_android_vpn");
        if (wg) route_wireguard_direct(root);
        force_kill_switch_members(root);
        if (auto refusal = place_singbox_files(root, files))
            return std::unexpected(fmt::format("path: {}", *refusal));
        return root.dump();
    } catch (const json::exception& e) {
        return std::unexpected(fmt::format("serialize: {}", e.what()));
    }
}

}  // namespace velka::service
