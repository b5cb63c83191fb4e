// Block-list downloads and refreshes against HTTPS servers on loopback that stand in for the
// list hosts (their names mapped onto loopback, certificates from a test root).

#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "temp_dir.hpp"
#include "velka/core/tunnel/blocklist.hpp"
#include "velka/core/tunnel/split_file.hpp"
#include "velka/test_backend/backend.hpp"
#include "velka/test_backend/pki.hpp"

namespace velka::core {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::TempProductDir;

// The certificate, the URLs and the connect_to mapping share this one name, so the client can
// check the certificate against it although the connection goes to loopback.
const std::string kHost = "lists.velka-test.example";

std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// Answers every connection with `answer` over TLS, written as raw bytes so that the status line
// can carry a phrase of the test's choosing; with an empty answer it closes each connection at
// once without a handshake; with `hang` it reads the request and never answers, until the client
// goes. Records when each connection came: attempts are counted even when the client gives up
// before its request is sent.
class RawResponder {
  public:
    RawResponder(const test::Chain& chain, std::string answer, bool hang = false)
        : answer_(std::move(answer)), hang_(hang), listener_(test::listen_on_loopback(port_)) {
        ctx_ = SSL_CTX_new(TLS_server_method());
        X509* leaf = read_cert(chain.leaf.cert_pem);
        SSL_CTX_use_certificate(ctx_, leaf);
        X509_free(leaf);
        // The context takes over this certificate, so it is not freed here. For the leaf above it
        // takes a reference of its own, which is why that one needs X509_free.
        SSL_CTX_add_extra_chain_cert(ctx_, read_cert(chain.intermediate.cert_pem));
        // The BIO reads the PEM text in place without copying it, so the string must stay alive
        // until BIO_free.
        BIO* key =
            BIO_new_mem_buf(chain.leaf.key_pem.data(), static_cast<int>(chain.leaf.key_pem.size()));
        EVP_PKEY* pkey = PEM_read_bio_PrivateKey(key, nullptr, nullptr, nullptr);
        SSL_CTX_use_PrivateKey(ctx_, pkey);
        EVP_PKEY_free(pkey);
        BIO_free(key);
        // Started last: serve() uses ctx_ and listener_ without a lock, so both must be complete
        // before the thread runs.
        thread_ = std::thread([this] { serve(); });
    }
    ~RawResponder() {
        stop_ = true;
        // Joining comes before closing the listener and freeing the context, which serve() still
        // uses. An idle thread sees stop_ after about one 20 ms poll; one held by a hanging
        // connection ends when the client leaves.
        thread_.join();
        ::close(listener_);
        SSL_CTX_free(ctx_);
    }
    int port() const { return port_; }
    std::vector<std::chrono::steady_clock::time_point> connections() {
        // The result is a copy taken under the lock, because the serving thread may still be
        // appending.
        std::lock_guard lock(mutex_);
        return connections_;
    }

  private:
    static X509* read_cert(const std::string& pem) {
        BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
        X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
        BIO_free(bio);
        return cert;
    }

    void serve() {
        while (!stop_) {
            pollfd p{.fd = listener_, .events = POLLIN, .revents = 0};
            // The short wait lets the loop look at stop_ again when no client comes; a timeout and
            // a poll error are handled alike, by another round.
            if (::poll(&p, 1, 20) <= 0) continue;
            const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) continue;
            {
                std::lock_guard lock(mutex_);
                connections_.push_back(std::chrono::steady_clock::now());
            }
            if (!answer_.empty() || hang_) {
                SSL* ssl = SSL_new(ctx_);
                SSL_set_fd(ssl, fd);
                if (SSL_accept(ssl) == 1) {
                    std::string request;
                    char buf[4096];
                    // The request head may arrive in several reads, so bytes are gathered until
                    // the blank line that ends it.
                    while (request.find("\r\n\r\n") == std::string::npos) {
                        const int n = SSL_read(ssl, buf, sizeof buf);
                        if (n <= 0) break;
                        request.append(buf, static_cast<std::size_t>(n));
                    }
                    if (hang_) {
                        // Blocks here until the client closes or the read fails. Connections are
                        // served one after another, so a second attempt is accepted after the
                        // first has been given up.
                        while (SSL_read(ssl, buf, sizeof buf) > 0) {
                        }
                    } else {
                        SSL_write(ssl, answer_.data(), static_cast<int>(answer_.size()));
                        SSL_shutdown(ssl);
                    }
                }
                SSL_free(ssl);
            }
            ::close(fd);
        }
    }

