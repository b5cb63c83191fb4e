/*
 * Turns the page's JSON text into a typed command or operation, checking the shape before any
 * value is used. Unknown members and a missing or doubled selector are refused first, then `args`
 * is checked, and last the name. Command names pass through unchecked, whereas operation names
 * must be in the table here.
 */
#include "page/bridge_message.hpp"

#include <fmt/format.h>

#include <array>
#include <utility>

namespace velka::app {
namespace json = common::json;
namespace {

// An operation missing from this table is refused even if `FrameOp` has a value for it.
constexpr std::array<std::pair<std::string_view, FrameOp>, 8> kPermittedOps{{
    {"emit", FrameOp::Emit},
    {"window_minimize", FrameOp::WindowMinimize},
    {"window_can_minimize", FrameOp::WindowCanMinimize},
    {"window_close", FrameOp::WindowClose},
    {"window_start_dragging", FrameOp::WindowStartDragging},
    {"notification_permission_granted", FrameOp::NotificationPermissionGranted},
    {"notification_request_permission", FrameOp::NotificationRequestPermission},
    {"notification_show", FrameOp::NotificationShow},
}};

std::unexpected<std::string> bad(std::string_view why) {
    return std::unexpected(fmt::format("invalid bridge message: {}", why));
}

}  // namespace

std::expected<BridgeMessage, std::string> parse_bridge_message(std::string_view text) {
    auto parsed = json::parse_value(text);
    if (!parsed) return bad(parsed.error().message);
    const json::Value::Object* message = parsed->as_object();
    if (!message) return bad("not an object");

    const json::Value* cmd = parsed->find("cmd");
    const json::Value* op = parsed->find("op");
    for (const json::Member& m : *message)
        if (m.key != "cmd" && m.key != "op" && m.key != "args")
            return bad(fmt::format("unknown member `{}`", m.key));
    // Equal answers mean both are present or both are absent: {"args":{}} fails here, as does a
    // message with `cmd` and `op` together.
    if ((cmd != nullptr) == (op != nullptr)) return bad("exactly one of `cmd` and `op` is needed");

    // Starts as an empty object, so receivers can look up members without first checking whether
    // the page sent `args`. An explicit null is not an object and is refused.
    json::Value args = json::Value::Object{};
    if (const json::Value* given = parsed->find("args")) {
        if (!given->as_object()) return bad("`args` is not an object");
        args = *given;
    }

    if (cmd) {
        const std::string* name = cmd->as_string();
        if (!name) return bad("`cmd` is not a string");
        return BridgeCommand{*name, std::move(args)};
    }
    const std::string* name = op->as_string();
    if (!name) return bad("`op` is not a string");
    for (const auto& [key, value] : kPermittedOps)
        if (key == *name) return BridgeOperation{value, std::move(args)};
    return std::unexpected(fmt::format("operation `{}` not allowed", *name));
}

}  // namespace velka::app
