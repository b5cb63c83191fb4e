#pragma once

// Whether a text reads as an IP address, in the strict forms the configuration edits accept: no
// brackets, no zone, no leading zeros in an IPv4 number.

#include <string_view>

namespace velka::core {

// Four decimal numbers 0 to 255 joined by "."; a number of more than one digit has no leading
// zero (so at most 15 characters).
bool is_ipv4_text(std::string_view text);

// Eight groups of one to four hexadecimal digits joined by ":", where one "::" may stand for one
// or more zero groups and the last two groups may be written as an IPv4 address.
bool is_ipv6_text(std::string_view text);

inline bool is_ip_text(std::string_view text) {
    return is_ipv4_text(text) || is_ipv6_text(text);
}

}  // namespace velka::core
