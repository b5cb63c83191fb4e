#pragma once

// Semantic versions and their precedence, so that "0.10.0" is newer than "0.9.9" and
// "0.2.4" older than "0.2.32".

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velka::core {

struct SemanticVersion {
    std::uint64_t major = 0;
    std::uint64_t minor = 0;
    std::uint64_t patch = 0;
    // The pre-release identifiers after "-"; build metadata after "+" takes no part in ordering
    // and is not kept.
    std::vector<std::string> pre_release;
};

// MAJOR.MINOR.PATCH[-PRE][+BUILD] with the rules of semantic versioning (no leading zeros in
// numbers, identifiers of [0-9A-Za-z-] that are not empty); nothing for any other text.
std::optional<SemanticVersion> parse_semantic_version(std::string_view text);

// Precedence: numbers in order, then a release above its pre-releases, then the pre-release
// identifiers one by one (numbers below names, shorter lists below longer ones).
std::strong_ordering operator<=>(const SemanticVersion& a, const SemanticVersion& b);

// Whether `offered` is a semantic version strictly newer than `current`; false when either is
// not a semantic version.
bool is_newer_version(std::string_view offered, std::string_view current);

}  // namespace velka::core