    std::string answer_;
    bool hang_ = false;
    int port_ = 0;  // before the listener, which sets it
    int listener_ = -1;
    SSL_CTX* ctx_ = nullptr;
    std::atomic<bool> stop_{false};
    std::thread thread_;
    std::mutex mutex_;
    std::vector<std::chrono::steady_clock::time_point> connections_;
};

class BlocklistDownloadTest : public ::testing::Test {
  protected:
    // Downloads that find the list host on `port`, trusting the test root.
    BlocklistDownloads downloads(int port, std::chrono::milliseconds timeout = 10s) {
        BlocklistDownloads d;
        // Matched to the sources by position: itdog first, then af-ip, then af-dom.
        d.urls = {url("/itdog.lst"), url("/af-ip.lst"), url("/af-dom.lst")};
        d.client.extra_trust_anchors_pem = chain_.root.cert_pem;
        d.client.connect_to = {test::connect_to(kHost, port)};
        d.timeout = timeout;
        return d;
    }
    static std::string url(std::string_view path) { return "https://" + kHost + std::string(path); }

    TempProductDir dir_;
    // Must be declared before backend_, which is built from its leaf and intermediate; the root
    // goes to the client as an extra trust anchor.
    test::Chain chain_ = test::make_chain({kHost});
    test::TestBackend backend_{chain_.leaf, {chain_.intermediate}};
};

TEST_F(BlocklistDownloadTest, ARefreshDownloadsFiltersAndWritesBothFiles) {
    backend_.on(
        "GET", "/itdog.lst",
        test::Reply{.body = "One.example\r\ntwo.example\r\n", .content_type = "text/plain"});
    backend_.on(
        "GET", "/af-ip.lst",
        test::Reply{.body = "192.0.2.1\n198.51.100.0/24\n::1\n", .content_type = "text/plain"});
    auto itdog = refresh_blocklist_source("itdog", downloads(backend_.port()));
    ASSERT_TRUE(itdog.has_value()) << itdog.error();
    EXPECT_EQ(itdog->domain_count, 2u);
    // Both names arrive with CRLF endings and one with a capital, yet the file holds them bare and
    // in lower case.
    EXPECT_EQ(slurp(rule_set_path("itdog")),
              R"({"rules":[{"domain_suffix":["one.example","two.example"]}],"version":2})");
    auto ip = refresh_blocklist_source("af-ip", downloads(backend_.port()));
    ASSERT_TRUE(ip.has_value()) << ip.error();
    // Three lines were served, but ::1 is not IPv4 and is dropped, which leaves 2.
    EXPECT_EQ(ip->ip_count, 2u);
    // What the refresh returns is also what the status file holds.
    EXPECT_EQ(read_source_meta("af-ip"), ip);

    const auto requests = backend_.requests();
    ASSERT_EQ(requests.size(), 2u);
    for (const auto& r : requests) {
        EXPECT_EQ(r.method, "GET");
        EXPECT_EQ(r.header("Accept-Encoding"), "identity");
        EXPECT_EQ(r.header("User-Agent"), "VelkaVPN-Windows");
    }
}

TEST_F(BlocklistDownloadTest, AnUnknownSourceDownloadsNothing) {
    // Ids are compared exactly: the wrong case, a path and an empty id are refused before a
    // request is made, and the error repeats the id as given.
    for (const char* id : {"ITDOG", "../x", ""}) {
        auto meta = refresh_blocklist_source(id, downloads(backend_.port()));
        ASSERT_FALSE(meta.has_value());
        EXPECT_EQ(meta.error(), std::string("неизвестный источник: ") + id);
    }
    EXPECT_EQ(backend_.request_count(), 0u);
}

