#pragma once

// The one-key request bodies that several endpoints send alike.

#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>

#include "velka/common/json.hpp"

namespace velka::api {

namespace json = common::json;

// {"code":...}: a promo code, or the pairing code a TV shows; sent exactly as the user typed it.
struct CodeBody {
    std::string code;

    static constexpr std::string_view json_name = "CodeBody";
    static constexpr auto json_fields = std::make_tuple(json::field("code", &CodeBody::code));
};

// {"userServiceId":N}: the service a request is about.
struct UserServiceBody {
    std::int64_t user_service_id = 0;

    static constexpr std::string_view json_name = "UserServiceBody";
    static constexpr auto json_fields =
        std::make_tuple(json::field("userServiceId", &UserServiceBody::user_service_id));
};

}  // namespace velka::api
