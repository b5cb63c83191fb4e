#pragma once

#include <string_view>

namespace velka::common {

// The application's version: replied by `app_version`, sent with update checks. It is the
// project's version in the top-level CMakeLists.txt, filled in at configure time.
extern const std::string_view kAppVersion;

}  // namespace velka::common
