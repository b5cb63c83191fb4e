#pragma once

// The client's default window icon, also the tray's idle picture.

#include "velka/core/shell/tray.hpp"

namespace velka::app {

// 32 x 32 RGBA: a teal disc with a white "V", edges smoothed.
const core::RgbaImage& default_window_icon();

}  // namespace velka::app
