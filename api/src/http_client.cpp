#include "velka/api/http_client.hpp"

#include <curl/curl.h>
#include <fmt/format.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include <charconv>
#include <mutex>

#include "velka/common/utf8.hpp"

namespace velka::api {

namespace {

// Idle handles kept for reuse; each keeps its own open connections.
constexpr std::size_t kIdleHandles = 8;

struct Exchange {
    const SpkiPinnedVerifier* verifier = nullptr;
    std::size_t max_body = 0;
    std::string host;
    std::string verify_error;
    bool request_started = false;
    bool head_complete = false;
    bool body_too_large = false;
    std::uint16_t status = 0;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
};

int verify_chain(X509_STORE_CTX* store_ctx, void* arg) {
    auto* exchange = static_cast<Exchange*>(arg);
    auto result = exchange->verifier->verify_server_cert(X509_STORE_CTX_get0_cert(store_ctx),
                                                         X509_STORE_CTX_get0_untrusted(store_ctx),
                                                         exchange->host);
    if (!result) {
        exchange->verify_error = result.error();
        X509_STORE_CTX_set_error(store_ctx, X509_V_ERR_APPLICATION_VERIFICATION);
        return 0;
    }
    X509_STORE_CTX_set_error(store_ctx, X509_V_OK);
    return 1;
}

// Our verifier replaces OpenSSL's chain check for every connection curl opens. The callback's
// data lives only for one transfer, so a kept connection must never verify again: renegotiation
// is refused.
CURLcode on_ssl_ctx(CURL*, void* ssl_ctx, void* arg) {
    auto* ctx = static_cast<SSL_CTX*>(ssl_ctx);
    SSL_CTX_set_options(ctx, SSL_OP_NO_RENEGOTIATION);
    SSL_CTX_set_cert_verify_callback(ctx, verify_chain, arg);
    return CURLE_OK;
}

int on_prereq(void* arg, char*, char*, int, int) {
    static_cast<Exchange*>(arg)->request_started = true;
    return CURL_PREREQFUNC_OK;
}

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* arg) {
    auto* exchange = static_cast<Exchange*>(arg);
    std::string_view line(data, size * count);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    if (line.starts_with("HTTP/")) {
        exchange->headers.clear();
        auto space = line.find(' ');
        unsigned code = 0;
        if (space != std::string_view::npos) {
            std::from_chars(line.data() + space + 1, line.data() + line.size(), code);
        }
        exchange->status = static_cast<std::uint16_t>(code);
    } else if (line.empty()) {
        if (exchange->status >= 200) exchange->head_complete = true;
    } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
        std::string_view value = line.substr(colon + 1);
        while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) {
            value.remove_prefix(1);
        }
        exchange->headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
    }
    return size * count;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* arg) {
    auto* exchange = static_cast<Exchange*>(arg);
    if (exchange->body.size() + size * count > exchange->max_body) {
        exchange->body_too_large = true;
        return 0;
    }
    exchange->body.append(data, size * count);
    return size * count;
}

