/*
 * Finds a channel's subscriber count on its public preview page. channel_name reduces a link to
 * the bare name, channel_subscribers fetches the page for it, and subscriber_count cuts the count
 * out of the HTML. A failure at any step gives nothing, and the count stays the text the page
 * shows.
 */
#include "velka/core/support/channel_count.hpp"

#include <algorithm>
#include <cstdint>

#include "velka/common/white_space.hpp"

#ifndef VELKA_CHANNEL_ORIGIN
#error "VELKA_CHANNEL_ORIGIN is set by the build"
#endif

namespace velka::core {
namespace {

constexpr std::string_view kSubscribersLabel = "counter_type\">subscribers";
constexpr std::string_view kCounterValue = "counter_value\">";
constexpr std::string_view kSpanEnd = "</span>";
constexpr std::size_t kMaxCountBytes = 16;
// A preview page is a few tens of kilobytes; the outside host's size is not ours to trust.
constexpr std::uint64_t kMaxPageBytes = 2u * 1024u * 1024u;

bool name_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

bool is_invitation(std::string_view name) {
    constexpr std::string_view kJoinChat = "joinchat";
    return std::ranges::equal(name, kJoinChat, [](char a, char b) {
        return (a >= 'A' && a <= 'Z' ? char(a - 'A' + 'a') : a) == b;
    });
}

}  // namespace

std::string_view channel_origin() {
    return VELKA_CHANNEL_ORIGIN;
}

std::optional<std::string> channel_name(std::string_view url) {
    url = url.substr(0, url.find_first_of("?#"));
    while (url.ends_with('/')) url.remove_suffix(1);
    if (const auto slash = url.rfind('/'); slash != std::string_view::npos) {
        url.remove_prefix(slash + 1);
    }
    while (url.starts_with('@')) url.remove_prefix(1);
    // The character check also turns away names with a plus sign, a dot or a percent sign, so the
    // result can go into a URL path without escaping.
    if (url.empty() || is_invitation(url) || !std::ranges::all_of(url, name_char)) {
        return std::nullopt;
    }
    return std::string(url);
}

std::optional<std::string> subscriber_count(std::string_view page) {
    const auto label = page.find(kSubscribersLabel);
    if (label == std::string_view::npos) return std::nullopt;
    // Searches backwards from the label, so the nearest value before it is taken, even if other
    // counters stand earlier on the page. From counter_value">12.3K</span> ahead of the label
    // comes 12.3K.
    const auto value = page.substr(0, label).rfind(kCounterValue);
    if (value == std::string_view::npos) return std::nullopt;
    const auto start = value + kCounterValue.size();
    // Ends at the label, so a closing tag further down the page cannot be taken for the end of the
    // value.
    const auto between = page.substr(start, label - start);
    const auto end = between.find(kSpanEnd);
    if (end == std::string_view::npos) return std::nullopt;
    const auto count = common::trim_white_space(between.substr(0, end));
    // A longer text is taken for something other than a count and refused.
    if (count.empty() || count.size() > kMaxCountBytes) return std::nullopt;
    return std::string(count);
}

std::optional<std::string> channel_subscribers(const ChannelFetch& fetch, std::string_view url) {
    const auto name = channel_name(url);
    if (!name) return std::nullopt;
    // A copy, so the user agent set here does not alter the caller's options.
    auto options = fetch.client;
    options.user_agent = "Mozilla/5.0";
    auto client = api::WebClient::create(std::move(options));
    if (!client) return std::nullopt;
    // Redirects are not followed and the body is capped, so the page is read from the given origin
    // and within kMaxPageBytes.
    api::WebRequest request{.url = fetch.origin + "/s/" + *name,
                            .follow_redirects = false,
                            .connect_timeout = fetch.timeout,
                            .max_body = kMaxPageBytes};
    auto response = (*client)->get(request, fetch.timeout);
    if (!response) return std::nullopt;
    return subscriber_count(response->body);
}

}  // namespace velka::core
