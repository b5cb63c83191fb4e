/*
 * Turns brand settings written as TOML into a BrandConfig, or into a message saying what is wrong.
 * parse_brand_config runs the text through parse_toml, reads four root strings by way of a table
 * of member pointers, then reads the nested `pins` table. A wrong type ends the read at once,
 * while an absent key is only remembered and reported at the end. compiled_brand_toml hands out
 * the text built into the program in a form that parse_brand_config takes.
 */
#include "velka/common/branding.hpp"

#include <fmt/format.h>
#include <toml++/toml.h>

#include <algorithm>
#include <array>
#include <optional>

namespace velka::common {
namespace detail {
extern const unsigned char kCompiledBrandToml[];
extern const std::size_t kCompiledBrandToml_size;
}  // namespace detail

namespace {

// Pairs a TOML key with the BrandConfig member it fills, so a further required root string takes
// one more row in kRootStrings and a larger array size.
struct StringField {
    std::string_view key;
    std::string BrandConfig::*member;
};

// Declaration order: the first missing field named is the first of this list.
constexpr std::array<StringField, 4> kRootStrings{{
    {"brand", &BrandConfig::brand},
    {"app_name", &BrandConfig::app_name},
    {"primary_color", &BrandConfig::primary_color},
    {"api_base", &BrandConfig::api_base},
}};

std::string wrong_type(std::string_view key, std::string_view expected) {
    return fmt::format("invalid type for key `{}`: expected {}", key, expected);
}

std::string missing(std::string_view key) {
    return fmt::format("missing field `{}`", key);
}

// toml++ reports bad syntax by throwing; the exception ends here so that callers see syntax errors
// through the same std::expected as the rest.
std::expected<toml::table, std::string> parse_toml(std::string_view text) {
    try {
        return toml::parse(text);
    } catch (const toml::parse_error& e) {
        const auto& at = e.source().begin;
        return std::unexpected(
            fmt::format("{} at line {}, column {}", e.description(), at.line, at.column));
    }
}

}  // namespace

std::expected<BrandConfig, std::string> parse_brand_config(std::string_view toml_text) {
    auto parsed = parse_toml(toml_text);
    if (!parsed) return std::unexpected(parsed.error());
    const toml::table& root = *parsed;

    // Type errors are found while reading the keys, before any check for missing ones.
    BrandConfig out;
    // With `brand` absent and `app_name = 5`, the answer is the type error for `app_name`, not the
    // missing `brand`.
    std::optional<std::string_view> first_missing;
    auto note_missing = [&](std::string_view key) {
        if (!first_missing) first_missing = key;
    };

    for (const auto& f : kRootStrings) {
        const toml::node* node = root.get(f.key);
        if (!node) {
            note_missing(f.key);
            continue;
        }
        const auto* s = node->as_string();
        if (!s) return std::unexpected(wrong_type(f.key, "a string"));
        out.*f.member = s->get();
    }

    const toml::node* pins_node = root.get("pins");
    if (!pins_node) {
        note_missing("pins");
    } else if (const toml::table* pins = pins_node->as_table(); !pins) {
        return std::unexpected(wrong_type("pins", "a table"));
    } else {
        if (const toml::node* host = pins->get("host"); !host) {
            note_missing("host");
        } else if (const auto* s = host->as_string(); !s) {
            return std::unexpected(wrong_type("host", "a string"));
        } else {
            out.pins.host = s->get();
        }

        if (const toml::node* spki = pins->get("spki"); !spki) {
            note_missing("spki");
        } else if (const toml::array* list = spki->as_array();
                   !list ||
                   !std::ranges::all_of(*list, [](const toml::node& n) { return n.is_string(); })) {
            return std::unexpected(wrong_type("spki", "an array of strings"));
        } else {
            // The all_of test above proved each element a string, so as_string() is not null here.
            // An empty array passes that test and leaves the list empty.
            for (const auto& pin : *list) out.pins.spki.push_back(pin.as_string()->get());
        }
    }

    if (first_missing) return std::unexpected(missing(*first_missing));
    return out;
}

std::string_view compiled_brand_toml() {
    return {reinterpret_cast<const char*>(detail::kCompiledBrandToml),
            detail::kCompiledBrandToml_size};
}

}  // namespace velka::common
