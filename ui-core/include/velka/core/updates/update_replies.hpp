#pragma once

// The two forms of the self-update that reach the page.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "velka/common/json.hpp"

namespace velka::core {

// The answer of `ota_check` when an update is offered (the command answers null otherwise).
struct OtaCheckReply {
    std::string version;
    std::string current;
    std::string notes;
    bool required = false;

    static constexpr std::string_view json_name = "OtaCheckReply";
    static constexpr auto json_fields =
        std::make_tuple(common::json::field("version", &OtaCheckReply::version),
                        common::json::field("current", &OtaCheckReply::current),
                        common::json::field("notes", &OtaCheckReply::notes),
                        common::json::field("required", &OtaCheckReply::required));
};

// The payload of "ota://progress".
struct OtaProgress {
    std::uint64_t downloaded = 0;
    std::optional<std::uint64_t> total;

    static constexpr std::string_view json_name = "OtaProgress";
    static constexpr auto json_fields =
        std::make_tuple(common::json::field("downloaded", &OtaProgress::downloaded),
                        common::json::field("total", &OtaProgress::total));
};

}  // namespace velka::core
