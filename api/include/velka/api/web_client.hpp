#pragma once

// The one HTTPS client for hosts outside the backend: public lists and pages, update packages,
// probes through a local proxy. Web PKI only: certificates are validated against the compiled-in
// roots (plus any extra anchor the options name) and nothing is pinned, because these hosts are
// not ours to pin. It shares the backend transport's libcurl exchange.
//
// Contract: GET over https only; any other scheme is refused before a connection is made.
// Redirects are followed only when a request asks, only to https URLs and at most kMaxRedirects
// times; every hop is verified against its own host name. Every body is capped: on its announced
// length before any of it is read, and on the bytes while they arrive. No request is retried; the
// retry policy is the caller's. Safe to call from any number of threads at once; connections are
// kept and reused between requests of one client.
// Failure policy: every failure is a WebError naming what failed (the URL and limit for a body
// over the cap); nothing is thrown or logged. A non-2xx status is not a failure: the caller reads
// it, and http_status_text gives its text from the standard table, never the server's phrase.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace velka::api {

inline constexpr int kMaxRedirects = 10;

struct WebClientOptions {
    // Sent as User-Agent on every request; empty: no User-Agent header.
    std::string user_agent{};
    // PEM certificates trusted beside the compiled-in roots (tests add their test root here).
    std::string extra_trust_anchors_pem{};
    // "socks5h://HOST:PORT": every request goes through this SOCKS5 proxy, which also resolves the
    // host names. Empty: direct connections.
    std::string proxy{};
    // The proxy's user name and password (SOCKS5 user/password authentication); empty: none.
    std::string proxy_username{};
    std::string proxy_password{};
    // curl CONNECT_TO entries ("HOST:PORT:CONNECT-HOST:CONNECT-PORT"); tests map outside host
    // names onto loopback ports so that host-name verification stays real.
    std::vector<std::string> connect_to{};
};

struct WebRequest {
    std::string url{};
    // Sent as given. A name must be an HTTP token and a value must hold no line break; an empty
    // value sends no such header at all.
    std::vector<std::pair<std::string, std::string>> headers{};
    // Follow 301, 302, 303, 307 and 308 answers that carry a Location (as GET, https only).
    bool follow_redirects = false;
    // TCP connect, proxy hand-shake and TLS handshake of each connection.
    std::chrono::milliseconds connect_timeout{8000};
    // The most body bytes accepted.
    std::uint64_t max_body = 16u * 1024u * 1024u;
};

struct WebResponse {
    std::uint16_t status = 0;
    // In the order received; names as the server wrote them.
    std::vector<std::pair<std::string, std::string>> headers{};
    // The body's bytes as received, not decoded.
    std::string body{};
};

struct StreamProgress {
    // Body bytes received so far, the current piece included.
    std::uint64_t received = 0;
    // The length the server announced, if it announced one.
    std::optional<std::uint64_t> total{};
};

// Gets each piece of a 2xx body as it arrives, on the calling thread; an error text ends the
// transfer with that text. It must not throw (it runs inside libcurl).
using StreamSink = std::function<std::expected<void, std::string>(std::span<const std::byte> piece,
                                                                  const StreamProgress& progress)>;

struct StreamResult {
    // Outside 200 to 299 nothing of the body was read or handed to the sink.
    std::uint16_t status = 0;
    std::optional<std::uint64_t> total{};
    std::uint64_t received = 0;
};

// A stream ends when fewer than `bytes_per_second` arrive, on average, for `period` (whole
// seconds; a zero in either turns the limit off, and a stalled server then holds the stream).
struct LowSpeedLimit {
    std::uint32_t bytes_per_second = 1024;
    std::chrono::seconds period{30};
};

struct WebError {
    enum class Kind {
        Refused,   // by this client's rules, nothing sent to that URL: not https, a malformed URL
                   // or header, a redirect to a non-https URL or past kMaxRedirects
        Connect,   // name resolution, TCP or proxy connect, TLS handshake (certificate
                   // included), connect time-out
        Timeout,   // the request's time-out (get) or the low-speed limit (stream)
        TooLarge,  // the body passed `max_body`
        Sink,      // the caller's sink answered an error; `message` is its text
        Other,     // a broken connection, a protocol error, a body shorter than announced
    };
    Kind kind = Kind::Other;
    std::string message{};
    // TooLarge: the announced length, or the bytes received when the cap was passed.
    std::uint64_t length = 0;
};

// "404 Not Found": the code and its reason phrase from the standard table of registered status
// codes; a code without one gives "599 <unknown status code>".
std::string http_status_text(std::uint16_t status);

class WebClient {
  public:
    // Fails when the proxy is not a socks5h URL, the extra anchors hold no certificate, or libcurl
    // cannot be set up.
    static std::expected<std::shared_ptr<WebClient>, std::string> create(
        WebClientOptions options = {});

    ~WebClient();
    WebClient(const WebClient&) = delete;
    WebClient& operator=(const WebClient&) = delete;

    // The whole response in memory, whatever its status. `timeout` bounds the whole request,
    // redirects included, from the first connect to the last byte.
    std::expected<WebResponse, WebError> get(const WebRequest& request,
                                             std::chrono::milliseconds timeout);

    // Raw bytes to `sink` as they arrive, for bodies too large or too slow for memory. The
    // transfer ends when it falls below `low_speed`, and with a Timeout once `whole` (when given)
    // has passed from the first connect, redirects included. A non-2xx status ends it at the
    // head.
    std::expected<StreamResult, WebError> stream(
        const WebRequest& request, const StreamSink& sink, LowSpeedLimit low_speed = {},
        std::optional<std::chrono::milliseconds> whole = std::nullopt);

  private:
    struct Impl;
    explicit WebClient(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace velka::api
