#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "velka/service/singbox_config.hpp"

namespace velka::service {

// Finds every member of the configuration that names a file or folder and puts it where `files`
// says: sing-box's own files in its working folder, files it reads copied in, members that are
// no files (an HTTP path, a process path to match) left alone. Answers "{member}: {reason}" for
// the first member it refuses; the configuration is then partly rewritten and must not be used.
std::optional<std::string> place_singbox_files(nlohmann::json& root, const SingboxFiles& files);

// A member's name as sing-box's decoder compares it: two names that fold alike are one member.
std::string fold_member_name(std::string_view key);

}  // namespace velka::service
