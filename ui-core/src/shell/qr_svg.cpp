/*
 * Draws a text as a QR code in an SVG string: the text becomes segments, the segments a grid of
 * modules, and each dark module one square of a single path over a white background. Exceptions,
 * such as the encoder's for a text too long to fit, come back as the unexpected value.
 */
#include "velka/core/shell/qr_svg.hpp"

#include <fmt/format.h>

#include <qrcodegen.hpp>

namespace velka::core {
namespace {

constexpr int kQuietZone = 4;
constexpr int kMinPicture = 220;

}  // namespace

std::expected<std::string, std::string> qr_svg(std::string_view text) {
    using qrcodegen::QrCode;
    using qrcodegen::QrSegment;
    std::vector<QrSegment> segments;
    try {
        // The mode chooser reads a C string; text holding a NUL goes in as plain bytes.
        if (text.find('\0') == std::string_view::npos) {
            segments = QrSegment::makeSegments(std::string(text).c_str());
        } else {
            segments.push_back(
                QrSegment::makeBytes(std::vector<std::uint8_t>(text.begin(), text.end())));
        }
        // Versions 1 to 40 are open, -1 leaves the mask to the library, and false keeps the
        // correction level at MEDIUM even where a higher one would fit.
        const QrCode qr = QrCode::encodeSegments(segments, QrCode::Ecc::MEDIUM, 1, 40, -1, false);
        const int side = qr.getSize() + 2 * kQuietZone;
        // Rounds up so the picture is at least kMinPicture wide with whole pixels per module: 21
        // modules give side 29, scale 248 / 29 = 8 and 232 pixels.
        const int scale = std::max(1, (kMinPicture + side - 1) / side);
        const int px = side * scale;
        std::string path;
        for (int y = 0; y < qr.getSize(); ++y) {
            for (int x = 0; x < qr.getSize(); ++x) {
                if (!qr.getModule(x, y)) continue;
                fmt::format_to(std::back_inserter(path), "M{} {}h{}v{}h-{}z",
                               (x + kQuietZone) * scale, (y + kQuietZone) * scale, scale, scale,
                               scale);
            }
        }
        return fmt::format(
            "<svg xmlns=\"http://www.w3.org/2000/svg\" version=\"1.1\" width=\"{0}\" "
            "height=\"{0}\" viewBox=\"0 0 {0} {0}\" shape-rendering=\"crispEdges\">"
            "<rect x=\"0\" y=\"0\" width=\"{0}\" height=\"{0}\" fill=\"#ffffff\"/>"
            "<path fill=\"#0b0b0c\" d=\"{1}\"/></svg>",
            px, path);
    } catch (const std::exception& e) {
        return std::unexpected(std::string(e.what()));
    }
}

}  // namespace velka::core
