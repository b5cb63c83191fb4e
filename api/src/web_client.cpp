/*
 * Runs GET requests to web servers and follows redirects itself. get and stream each turn their
 * limits and sink into a call of exchange, which checks the request and then runs hop once per
 * URL, each on a new Transfer from the shared pool. After a completed hop, redirect_target picks
 * the next URL, and https_url has to accept it before it is used. get gathers the whole body,
 * while stream hands pieces to the caller's sink and takes them only from a 2xx reply. A deadline,
 * where set, spans the whole chain of hops.
 */
#include "velka/api/web_client.hpp"

#include <curl/curl.h>
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <string_view>

#include "transfer.hpp"
#include "velka/api/pinning.hpp"
#include "velka/api/url.hpp"

namespace velka::api {

namespace {

using Clock = std::chrono::steady_clock;

struct StatusPhrase {
    std::uint16_t code;
    std::string_view phrase;
};

// The registered status codes and their reason phrases, in ascending order of code.
constexpr auto kStatusPhrases = std::to_array<StatusPhrase>({
    {100, "Continue"},
    {101, "Switching Protocols"},
    {102, "Processing"},
    {103, "Early Hints"},
    {200, "OK"},
    {201, "Created"},
    {202, "Accepted"},
    {203, "Non-Authoritative Information"},
    {204, "No Content"},
    {205, "Reset Content"},
    {206, "Partial Content"},
    {207, "Multi-Status"},
    {208, "Already Reported"},
    {226, "IM Used"},
    {300, "Multiple Choices"},
    {301, "Moved Permanently"},
    {302, "Found"},
    {303, "See Other"},
    {304, "Not Modified"},
    {305, "Use Proxy"},
    {307, "Temporary Redirect"},
    {308, "Permanent Redirect"},
    {400, "Bad Request"},
    {401, "Unauthorized"},
    {402, "Payment Required"},
    {403, "Forbidden"},
    {404, "Not Found"},
    {405, "Method Not Allowed"},
    {406, "Not Acceptable"},
    {407, "Proxy Authentication Required"},
    {408, "Request Timeout"},
    {409, "Conflict"},
    {410, "Gone"},
    {411, "Length Required"},
    {412, "Precondition Failed"},
    {413, "Content Too Large"},
    {414, "URI Too Long"},
    {415, "Unsupported Media Type"},
    {416, "Range Not Satisfiable"},
    {417, "Expectation Failed"},
    {421, "Misdirected Request"},
    {422, "Unprocessable Content"},
    {423, "Locked"},
    {424, "Failed Dependency"},
    {425, "Too Early"},
    {426, "Upgrade Required"},
    {428, "Precondition Required"},
    {429, "Too Many Requests"},
    {431, "Request Header Fields Too Large"},
    {451, "Unavailable For Legal Reasons"},
    {500, "Internal Server Error"},
    {501, "Not Implemented"},
    {502, "Bad Gateway"},
    {503, "Service Unavailable"},
    {504, "Gateway Timeout"},
    {505, "HTTP Version Not Supported"},
    {506, "Variant Also Negotiates"},
    {507, "Insufficient Storage"},
    {508, "Loop Detected"},
    {510, "Not Extended"},
    {511, "Network Authentication Required"},
});

// 300, 304 and 305 are left out, so such a reply is returned as it is even with a Location header.
constexpr std::array<std::uint16_t, 5> kRedirectStatuses{301, 302, 303, 307, 308};

// Holds a header name to HTTP's token characters, so an empty name or one with a space, colon or
// line break is refused. The unsigned char parameter keeps std::isalnum defined for bytes above
// 127.
bool is_token(std::string_view name) {
    constexpr std::string_view kTokenMarks = "!#$%&'*+-.^_`|~";
    return !name.empty() && std::ranges::all_of(name, [&](unsigned char c) {
        return std::isalnum(c) != 0 || kTokenMarks.find(static_cast<char>(c)) != kTokenMarks.npos;
    });
}

WebError refused(std::string message) {
    return WebError{.kind = WebError::Kind::Refused, .message = std::move(message)};
}

// The URL as the transfer will use it, when it is a well-formed https URL.
std::expected<std::string, WebError> https_url(std::string_view url, bool redirected) {
    // The scheme is checked on the parsed URL, and the serialized form of that same parse goes on
    // to the transfer, so the check and the request cannot read the text differently.
    auto parsed = parse_url(url);
    if (!parsed) {
        return std::unexpected(
            refused(redirected ? fmt::format("redirect to an invalid URL refused: {}", url)
                               : fmt::format("invalid URL: {}", url)));
    }
    if (parsed->scheme != "https") {
        return std::unexpected(
            refused(redirected ? fmt::format("redirect to a non-https URL refused: {}", url)
                               : fmt::format("not an https URL: {}", url)));
    }
    return std::move(parsed->serialized);
}

// The Location of a redirect, resolved against the URL that answered it; none when the answer is
// not a redirect.
std::optional<std::string> redirect_target(const detail::TransferResult& result,
                                           const std::string& base) {
    if (std::ranges::find(kRedirectStatuses, result.status) == kRedirectStatuses.end()) {
        return std::nullopt;
    }
    auto location = std::ranges::find_if(result.headers, [](const auto& header) {
        return std::ranges::equal(
            header.first, std::string_view("location"),
            [](unsigned char a, unsigned char b) { return std::tolower(a) == std::tolower(b); });
    });
    if (location == result.headers.end()) return std::nullopt;
    std::string target = location->second;
    // Setting a URL on a handle that already holds one resolves it as a relative reference: base
    // path /a/b with target c gives /a/c. If a step fails the raw target is returned, and
    // https_url then judges it.
    if (CURLU* u = curl_url()) {
        char* resolved = nullptr;
        if (curl_url_set(u, CURLUPART_URL, base.c_str(), 0) == CURLUE_OK &&
            curl_url_set(u, CURLUPART_URL, target.c_str(), CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK &&
            curl_url_get(u, CURLUPART_URL, &resolved, 0) == CURLUE_OK) {
            target = resolved;
            curl_free(resolved);
        }
        curl_url_cleanup(u);
    }
    return target;
}

WebError transfer_failure(detail::TransferResult& result, const std::string& url,
                          std::uint64_t max_body) {
    // These two come before the libcurl code because a callback that stops the transfer shows up
    // there as a mere write error; the recorded cap or sink error tells the real cause.
    if (result.too_large) {
        return WebError{
            .kind = WebError::Kind::TooLarge,
            .message = fmt::format("reply from {} exceeds the limit of {} bytes", url, max_body),
            .length = *result.too_large,
        };
    }
    if (result.sink_error) {
        return WebError{.kind = WebError::Kind::Sink, .message = std::move(*result.sink_error)};
    }
    constexpr auto kind_of = [](TransportFailure failure) {
        switch (failure) {
            case TransportFailure::Connect:
                return WebError::Kind::Connect;
            case TransportFailure::Timeout:
                return WebError::Kind::Timeout;
            case TransportFailure::Other:
                break;
        }
        return WebError::Kind::Other;
    };
    return WebError{.kind = kind_of(result.failure), .message = std::move(result.message)};
}

// The deadline is a point in time, not a duration, so that time spent on earlier hops counts. An
// empty field means that the limit is not set.
struct Limits {
    std::optional<Clock::time_point> deadline{};
    std::optional<LowSpeedLimit> low_speed{};
};

}  // namespace

std::string http_status_text(std::uint16_t status) {
    // Finds the first code not below the status, which needs the ascending table. An unlisted 306
    // lands on the row of 307, so the equality test has to follow; 404 gives "404 Not Found".
    auto it = std::ranges::lower_bound(kStatusPhrases, status, {}, &StatusPhrase::code);
    const bool known = it != kStatusPhrases.end() && it->code == status;
    return fmt::format("{} {}", status, known ? it->phrase : "<unknown status code>");
}

// The pool is shared by the client's requests, so connections carry over from one hop or request
// to the next. The verifier has to outlive each Transfer, which holds only a reference to it.
struct WebClient::Impl {
    WebClientOptions options;
    std::shared_ptr<const WebPkiVerifier> verifier;
    detail::HandlePool pool;

