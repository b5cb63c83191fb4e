// The client's pipe requests against the real velka-vpn-service program on a temporary socket,
// and against a listener of the test's own where the server's side must be driven step by step.
#include "velka/core/service_link/pipe_client.hpp"

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <future>
#include <thread>

#include "velka/platform/testing/raw_socket.hpp"
#include "velka/test_support/service_harness.hpp"
#include "velka/test_support/temp_dir.hpp"

namespace {

using namespace std::chrono_literals;
using velka::common::ConnState;
using velka::common::Request;
using velka::common::Response;
using velka::core::pipe_request;
using velka::core::pipe_request_timeout;
using velka::core::PipeClientOptions;
using velka::platform::UniqueFd;
using velka::service::testing::ServiceHarness;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kBusy = "служба занята — повторите попытку";
constexpr std::string_view kTimedOut = "служба не ответила (таймаут)";

Response state(ConnState s) {
    return Response{Response::State{s, std::nullopt}};
}

// Stops the service and returns once all of it has stopped: the stop signal reaches one thread
// first, and until the others stop with it they still accept and answer.
void stop_service(pid_t pid) {
    ASSERT_EQ(::kill(pid, SIGSTOP), 0);
    siginfo_t info{};
    ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(pid), &info, WSTOPPED), 0);
    ASSERT_EQ(info.si_code, CLD_STOPPED);
}

// Fills a listener's backlog with connections nobody accepts (bounded, should it never fill).
std::vector<UniqueFd> fill_backlog(const std::filesystem::path& path) {
    std::vector<UniqueFd> held;
    for (int i = 0; i < 8192; ++i) {
        UniqueFd c = velka::platform::raw_connect(path, true);
        if (!c) break;
        held.push_back(std::move(c));
    }
    return held;
}

// A listener of our own on a fresh path: backlog 0, so one unaccepted connection fills it.
struct RawListener {
    velka::test::TempDir dir;
    UniqueFd fd;
    RawListener() {
        fd = velka::platform::raw_listen(path(), 0);
        EXPECT_TRUE(fd);
    }
    std::filesystem::path path() const { return dir.path / "s.sock"; }
    // Accepts one connection and answers it with `reply` (written in pieces when asked).
    void serve_one(const std::string& reply, std::size_t piece = 0) const {
        UniqueFd c(::accept(fd.get(), nullptr, nullptr));
        char buf[512];
        while (true) {  // the request line first
            const ssize_t n = ::recv(c.get(), buf, sizeof buf, 0);
            if (n <= 0 || std::memchr(buf, '\n', static_cast<std::size_t>(n))) break;
        }
        const std::size_t step = piece ? piece : reply.size();
        for (std::size_t at = 0; at < reply.size(); at += step) {
            ::send(c.get(), reply.data() + at, std::min(step, reply.size() - at), MSG_NOSIGNAL);
            if (piece) std::this_thread::sleep_for(2ms);
        }
    }
};

class PipeClient : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_NO_FATAL_FAILURE(service_.start()); }
    PipeClientOptions options() const {
        PipeClientOptions o;
        o.socket_path = service_.socket_path();
        return o;
    }
    ServiceHarness service_;
};

TEST_F(PipeClient, EveryRequestKindGetsItsReply) {
    const std::string config = R"({"inbounds":[{"type":"tun"}],"fake_singbox":{"mode":"run"}})";
    const struct {
        Request request;
        Response reply;
    } steps[] = {
        {{Request::Ping{}}, {Response::Pong{}}},
        {{Request::Status{}}, state(ConnState::Idle)},
        {{Request::Stats{}}, {Response::Stats{0, 0}}},
        {{Request::Connect{config, "nl-1", false}}, state(ConnState::Connected)},
        {{Request::Status{}}, state(ConnState::Connected)},
        {{Request::Disconnect{}}, state(ConnState::Idle)},
        {{Request::Shutdown{}}, state(ConnState::Idle)},
    };
    for (const auto& step : steps) {
        auto reply = pipe_request_timeout(step.request, options());
        ASSERT_TRUE(reply) << reply.error();
        EXPECT_EQ(*reply, step.reply) << step.request.value.index();
    }
    auto ended = service_.process().wait();
    ASSERT_TRUE(ended);
    EXPECT_TRUE(ended->success());
}