TEST_F(BlocklistDownloadTest, AStatusOutside2xxEndsAtOnceWithTheStandardPhrase) {
    // 599 has no entry among the standard phrases, so it shows the text used for unknown codes.
    backend_.on("GET", "/itdog.lst", test::Reply{.status = 599, .body = "x"});
    backend_.on("GET", "/af-ip.lst", test::Reply{.status = 404, .body = "x"});
    backend_.on("GET", "/af-dom.lst", test::Reply{.status = 301, .body = "x"});
    const auto d = downloads(backend_.port());
    EXPECT_EQ(download_blocklist(url("/itdog.lst"), d).error(),
              "HTTP 599 <unknown status code> " + url("/itdog.lst"));
    EXPECT_EQ(download_blocklist(url("/af-ip.lst"), d).error(),
              "HTTP 404 Not Found " + url("/af-ip.lst"));
    // A redirect without a target is no success either.
    EXPECT_EQ(download_blocklist(url("/af-dom.lst"), d).error(),
              "HTTP 301 Moved Permanently " + url("/af-dom.lst"));
    // Three downloads made three requests: an HTTP error status is a final answer and is not
    // retried, unlike a transport failure.
    EXPECT_EQ(backend_.request_count(), 3u);

    // The server's own phrase never shows: the text comes from the standard table.
    RawResponder gone(
        chain_, "HTTP/1.1 404 Gone Fishing\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(download_blocklist(url("/x"), downloads(gone.port())).error(),
              "HTTP 404 Not Found " + url("/x"));
    EXPECT_EQ(gone.connections().size(), 1u);
}

TEST_F(BlocklistDownloadTest, ATransportFailureIsTriedTwice400MsApart) {
    // The empty answer makes the server accept and close, so the failure comes during the
    // handshake rather than from a status.
    RawResponder closing(chain_, "");
    const auto start = std::chrono::steady_clock::now();
    auto body = download_blocklist(url("/list"), downloads(closing.port()));
    ASSERT_FALSE(body.has_value());
    EXPECT_FALSE(body.error().empty());
    const auto seen = closing.connections();
    ASSERT_EQ(seen.size(), 2u);
    // The gap runs from accept to accept, so it holds the whole 400 ms pause plus the time the
    // first attempt took to fail.
    EXPECT_GE(seen[1] - seen[0], 400ms);

    // A refused connection: the same two attempts, and the last failure's text.
    const auto refused_start = std::chrono::steady_clock::now();
    // Nothing listens here to count connections, so the elapsed 400 ms stands as the sign of a
    // second attempt.
    auto refused = download_blocklist(url("/list"), downloads(test::closed_port()));
    ASSERT_FALSE(refused.has_value());
    EXPECT_GE(std::chrono::steady_clock::now() - refused_start, 400ms);
    // Leaving out the first letter matches both Connect and connect.
    EXPECT_NE(refused.error().find("onnect"), std::string::npos) << refused.error();
    (void)start;
}

TEST_F(BlocklistDownloadTest, AHangingServerRunsIntoTheRequestLimitTwice) {
    RawResponder server(chain_, "", /*hang=*/true);
    const auto start = std::chrono::steady_clock::now();
    auto body = download_blocklist(url("/itdog.lst"), downloads(server.port(), 300ms));
    ASSERT_FALSE(body.has_value());
    // Two attempts of 300 ms with a 400 ms pause between them: 300 + 400 + 300 = 1000.
    EXPECT_GE(std::chrono::steady_clock::now() - start, 1000ms);
    // Each attempt ran into the limit, 400 ms apart.
    EXPECT_EQ(server.connections().size(), 2u);
}