    detail::TransferResult hop(const std::string& url, const WebRequest& request,
                               const Limits& limits, bool only_success,
                               const detail::PieceSink& sink);

    // Runs the request hop by hop; the result is that of the last hop, which succeeded.
    std::expected<detail::TransferResult, WebError> exchange(
        const WebRequest& request, const Limits& limits, bool only_success,
        const detail::PieceSink& sink, const std::function<void()>& on_redirect);
};

detail::TransferResult WebClient::Impl::hop(const std::string& url, const WebRequest& request,
                                            const Limits& limits, bool only_success,
                                            const detail::PieceSink& sink) {
    detail::Transfer transfer(pool, *verifier, url);
    CURL* curl = transfer.handle();
    curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
    if (!options.user_agent.empty()) {
        curl_easy_setopt(curl, CURLOPT_USERAGENT, options.user_agent.c_str());
    }
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS,
                     static_cast<long>(request.connect_timeout.count()));
    if (limits.deadline) {
        // At least 1 ms: 0 would mean no limit at all.
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(*limits.deadline - Clock::now());
        // The time left shrinks with each hop: a 30 s deadline with 12 s used gives this hop 18000
        // ms. A remainder under 1 ms is cut to 0 by the cast, then raised to 1.
        curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS,
                         static_cast<long>(std::max<long>(1, left.count())));
    }
    if (limits.low_speed) {
        curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT,
                         static_cast<long>(limits.low_speed->bytes_per_second));
        curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME,
                         static_cast<long>(limits.low_speed->period.count()));
    }
    if (!options.proxy.empty()) {
        curl_easy_setopt(curl, CURLOPT_PROXY, options.proxy.c_str());
        // No host escapes the proxy through the environment's no_proxy list.
        curl_easy_setopt(curl, CURLOPT_NOPROXY, "");
        if (!options.proxy_username.empty()) {
            curl_easy_setopt(curl, CURLOPT_PROXYUSERNAME, options.proxy_username.c_str());
            curl_easy_setopt(curl, CURLOPT_PROXYPASSWORD, options.proxy_password.c_str());
        }
    }
    for (const auto& [name, value] : request.headers) transfer.add_header(name + ": " + value);
    transfer.set_connect_to(options.connect_to);
    transfer.receive_body(request.max_body, only_success, sink);
    return transfer.perform();
}