TEST_F(PipeClient, ServiceErrorRepliesAreResults) {
    const std::string bad_config =
        R"({"inbounds":[{"type":"tun"}],"fake_singbox":{"mode":"exit"}})";
    auto reply =
        pipe_request_timeout({Request::Connect{bad_config, std::nullopt, false}}, options());
    ASSERT_TRUE(reply) << reply.error();
    const auto* s = std::get_if<Response::State>(&reply->value);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->state, ConnState::Error);
    EXPECT_TRUE(s->error.has_value());
}

TEST_F(PipeClient, StoppedServiceRunsIntoTheTimeLimit) {
    ASSERT_NO_FATAL_FAILURE(stop_service(service_.process().pid()));
    auto o = options();
    o.timeout = 150ms;
    const auto start = Clock::now();
    auto reply = pipe_request_timeout({Request::Status{}}, o);
    const auto took = Clock::now() - start;
    ::kill(service_.process().pid(), SIGCONT);
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error(), kTimedOut);
    EXPECT_GE(took, 150ms);
    EXPECT_LT(took, 2s);
    EXPECT_TRUE(pipe_request_timeout({Request::Ping{}}, options()));  // it serves on afterwards
}

TEST_F(PipeClient, BusyServiceIsRetriedUntilItAccepts) {
    // While the service is stopped its backlog fills up; opens then report busy until it runs.
    const pid_t pid = service_.process().pid();
    ASSERT_NO_FATAL_FAILURE(stop_service(pid));
    std::vector<UniqueFd> held = fill_backlog(service_.socket_path());
    ASSERT_TRUE(velka::core::service_pipe_exists(service_.socket_path()));  // busy counts as up
    auto o = options();
    o.busy_wait = 20ms;
    // Tries enough to outlast a late resume and the service's draining of its backlog on a loaded
    // machine: what is asked here is that the client keeps trying, not when it gives up.
    o.busy_tries = 500;
    std::thread resume([&] {
        std::this_thread::sleep_for(100ms);  // a few refused opens first
        held.clear();                        // the service sees these go away without a request
        ::kill(pid, SIGCONT);
    });
    auto reply = pipe_request_timeout({Request::Ping{}}, o);
    resume.join();
    ASSERT_TRUE(reply) << reply.error();
    EXPECT_EQ(*reply, Response{Response::Pong{}});
}

TEST(PipeClientBusy, GivesUpAfterTheLastTry) {
    RawListener listener;
    auto held = fill_backlog(listener.path());
    ASSERT_FALSE(held.empty());
    PipeClientOptions o;
    o.socket_path = listener.path();
    o.busy_tries = 5;
    o.busy_wait = 10ms;
    const auto start = Clock::now();
    auto reply = pipe_request_timeout({Request::Ping{}}, o);
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error(), kBusy);
    EXPECT_GE(Clock::now() - start, 50ms);  // five tries, each followed by its pause
}

