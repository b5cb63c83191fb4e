#pragma once

// The messages the page posts to the shell: a core command ({cmd, args}) or one of the few
// framework operations the page is permitted ({op, args}).

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <variant>

#include "velka/common/json_value.hpp"

namespace velka::app {

enum class FrameOp : std::uint8_t {
    Emit,
    WindowMinimize,
    WindowCanMinimize,
    WindowClose,
    WindowStartDragging,
    NotificationPermissionGranted,
    NotificationRequestPermission,
    NotificationShow,
};

struct BridgeCommand {
    std::string name;
    common::json::Value args;  // always an object, empty when the page sent none
};

struct BridgeOperation {
    FrameOp op;
    common::json::Value args;  // always an object
};

using BridgeMessage = std::variant<BridgeCommand, BridgeOperation>;

// Reads one posted message (its JSON text). Anything that is not exactly one of the two forms, and
// any operation outside the page's permission set, is an error whose text goes back to the page.
std::expected<BridgeMessage, std::string> parse_bridge_message(std::string_view json);

// The rejection of a message from a page that is not the client's own.
inline constexpr std::string_view kForeignOriginError = "bridge: message from a foreign origin";

}  // namespace velka::app
