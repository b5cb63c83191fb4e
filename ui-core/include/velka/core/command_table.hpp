#pragma once

// The one door from the page to the core: commands by name, their arguments checked against a
// declared schema, run on the window's thread or as a task, answered exactly once.
//
// Each area of the client contributes a list of entries (see commands.hpp); the table is built
// from those lists and holds no state of its own.

#include <cstdint>
#include <expected>
#include <functional>
#include <iosfwd>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "velka/common/json_value.hpp"
#include "velka/core/error_codes.hpp"

namespace velka::core {

struct AppHandle;

enum class ArgType : std::uint8_t { String, Boolean, I64, U32, F64 };

struct ArgSpec {
    std::string_view key;  // camelCase, matched exactly
    ArgType type;
    bool optional = false;  // absent or null means "not given"
};

// Where a command runs: on the window's thread, blocking it, or as a task on the runtime.
enum class CommandThread : std::uint8_t { Main, Task };

// Why a command failed: the user's text, and the code the page reacts to where it must tell one
// failure from another. A plain text converts to an error without a code.
struct CommandError {
    std::optional<ErrorCode> code;
    std::string message;

    CommandError() = default;
    CommandError(std::optional<ErrorCode> code, std::string message)
        : code(code), message(std::move(message)) {}
    CommandError(std::string message) : message(std::move(message)) {}  // NOLINT: implicit
    CommandError(std::string_view message) : message(message) {}        // NOLINT: implicit
    CommandError(const char* message) : message(message) {}             // NOLINT: implicit

    bool operator==(const CommandError&) const = default;
};

// The JSON form, for logs and test messages.
std::ostream& operator<<(std::ostream& out, const CommandError& error);

// A reply: the JSON text of the value, or the error for the page.
using CommandResult = std::expected<std::string, CommandError>;

// A failed command with its code.
inline std::unexpected<CommandError> command_failure(ErrorCode code, std::string message) {
    return std::unexpected(CommandError{code, std::move(message)});
}

// How a failed command crosses to the page (the web view answers with one string):
// {"code":"wg_busy"|null,"message":"..."}.
std::string command_error_json(const CommandError& error);

// Reply texts of plain values.
std::string reply_null();
std::string reply_bool(bool value);
std::string reply_string(std::string_view text);
std::string reply_optional_string(const std::optional<std::string>& text);

// The checked arguments of one call, read by key. Asking for a key the entry did not declare, or
// with another type, is a programming error and aborts.
class CommandArgs {
  public:
    using Slot =
        std::variant<std::monostate, std::string, bool, std::int64_t, std::uint32_t, double>;

    CommandArgs(std::span<const ArgSpec> specs, std::vector<Slot> values)
        : specs_(specs), values_(std::move(values)) {}

    const std::string& string(std::string_view key) const { return get<std::string>(key); }
    bool boolean(std::string_view key) const { return get<bool>(key); }
    std::int64_t i64(std::string_view key) const { return get<std::int64_t>(key); }
    std::uint32_t u32(std::string_view key) const { return get<std::uint32_t>(key); }
    double f64(std::string_view key) const { return get<double>(key); }

    std::optional<std::string> opt_string(std::string_view key) const {
        return opt<std::string>(key);
    }
    std::optional<bool> opt_boolean(std::string_view key) const { return opt<bool>(key); }
    std::optional<std::int64_t> opt_i64(std::string_view key) const {
        return opt<std::int64_t>(key);
    }
    std::optional<std::uint32_t> opt_u32(std::string_view key) const {
        return opt<std::uint32_t>(key);
    }
    std::optional<double> opt_f64(std::string_view key) const { return opt<double>(key); }

  private:
    const Slot& slot(std::string_view key) const;
    template <class T>
    const T& get(std::string_view key) const;
    template <class T>
    std::optional<T> opt(std::string_view key) const;

    std::span<const ArgSpec> specs_;
    std::vector<Slot> values_;
};

using CommandBody = std::function<CommandResult(AppHandle& app, const CommandArgs& args)>;

struct CommandEntry {
    std::string_view name;
    CommandThread thread;
    std::vector<ArgSpec> args;  // in the order they are checked
    CommandBody body;
};

// Takes one command's arguments out of the call's JSON object, in the entry's order; the first
// failing key gives "invalid args `{key}` for command `{name}`: {detail}".
std::expected<CommandArgs, std::string> extract_args(const CommandEntry& entry,
                                                     const common::json::Value& call_args);

// The rejection of a name that is not in the table.
std::string command_not_found(std::string_view name);

// Receives the one reply of a call; may be called on any thread.
using ReplyFn = std::function<void(CommandResult)>;

class CommandTable {
  public:
    // Aborts on two entries of one name: the table is assembled at start-up from fixed lists.
    explicit CommandTable(std::vector<CommandEntry> entries);

    const CommandEntry* find(std::string_view name) const;

    // Returns false, doing nothing else, when `name` is unknown (the caller then rejects the call
    // with command_not_found). Otherwise a main-thread command is checked, run and answered
    // before this returns; a task command is handed to the application's task runner with a copy
    // of `app` and answered from there. `args` is the call's argument object as its caller parsed
    // it (the bridge, from the page's message).
    bool dispatch(AppHandle& app, std::string_view name, common::json::Value args,
                  ReplyFn reply) const;

  private:
    std::vector<CommandEntry> entries_;  // sorted by name
};

}  // namespace velka::core
