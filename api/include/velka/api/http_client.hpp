#pragma once

// The HTTPS transport under the backend client: HTTP/1.1 over libcurl, https only, no redirects,
// connections kept and reused between requests to the same origin. Its trust mode is the verifier
// it is built with: the backend's is pinned (SpkiPinnedVerifier); hosts outside the backend go
// through WebClient (web_client.hpp), which shares this transport's libcurl exchange.

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "velka/api/pinning.hpp"
#include "velka/common/app_version.hpp"

namespace velka::api {

enum class Method { Get, Post };

// One part of a multipart/form-data body (RFC 7578).
struct FormPart {
    std::string name;
    std::string file_name;
    std::string content_type;
    std::string data;
};

struct HttpRequest {
    Method method = Method::Get;
    std::string url{};
    std::optional<std::string> bearer_token{};
    // Compact JSON text sent with "content-type: application/json"; never sent with GET.
    std::optional<std::string> json_body{};
    // Replaces the client's whole-request time-out for this request only.
    std::optional<std::chrono::milliseconds> timeout{};
    // A POST sends these as a multipart/form-data body instead of `json_body`.
    std::optional<std::vector<FormPart>> form{};
};

struct HttpResponse {
    std::uint16_t status = 0;
    std::vector<std::pair<std::string, std::string>> headers{};
    // The body, decoded as UTF-8 with U+FFFD for invalid sequences.
    std::string body{};
    // Set when the response head arrived but reading the body failed (broken connection, time-out,
    // a body over the size limit).
    std::optional<std::string> body_error{};
};

// The three ways a send can fail before a response head arrives.
enum class TransportFailure {
    Connect,  // name resolution, TCP connect, TLS handshake (pins included), connect time-out
    Timeout,  // the whole-request time-out after the connection was made
    Other,    // anything else: a request that cannot be built, a broken connection, protocol error
};

struct TransportError {
    TransportFailure kind = TransportFailure::Other;
    std::string message{};
};

struct HttpClientOptions {
    std::string user_agent = std::string("VelkaVPN-Win/").append(common::kAppVersion);
    std::chrono::milliseconds connect_timeout{8000};
    std::chrono::milliseconds request_timeout{20000};
    // curl CONNECT_TO entries ("HOST:PORT:CONNECT-HOST:CONNECT-PORT"); tests map backend host
    // names onto loopback ports so that host-name verification stays real.
    std::vector<std::string> connect_to{};
    // Reply bodies above this size (announced or received) are cut off with a body error.
    std::size_t max_reply_body = 16u * 1024u * 1024u;
};

class HttpClient {
  public:
    // Fails only when libcurl cannot be set up or no verifier is given.
    static std::expected<std::shared_ptr<HttpClient>, std::string> create(
        std::shared_ptr<const CertVerifier> verifier, HttpClientOptions options);

    ~HttpClient();
    HttpClient(const HttpClient&) = delete;
    HttpClient& operator=(const HttpClient&) = delete;

    // Safe to call from any number of threads at once.
    std::expected<HttpResponse, TransportError> send(const HttpRequest& request);

  private:
    struct Pool;
    HttpClient(std::shared_ptr<const CertVerifier> verifier, HttpClientOptions options);

    std::shared_ptr<const CertVerifier> verifier_;
    HttpClientOptions options_;
    std::unique_ptr<Pool> pool_;
};

}  // namespace velka::api
