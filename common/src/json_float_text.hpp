#pragma once

#include <string>

namespace velka::common::json::detail {

// Appends a finite double in plain decimal notation (never an exponent) with ".0" on whole
// numbers, as "invalid type" messages name floating-point values.
void append_plain_decimal(std::string& out, double value);

}  // namespace velka::common::json::detail