std::expected<detail::TransferResult, WebError> WebClient::Impl::exchange(
    const WebRequest& request, const Limits& limits, bool only_success,
    const detail::PieceSink& sink, const std::function<void()>& on_redirect) {
    for (const auto& [name, value] : request.headers) {
        if (!is_token(name) || detail::holds_line_break(value)) {
            return std::unexpected(refused(fmt::format("invalid request header: {}", name)));
        }
    }
    auto url = https_url(request.url, false);
    if (!url) return std::unexpected(std::move(url.error()));
    for (int redirects = 0;; ++redirects) {
        // Stops here once the deadline has passed, because hop would otherwise still grant 1 ms.
        if (limits.deadline && Clock::now() >= *limits.deadline) {
            return std::unexpected(WebError{.kind = WebError::Kind::Timeout,
                                            .message = fmt::format("timed out before {}", *url)});
        }
        detail::TransferResult result = hop(*url, request, limits, only_success, sink);
        if (result.code != CURLE_OK) {
            return std::unexpected(transfer_failure(result, *url, request.max_body));
        }
        if (!request.follow_redirects) return result;
        auto target = redirect_target(result, *url);
        // A reply that is not a redirect to follow ends the loop as a result, a 404 or 500
        // included; errors stand for exchanges that failed or were refused.
        if (!target) return result;
        // With a limit of 3, three redirects are followed and the fourth, met while redirects is
        // 3, is refused.
        if (redirects == kMaxRedirects) {
            return std::unexpected(
                refused(fmt::format("more than {} redirects from {}", kMaxRedirects, request.url)));
        }
        url = https_url(*target, true);
        if (!url) return std::unexpected(std::move(url.error()));
        // Runs only once the next URL is accepted, and before its hop starts, so that get can drop
        // the body of the redirect reply.
        on_redirect();
    }
}

