#pragma once

// The client's branding record, parsed once at start-up from the TOML text compiled into the
// program and read-only afterwards.

#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace velka::common {

struct Pins {
    std::string host;
    // Base64 (with padding) of the SHA-256 of a certificate's DER SubjectPublicKeyInfo.
    std::vector<std::string> spki;

    bool operator==(const Pins&) const = default;
};

struct BrandConfig {
    std::string brand;
    std::string app_name;
    std::string primary_color;
    // Backend origin plus the path prefix of every request, e.g. "https://host/api/v1/velka".
    std::string api_base;
    Pins pins;

    bool operator==(const BrandConfig&) const = default;
};

// Parses a branding TOML text. The error carries the TOML reader's message (with line and column)
// for a syntax error, or names the key whose value has the wrong type or the first missing field.
std::expected<BrandConfig, std::string> parse_brand_config(std::string_view toml_text);

// The branding file compiled into this build (the CMake setting VELKA_BRAND_FILE), byte for byte.
std::string_view compiled_brand_toml();

}  // namespace velka::common
