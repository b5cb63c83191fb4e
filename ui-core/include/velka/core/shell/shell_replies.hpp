#pragma once

// Replies answered on the spot from local data: a log's tail and the branding record.

#include <string>
#include <string_view>

#include "velka/common/branding.hpp"

namespace velka::core {

// The last 300000 bytes of the named log; "" (reading nothing) when the name holds anything but
// ASCII letters, digits, "-" and "_".
std::string read_log(std::string_view name);

// The branding record as {"brand","app_name","primary_color","api_base","pins":{"host","spki"}}.
std::string brand_reply(const common::BrandConfig& brand);

}  // namespace velka::core