TEST(PipeClientReplies, AssembledFromPiecesAndCutAtTheFirstLineFeed) {
    const std::string long_error(10000, 'e');
    const struct {
        const char* what;
        std::string sent;
        std::size_t piece;
        std::expected<Response, std::string> result;
    } cases[] = {
        {"in pieces", "{\"type\":\"pong\"}\n", 3, Response{Response::Pong{}}},
        {"longer than a read", R"({"type":"error","message":")" + long_error + "\"}\n", 0,
         Response{Response::Error{long_error}}},
        {"bytes after the line", "{\"type\":\"pong\"}\n{garbage", 0, Response{Response::Pong{}}},
        {"closed mid-line", "{\"type\":\"po", 0,
         std::unexpected(std::string("pipe closed before response"))},
        {"closed without a word", "", 0,
         std::unexpected(std::string("pipe closed before response"))},
    };
    for (const auto& c : cases) {
        RawListener listener;
        std::thread server([&] { listener.serve_one(c.sent, c.piece); });
        PipeClientOptions o;
        o.socket_path = listener.path();
        auto reply = pipe_request_timeout({Request::Status{}}, o);
        server.join();
        EXPECT_EQ(reply, c.result) << c.what;
    }
    RawListener listener;
    std::thread server([&] { listener.serve_one("{\"type\":\"nope\"}\n"); });
    PipeClientOptions o;
    o.socket_path = listener.path();
    auto reply = pipe_request_timeout({Request::Status{}}, o);
    server.join();
    ASSERT_FALSE(reply);
    EXPECT_NE(reply.error().find("nope"), std::string::npos) << reply.error();
}

TEST(PipeClientOpen, MissingServiceFailsAtOnceWithTheSystemText) {
    const velka::test::TempDir tmp;
    PipeClientOptions o;
    o.socket_path = tmp.path / "none.sock";
    const auto start = Clock::now();
    auto reply = pipe_request_timeout({Request::Ping{}}, o);
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error(), "No such file or directory (os error 2)");
    // Well inside the call's limit (20 s), which busy tries would use up.
    EXPECT_LT(Clock::now() - start, 5s);
    EXPECT_FALSE(velka::core::service_pipe_exists(o.socket_path));
}

TEST(PipeClientOpen, RefusesAServiceOfAnotherUser) {
    if (::geteuid() != 0) GTEST_SKIP() << "serving as another user needs root";
    if (::access("/usr/bin/setpriv", X_OK) != 0) GTEST_SKIP() << "setpriv is not installed";
    const velka::test::TempDir tmp;
    const std::filesystem::path& dir = tmp.path;
    // Open to "nobody", and sticky, as a folder above the service's own must be.
    ASSERT_EQ(::chmod(dir.c_str(), 01777), 0);
    std::filesystem::create_directories(dir / "service");
    ASSERT_EQ(::chown((dir / "service").c_str(), 65534, 65534), 0);
    // The real service, run by the user "nobody": it would answer, but it is not ours to trust.
    velka::platform::SpawnOptions o;
    o.argv = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
              VELKA_SERVICE_BIN};
    o.extra_env = {{"VELKA_SOCKET_PATH", (dir / "s.sock").string()},
                   {"VELKA_SERVICE_DIR", (dir / "service").string()},
                   {"VELKA_FIREWALL", "dry-run"},
                   {"VELKA_TEST_TIMING", "fast"},
                   {"VELKA_CLIENT_UID", "0"}};
    o.own_process_group = true;
    o.die_with_parent = true;
    o.pipe_stdout = false;
    o.pipe_stderr = false;
    auto service = velka::platform::system_process_runner().spawn(o);
    ASSERT_TRUE(service) << service.error();
    ASSERT_TRUE(velka::service::testing::eventually(
        [&] { return velka::core::service_pipe_exists(dir / "s.sock"); }));

    PipeClientOptions options;
    options.socket_path = dir / "s.sock";
    auto reply = pipe_request_timeout({Request::Ping{}}, options);
    (void)(*service)->terminate(100ms);
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error(), "сокет службы принадлежит другому пользователю (uid 65534)");
}

}  // namespace

// The server's side of a kept connection, driven step by step: each wait is bounded so that a
// client that went elsewhere fails the test instead of hanging it.
struct ServerSide {
    RawListener listener;

