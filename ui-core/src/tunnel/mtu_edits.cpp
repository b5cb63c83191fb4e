// The tunnel interface's MTU and the WireGuard keepalive: the cap that the WireGuard endpoints
// allow, then the user's own settings.

#include <fmt/format.h>

#include <algorithm>

#include "json_edit.hpp"
#include "velka/common/log_store.hpp"
#include "velka/core/tunnel/config_edits.hpp"

namespace velka::core {

using namespace json_edit;

namespace {

// A null `root` passes through `member` and `array_of`, so a document without a tree or without an
// "endpoints" array counts as having no WireGuard endpoint.
bool has_wireguard_endpoint(Value* root) {
    const Value::Array* endpoints = array_of(member(root, "endpoints"));
    if (!endpoints) return false;
    return std::ranges::any_of(*endpoints, [](const Value& e) { return has_type(e, "wireguard"); });
}

}  // namespace

// Lowers each tun inbound to the smallest MTU among the WireGuard endpoints. With endpoints at
// 1420 and 1280, a tun at 1500 becomes 1280 and one at 1200 stays. The cap is returned only when
// an inbound was changed, so the caller can tell an edit from a no-op.
std::optional<std::uint64_t> ConfigEditor::cap_tun_mtu() {
    Value* root = document();
    const Value::Array* endpoints = array_of(member(root, "endpoints"));
    if (!endpoints) return std::nullopt;
    std::optional<std::uint64_t> cap;
    for (const Value& e : *endpoints) {
        if (!has_type(e, "wireguard")) continue;
        // An endpoint whose "mtu" is missing, negative or not an integer has no say in the cap.
        if (auto mtu = non_negative_integer(e.find("mtu")); mtu && (!cap || *mtu < *cap)) cap = mtu;
    }
    Value::Array* inbounds = array_of(member(root, "inbounds"));
    if (!cap || !inbounds) return std::nullopt;
    bool changed = false;
    for (Value& in : *inbounds) {
        if (!has_type(in, "tun")) continue;
        // An inbound without a readable MTU fails this test and gets the cap written explicitly.
        if (auto mtu = non_negative_integer(in.find("mtu")); mtu && *mtu <= *cap) continue;
        in.set("mtu", Value(*cap));
        changed = true;
    }
    if (!changed) return std::nullopt;
    mark_written();
    return cap;
}

// Unlike `cap_tun_mtu`, this compares nothing: the given value replaces the MTU of every tun
// inbound, whether that raises or lowers it.
void ConfigEditor::apply_wg_mtu(std::uint32_t mtu) {
    Value* root = document();
    if (!has_wireguard_endpoint(root)) return;
    if (Value::Array* inbounds = array_of(member(root, "inbounds"))) {
        for (Value& in : *inbounds)
            if (has_type(in, "tun")) in.set("mtu", Value(std::uint64_t{mtu}));
    }
    // Written back whenever a WireGuard endpoint exists, even without a tunnel inbound.
    mark_written();
}

void ConfigEditor::apply_wg_keepalive(std::uint32_t seconds) {
    Value::Array* endpoints = array_of(member(document(), "endpoints"));
    if (!endpoints) return;
    constexpr std::string_view kKey = "persistent_keepalive_interval";
    bool changed = false;
    for (Value& e : *endpoints) {
        if (!has_type(e, "wireguard")) continue;
        // With a "peers" array the interval belongs to each peer; without one it goes on the
        // endpoint itself. An empty array still takes this branch, so nothing is written for that
        // endpoint.
        if (Value::Array* peers = array_of(e.find("peers"))) {
            for (Value& peer : *peers) {
                if (!peer.as_object()) continue;
                peer.set(kKey, Value(std::uint64_t{seconds}));
                changed = true;
            }
        } else {
            e.set(kKey, Value(std::uint64_t{seconds}));
            changed = true;
        }
    }
    if (changed) mark_written();
}

// Takes the text through a one-off editor; the log line appears only when an inbound was really
// lowered.
std::string cap_tun_mtu(std::string text) {
    ConfigEditor editor(std::move(text));
    if (auto cap = editor.cap_tun_mtu())
        common::write_log_line("app", fmt::format("mtu: tun capped to wg endpoint mtu {}", *cap));
    return std::move(editor).text();
}

std::string apply_wg_mtu(std::string text, std::uint32_t mtu) {
    ConfigEditor editor(std::move(text));
    editor.apply_wg_mtu(mtu);
    return std::move(editor).text();
}

std::string apply_wg_keepalive(std::string text, std::uint32_t seconds) {
    ConfigEditor editor(std::move(text));
    editor.apply_wg_keepalive(seconds);
    return std::move(editor).text();
}

}  // namespace velka::core
