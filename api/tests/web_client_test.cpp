/*
 * Runs WebClient against real loopback sockets to check certificates, refusals, redirects, body
 * and time limits, streaming and proxying. The fixture makes one certificate chain: serve() starts
 * a TLS backend with it, and client() builds a client that accepts its root and sends the test
 * host names to a chosen port. A test registers replies, issues get() or stream(), then compares
 * the result with what the backend recorded. A silent listener shows that no connection was tried
 * or holds a handshake open, and a small SOCKS5 proxy resolves names from its own table.
 */
#include "velka/api/web_client.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <mutex>
#include <thread>

#include "velka/test_backend/backend.hpp"
#include "velka/test_backend/pki.hpp"

namespace velka::api {
namespace {

using namespace std::chrono_literals;
using Kind = WebError::Kind;

const std::string kHost = "pkg.velka-test.example";
const std::string kMirror = "mirror.velka-test.example";
// Mapped onto the same backend, but its certificate does not name this host.
const std::string kUncovered = "elsewhere.velka-test.example";

// The URL names no port, so a request aims at 443 and depends on a mapping or the proxy to reach
// the backend's real port.
std::string url(const std::string& path, const std::string& host = kHost) {
    return "https://" + host + path;
}

std::string mapped(const std::string& host, int from_port, int to_port) {
    return host + ":" + std::to_string(from_port) + ":127.0.0.1:" + std::to_string(to_port);
}

// The steady clock does not jump when the system time is adjusted, so the lower and upper bounds
// in the tests stay meaningful.
std::chrono::milliseconds since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                 start);
}

// A TCP listener on 127.0.0.1 at a port the system chooses, written to `port`.
int listen_on_loopback(int& port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The zeroed structure leaves the port at 0, which asks the system for a free one; getsockname
    // then reads back the choice, in network byte order.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd, 16);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    port = ntohs(addr.sin_port);
    return fd;
}

// A loopback listener that never accepts: connects complete in the kernel's queue and then hear
// nothing, so a TLS handshake waits for ever.
class SilentListener {
  public:
    // listen_on_loopback writes port_ through a reference while fd_ is being initialised. That
    // works because port_ is declared first and already has its default; with the two members
    // swapped, the default 0 would overwrite the real port.
    SilentListener() : fd_(listen_on_loopback(port_)) {}
    ~SilentListener() { ::close(fd_); }
    int port() const { return port_; }
    // A connection waits in the queue.
    bool contacted() const {
        // The zero timeout makes this a look, not a wait. As nothing accepts, an earlier
        // connection is still queued when a test asks at its end.
        pollfd p{.fd = fd_, .events = POLLIN, .revents = 0};
        return ::poll(&p, 1, 0) > 0;
    }

  private:
    int port_ = 0;  // before the socket, which sets it
    int fd_ = -1;
};

// A SOCKS5 proxy on loopback: no authentication, CONNECT to a domain name only, which it looks up
// in its own table (name to loopback port) and relays to. It records every name asked for.
class Socks5Proxy {
  public:
    explicit Socks5Proxy(std::map<std::string, int> hosts)
        : hosts_(std::move(hosts)), listener_(listen_on_loopback(port_)) {
        // The thread starts in the constructor body, once the members declared after listener_,
        // such as stop_ and mutex_, exist; accept_loop reads stop_ at once.
        acceptor_ = std::thread([this] { accept_loop(); });
    }
    ~Socks5Proxy() {
        stop_ = true;
        // The acceptor is joined first because it alone adds to relays_; after that the vector can
        // no longer grow and is walked without a lock. The listener is closed last, when no thread
        // polls it any more.
        acceptor_.join();
        for (auto& t : relays_) t.join();
        ::close(listener_);
    }
    int port() const { return port_; }
    std::vector<std::string> requested() const {
        // Relay threads may still be appending, so the list is copied under the lock and the
        // caller gets its own snapshot.
        std::lock_guard lock(mutex_);
        return requested_;
    }

  private:
    // TCP may deliver a message in several parts, so this reads on until n bytes are in. It
    // returns false if the peer closes or recv fails before that, and true at once for n == 0.
    static bool read_exact(int fd, unsigned char* out, std::size_t n) {
        while (n > 0) {
            ssize_t got = ::recv(fd, out, n, 0);
            if (got <= 0) return false;
            out += got;
            n -= static_cast<std::size_t>(got);
        }
        return true;
    }