bool holds_control_break(std::string_view value) {
    return value.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

TransportFailure classify(CURLcode code, const Exchange& exchange) {
    switch (code) {
        case CURLE_COULDNT_RESOLVE_HOST:
        case CURLE_COULDNT_RESOLVE_PROXY:
        case CURLE_COULDNT_CONNECT:
        case CURLE_SSL_CONNECT_ERROR:
        case CURLE_PEER_FAILED_VERIFICATION:
        case CURLE_SSL_CERTPROBLEM:
        case CURLE_SSL_CIPHER:
        case CURLE_SSL_ISSUER_ERROR:
        case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
        case CURLE_SSL_INVALIDCERTSTATUS:
            return TransportFailure::Connect;
        case CURLE_OPERATION_TIMEDOUT:
            // Before the request went out the time-out ran during connection set-up.
            return exchange.request_started ? TransportFailure::Timeout : TransportFailure::Connect;
        default:
            return TransportFailure::Other;
    }
}

std::string host_of(const std::string& url) {
    std::string host;
    if (CURLU* u = curl_url()) {
        char* part = nullptr;
        if (curl_url_set(u, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK &&
            curl_url_get(u, CURLUPART_HOST, &part, 0) == CURLUE_OK) {
            host = part;
            curl_free(part);
        }
        curl_url_cleanup(u);
    }
    return host;
}

}  // namespace

struct HttpClient::Pool {
    std::mutex mutex;
    std::vector<CURL*> idle;

    CURL* acquire() {
        {
            std::lock_guard lock(mutex);
            if (!idle.empty()) {
                CURL* handle = idle.back();
                idle.pop_back();
                curl_easy_reset(handle);  // keeps its open connections
                return handle;
            }
        }
        return curl_easy_init();
    }

    void release(CURL* handle) {
        {
            std::lock_guard lock(mutex);
            if (idle.size() < kIdleHandles) {
                idle.push_back(handle);
                return;
            }
        }
        curl_easy_cleanup(handle);
    }

    ~Pool() {
        for (CURL* handle : idle) curl_easy_cleanup(handle);
    }
};

std::expected<std::shared_ptr<HttpClient>, std::string> HttpClient::create(
    std::shared_ptr<const SpkiPinnedVerifier> verifier, HttpClientOptions options) {
    static const CURLcode global_init = curl_global_init(CURL_GLOBAL_DEFAULT);
    if (global_init != CURLE_OK)
        return std::unexpected(std::string(curl_easy_strerror(global_init)));
    const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
    if (info == nullptr || (info->features & CURL_VERSION_SSL) == 0) {
        return std::unexpected(std::string("libcurl without TLS support"));
    }
    return std::shared_ptr<HttpClient>(new HttpClient(std::move(verifier), std::move(options)));
}

HttpClient::HttpClient(std::shared_ptr<const SpkiPinnedVerifier> verifier,
                       HttpClientOptions options)
    : verifier_(std::move(verifier)),
      options_(std::move(options)),
      pool_(std::make_unique<Pool>()) {}

HttpClient::~HttpClient() = default;

std::expected<HttpResponse, TransportError> HttpClient::send(const HttpRequest& request) {
    // A header value must never be able to start another header.
    if (request.bearer_token && holds_control_break(*request.bearer_token)) {
        return std::unexpected(
            TransportError{TransportFailure::Other, "invalid header value in bearer token"});
    }

    Exchange exchange;
    exchange.verifier = verifier_.get();
    exchange.max_body = options_.max_reply_body;
    exchange.host = host_of(request.url);

    struct curl_slist* headers = nullptr;
    struct curl_slist* connect_to = nullptr;
    std::string authorization;
    if (request.bearer_token) {
        authorization = "Authorization: Bearer " + *request.bearer_token;
        headers = curl_slist_append(headers, authorization.c_str());
    }
    const bool post = request.method == Method::Post;
    if (post && !request.form) {
        // Without a body no content type is sent (curl would otherwise add a form type).
        headers = curl_slist_append(
            headers, request.json_body ? "Content-Type: application/json" : "Content-Type:");
    }
    headers = curl_slist_append(headers, "Expect:");  // no 100-continue round trip
    for (const auto& entry : options_.connect_to) {
        connect_to = curl_slist_append(connect_to, entry.c_str());
    }

    CURL* curl = pool_->acquire();
    char errbuf[CURL_ERROR_SIZE] = {};
    const auto timeout = request.timeout.value_or(options_.request_timeout);
    curl_easy_setopt(curl, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "https");
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(curl, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_USERAGENT, options_.user_agent.c_str());
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS,
                     static_cast<long>(options_.connect_timeout.count()));
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
    curl_easy_setopt(curl, CURLOPT_SSLVERSION, CURL_SSLVERSION_TLSv1_2);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
    // The machine's certificate store is never consulted; the verifier has its own roots.
    curl_easy_setopt(curl, CURLOPT_CAINFO, nullptr);
    curl_easy_setopt(curl, CURLOPT_CAPATH, nullptr);
    curl_easy_setopt(curl, CURLOPT_SSL_CTX_FUNCTION, on_ssl_ctx);
    curl_easy_setopt(curl, CURLOPT_SSL_CTX_DATA, &exchange);
    curl_easy_setopt(curl, CURLOPT_PREREQFUNCTION, on_prereq);
    curl_easy_setopt(curl, CURLOPT_PREREQDATA, &exchange);
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, &exchange);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &exchange);
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    if (connect_to != nullptr) curl_easy_setopt(curl, CURLOPT_CONNECT_TO, connect_to);
    curl_mime* form = nullptr;
    if (post && request.form) {
        // curl writes the boundary into the request's own Content-Type.
        form = curl_mime_init(curl);
        for (const FormPart& part : *request.form) {
            curl_mimepart* p = curl_mime_addpart(form);
            curl_mime_name(p, part.name.c_str());
            curl_mime_filename(p, part.file_name.c_str());
            curl_mime_type(p, part.content_type.c_str());
            curl_mime_data(p, part.data.data(), part.data.size());
        }
        curl_easy_setopt(curl, CURLOPT_MIMEPOST, form);
    } else if (post) {
        const std::string& body = request.json_body ? *request.json_body : std::string();
        curl_easy_setopt(curl, CURLOPT_POST, 1L);
        curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
        curl_easy_setopt(curl, CURLOPT_COPYPOSTFIELDS, body.c_str());
    } else {
        curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
    }

    const CURLcode code = curl_easy_perform(curl);
    // The handle goes back with its connections; the callbacks' data must not outlive this call.
    curl_easy_setopt(curl, CURLOPT_SSL_CTX_DATA, nullptr);
    if (form != nullptr) {
        curl_easy_setopt(curl, CURLOPT_MIMEPOST, nullptr);
        curl_mime_free(form);
    }
    pool_->release(curl);
    curl_slist_free_all(headers);
    curl_slist_free_all(connect_to);

    std::string message = !exchange.verify_error.empty() ? exchange.verify_error
                          : errbuf[0] != '\0'            ? std::string(errbuf)
                                                         : std::string(curl_easy_strerror(code));
    if (code != CURLE_OK && !exchange.head_complete) {
        return std::unexpected(TransportError{classify(code, exchange), std::move(message)});
    }
    HttpResponse response;
    response.status = exchange.status;
    response.headers = std::move(exchange.headers);
    response.body = common::utf8_lossy(exchange.body);
    if (code != CURLE_OK) {
        response.body_error = exchange.body_too_large ? fmt::format("reply body exceeds {} bytes",
                                                                    options_.max_reply_body)
                                                      : std::move(message);
    }
    return response;
}

}  // namespace velka::api
