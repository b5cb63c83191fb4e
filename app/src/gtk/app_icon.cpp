/*
 * Draws the icon pixel by pixel: distances to the disc's centre and to the two strokes of the V
 * become coverages, which set each pixel's alpha and colour.
 */
#include "gtk/app_icon.hpp"

#include <algorithm>
#include <cmath>

namespace velka::app {
namespace {

constexpr std::uint32_t kSize = 32;
constexpr std::uint8_t kTeal[3] = {0x0E, 0xA5, 0xB7};

// Distance from p to the segment a-b.
float segment_distance(float px, float py, float ax, float ay, float bx, float by) {
    const float dx = bx - ax, dy = by - ay;
    // Clamping t keeps the nearest point on the segment and so rounds the stroke ends; a and b
    // must differ, or this divides by zero.
    const float t = std::clamp(((px - ax) * dx + (py - ay) * dy) / (dx * dx + dy * dy), 0.0f, 1.0f);
    return std::hypot(px - (ax + t * dx), py - (ay + t * dy));
}

// Coverage of a shape whose edge lies at `distance` = `edge`, smoothed over one pixel.
float coverage(float distance, float edge) {
    // With edge 15, distance 14.5 gives 1, 15 gives 0.5 and 15.5 gives 0.
    return std::clamp(edge + 0.5f - distance, 0.0f, 1.0f);
}

core::RgbaImage draw_icon() {
    core::RgbaImage image{kSize, kSize, std::vector<std::uint8_t>(kSize * kSize * 4)};
    for (std::uint32_t y = 0; y < kSize; ++y) {
        for (std::uint32_t x = 0; x < kSize; ++x) {
            const float px = static_cast<float>(x) + 0.5f, py = static_cast<float>(y) + 0.5f;
            const float disc = coverage(std::hypot(px - 16.0f, py - 16.0f), 15.0f);
            const float stroke = std::min(segment_distance(px, py, 9.5f, 9.5f, 16.0f, 23.0f),
                                          segment_distance(px, py, 22.5f, 9.5f, 16.0f, 23.0f));
            const float v = coverage(stroke, 1.6f);
            std::uint8_t* p = &image.rgba[(y * kSize + x) * 4];
            for (int c = 0; c < 3; ++c)
                p[c] = static_cast<std::uint8_t>(std::lround(kTeal[c] + (255 - kTeal[c]) * v));
            // Only the disc sets alpha; the colour is not multiplied by it.
            p[3] = static_cast<std::uint8_t>(std::lround(255.0f * disc));
        }
    }
    return image;
}

}  // namespace

// Drawn on the first call; the window's pixbuf wraps these bytes without copying, so they must
// stay in place.
const core::RgbaImage& default_window_icon() {
    static const core::RgbaImage icon = draw_icon();
    return icon;
}

}  // namespace velka::app