    void accept_loop() {
        while (!stop_) {
            pollfd p{.fd = listener_, .events = POLLIN, .revents = 0};
            // The wait is cut into 50 ms slices so that stop_ is looked at again; a blocking
            // accept would keep the destructor waiting in join.
            if (::poll(&p, 1, 50) <= 0) continue;
            int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            // Each connection gets its own thread, so a client that keeps one open does not hold
            // up the next.
            if (fd >= 0) relays_.emplace_back([this, fd] { relay(fd); });
        }
    }

    void relay(int client) {
        unsigned char head[4];
        // Both lengths arrive as a single byte, so at most 255 bytes land in `methods` or `name`.
        // The handshake below is one chain of conditions: the first step that fails skips the rest
        // and leads straight to closing the client.
        unsigned char methods[255];
        unsigned char name_len = 0;
        char name[256] = {};
        unsigned char port_bytes[2];
        int upstream = -1;
        // Greeting, then "CONNECT, domain name".
        if (read_exact(client, head, 2) && head[0] == 5 && read_exact(client, methods, head[1]) &&
            ::send(client, "\x05\x00", 2, MSG_NOSIGNAL) == 2 && read_exact(client, head, 4) &&
            head[1] == 1 && head[3] == 3 && read_exact(client, &name_len, 1) &&
            read_exact(client, reinterpret_cast<unsigned char*>(name), name_len) &&
            read_exact(client, port_bytes, 2)) {
            // The port comes high byte first: 0x01 0xBB gives 1 * 256 + 187 = 443.
            const int port = port_bytes[0] << 8 | port_bytes[1];
            {
                // The name is recorded before the lookup, so names absent from the table are
                // listed too.
                std::lock_guard lock(mutex_);
                requested_.push_back(std::string(name, name_len) + ":" + std::to_string(port));
            }
            auto target = hosts_.find(std::string(name, name_len));
            if (target != hosts_.end()) {
                upstream = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
                sockaddr_in addr{};
                addr.sin_family = AF_INET;
                addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
                // The table's port replaces the one the client asked for, so a CONNECT to port 443
                // reaches the backend on its own port.
                addr.sin_port = htons(static_cast<std::uint16_t>(target->second));
                if (::connect(upstream, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
                    ::close(upstream);
                    // A failed connect falls back to the same state as an unknown name, which
                    // selects the error reply and skips the copy loop.
                    upstream = -1;
                }
            }
            // The second byte is the result: 0 for success, 4 for host unreachable. The replies
            // contain NUL bytes, so the length 10 is passed explicitly rather than measured.
            const char* reply = upstream >= 0 ? "\x05\x00\x00\x01\x00\x00\x00\x00\x00\x00"
                                              : "\x05\x04\x00\x01\x00\x00\x00\x00\x00\x00";
            ::send(client, reply, 10, MSG_NOSIGNAL);
        }
        // One thread copies both directions. The 50 ms poll lets it notice stop_ while a kept
        // connection is idle.
        while (upstream >= 0 && !stop_) {
            pollfd p[2] = {{client, POLLIN, 0}, {upstream, POLLIN, 0}};
            if (::poll(p, 2, 50) <= 0) continue;
            char buf[16384];
            // When both sides are ready the client goes first; the upstream is still readable on
            // the next round, so nothing is lost. A hang-up also sets revents, and recv then
            // returns 0 and ends the loop.
            const int from = (p[0].revents != 0) ? 0 : 1;
            ssize_t got = ::recv(p[from].fd, buf, sizeof buf, 0);
            if (got <= 0 ||
                ::send(p[1 - from].fd, buf, static_cast<std::size_t>(got), MSG_NOSIGNAL) != got) {
                // The end of either direction, or a send that takes fewer bytes than were read,
                // ends both; there is no half-closed state.
                break;
            }
        }
        if (upstream >= 0) ::close(upstream);
        ::close(client);
    }

    std::map<std::string, int> hosts_;
    int port_ = 0;  // before the listener, which sets it
    int listener_ = -1;
    std::atomic<bool> stop_{false};
    std::thread acceptor_;
    std::vector<std::thread> relays_;
    // Guards requested_ only; mutable so that the const requested() can lock it. relays_ needs no
    // lock, as the acceptor thread has it to itself until it is joined.
    mutable std::mutex mutex_;
    std::vector<std::string> requested_;
};

class WebClientTest : public ::testing::Test {
  protected:
    std::unique_ptr<test::TestBackend> serve() {
        // The server sends the leaf and the intermediate; the root has to be known to the client,
        // which is what client() arranges.
        return std::make_unique<test::TestBackend>(chain_.leaf,
                                                   std::vector<test::Cert>{chain_.intermediate});
    }

