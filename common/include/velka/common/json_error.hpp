#pragma once

#include <expected>
#include <string>

namespace velka::common::json {

// A decode failure: the full message, with " at line L column C" where the rule has a position.
struct Error {
    std::string message;
    bool operator==(const Error&) const = default;
};

template <class T>
using Result = std::expected<T, Error>;

using Status = std::expected<void, Error>;

}  // namespace velka::common::json