std::expected<std::shared_ptr<WebClient>, std::string> WebClient::create(WebClientOptions options) {
    if (auto ready = detail::init_curl(); !ready) return std::unexpected(std::move(ready.error()));
    if (!options.proxy.empty()) {
        auto proxy = parse_url(options.proxy);
        // socks5h leaves name lookup to the proxy, while plain socks5 would look hosts up on this
        // machine, so no other scheme is accepted.
        if (!proxy || proxy->scheme != "socks5h") {
            return std::unexpected(fmt::format("proxy is not a socks5h URL: {}", options.proxy));
        }
    }
    auto verifier = build_web_pki_verifier(options.extra_trust_anchors_pem);
    if (!verifier) return std::unexpected(std::move(verifier.error()));
    auto impl = std::make_unique<Impl>();
    impl->options = std::move(options);
    impl->verifier = std::move(*verifier);
    return std::shared_ptr<WebClient>(new WebClient(std::move(impl)));
}

WebClient::WebClient(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

// Defined here because Impl is an incomplete type in the header's users, and the deleter of
// unique_ptr needs the full one.
WebClient::~WebClient() = default;

std::expected<WebResponse, WebError> WebClient::get(const WebRequest& request,
                                                    std::chrono::milliseconds timeout) {
    std::string body;
    // The timeout covers the whole exchange with its redirects. A redirect's body passes through
    // the same sink, so it is cleared before the next hop; without that it would stand in front of
    // the real one.
    auto result = impl_->exchange(
        request, Limits{.deadline = Clock::now() + timeout}, false,
        [&body](std::string_view piece, std::uint64_t,
                std::optional<std::uint64_t>) -> std::expected<void, std::string> {
            body.append(piece);
            return {};
        },
        [&body] { body.clear(); });
    if (!result) return std::unexpected(std::move(result.error()));
    return WebResponse{
        .status = result->status, .headers = std::move(result->headers), .body = std::move(body)};
}

std::expected<StreamResult, WebError> WebClient::stream(
    const WebRequest& request, const StreamSink& sink, LowSpeedLimit low_speed,
    std::optional<std::chrono::milliseconds> whole) {
    // An empty sink leaves pieces empty too; wrapping it would make on_body end up calling an
    // empty std::function, which throws. The lambda refers to the caller's sink, which lives until
    // exchange returns.
    detail::PieceSink pieces;
    if (sink) {
        pieces = [&sink](std::string_view piece, std::uint64_t received,
                         std::optional<std::uint64_t> announced) {
            return sink(std::as_bytes(std::span(piece.data(), piece.size())),
                        StreamProgress{.received = received, .total = announced});
        };
    }
    Limits limits{.low_speed = low_speed};
    if (whole) limits.deadline = Clock::now() + *whole;
    // With only_success set, a redirect or error reply stops at its head, so its body never
    // reaches the sink and there is nothing to undo between hops. A 404 thus comes back as a
    // result with received at 0.
    auto result = impl_->exchange(request, limits, true, pieces, [] {});
    if (!result) return std::unexpected(std::move(result.error()));
    return StreamResult{
        .status = result->status, .total = result->announced_length, .received = result->received};
}

}  // namespace velka::api