TEST_F(BlocklistDownloadTest, ABodyOverTheCapEndsTheDownloadNamingLimitAndUrl) {
    // The chunk holds 5 bytes while the declared length is one over the cap, so the refusal has to
    // come from the declared length, without a full body being read.
    backend_.on("GET", "/itdog.lst",
                test::Reply{.chunks = {"a.ru\n"}, .content_length = kMaxBlocklistBytes + 1});
    auto body = download_blocklist(url("/itdog.lst"), downloads(backend_.port()));
    ASSERT_FALSE(body.has_value());
    EXPECT_NE(body.error().find(std::to_string(kMaxBlocklistBytes)), std::string::npos)
        << body.error();
    EXPECT_NE(body.error().find(url("/itdog.lst")), std::string::npos) << body.error();
    EXPECT_EQ(backend_.request_count(), 1u);
}

TEST_F(BlocklistDownloadTest, RedirectsAreFollowedAndInvalidUtf8Replaced) {
    backend_.on("GET", "/moved",
                test::Reply{.status = 302, .headers = {{"Location", url("/itdog.lst")}}});
    // The byte 0xFF cannot occur in UTF-8; it is replaced by U+FFFD, which is EF BF BD in the
    // expected text, and the rest of the line is kept.
    backend_.on("GET", "/itdog.lst", test::Reply{.body = "a.ru\n\xff.ru\n"});
    auto body = download_blocklist(url("/moved"), downloads(backend_.port()));
    ASSERT_TRUE(body.has_value()) << body.error();
    EXPECT_EQ(*body, "a.ru\n\xEF\xBF\xBD.ru\n");
}

TEST_F(BlocklistDownloadTest, RefreshesOfOneSourceTakeTurns) {
    std::atomic<int> inside{0};
    std::atomic<int> most{0};
    // Counts how many requests are inside the handler at once. The 100 ms sleep gives refreshes
    // that did not wait for one another time to overlap, which would raise most above 1.
    backend_.on("GET", "/itdog.lst", [&](const test::RecordedRequest&) {
        const int now = ++inside;
        most = std::max(most.load(), now);
        std::this_thread::sleep_for(100ms);
        --inside;
        return test::Reply{.body = "a.example\n"};
    });
    std::vector<std::thread> refreshes;
    for (int i = 0; i < 3; ++i)
        refreshes.emplace_back([&] {
            EXPECT_TRUE(refresh_blocklist_source("itdog", downloads(backend_.port())).has_value());
        });
    for (auto& t : refreshes) t.join();
    EXPECT_EQ(most.load(), 1);
    // A refresh that had to wait still makes its own download afterwards; it does not reuse the
    // earlier one's result.
    EXPECT_EQ(backend_.request_count(), 3u);
}

TEST_F(BlocklistDownloadTest, TheConnectRefreshesOnlyMissingEnabledSources) {
    backend_.on("GET", "/itdog.lst", test::Reply{.body = "a.example\n"});
    backend_.on("GET", "/af-ip.lst", test::Reply{.status = 500});
    backend_.on("GET", "/af-dom.lst", test::Reply{.body = "b.example\n"});
    const auto d = downloads(backend_.port());
    ASSERT_TRUE(save_blocklist_sources({true, true, true}));
    // This is no valid rule set, so the unchanged text at the end shows that the file's presence
    // decides and not its contents.
    std::ofstream(rule_set_path("af-dom")) << "present";

    // Other modes and a list of the user's own (whatever its scheme) refresh nothing.
    SplitRules rules;
    rules.mode = "include";
    refresh_missing_rule_sets(rules, d);
    rules.mode = "antifilter";
    rules.antifilter_url = "ftp://x";
    refresh_missing_rule_sets(rules, d);
    EXPECT_EQ(backend_.request_count(), 0u);

    // The failing af-ip does not stop the others; af-dom's file is there, however old.
    rules.antifilter_url.reset();
    refresh_missing_rule_sets(rules, d);
    std::vector<std::string> paths;
    for (const auto& r : backend_.requests()) paths.push_back(r.path);
    // The order follows the sources, and af-ip appears once although it answered 500.
    EXPECT_EQ(paths, (std::vector<std::string>{"/itdog.lst", "/af-ip.lst"}));
    EXPECT_TRUE(rule_set_exists("itdog"));
    EXPECT_FALSE(rule_set_exists("af-ip"));
    EXPECT_EQ(slurp(rule_set_path("af-dom")), "present");
}

}  // namespace
}  // namespace velka::core