    // A client that trusts the test root and finds every test host name on `port`.
    std::shared_ptr<WebClient> client(int port, WebClientOptions options = {}) {
        options.extra_trust_anchors_pem = chain_.root.cert_pem;
        // These entries go after the caller's own, and the first match wins, so a test can divert
        // one host while the others still reach `port`.
        for (const auto& host : {kHost, kMirror, kUncovered}) {
            options.connect_to.push_back(test::connect_to(host, port));
        }
        auto built = WebClient::create(std::move(options));
        EXPECT_TRUE(built.has_value()) << built.error();
        return *built;
    }

    // The leaf names kHost and kMirror but not kUncovered, so a connection to kUncovered reaches
    // the backend and then fails on the host name.
    test::Chain chain_ = test::make_chain({kHost, kMirror});
};

// Records what a stream hands over.
struct Received {
    std::string bytes;
    std::vector<StreamProgress> progress;

    // The returned function holds a pointer to this object, so the object must stay in place until
    // the transfer has ended. Each call copies the piece and keeps its progress; it does not
    // report a failure itself.
    StreamSink sink() {
        return [this](std::span<const std::byte> piece,
                      const StreamProgress& p) -> std::expected<void, std::string> {
            bytes.append(reinterpret_cast<const char*>(piece.data()), piece.size());
            progress.push_back(p);
            return {};
        };
    }
};

TEST(HttpStatusText, StandardPhrasesOnly) {
    // Codes without a standard phrase share one fallback text, even when they lie between known
    // ones, as 306 does.
    const std::pair<std::uint16_t, const char*> cases[] = {
        {200, "200 OK"},
        {203, "203 Non-Authoritative Information"},
        {302, "302 Found"},
        {404, "404 Not Found"},
        {413, "413 Content Too Large"},
        {429, "429 Too Many Requests"},
        {451, "451 Unavailable For Legal Reasons"},
        {500, "500 Internal Server Error"},
        {511, "511 Network Authentication Required"},
        {0, "0 <unknown status code>"},
        {306, "306 <unknown status code>"},
        {599, "599 <unknown status code>"},
        {999, "999 <unknown status code>"},
    };
    for (const auto& [status, text] : cases) EXPECT_EQ(http_status_text(status), text);
}

TEST_F(WebClientTest, TrustsWebPkiOverTheCompiledRootsAndTheAddedAnchorOnly) {
    const test::Chain stranger = test::make_chain({kHost});
    // The issuer and the host name are right and the validity ended a day ago, so the date is the
    // one reason left for a refusal.
    const test::Cert expired =
        test::issue(chain_.intermediate, {.common_name = kHost,
                                          .dns_names = {kHost},
                                          .valid_from = std::chrono::hours(-48),
                                          .valid_to = std::chrono::hours(-24)});
    const test::Cert other_host = test::issue(
        chain_.intermediate, {.common_name = "other.example", .dns_names = {"other.example"}});
    struct Case {
        const char* name;
        test::Cert leaf;
        std::vector<test::Cert> sent;
        bool add_test_root;
        std::string error;  // empty: accepted
    };
    // Every refused row departs from the first, accepted one in its certificates or its root, and
    // its exact message shows which check stopped it.
    const std::vector<Case> cases = {
        {"issued by the added root", chain_.leaf, {chain_.intermediate}, true, ""},
        {"test root not added",
         chain_.leaf,
         {chain_.intermediate},
         false,
         "unable to get local issuer certificate"},
        {"self-signed", test::make_root(kHost), {}, true, "self-signed certificate"},
        {"another CA",
         stranger.leaf,
         {stranger.intermediate},
         true,
         "unable to get local issuer certificate"},
        {"expired", expired, {chain_.intermediate}, true, "certificate has expired"},
        {"wrong host", other_host, {chain_.intermediate}, true, "hostname mismatch"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::TestBackend backend(c.leaf, c.sent);
        backend.on("GET", "/x", test::Reply{.body = "ok"});
        WebClientOptions options{.connect_to = {test::connect_to(kHost, backend.port())}};
        // Without this step the client knows just its built-in roots, so the same chain that
        // passes in the first row must fail in the second.
        if (c.add_test_root) options.extra_trust_anchors_pem = chain_.root.cert_pem;
        auto web = WebClient::create(options);
        ASSERT_TRUE(web.has_value()) << web.error();
        auto got = (*web)->get({.url = url("/x")}, 5s);
        if (c.error.empty()) {
            ASSERT_TRUE(got.has_value()) << got.error().message;
            EXPECT_EQ(got->status, 200);
            EXPECT_EQ(got->body, "ok");
        } else {
            ASSERT_FALSE(got.has_value());
            EXPECT_EQ(got.error().kind, Kind::Connect);
            EXPECT_EQ(got.error().message, c.error);
            // The handshake failed first, so the backend saw neither a path nor a header.
            EXPECT_EQ(backend.request_count(), 0u);
        }
    }
}

TEST_F(WebClientTest, AnythingButHttpsIsRefusedBeforeAConnection) {
    SilentListener silent;
    WebClientOptions options;
    // These are the default ports of http, ftp and https. If one of these URLs were tried, the
    // connection would land on the silent listener and show up in contacted().
    for (int port : {80, 21, 443}) options.connect_to.push_back(mapped(kHost, port, silent.port()));
    options.extra_trust_anchors_pem = chain_.root.cert_pem;
    auto web = WebClient::create(options);
    ASSERT_TRUE(web.has_value());

    struct Case {
        WebRequest request;
        std::string message;
    };
    const std::vector<Case> cases = {
        {{.url = "http://" + kHost + "/x"}, "not an https URL: http://" + kHost + "/x"},
        {{.url = "HTTP://" + kHost + "/x"}, "not an https URL: HTTP://" + kHost + "/x"},
        {{.url = "ftp://" + kHost + "/x"}, "not an https URL: ftp://" + kHost + "/x"},
        {{.url = "file:///etc/hostname"}, "not an https URL: file:///etc/hostname"},
        {{.url = kHost + "/x"}, "invalid URL: " + kHost + "/x"},
        {{.url = ""}, "invalid URL: "},
        {{.url = url("/a b")}, "invalid URL: " + url("/a b")},
        {{.url = url("/x"), .headers = {{"X-Evil", "a\r\nInjected: 1"}}},
         "invalid request header: X-Evil"},
        {{.url = url("/x"), .headers = {{"Bad Name", "v"}}}, "invalid request header: Bad Name"},
        {{.url = url("/x"), .headers = {{"", "v"}}}, "invalid request header: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.request.url);
        auto got = (*web)->get(c.request, 5s);
        ASSERT_FALSE(got.has_value());
        EXPECT_EQ(got.error().kind, Kind::Refused);
        EXPECT_EQ(got.error().message, c.message);
        // stream() must refuse in the same way as get(), and before the sink has been given
        // anything.
        bool sink_called = false;
        auto streamed =
            (*web)->stream(c.request, [&](auto, auto&) -> std::expected<void, std::string> {
                sink_called = true;
                return {};
            });
        ASSERT_FALSE(streamed.has_value());
        EXPECT_EQ(streamed.error().kind, Kind::Refused);
        EXPECT_FALSE(sink_called);
    }
    // One check after the loop covers all rows, because an attempt from any of them would still be
    // queued.
    EXPECT_FALSE(silent.contacted());
}

TEST_F(WebClientTest, RedirectsAreFollowedOnlyWhenAskedAndOnlyToHttps) {
    SilentListener plain;
    auto backend = serve();
    auto redirect = [](int status, std::string location) {
        return test::Reply{.status = status, .headers = {{"Location", std::move(location)}}};
    };
    backend->on("GET", "/new", test::Reply{.body = "new"});
    backend->on("GET", "/other-host", redirect(302, url("/new", kMirror)));
    // Locations come in three forms: a full URL, a path from the root, and the bare "new", which
    // resolves against /see-other to /new. The backend matches paths without the query, so
    // /new?q=1 is answered by the /new entry.
    backend->on("GET", "/relative", redirect(301, "/new?q=1"));
    backend->on("GET", "/see-other", redirect(303, "new"));
    backend->on("GET", "/temporary", redirect(307, url("/new")));
    backend->on("GET", "/to-http", redirect(302, "http://" + kHost + "/new"));
    backend->on("GET", "/uncovered", redirect(308, url("/new", kUncovered)));
    backend->on("GET", "/loop", redirect(302, "/loop"));
    backend->on("GET", "/no-location", test::Reply{.status = 302, .body = "stay"});
    WebClientOptions options;
    // Port 80 of the host leads to the silent listener, so following the redirect to http would
    // leave a connection there.
    options.connect_to = {mapped(kHost, 80, plain.port())};
    auto web = client(backend->port(), options);

    struct Case {
        std::string path;
        bool follow;
        int status;  // 0: an error of `kind` whose message holds `text`
        std::string text;
        // Read only when status is 0; the rows that succeed leave it as {}.
        Kind kind;
        std::vector<std::string> targets;  // what the backend saw, in order
    };
    // In the /loop row the first request plus the 10 allowed redirects make 11 requests; the 11th
    // reply asks for one redirect too many. In the /to-http and /uncovered rows the second hop
    // does not appear among the targets, as it is stopped before a request is sent.
    const std::vector<Case> cases = {
        {"/other-host", false, 302, "", {}, {"/other-host"}},
        {"/other-host", true, 200, "new", {}, {"/other-host", "/new"}},
        {"/relative", true, 200, "new", {}, {"/relative", "/new?q=1"}},
        {"/see-other", true, 200, "new", {}, {"/see-other", "/new"}},
        {"/temporary", true, 200, "new", {}, {"/temporary", "/new"}},
        {"/no-location", true, 302, "stay", {}, {"/no-location"}},
        {"/to-http",
         true,
         0,
         "redirect to a non-https URL refused: http://" + kHost + "/new",
         Kind::Refused,
         {"/to-http"}},
        // Every hop is verified against its own host name.
        {"/uncovered", true, 0, "hostname mismatch", Kind::Connect, {"/uncovered"}},
        {"/loop", true, 0, "more than 10 redirects from " + url("/loop"), Kind::Refused,
         std::vector<std::string>(11, "/loop")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path + (c.follow ? " followed" : ""));
        // All rows share one backend, so a row looks only at the requests recorded after this
        // point.
        const std::size_t before = backend->request_count();
        auto got = web->get({.url = url(c.path), .follow_redirects = c.follow}, 5s);
        if (c.status != 0) {
            ASSERT_TRUE(got.has_value()) << got.error().message;
            EXPECT_EQ(got->status, c.status);
            EXPECT_EQ(got->body, c.text);
        } else {
            ASSERT_FALSE(got.has_value());
            EXPECT_EQ(got.error().kind, c.kind);
            EXPECT_EQ(got.error().message, c.text);
        }
        auto seen = backend->requests();
        std::vector<std::string> targets;
        for (std::size_t i = before; i < seen.size(); ++i) targets.push_back(seen[i].target);
        EXPECT_EQ(targets, c.targets);
    }
    // Index 0 belongs to the row that does not follow; index 1 is the first hop of the next row.
    // Its Host header is the plain name, without the port it was diverted to.
    EXPECT_EQ(backend->requests()[1].header("host"), kHost);
    EXPECT_FALSE(plain.contacted());

    // A stream follows the same way and hands over only the last hop's body.
    Received received;
    auto streamed =
        web->stream({.url = url("/other-host"), .follow_redirects = true}, received.sink());
    ASSERT_TRUE(streamed.has_value()) << streamed.error().message;
    EXPECT_EQ(streamed->status, 200);
    // The 302 reply on the way must not reach the sink, or its bytes would be mixed into the file
    // being received.
    EXPECT_EQ(received.bytes, "new");
}

TEST_F(WebClientTest, BodyCapHoldsOnTheAnnouncedLengthAndOnTheBytes) {
    constexpr std::uint64_t kCap = 1024;
    auto backend = serve();
    backend->on("GET", "/fits", test::Reply{.body = std::string(kCap, 'x')});
    backend->on("GET", "/announced", test::Reply{.body = std::string(kCap + 1, 'x')});
    // No length is announced here. The first piece, 600 bytes, is below the cap of 1024, so the
    // limit is passed only within the second, at up to 1200.
    backend->on("GET", "/unannounced",
                test::Reply{.chunks = {std::string(600, 'x'), std::string(600, 'x')}});
    // Announces a gigabyte, then stalls: only a client that reads the body would wait.
    backend->on("GET", "/huge",
                test::Reply{.chunks = {"x"}, .content_length = 1u << 30, .stall = true});
    backend->on("GET", "/error-page",
                test::Reply{.status = 404, .body = std::string(4 * kCap, 'e')});
    auto web = client(backend->port());

    struct Case {
        std::string path;
        std::uint64_t length;  // 0: accepted; else the announced length, or the most received
    };
    const Case cases[] = {
        {"/fits", 0}, {"/announced", kCap + 1}, {"/unannounced", 1200}, {"/huge", 1u << 30}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        const WebRequest request{.url = url(c.path), .max_body = kCap};
        // For /huge, a client that waited for the body would run into these 5 seconds and report
        // Timeout; TooLarge shows that the announced length was enough.
        auto got = web->get(request, 5s);
        Received received;
        // Taken after get() has returned, so the bound below measures the stream alone.
        const auto start = std::chrono::steady_clock::now();
        auto streamed = web->stream(request, received.sink());
        if (c.length == 0) {
            ASSERT_TRUE(got.has_value()) << got.error().message;
            EXPECT_EQ(got->body.size(), kCap);
            ASSERT_TRUE(streamed.has_value()) << streamed.error().message;
            EXPECT_EQ(streamed->received, kCap);
            continue;
        }
        // Both calls must fail with the same kind, length rule and message.
        for (const auto* error : {&got.error(), &streamed.error()}) {
            EXPECT_EQ(error->kind, Kind::TooLarge);
            if (c.path == "/unannounced") {
                // Counted with the piece that passed the cap, however the pieces arrived.
                EXPECT_GT(error->length, kCap);
                EXPECT_LE(error->length, c.length);
            } else {
                EXPECT_EQ(error->length, c.length);
            }
            EXPECT_EQ(error->message,
                      "reply from " + url(c.path) + " exceeds the limit of 1024 bytes");
        }
        // The piece that crosses the cap is not handed over: after the first 600 bytes the sink
        // may hold up to 1024 bytes, but not all 1200.
        EXPECT_LE(received.bytes.size(), kCap);
        if (c.path != "/unannounced") {
            EXPECT_TRUE(received.progress.empty());  // refused at the head
            EXPECT_LT(since(start), 3s);
        }
    }

    // A stream reads nothing of a non-2xx body, so its size does not matter there.
    Received received;
    auto streamed = web->stream({.url = url("/error-page"), .max_body = kCap}, received.sink());
    ASSERT_TRUE(streamed.has_value()) << streamed.error().message;
    EXPECT_EQ(streamed->status, 404);
    // The body is 4096 bytes, four times the cap, yet the call succeeds with the 404 as its
    // status. A caller has to check the status, since an empty result is not an error here.
    EXPECT_EQ(streamed->received, 0u);
    EXPECT_TRUE(received.progress.empty());
}

TEST_F(WebClientTest, AnyStatusComesBackWithItsBodyAndNoServerPhrase) {
    auto backend = serve();
    backend->on("GET", "/missing", test::Reply{.status = 404, .body = "<p>gone</p>"});
    backend->on("GET", "/odd", test::Reply{.status = 599, .body = "odd"});
    auto web = client(backend->port());

    auto missing = web->get({.url = url("/missing")}, 5s);
    ASSERT_TRUE(missing.has_value()) << missing.error().message;
    EXPECT_EQ(missing->status, 404);
    EXPECT_EQ(missing->body, "<p>gone</p>");
    EXPECT_EQ(http_status_text(missing->status), "404 Not Found");

    // Whatever phrase the server writes for 599, the text comes from the table.
    auto odd = web->get({.url = url("/odd")}, 5s);
    ASSERT_TRUE(odd.has_value()) << odd.error().message;
    EXPECT_EQ(odd->status, 599);
    // 599 lies in the server error range but has no standard phrase, so the fallback text is used.
    EXPECT_EQ(http_status_text(odd->status), "599 <unknown status code>");
    EXPECT_EQ(backend->request_count(), 2u);
}

TEST_F(WebClientTest, TimeOutsArePerRequest) {
    SilentListener silent;
    auto backend = serve();
    backend->on("GET", "/hang", test::Reply{.hang = true});
    backend->on("GET", "/slow",
                test::Reply{.chunks = {"a", "b", "c", "d", "e", "f"}, .pause = 250ms});
    auto web = client(backend->port());
    WebClientOptions silent_options;
    // Only kMirror is diverted to the silent listener, which is why the requests below name that
    // host.
    silent_options.connect_to = {test::connect_to(kMirror, silent.port())};
    auto unanswered = client(backend->port(), silent_options);  // its first entry wins
    WebClientOptions refused_options;
    refused_options.connect_to = {test::connect_to(kMirror, test::closed_port())};
    auto refused = client(backend->port(), refused_options);

    auto start = std::chrono::steady_clock::now();
    auto hung = web->get({.url = url("/hang")}, 1s);
    ASSERT_FALSE(hung.has_value());
    // A reply that does not come is a Timeout, whereas running out of time while still connecting
    // is reported as Connect below.
    EXPECT_EQ(hung.error().kind, Kind::Timeout);
    EXPECT_LT(since(start), 3s);

    start = std::chrono::steady_clock::now();
    // The TCP connect succeeds at once and the TLS handshake then gets no answer, so the 300 ms
    // limit has to cover the handshake too. Ending within 3 s shows that it was this limit and not
    // the 10 s one.
    auto no_handshake = unanswered->get({.url = url("/x", kMirror), .connect_timeout = 300ms}, 10s);
    ASSERT_FALSE(no_handshake.has_value());
    EXPECT_EQ(no_handshake.error().kind, Kind::Connect);
    EXPECT_LT(since(start), 3s);

    auto closed = refused->get({.url = url("/x", kMirror)}, 5s);
    ASSERT_FALSE(closed.has_value());
    EXPECT_EQ(closed.error().kind, Kind::Connect);

    // The connect limit bounds the connection only; a stream has no whole-request limit.
    Received received;
    // Six pieces with 250 ms pauses take more than the 1 s connect limit. They bring about 4 bytes
    // a second, above the minimum of 1, so the speed rule does not end the stream either.
    auto streamed = web->stream({.url = url("/slow"), .connect_timeout = 1s}, received.sink(),
                                {.bytes_per_second = 1, .period = 5s});
    ASSERT_TRUE(streamed.has_value()) << streamed.error().message;
    EXPECT_EQ(received.bytes, "abcdef");
}

TEST_F(WebClientTest, StreamEndsBelowTheMinimumSpeed) {
    auto backend = serve();
    backend->on("GET", "/stall",
                test::Reply{.chunks = {"abc"}, .content_length = 1000, .stall = true});
    backend->on("GET", "/no-head", test::Reply{.hang = true});
    auto web = client(backend->port());
    // /stall sends a head and 3 bytes and then stops; /no-head sends nothing at all. The minimum
    // speed has to cover the wait for the head as well, since a stream has no overall limit to end
    // it.
    for (const std::string path : {"/stall", "/no-head"}) {
        SCOPED_TRACE(path);
        Received received;
        const auto start = std::chrono::steady_clock::now();
        auto got = web->stream({.url = url(path)}, received.sink(),
                               {.bytes_per_second = 1024, .period = 1s});
        ASSERT_FALSE(got.has_value());
        EXPECT_EQ(got.error().kind, Kind::Timeout);
        EXPECT_NE(got.error().message.find("too slow"), std::string::npos) << got.error().message;
        // The period is 1 s; the bound is 100 ms lower to leave room for timer rounding. It shows
        // that the stream was given its full period and not dropped at the first quiet moment.
        EXPECT_GE(since(start), 900ms);
        EXPECT_LT(since(start), 5s);
        // What arrived before the failure has already reached the sink, so a caller may be left
        // with a partial result.
        EXPECT_EQ(received.bytes, path == "/stall" ? "abc" : "");
    }
}

TEST_F(WebClientTest, StreamHandsOverRawBytesWithProgress) {
    std::string p1(100, '\0'), p2(200, '\xff'), p3(50, '\n');
    // p1 holds the byte values 0 to 99, which include NUL and both line-end characters, and p2 is
    // all 0xFF, which is not valid UTF-8. Any treatment as text would change or cut the data.
    for (std::size_t i = 0; i < p1.size(); ++i) p1[i] = static_cast<char>(i);
    const std::string whole = p1 + p2 + p3;
    auto backend = serve();
    backend->on("GET", "/announced",
                test::Reply{.chunks = {p1, p2, p3}, .pause = 40ms, .content_length = 350});
    backend->on("GET", "/chunked", test::Reply{.chunks = {p1, p2, p3}, .pause = 40ms});
    // 350 bytes are announced and 100 are sent before the connection closes.
    backend->on("GET", "/short",
                test::Reply{.chunks = {p1}, .content_length = 350});  // closes early
    auto web = client(backend->port());

    for (const std::string path : {"/announced", "/chunked"}) {
        SCOPED_TRACE(path);
        // A chunked reply has no announced length, so its total must be empty rather than 0 or a
        // guess.
        const std::optional<std::uint64_t> total =
            path == "/announced" ? std::optional<std::uint64_t>(350) : std::nullopt;
        Received received;
        auto got = web->stream({.url = url(path)}, received.sink());
        ASSERT_TRUE(got.has_value()) << got.error().message;
        EXPECT_EQ(got->status, 200);
        EXPECT_EQ(got->total, total);
        EXPECT_EQ(got->received, 350u);
        EXPECT_EQ(received.bytes, whole);
        ASSERT_FALSE(received.progress.empty());
        std::uint64_t last = 0;
        // `received` is a running total that must grow with each call, so a call with an empty
        // piece would fail here. With 100, 200 and 50 bytes it ends at 350, however the pieces
        // were split.
        for (const auto& p : received.progress) {
            EXPECT_GT(p.received, last);
            EXPECT_EQ(p.total, total);
            last = p.received;
        }
        EXPECT_EQ(last, 350u);
    }

    Received received;
    auto short_body = web->stream({.url = url("/short")}, received.sink());
    ASSERT_FALSE(short_body.has_value());
    // A body cut short is an error and not a short success; otherwise a truncated download would
    // look complete.
    EXPECT_EQ(short_body.error().kind, Kind::Other);

    // The sink's own failure ends the transfer with its text.
    int calls = 0;
    auto refused = web->stream({.url = url("/announced")},
                               [&](auto, auto&) -> std::expected<void, std::string> {
                                   ++calls;
                                   return std::unexpected(std::string("disk full"));
                               });
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().kind, Kind::Sink);
    EXPECT_EQ(refused.error().message, "disk full");
    // The reply has three pieces, but after the first refusal the sink must not be called again.
    EXPECT_EQ(calls, 1);
}

TEST_F(WebClientTest, RequestsCarryTheCallersHeadersAndReuseConnections) {
    auto backend = serve();
    backend->on("GET", "/list", test::Reply{.body = "a\nb\n", .content_type = "text/plain"});
    auto web = client(backend->port(), {.user_agent = "VelkaVPN-Windows"});
    const WebRequest request{.url = url("/list"), .headers = {{"Accept-Encoding", "identity"}}};
    for (int i = 0; i < 2; ++i) {
        auto got = web->get(request, 5s);
        ASSERT_TRUE(got.has_value()) << got.error().message;
        EXPECT_EQ(got->body, "a\nb\n");
    }
    // No user agent is set here, so this client must send no such header at all, rather than a
    // default one.
    auto bare = client(backend->port());
    ASSERT_TRUE(bare->get({.url = url("/list")}, 5s).has_value());

    auto seen = backend->requests();
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[0].method, "GET");
    EXPECT_EQ(seen[0].header("user-agent"), "VelkaVPN-Windows");
    EXPECT_EQ(seen[0].header("accept-encoding"), "identity");
    EXPECT_FALSE(seen[0].has_header("authorization"));
    // The same source port on both requests means the second one used the first one's connection.
    // The third request comes from another client and is not compared.
    EXPECT_EQ(seen[0].remote_port, seen[1].remote_port);
    EXPECT_FALSE(seen[2].has_header("user-agent"));
    EXPECT_FALSE(seen[2].has_header("accept-encoding"));
}

TEST_F(WebClientTest, ProxyCarriesEveryRequestAndResolvesTheNames) {
    auto backend = serve();
    backend->on("GET", "/__down", test::Reply{.status = 204});
    Socks5Proxy proxy({{kHost, backend->port()}});
    // There are no connect_to entries here: the proxy's table is the only thing that leads the
    // test host name to the backend. TLS still runs from client to backend, with the proxy passing
    // bytes on.
    auto web = WebClient::create({.extra_trust_anchors_pem = chain_.root.cert_pem,
                                  .proxy = "socks5h://127.0.0.1:" + std::to_string(proxy.port())});
    ASSERT_TRUE(web.has_value()) << web.error();
    for (int i = 0; i < 2; ++i) {
        auto got = (*web)->get({.url = url("/__down?bytes=0")}, 2s);
        ASSERT_TRUE(got.has_value()) << got.error().message;
        EXPECT_EQ(got->status, 204);
    }
    // The name went to the proxy (nothing here resolves it), over one kept connection.
    EXPECT_EQ(proxy.requested(), std::vector<std::string>{kHost + ":443"});
    // Two requests reached the backend although the proxy was asked only once, so the connection
    // through it was reused. The proxy's list is compared before the next request, which adds
    // kMirror to it.
    EXPECT_EQ(backend->request_count(), 2u);

    // A name the proxy cannot reach is a connect failure.
    auto unknown = (*web)->get({.url = url("/x", kMirror)}, 2s);
    ASSERT_FALSE(unknown.has_value());
    // kMirror is not in the table, so the proxy answers with its host unreachable code and the TLS
    // handshake does not begin.
    EXPECT_EQ(unknown.error().kind, Kind::Connect);

    // With socks5 in place of socks5h the client would look names up itself, so that scheme is
    // refused as well. The check is made in create(), before there is a client to send anything.
    for (const std::string proxy_url : {"socks5://127.0.0.1:1", "http://127.0.0.1:1", "x"}) {
        auto bad = WebClient::create({.proxy = proxy_url});
        ASSERT_FALSE(bad.has_value());
        EXPECT_EQ(bad.error(), "proxy is not a socks5h URL: " + proxy_url);
    }
}

}  // namespace
}  // namespace velka::api
