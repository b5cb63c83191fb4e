#pragma once

// The subscriber count of the maker's public news channel, cut out of the channel's public preview
// page on the messenger's web host. Every failure reads as "no count": the news line then simply
// shows none, so nothing here is an error and nothing is logged.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "velka/api/web_client.hpp"

namespace velka::core {

// The messenger's public web origin ("https://host[:port]"), a build setting.
std::string_view channel_origin();

// The channel's name out of a link in any usual form (full link with query, fragment or trailing
// slashes, "@name", "name"); none for an invitation link or a name that is not [A-Za-z0-9_]+.
std::optional<std::string> channel_name(std::string_view url);

// The count text the page writes for its subscribers counter, trimmed, 1 to 16 bytes; none when
// the markers are missing or out of order.
std::optional<std::string> subscriber_count(std::string_view page);

struct ChannelFetch {
    std::string origin;
    // The outside host is not ours: Web PKI only, its certificate checked, never pinned.
    api::WebClientOptions client{};
    std::chrono::milliseconds timeout{8000};
};

// GET origin + "/s/" + name, the body searched whatever the status; none on any failure.
std::optional<std::string> channel_subscribers(const ChannelFetch& fetch, std::string_view url);

}  // namespace velka::core