    static bool ready(int fd) {
        pollfd p{fd, POLLIN, 0};
        return ::poll(&p, 1, 20000) == 1;
    }
    UniqueFd accept_one() const {
        if (!ready(listener.fd.get())) return UniqueFd{};
        return UniqueFd(::accept(listener.fd.get(), nullptr, nullptr));
    }
    // Reads one request line; empty when none came.
    static std::string read_line(const UniqueFd& c) {
        std::string line;
        char ch = 0;
        while (ready(c.get()) && ::recv(c.get(), &ch, 1, 0) == 1) {
            if (ch == '\n') return line;
            line += ch;
        }
        return {};
    }
    static void send_line(const UniqueFd& c, const Response& reply) {
        std::string out;
        velka::common::encode_response(reply, out);
        out += '\n';
        ::send(c.get(), out.data(), out.size(), MSG_NOSIGNAL);
    }
    // Reads a request on `c` and answers it; false when none came.
    static bool answer(const UniqueFd& c, const Response& reply) {
        if (read_line(c).empty()) return false;
        send_line(c, reply);
        return true;
    }
    // Accepts a connection and answers its request; empty when none came.
    UniqueFd answer_new(const Response& reply) const {
        UniqueFd c = accept_one();
        if (c && !answer(c, reply)) c.reset();
        return c;
    }
};

// A question of the session's, asked on a thread of its own while the test serves it.
std::future<std::expected<Response, std::string>> ask(velka::core::PipeSession& session,
                                                      const PipeClientOptions& options) {
    return std::async(std::launch::async, [&session, options] {
        return session.request_timeout({Request::Status{}}, options);
    });
}

TEST(PipeSession, KeepsOneConnectionAndOpensAnotherWhenTheServiceDroppedIt) {
    ServerSide server;
    velka::core::PipeSession session;
    PipeClientOptions options;
    options.socket_path = server.listener.path();
    const Response connected = state(ConnState::Connected);

    // The first question opens a connection; the second goes over the same one.
    auto first = ask(session, options);
    UniqueFd one = server.answer_new(connected);
    ASSERT_TRUE(one);
    ASSERT_EQ(first.get(), connected);
    auto second = ask(session, options);
    ASSERT_TRUE(ServerSide::answer(one, connected)) << "the question came on a new connection";
    ASSERT_EQ(second.get(), connected);

    // Dropped after its reply (the service restarted): asked again on a new connection.
    one.reset();
    auto third = ask(session, options);
    UniqueFd two = server.answer_new(connected);
    ASSERT_TRUE(two);
    ASSERT_EQ(third.get(), connected);

    // Dropped as idle, with a refusal left behind and the server's end still reading (it closes
    // gracefully): the refusal is never taken for the answer.
    ServerSide::send_line(two, Response{Response::Error{"bad request: no complete request line"}});
    ASSERT_EQ(::shutdown(two.get(), SHUT_WR), 0);
    auto fourth = ask(session, options);
    ASSERT_TRUE(server.answer_new(state(ConnState::Idle)));
    EXPECT_EQ(fourth.get(), state(ConnState::Idle));
}

TEST(PipeSession, AServiceThatStopsAnsweringIsNotAskedTwice) {
    ServerSide server;
    velka::core::PipeSession session;
    PipeClientOptions options;
    options.socket_path = server.listener.path();
    auto first = ask(session, options);
    UniqueFd one = server.answer_new(state(ConnState::Idle));
    ASSERT_TRUE(one);
    ASSERT_TRUE(first.get());

    // Read and never answered: the time limit's text, once.
    options.timeout = 300ms;
    const auto hung = session.request_timeout({Request::Status{}}, options);
    ASSERT_FALSE(hung);
    EXPECT_EQ(hung.error(), kTimedOut);
    EXPECT_NE(ServerSide::read_line(one), "");
    pollfd p{server.listener.fd.get(), POLLIN, 0};
    EXPECT_EQ(::poll(&p, 1, 0), 0) << "a second connection was opened for the same question";
}
