#include "velka/service/singbox_config.hpp"

#include <fmt/format.h>

#include <array>
#include <nlohmann/json.hpp>
#include <optional>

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
        in["interface_name"] = kAdapterName;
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

bool lies_within(const std::filesystem::path& path, const std::filesystem::path& dir) {
    auto p = path.begin();
    for (auto d = dir.begin(); d != dir.end(); ++d, ++p) {
        if (d->empty()) continue;  // the trailing "" of a folder written with a final slash
        if (p == path.end() || *p != *d) return false;
    }
    return true;
}

// A file named in the configuration is accepted only when it lies in an allowed folder both as
// written and after resolving the symbolic links that already exist on the way.
std::optional<std::string> path_refusal(const std::string& text,
                                        const std::vector<std::filesystem::path>& allowed) {
    const std::filesystem::path p(text);
    if (!p.is_absolute()) return fmt::format("\"{}\" is not an absolute path", text);
    for (const auto& part : p)
        if (part == "..") return fmt::format("\"{}\" contains \"..\"", text);
    std::error_code ec;
    const auto resolved = std::filesystem::weakly_canonical(p, ec);
    for (const auto& dir : allowed) {
        if (dir.empty() || !lies_within(p.lexically_normal(), dir.lexically_normal())) continue;
        const auto dir_resolved = std::filesystem::weakly_canonical(dir, ec);
        if (!ec && lies_within(resolved, dir_resolved)) return std::nullopt;
    }
    return fmt::format("\"{}\" lies outside the service and product folders", text);
}

std::optional<std::string> check_paths(json& root,
                                       const std::vector<std::filesystem::path>& allowed) {
    // The members that name a file or folder sing-box writes or serves as root.
    static constexpr std::array<std::array<const char*, 3>, 5> kFileMembers = {{
        {"log", "output", nullptr},
        {"experimental", "cache_file", "path"},
        // The folder the controller serves over HTTP and unpacks its download into.
        {"experimental", "clash_api", "external_ui"},
        {"route", "geoip", "path"},
        {"route", "geosite", "path"},
    }};
    std::vector<std::pair<std::string, const json*>> named;
    for (const auto& keys : kFileMembers) {
        json* value = &root;
        std::string where;
        for (const char* key : keys) {
            if (!key || !value) break;
            value = member(*value, key);
            where += (where.empty() ? "" : ".") + std::string(key);
        }
        if (value) named.emplace_back(where, value);
    }
    if (json* route = member(root, "route"))
        if (json* sets = member(*route, "rule_set"); sets && sets->is_array())
            for (auto& set : *sets)
                if (json* path = member(set, "path"))
                    named.emplace_back("route.rule_set.path", path);
    for (const auto& [where, value] : named) {
        if (!value->is_string()) return fmt::format("{} is not a string", where);
        const auto& text = value->get_ref<const std::string&>();
        if (text.empty()) continue;  // sing-box's own default: no file
        if (auto refusal = path_refusal(text, allowed))
            return fmt::format("{}: {}", where, *refusal);
    }
    return std::nullopt;
}

}  // namespace

std::expected<std::string, std::string> adapt_singbox_config(
    std::string_view text, const std::vector<std::filesystem::path>& allowed_dirs) {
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
        if (auto refusal = check_paths(root, allowed_dirs))
            return std::unexpected(fmt::format("path: {}", *refusal));
        return root.dump();
    } catch (const json::exception& e) {
        return std::unexpected(fmt::format("serialize: {}", e.what()));
    }
}

}  // namespace velka::service
