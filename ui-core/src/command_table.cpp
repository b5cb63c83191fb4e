/*
 * Finds commands by name, checks their JSON arguments against the declared specs, runs them and
 * writes replies as JSON text. dispatch looks up the entry, extract_args fills one slot per spec,
 * and the body reads the slots by key through CommandArgs. Bad arguments from the caller become an
 * error reply, whereas a body that contradicts its own specs, or two entries with one name, ends
 * the process through misuse. Entries marked Main run inside dispatch; the others become tasks.
 */
#include "velka/core/command_table.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <ostream>

#include "velka/common/json_value.hpp"
#include "velka/common/json_writer.hpp"
#include "velka/core/app_handle.hpp"

namespace velka::core {
namespace json = common::json;
namespace {

std::string_view expected_text(ArgType t) {
    switch (t) {
        case ArgType::String:
            return "a string";
        case ArgType::Boolean:
            return "a boolean";
        case ArgType::I64:
            return "i64";
        case ArgType::U32:
            return "u32";
        case ArgType::F64:
            return "f64";
    }
    return "";
}

// For a value of the wrong kind; invalid_value is for a number of the right kind but out of range.
// For a u32, a string gives the first message and -1 the second.
std::string invalid_type(const json::Value& found, ArgType t) {
    return fmt::format("invalid type: {}, expected {}", json::describe_value(found),
                       expected_text(t));
}

std::string invalid_value(const json::Value& found, ArgType t) {
    return fmt::format("invalid value: {}, expected {}", json::describe_value(found),
                       expected_text(t));
}

// One present, non-null value read as `type`; the error is the detail of the message.
std::expected<CommandArgs::Slot, std::string> read_arg(const json::Value& v, ArgType type) {
    // An integer may be held as int64 or as uint64, so the integer cases look at both. A number
    // held as a double matches neither and is an invalid type there.
    const auto& d = v.data();
    switch (type) {
        case ArgType::String:
            if (const auto* s = v.as_string()) return *s;
            break;
        case ArgType::Boolean:
            if (const auto* b = v.as_bool()) return *b;
            break;
        case ArgType::I64:
            if (const auto* i = std::get_if<std::int64_t>(&d)) return *i;
            if (const auto* u = std::get_if<std::uint64_t>(&d)) {
                // Compared before the cast: 9223372036854775808 is one above the int64 maximum and
                // would turn negative.
                if (*u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
                    return std::unexpected(invalid_value(v, type));
                return static_cast<std::int64_t>(*u);
            }
            break;
        case ArgType::U32:
            if (std::holds_alternative<std::int64_t>(d)) {
                // The accepted range is 0 to 4294967295; -1 and 4294967296 are both refused as
                // invalid values, so the casts below lose nothing.
                if (std::get<std::int64_t>(d) < 0) return std::unexpected(invalid_value(v, type));
                if (std::get<std::int64_t>(d) <= std::numeric_limits<std::uint32_t>::max())
                    return static_cast<std::uint32_t>(std::get<std::int64_t>(d));
                return std::unexpected(invalid_value(v, type));
            }
            if (const auto* u = std::get_if<std::uint64_t>(&d)) {
                if (*u > std::numeric_limits<std::uint32_t>::max())
                    return std::unexpected(invalid_value(v, type));
                return static_cast<std::uint32_t>(*u);
            }
            break;
        case ArgType::F64:
            if (double f = 0; v.to_f64(f)) return f;
            break;
    }
    return std::unexpected(invalid_type(v, type));
}

// Reports a mistake in the program's own tables or bodies, not in the caller's input. The views
// need not end in a zero byte, so their lengths are printed with them. As it never returns,
// callers need no value to fall back on.
[[noreturn]] void misuse(std::string_view what, std::string_view key) {
    std::fprintf(stderr, "command table misuse: %.*s `%.*s`\n", static_cast<int>(what.size()),
                 what.data(), static_cast<int>(key.size()), key.data());
    std::abort();
}

// Calls reply once on either path, and the body runs only after all its arguments were accepted.
void run_checked(AppHandle& app, const CommandEntry& entry, const json::Value& call_args,
                 const ReplyFn& reply) {
    auto args = extract_args(entry, call_args);
    if (!args) {
        reply(std::unexpected(std::move(args.error())));
        return;
    }
    reply(entry.body(app, *args));
}

}  // namespace

// Specs and values are matched by position, which holds because extract_args adds exactly one
// value for each spec, in the same order.
const CommandArgs::Slot& CommandArgs::slot(std::string_view key) const {
    for (std::size_t i = 0; i < specs_.size(); ++i)
        if (specs_[i].key == key) return values_[i];
    misuse("undeclared argument", key);
}

// T has to be the exact type that read_arg stores for the spec: a U32 argument read as
// std::int64_t aborts. So does an optional argument that was left out, as its slot holds
// monostate; such arguments are read with opt. The reference points into this object.
template <class T>
const T& CommandArgs::get(std::string_view key) const {
    const auto* v = std::get_if<T>(&slot(key));
    if (!v) misuse("required argument read with the wrong type", key);
    return *v;
}

// Only an argument that was left out or null gives nullopt; a wrong T still aborts.
template <class T>
std::optional<T> CommandArgs::opt(std::string_view key) const {
    const auto& s = slot(key);
    if (std::holds_alternative<std::monostate>(s)) return std::nullopt;
    const auto* v = std::get_if<T>(&s);
    if (!v) misuse("optional argument read with the wrong type", key);
    return *v;
}

// The templates are defined in this file, so other files can link only to the types listed here. A
// new argument type needs a line for get and one for opt.
template const std::string& CommandArgs::get<std::string>(std::string_view) const;
template const bool& CommandArgs::get<bool>(std::string_view) const;
template const std::int64_t& CommandArgs::get<std::int64_t>(std::string_view) const;
template const std::uint32_t& CommandArgs::get<std::uint32_t>(std::string_view) const;
template const double& CommandArgs::get<double>(std::string_view) const;
template std::optional<std::string> CommandArgs::opt<std::string>(std::string_view) const;
template std::optional<bool> CommandArgs::opt<bool>(std::string_view) const;
template std::optional<std::int64_t> CommandArgs::opt<std::int64_t>(std::string_view) const;
template std::optional<std::uint32_t> CommandArgs::opt<std::uint32_t>(std::string_view) const;
template std::optional<double> CommandArgs::opt<double>(std::string_view) const;

// Goes through the specs in order and stops at the first bad argument. Keys that no spec names are
// never looked at, so extra ones do no harm to the call.
std::expected<CommandArgs, std::string> extract_args(const CommandEntry& entry,
                                                     const json::Value& call_args) {
    std::vector<CommandArgs::Slot> values;
    values.reserve(entry.args.size());
    for (const ArgSpec& spec : entry.args) {
        const json::Value* v = call_args.find(spec.key);
        std::expected<CommandArgs::Slot, std::string> slot;
        // For an optional argument a missing key and a null mean the same. A null for a required
        // one is present, so it goes on to read_arg and not to the missing-key message.
        if (spec.optional && (!v || v->is_null())) {
            slot = std::monostate{};
        } else if (!v) {
            slot = std::unexpected(
                fmt::format("command {} missing required key {}", entry.name, spec.key));
        } else {
            slot = read_arg(*v, spec.type);
        }
        if (!slot)
            return std::unexpected(fmt::format("invalid args `{}` for command `{}`: {}", spec.key,
                                               entry.name, slot.error()));
        values.push_back(std::move(*slot));
    }
    return CommandArgs(entry.args, std::move(values));
}

// A missing code is written as null, so both keys are there in either case:
// {"code":null,"message":"text"}. The message is quoted by append_quoted and not pasted in raw.
std::string command_error_json(const CommandError& error) {
    std::string out = "{\"code\":";
    if (error.code)
        json::append_quoted(out, error_code_name(*error.code));
    else
        out += "null";
    out += ",\"message\":";
    json::append_quoted(out, error.message);
    out += '}';
    return out;
}

std::ostream& operator<<(std::ostream& out, const CommandError& error) {
    return out << command_error_json(error);
}

std::string reply_null() {
    return "null";
}

std::string reply_bool(bool value) {
    return value ? "true" : "false";
}

// The reply is JSON text, so the quotes are part of it: ab becomes the four characters "ab".
std::string reply_string(std::string_view text) {
    std::string out;
    json::append_quoted(out, text);
    return out;
}

std::string reply_optional_string(const std::optional<std::string>& text) {
    return text ? reply_string(*text) : reply_null();
}

std::string command_not_found(std::string_view name) {
    return fmt::format("Command {} not found", name);
}

// Sorting lets find use a binary search. It also puts equal names side by side, so comparing
// neighbours is enough to catch a duplicate.
CommandTable::CommandTable(std::vector<CommandEntry> entries) : entries_(std::move(entries)) {
    std::sort(entries_.begin(), entries_.end(),
              [](const CommandEntry& a, const CommandEntry& b) { return a.name < b.name; });
    for (std::size_t i = 1; i < entries_.size(); ++i)
        if (entries_[i].name == entries_[i - 1].name) misuse("two entries named", entries_[i].name);
}

const CommandEntry* CommandTable::find(std::string_view name) const {
    const auto it =
        std::lower_bound(entries_.begin(), entries_.end(), name,
                         [](const CommandEntry& e, std::string_view n) { return e.name < n; });
    // lower_bound gives the first name that is not less, which need not be the one asked for: with
    // a and c in the table, b lands on c.
    return (it != entries_.end() && it->name == name) ? &*it : nullptr;
}

// False means that no such command exists and that reply was not called, so the caller has to
// answer. True says only that the command was found: for a task the reply may come after the
// return, and bad arguments are reported through reply too. Tasks keep a pointer to the entry, so
// the table has to outlive them.
bool CommandTable::dispatch(AppHandle& app, std::string_view name, json::Value args,
                            ReplyFn reply) const {
    const CommandEntry* entry = find(name);
    if (!entry) return false;
    if (entry->thread == CommandThread::Main) {
        run_checked(app, *entry, args, reply);
    } else {
        // The handle is a set of references to things that live as long as the application, so
        // the task keeps its own copy rather than one that may belong to the caller's frame.
        app.tasks.spawn([app, entry, args = std::move(args), reply = std::move(reply)]() mutable {
            run_checked(app, *entry, args, reply);
        });
    }
    return true;
}

}  // namespace velka::core
