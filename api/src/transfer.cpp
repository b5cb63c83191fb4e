/*
 * Runs one HTTPS request through libcurl and collects its outcome in a TransferResult. The
 * constructor borrows a handle and points libcurl's callbacks at the object; the caller adds
 * headers and limits, then calls perform once, which moves the result out. On a new connection the
 * callbacks run in turn: certificate check, request start, head lines, body pieces. A callback
 * stops the transfer by its return value and leaves the reason in the object.
 */
#include "transfer.hpp"

#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include <algorithm>
#include <cctype>
#include <charconv>

namespace velka::api::detail {

namespace {

constexpr std::size_t kIdleHandles = 8;

bool equals_ignoring_case(std::string_view a, std::string_view b) {
    return std::ranges::equal(
        a, b, [](unsigned char x, unsigned char y) { return std::tolower(x) == std::tolower(y); });
}

// Empty when the URL cannot be parsed. The verifier is given this name, taken from the same URL
// text that libcurl gets.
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

// Connect covers name lookup, proxy, TCP and TLS set-up, so a certificate refused by on_verify is
// reported as a connect failure too.
TransportFailure classify(CURLcode code, bool request_started) {
    switch (code) {
        case CURLE_COULDNT_RESOLVE_HOST:
        case CURLE_COULDNT_RESOLVE_PROXY:
        case CURLE_COULDNT_CONNECT:
        case CURLE_PROXY:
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
            return request_started ? TransportFailure::Timeout : TransportFailure::Connect;
        default:
            return TransportFailure::Other;
    }
}

}  // namespace

std::expected<void, std::string> init_curl() {
    // A function-local static is initialized once even with several threads calling, and it keeps
    // the result: a failure is returned on each later call too.
    static const CURLcode global_init = curl_global_init(CURL_GLOBAL_DEFAULT);
    if (global_init != CURLE_OK)
        return std::unexpected(std::string(curl_easy_strerror(global_init)));
    const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
    if (info == nullptr || (info->features & CURL_VERSION_SSL) == 0) {
        return std::unexpected(std::string("libcurl without TLS support"));
    }
    return {};
}

bool holds_line_break(std::string_view value) {
    // The length 3 is needed: without it the view would end before the NUL. A NUL counts as well
    // because header lines reach libcurl as C strings and would be cut off there.
    return value.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

HandlePool::~HandlePool() {
    for (CURL* handle : idle_) curl_easy_cleanup(handle);
}

CURL* HandlePool::acquire() {
    {
        std::lock_guard lock(mutex_);
        if (!idle_.empty()) {
            CURL* handle = idle_.back();
            idle_.pop_back();
            return handle;
        }
    }
    // Made outside the lock, and null on failure, which Transfer and release both accept.
    return curl_easy_init();
}

void HandlePool::release(CURL* handle) {
    if (handle == nullptr) return;
    // Done before the handle goes back into the list, as another thread may take an idle handle at
    // once.
    curl_easy_reset(handle);
    {
        std::lock_guard lock(mutex_);
        if (idle_.size() < kIdleHandles) {
            idle_.push_back(handle);
            return;
        }
    }
    curl_easy_cleanup(handle);
}

Transfer::Transfer(HandlePool& pool, const CertVerifier& verifier, const std::string& url)
    : pool_(pool), verifier_(verifier), curl_(pool.acquire()), host_(host_of(url)) {
    // Without a handle the object can still be used: libcurl refuses options on a null handle with
    // an error code, and perform reports CURLE_FAILED_INIT.
    if (curl_ == nullptr) return;
    curl_easy_setopt(curl_, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl_, CURLOPT_PROTOCOLS_STR, "https");
    curl_easy_setopt(curl_, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(curl_, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
    curl_easy_setopt(curl_, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl_, CURLOPT_SSLVERSION, CURL_SSLVERSION_TLSv1_2);
    curl_easy_setopt(curl_, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(curl_, CURLOPT_SSL_VERIFYHOST, 2L);
    // The machine's certificate store is never consulted; the verifier has its own roots.
    curl_easy_setopt(curl_, CURLOPT_CAINFO, nullptr);
    curl_easy_setopt(curl_, CURLOPT_CAPATH, nullptr);
    curl_easy_setopt(curl_, CURLOPT_SSL_CTX_FUNCTION, on_ssl_ctx);
    // libcurl and OpenSSL hold the raw address of this object, so it must stay in place until the
    // handle is released.
    curl_easy_setopt(curl_, CURLOPT_SSL_CTX_DATA, this);
    curl_easy_setopt(curl_, CURLOPT_PREREQFUNCTION, on_prereq);
    curl_easy_setopt(curl_, CURLOPT_PREREQDATA, this);
    curl_easy_setopt(curl_, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(curl_, CURLOPT_HEADERDATA, this);
    curl_easy_setopt(curl_, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(curl_, CURLOPT_WRITEDATA, this);
    curl_easy_setopt(curl_, CURLOPT_ERRORBUFFER, errbuf_);
}

Transfer::~Transfer() {
    // The reset in release detaches every pointer into this object before the lists are freed.
    pool_.release(curl_);
    curl_slist_free_all(headers_);
    curl_slist_free_all(connect_to_);
}

void Transfer::add_header(const std::string& line) {
    // libcurl copies the line but not the finished list, so the list has to outlive perform.
    headers_ = curl_slist_append(headers_, line.c_str());
}

void Transfer::set_connect_to(const std::vector<std::string>& entries) {
    for (const auto& entry : entries) connect_to_ = curl_slist_append(connect_to_, entry.c_str());
}

void Transfer::receive_body(std::uint64_t max_body, bool only_success, PieceSink sink) {
    max_body_ = max_body;
    only_success_ = only_success;
    sink_ = std::move(sink);
}

// OpenSSL calls this in place of its own chain check; 1 accepts the certificate and 0 fails the
// handshake. The text kept in verify_error_ later becomes the result's message.
int Transfer::on_verify(X509_STORE_CTX* store_ctx, void* arg) {
    auto* self = static_cast<Transfer*>(arg);
    auto result = self->verifier_.verify_server_cert(
        X509_STORE_CTX_get0_cert(store_ctx), X509_STORE_CTX_get0_untrusted(store_ctx), self->host_);
    if (!result) {
        self->verify_error_ = result.error();
        X509_STORE_CTX_set_error(store_ctx, X509_V_ERR_APPLICATION_VERIFICATION);
        return 0;
    }
    // libcurl reads this verify result after the handshake, so it has to say OK along with the
    // return value.
    X509_STORE_CTX_set_error(store_ctx, X509_V_OK);
    return 1;
}

// Our verifier replaces OpenSSL's chain check for every connection curl opens. The callback's
// data lives only for one transfer, so a kept connection must never verify again: renegotiation
// is refused.
CURLcode Transfer::on_ssl_ctx(CURL*, void* ssl_ctx, void* arg) {
    auto* ctx = static_cast<SSL_CTX*>(ssl_ctx);
    SSL_CTX_set_options(ctx, SSL_OP_NO_RENEGOTIATION);
    SSL_CTX_set_cert_verify_callback(ctx, on_verify, arg);
    return CURLE_OK;
}

int Transfer::on_prereq(void* arg, char*, char*, int, int) {
    // libcurl calls this once the connection is ready and just before the request is sent, which
    // is the split classify needs for time-outs.
    static_cast<Transfer*>(arg)->request_started_ = true;
    return CURL_PREREQFUNC_OK;
}

// Gets one head line per call and must return its full size; a smaller count makes libcurl abort
// the transfer.
std::size_t Transfer::on_header(char* data, std::size_t size, std::size_t count, void* arg) {
    auto* self = static_cast<Transfer*>(arg);
    TransferResult& r = self->result_;
    std::string_view line(data, size * count);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    if (line.starts_with("HTTP/")) {
        // A new response head (after a 1xx one): only its own fields count.
        r.headers.clear();
        r.announced_length.reset();
        self->chunked_ = false;
        // For "HTTP/1.1 200 OK" the space is at index 8, and from_chars reads 200 and stops at the
        // next space. Without a readable number the status is 0.
        auto space = line.find(' ');
        unsigned code = 0;
        if (space != std::string_view::npos) {
            std::from_chars(line.data() + space + 1, line.data() + line.size(), code);
        }
        r.status = static_cast<std::uint16_t>(code);
    } else if (line.empty()) {
        if (r.status >= 200) {
            r.head_complete = true;
            if (!self->head_done()) return 0;
        }
    } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
        std::string_view name = line.substr(0, colon);
        std::string_view value = line.substr(colon + 1);
        while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) {
            value.remove_prefix(1);
        }
        while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) {
            value.remove_suffix(1);
        }
        if (equals_ignoring_case(name, "content-length")) {
            std::uint64_t length = 0;
            auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), length);
            // Only a value that is a number from end to end counts: "12, 12" stops at the comma
            // and an overflow sets ec, and both leave the length unknown.
            if (ec == std::errc() && end == value.data() + value.size() && !value.empty()) {
                r.announced_length = length;
            }
        } else if (equals_ignoring_case(name, "transfer-encoding")) {
            self->chunked_ = true;
        }
        r.headers.emplace_back(std::string(name), std::string(value));
    }
    return size * count;
}

// The order matters: an unwanted status ends the transfer as a success before its length is held
// against the cap, so a large 404 page is not reported as too large.
bool Transfer::head_done() {
    // A length that comes with a transfer coding does not describe the body.
    if (chunked_) result_.announced_length.reset();
    if (only_success_ && (result_.status < 200 || result_.status > 299)) {
        stopped_at_head_ = true;
        return false;
    }
    if (result_.announced_length && *result_.announced_length > max_body_) {
        result_.too_large = *result_.announced_length;
        return false;
    }
    return true;
}

std::size_t Transfer::on_body(char* data, std::size_t size, std::size_t count, void* arg) {
    auto* self = static_cast<Transfer*>(arg);
    TransferResult& r = self->result_;
    const std::size_t n = size * count;
    // With a cap of 100 and 90 bytes counted, a piece of 20 sets too_large to 110 and never
    // reaches the sink; a body of exactly 100 passes.
    if (r.received + n > self->max_body_) {
        r.too_large = r.received + n;
        return 0;
    }
    r.received += n;
    if (self->sink_) {
        auto accepted = self->sink_(std::string_view(data, n), r.received, r.announced_length);
        if (!accepted) {
            r.sink_error = std::move(accepted.error());
            return 0;
        }
    }
    return n;
}

TransferResult Transfer::perform() {
    if (curl_ == nullptr) {
        result_.code = CURLE_FAILED_INIT;
        result_.message = curl_easy_strerror(CURLE_FAILED_INIT);
        return std::move(result_);
    }
    if (headers_ != nullptr) curl_easy_setopt(curl_, CURLOPT_HTTPHEADER, headers_);
    if (connect_to_ != nullptr) curl_easy_setopt(curl_, CURLOPT_CONNECT_TO, connect_to_);
    CURLcode code = curl_easy_perform(curl_);
    // The refusal in on_header makes libcurl report a write error, which is no failure in this
    // case.
    if (stopped_at_head_) code = CURLE_OK;  // the head was all that was asked for
    result_.code = code;
    if (code != CURLE_OK) {
        result_.failure = classify(code, request_started_);
        result_.message = !verify_error_.empty() ? verify_error_
                          : errbuf_[0] != '\0'   ? std::string(errbuf_)
                                                 : std::string(curl_easy_strerror(code));
    }
    return std::move(result_);
}

}  // namespace velka::api::detail
