#pragma once

// The one libcurl exchange under both HTTPS clients (the pinned backend client and the Web-PKI
// client): a pool of easy handles that keep their connections, https only over HTTP/1.1 and
// TLS 1.2 or later, every server certificate checked by the client's CertVerifier (the machine's
// certificate store is never consulted), the response head parsed, and the body capped on its
// announced length before it is read and on its bytes while it is read. Redirects are never
// followed here; a client that follows them does so hop by hop, each hop a transfer of its own,
// so that every connection is verified against its own host name.

#include <curl/curl.h>

#include <cstdint>
#include <expected>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "velka/api/http_client.hpp"
#include "velka/api/pinning.hpp"

namespace velka::api::detail {

// Idle easy handles of one client; each keeps its own open connections for reuse.
class HandlePool {
  public:
    HandlePool() = default;
    ~HandlePool();
    HandlePool(const HandlePool&) = delete;
    HandlePool& operator=(const HandlePool&) = delete;

    CURL* acquire();
    // Resets the handle's options (its connections stay open), so that none points at data of the
    // finished transfer, and keeps it for the next one.
    void release(CURL* handle);

  private:
    std::mutex mutex_;
    std::vector<CURL*> idle_;
};

// Gets each piece of the body with the running count (this piece included) and the announced
// length; an error text ends the transfer.
using PieceSink = std::function<std::expected<void, std::string>(
    std::string_view piece, std::uint64_t received, std::optional<std::uint64_t> announced)>;

struct TransferResult {
    CURLcode code = CURLE_OK;
    // For a failed transfer: the verifier's text, else libcurl's message.
    std::string message{};
    TransportFailure failure = TransportFailure::Other;
    bool head_complete = false;
    std::uint16_t status = 0;
    std::vector<std::pair<std::string, std::string>> headers{};
    std::optional<std::uint64_t> announced_length{};
    std::uint64_t received = 0;
    // The body passed the cap: its announced length, or the count with the piece that passed it.
    std::optional<std::uint64_t> too_large{};
    std::optional<std::string> sink_error{};
};

class Transfer {
  public:
    Transfer(HandlePool& pool, const CertVerifier& verifier, const std::string& url);
    ~Transfer();
    Transfer(const Transfer&) = delete;
    Transfer& operator=(const Transfer&) = delete;

    // For the options that are the calling client's own (method, body, time-outs, proxy).
    CURL* handle() const { return curl_; }
    // "Name: value" request header lines.
    void add_header(const std::string& line);
    // curl CONNECT_TO entries ("HOST:PORT:CONNECT-HOST:CONNECT-PORT").
    void set_connect_to(const std::vector<std::string>& entries);
    // Bodies above `max_body` bytes end the transfer. With `only_success`, a head whose status is
    // outside 200 to 299 ends it before any of the body is read (a success of its own: the head is
    // the result). Without a sink the body is dropped.
    void receive_body(std::uint64_t max_body, bool only_success, PieceSink sink);

    TransferResult perform();

  private:
    static int on_verify(X509_STORE_CTX* store_ctx, void* arg);
    static CURLcode on_ssl_ctx(CURL*, void* ssl_ctx, void* arg);
    static int on_prereq(void* arg, char*, char*, int, int);
    static std::size_t on_header(char* data, std::size_t size, std::size_t count, void* arg);
    static std::size_t on_body(char* data, std::size_t size, std::size_t count, void* arg);
    // False ends the transfer at the head.
    bool head_done();

    HandlePool& pool_;
    const CertVerifier& verifier_;
    CURL* curl_ = nullptr;
    std::string host_;
    curl_slist* headers_ = nullptr;
    curl_slist* connect_to_ = nullptr;
    char errbuf_[CURL_ERROR_SIZE] = {};

    std::uint64_t max_body_ = 0;
    bool only_success_ = false;
    PieceSink sink_;

    std::string verify_error_;
    bool request_started_ = false;
    bool stopped_at_head_ = false;
    bool chunked_ = false;
    TransferResult result_;
};

// Sets libcurl up once per process; fails when it cannot be, or has no TLS.
std::expected<void, std::string> init_curl();

// True for a header value that could end its line and start another header.
bool holds_line_break(std::string_view value);

}  // namespace velka::api::detail
