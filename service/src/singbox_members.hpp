#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "velka/common/json_value.hpp"
#include "velka/service/singbox_config.hpp"

namespace velka::service {

// What the members showed besides their places.
struct MemberFindings {
    bool finds_programs = false;  // as AdaptedConfig::finds_programs
};

// Applies the service's rules to every member of the configuration that names a file or folder
// or reaches beyond the tunnel: sing-box's own files go to its working folder, files it reads are
// copied in, members that are no files (an HTTP path, a process path to match) stay, what the
// service serves no use for is dropped or turned off, the rest refused; and notes the rules by
// program. Answers "{member}: {reason}" for the first member it refuses; the configuration is then
// partly rewritten and must not be used.
std::expected<MemberFindings, std::string> apply_member_rules(common::json::Value& root,
                                                              const ConfigPolicy& policy);

// A member's name as sing-box's decoder compares it: two names that fold alike are one member.
std::string fold_member_name(std::string_view key);

}  // namespace velka::service
