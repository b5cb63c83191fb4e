#include "velka/api/http_client.hpp"

#include <curl/curl.h>
#include <fmt/format.h>

#include "transfer.hpp"
#include "velka/common/utf8.hpp"

namespace velka::api {

struct HttpClient::Pool : detail::HandlePool {};

std::expected<std::shared_ptr<HttpClient>, std::string> HttpClient::create(
    std::shared_ptr<const CertVerifier> verifier, HttpClientOptions options) {
    if (auto ready = detail::init_curl(); !ready) return std::unexpected(std::move(ready.error()));
    if (verifier == nullptr) return std::unexpected(std::string("no certificate verifier"));
    return std::shared_ptr<HttpClient>(new HttpClient(std::move(verifier), std::move(options)));
}

HttpClient::HttpClient(std::shared_ptr<const CertVerifier> verifier, HttpClientOptions options)
    : verifier_(std::move(verifier)),
      options_(std::move(options)),
      pool_(std::make_unique<Pool>()) {}

HttpClient::~HttpClient() = default;

std::expected<HttpResponse, TransportError> HttpClient::send(const HttpRequest& request) {
    // A header value must never be able to start another header.
    if (request.bearer_token && detail::holds_line_break(*request.bearer_token)) {
        return std::unexpected(
            TransportError{TransportFailure::Other, "invalid header value in bearer token"});
    }

    // Freed only after the transfer has let go of it.
    std::unique_ptr<curl_mime, decltype(&curl_mime_free)> form(nullptr, curl_mime_free);
    std::string body;
    detail::Transfer transfer(*pool_, *verifier_, request.url);
    CURL* curl = transfer.handle();
    const auto timeout = request.timeout.value_or(options_.request_timeout);
    curl_easy_setopt(curl, CURLOPT_USERAGENT, options_.user_agent.c_str());
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS,
                     static_cast<long>(options_.connect_timeout.count()));
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
    if (request.bearer_token) transfer.add_header("Authorization: Bearer " + *request.bearer_token);
    const bool post = request.method == Method::Post;
    if (post && !request.form) {
        // Without a body no content type is sent (curl would otherwise add a form type).
        transfer.add_header(request.json_body ? "Content-Type: application/json" : "Content-Type:");
    }
    transfer.add_header("Expect:");  // no 100-continue round trip
    if (request.method != Method::Get) {
        // Sent at most once: on a reused kept-alive connection that closes without an answer,
        // libcurl silently sends the request again on a new one, and the backend may have acted
        // on the first. A fresh connection is never retried; none is kept after it either.
        curl_easy_setopt(curl, CURLOPT_FRESH_CONNECT, 1L);
        curl_easy_setopt(curl, CURLOPT_FORBID_REUSE, 1L);
    }
    transfer.set_connect_to(options_.connect_to);
    if (post && request.form) {
        // curl writes the boundary into the request's own Content-Type.
        form.reset(curl_mime_init(curl));
        for (const FormPart& part : *request.form) {
            curl_mimepart* p = curl_mime_addpart(form.get());
            curl_mime_name(p, part.name.c_str());
            curl_mime_filename(p, part.file_name.c_str());
            curl_mime_type(p, part.content_type.c_str());
            curl_mime_data(p, part.data.data(), part.data.size());
        }
        curl_easy_setopt(curl, CURLOPT_MIMEPOST, form.get());
    } else if (post) {
        const std::string& json = request.json_body ? *request.json_body : std::string();
        curl_easy_setopt(curl, CURLOPT_POST, 1L);
        curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(json.size()));
        curl_easy_setopt(curl, CURLOPT_COPYPOSTFIELDS, json.c_str());
    } else {
        curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
    }
    transfer.receive_body(
        options_.max_reply_body, false,
        [&body](std::string_view piece, std::uint64_t,
                std::optional<std::uint64_t>) -> std::expected<void, std::string> {
            body.append(piece);
            return {};
        });

    detail::TransferResult result = transfer.perform();
    if (result.code != CURLE_OK && !result.head_complete) {
        return std::unexpected(TransportError{result.failure, std::move(result.message)});
    }
    HttpResponse response;
    response.status = result.status;
    response.headers = std::move(result.headers);
    response.body = common::utf8_lossy(body);
    if (result.code != CURLE_OK) {
        response.body_error =
            result.too_large ? fmt::format("reply body exceeds {} bytes", options_.max_reply_body)
                             : std::move(result.message);
    }
    return response;
}

}  // namespace velka::api
