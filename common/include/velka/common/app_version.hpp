#pragma once

#include <string_view>

namespace velka::common {

// The application's version: replied by `app_version`, sent with update checks.
inline constexpr std::string_view kAppVersion = "0.2.32";

}  // namespace velka::common
