#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace velka::core {

// The QR code (level M, smallest version) of `text`'s UTF-8 bytes as an SVG document at least 220
// pixels wide with a 4-module quiet zone; the encoder's error text when the text does not fit.
std::expected<std::string, std::string> qr_svg(std::string_view text);

}  // namespace velka::core
