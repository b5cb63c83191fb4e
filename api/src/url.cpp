/*
 * Parses an absolute URL with libcurl and returns its scheme with libcurl's own spelling of the
 * whole URL, or nothing when a step fails.
 */
#include "velka/api/url.hpp"

#include <curl/curl.h>

#include <memory>

namespace velka::api {
namespace {

struct UrlDeleter {
    void operator()(CURLU* u) const { curl_url_cleanup(u); }
};

std::optional<std::string> get_part(CURLU* u, CURLUPart part) {
    char* out = nullptr;
    if (curl_url_get(u, part, &out, 0) != CURLUE_OK || out == nullptr) return std::nullopt;
    std::string s(out);
    curl_free(out);
    return s;
}

}  // namespace

std::optional<ParsedUrl> parse_url(std::string_view text) {
    // A NUL would cut the C string short, and a shorter URL than the given one would be parsed.
    if (text.empty() || text.find('\0') != std::string_view::npos) return std::nullopt;
    std::unique_ptr<CURLU, UrlDeleter> u(curl_url());
    if (!u) return std::nullopt;
    const std::string copy(text);
    // The flag lets schemes through that libcurl cannot transfer, so that a caller can tell a
    // foreign scheme from a malformed URL.
    if (curl_url_set(u.get(), CURLUPART_URL, copy.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK)
        return std::nullopt;
    auto scheme = get_part(u.get(), CURLUPART_SCHEME);
    auto serialized = get_part(u.get(), CURLUPART_URL);
    if (!scheme || !serialized) return std::nullopt;
    return ParsedUrl{std::move(*scheme), std::move(*serialized)};
}

}  // namespace velka::api
