// The tunnel's commands so far: the split-tunnel rules text.

#include "velka/core/commands.hpp"

#include <fmt/format.h>

#include "velka/core/local_files.hpp"

namespace velka::core {
namespace {

using enum ArgType;
using enum CommandThread;

CommandResult save_split_config(AppHandle&, const CommandArgs& args) {
    if (auto saved = save_local_file(split_config_path(), args.string("json")); !saved)
        return std::unexpected(
            fmt::format("не удалось сохранить правила раздельного туннеля: {}", saved.error()));
    return reply_null();
}

}  // namespace

std::vector<CommandEntry> tunnel_commands() {
    return {
        {"save_split_config", Main, {{"json", String}}, save_split_config},
    };
}

}  // namespace velka::core
