/*
 * Drives local stream sockets end to end inside one process: a listener claims a path in a
 * temporary folder, clients connect to it, and the test holds both ends. The fixture gives each
 * test its own folder, so nothing is at the path when it starts. Failures are compared by error
 * kind, and by exact text where the wording is part of the contract. The readiness tests register
 * sockets under numbers and check which numbers a wait hands back. Deadlines are points on the
 * steady clock, not durations, and std::nullopt stands for no deadline.
 */
#include "velka/platform/local_socket.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <set>
#include <thread>

#include "velka/platform/testing/raw_socket.hpp"
#include "velka/test_support/temp_dir.hpp"

namespace velka::platform {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Kind = StreamError::Kind;

class LocalSocket : public ::testing::Test {
  protected:
    LocalListener claim(ListenOptions options = {}) {
        auto l = LocalListener::claim(path_, options);
        EXPECT_TRUE(l) << l.error().message;
        return std::move(*l);
    }
    // A connected pair: the client's end first.
    std::pair<LocalStream, LocalStream> pair(LocalListener& listener) {
        // Connecting before accepting works on one thread because the kernel completes a local
        // connection as soon as it is queued; accept then takes it from the queue.
        auto client = LocalStream::connect(path_, std::nullopt);
        EXPECT_TRUE(client) << client.error().message;
        auto server = listener.accept(Clock::now() + 5s);
        EXPECT_TRUE(server) << server.error().message;
        return {std::move(*client), std::move(*server)};
    }
    // A success also maps to Failed, so this tells TimedOut, Busy, Closed and TooLong apart from
    // everything else, but not Failed from success. Tests that expect Failed check the result
    // itself first.
    static Kind error_kind(const auto& result) {
        return result ? Kind::Failed : result.error().kind;
    }

    // Must stay above path_, which is built from it: members are initialised in the order of their
    // declaration.
    velka::test::TempDir tmp_;
    const std::filesystem::path path_ = tmp_.path / "s.sock";
};

TEST_F(LocalSocket, LinesPeerAndEndTravelBetweenTheEnds) {
    auto listener = claim();
    auto [client, server] = pair(listener);

    const auto peer = server.peer();
    ASSERT_TRUE(peer) << peer.error();
    // Both ends belong to this process, so the peer's credentials are the test's own.
    EXPECT_EQ(peer->uid, current_user_id());
    EXPECT_EQ(peer->pid, ::getpid());

    // Two lines in one write come out one by one, nothing trimmed; an empty line is a line.
    ASSERT_TRUE(client.write_all("one\r\n\ntwo\npart"));
    // Only \n ends a line: "one\r\n" gives "one\r", the lone "\n" gives "", and "part" stays
    // behind because no \n follows it.
    for (const char* expected : {"one\r", "", "two"}) {
        auto line = server.read_line(64, Clock::now() + 5s);
        ASSERT_TRUE(line);
        EXPECT_EQ(*line, expected);
    }
    // The end of the client's data leaves its unfinished line buffered.
    ASSERT_TRUE(client.shutdown_write());
    // An unfinished line is not passed off as a whole one: the read reports the end, and the
    // caller fetches the rest separately.
    EXPECT_EQ(error_kind(server.read_line(64, Clock::now() + 5s)), Kind::Closed);
    EXPECT_EQ(server.take_buffered(), "part");
    // The half-closed client can still read the reply.
    ASSERT_TRUE(server.write_all("reply\n"));
    EXPECT_EQ(client.read_line(64, Clock::now() + 5s).value_or("?"), "reply");
}

TEST_F(LocalSocket, EveryWaitEndsAtItsDeadline) {
    auto listener = claim();
    auto [client, server] = pair(listener);
    const auto start = Clock::now();
    EXPECT_EQ(error_kind(server.read_line(64, start + 100ms)), Kind::TimedOut);
    // A deadline that has already come still allows one look at the socket, and finds nothing
    // there.
    EXPECT_EQ(error_kind(server.read_some(Clock::now())), Kind::TimedOut);
    EXPECT_EQ(error_kind(listener.accept(Clock::now() + 50ms)), Kind::TimedOut);
    // The line read waits 100 ms and the accept 50 ms, so together they take at least 150 ms.
    EXPECT_GE(Clock::now() - start, 150ms);

    // A line over the cap is refused once the cap is passed, whatever follows.
    ASSERT_TRUE(client.write_all(std::string(100, 'x')));
    // 100 bytes without a newline against a cap of 99: the answer is TooLong, not a wait for the
    // line to end.
    EXPECT_EQ(error_kind(server.read_line(99, Clock::now() + 5s)), Kind::TooLong);
}

TEST_F(LocalSocket, ConnectReportsAFullQueueAsBusyAndMissingListenersAtOnce) {
    const auto missing = LocalStream::connect(tmp_.path / "none.sock", std::nullopt);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().kind, Kind::Failed);
    // The message is the system's text followed by the error number, and other tests rely on the
    // same form.
    EXPECT_EQ(missing.error().message, "No such file or directory (os error 2)");

    // The name is valid for a file, but a local socket address on Linux has room for only 108
    // bytes of path.
    const auto too_long = LocalStream::connect(tmp_.path / std::string(200, 'a'), std::nullopt);
    ASSERT_FALSE(too_long);
    EXPECT_EQ(too_long.error().message, "File name too long (os error 36)");

    // A listener that never accepts, its queue filled.
    const auto full = raw_listen(path_, 0);
    ASSERT_TRUE(full);
    std::vector<UniqueFd> held;
    // Each connection is kept in held, because closing it could free its place. The loop stops at
    // the first connect that yields no descriptor, with 4096 as an upper bound.
    for (UniqueFd c; held.size() < 4096 && (c = raw_connect(path_, true));)
        held.push_back(std::move(c));
    // With the deadline already reached a full queue is still Busy, not TimedOut, so callers can
    // tell it from a silent peer.
    EXPECT_EQ(error_kind(LocalStream::connect(path_, Clock::now())), Kind::Busy);
    const auto start = Clock::now();
    EXPECT_EQ(error_kind(LocalStream::connect(path_, start + 100ms)), Kind::Busy);
    // The second connect keeps trying until its 100 ms are over; 10 ms are left as slack.
    EXPECT_GE(Clock::now() - start, 90ms);
}

// Writing to a closed socket raises SIGPIPE by default, which would end the whole test program, so
// reaching the checks is itself part of the proof.
TEST_F(LocalSocket, WritingToAPeerThatLeftIsAnErrorNotASignal) {
    auto listener = claim();
    auto [client, server] = pair(listener);
    // Assigning an empty stream drops the server's end and closes it.
    server = LocalStream();
    // A default std::expected<void> holds success, so the loop below is entered and runs until the
    // first failed write.
    std::expected<void, StreamError> sent;
    // The first write may still land in the socket's buffer; a later one meets the closed end.
    for (int i = 0; i < 100 && sent; ++i) sent = client.write_all(std::string(4096, 'x'));
    ASSERT_FALSE(sent);
    EXPECT_EQ(sent.error().kind, Kind::Failed);
    EXPECT_NE(sent.error().message.find("os error"), std::string::npos) << sent.error().message;
}

TEST_F(LocalSocket, ClaimTakesThePathOnlyFromTheDead) {
    {
        auto first = claim({.socket_mode = 0666});
        struct stat st {};
        ASSERT_EQ(::lstat(path_.c_str(), &st), 0);
        EXPECT_TRUE(S_ISSOCK(st.st_mode));
        // The mode must be exact: a usual umask of 022 would have cut 0666 down to 0644.
        EXPECT_EQ(st.st_mode & 0777, 0666u);

        const auto second = LocalListener::claim(path_, {});
        ASSERT_FALSE(second);
        EXPECT_EQ(second.error().kind, ClaimError::Kind::Taken);
        // The refused claim must leave the first owner's socket file in place, or new clients
        // could no longer reach it.
        EXPECT_TRUE(LocalStream::connect(path_, std::nullopt)) << "the first still listens";
    }
    EXPECT_FALSE(std::filesystem::exists(path_)) << "a listener removes its socket";

    // The socket file of a dead owner (no lock held) is replaced.
    ASSERT_TRUE(raw_listen(path_, 1));
    // The raw listener above is closed at the end of its statement, but closing a socket leaves
    // its file behind. The listener claimed here is a temporary too and removes the file again,
    // which clears the path for the plain file below.
    EXPECT_TRUE(LocalListener::claim(path_, {}));

    // Anything else at the path is never touched.
    std::ofstream(path_) << "not mine";
    const auto refused = LocalListener::claim(path_, {});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, path_.string() + " exists and is not a socket");
    std::ifstream in(path_);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "not mine");

    const auto long_path = tmp_.path / std::string(200, 'a');
    const auto too_long = LocalListener::claim(long_path, {});
    ASSERT_FALSE(too_long);
    EXPECT_EQ(too_long.error().message, "socket path too long: " + long_path.string());
}

TEST_F(LocalSocket, ReadinessSetReportsEachReadySocketOnceUntilWatchedAgain) {
    auto listener = claim();
    auto [quiet_client, quiet] = pair(listener);
    auto [talker, talking] = pair(listener);
    auto ready = ReadinessSet::create();
    ASSERT_TRUE(ready) << ready.error();
    ASSERT_TRUE(ready->watch(quiet, 1));
    ASSERT_TRUE(ready->watch(talking, 2));
    ASSERT_TRUE(ready->watch(listener, 3));

    std::uint64_t got[8];
    // An error turns into 99, so it cannot pass for a count of zero; where one event is expected
    // the fallback is 0 for the same reason.
    EXPECT_EQ(ready->wait(got, Clock::now() + 50ms).value_or(99), 0u);

    ASSERT_TRUE(talker.write_all("x"));
    ASSERT_EQ(ready->wait(got, Clock::now() + 5s).value_or(0), 1u);
    EXPECT_EQ(got[0], 2u);
    // The byte is still unread, so the silence comes from the used-up watch and not from a lack of
    // data.
    EXPECT_EQ(ready->wait(got, Clock::now() + 50ms).value_or(99), 0u) << "reported once";
    ASSERT_TRUE(ready->watch(talking, 2));
    ASSERT_EQ(ready->wait(got, Clock::now() + 5s).value_or(0), 1u) << "watched again";

    // A closed peer counts as news; so does a connection waiting to be accepted.
    quiet_client = LocalStream();
    auto newcomer = LocalStream::connect(path_, std::nullopt);
    ASSERT_TRUE(newcomer);
    std::set<std::uint64_t> seen;
    // The two events may arrive in one wait or in two, and in either order, so the numbers are
    // collected until both are there.
    while (seen.size() < 2) {
        const auto n = ready->wait(got, Clock::now() + 5s);
        ASSERT_TRUE(n && *n > 0);
        seen.insert(got, got + *n);
    }
    // Number 2 is absent although its byte is still unread: its last report used up the watch.
    EXPECT_EQ(seen, (std::set<std::uint64_t>{1, 3}));
    EXPECT_EQ(error_kind(quiet.read_some(Clock::now())), Kind::Closed);
}

// A listener watched continuously is reported at every wait while a connection waits, and a
// stream can tell a peer that left from one with more to say.
TEST_F(LocalSocket, AListenerWatchedContinuouslyIsReportedWhileConnectionsWait) {
    auto listener = claim();
    auto ready = ReadinessSet::create();
    ASSERT_TRUE(ready);
    ASSERT_TRUE(ready->watch_continuously(listener, 5));
    std::uint64_t got[4];
    EXPECT_EQ(ready->wait(got, Clock::now() + 50ms).value_or(99), 0u);

    auto client = LocalStream::connect(path_, std::nullopt);
    ASSERT_TRUE(client);
    // Nothing is accepted between the two waits, so a listener reported only once would fail the
    // second round.
    for (int i = 0; i < 2; ++i) {
        ASSERT_EQ(ready->wait(got, Clock::now() + 5s).value_or(0), 1u) << "still waiting " << i;
        EXPECT_EQ(got[0], 5u);
    }
    auto server = listener.accept(Clock::now());
    ASSERT_TRUE(server);
    EXPECT_EQ(ready->wait(got, Clock::now() + 50ms).value_or(99), 0u) << "taken";

    EXPECT_FALSE(server->peer_gone());
    ASSERT_TRUE(client->write_all("x"));
    // The byte is consumed first, so only the closed end is left for the last check to see.
    ASSERT_TRUE(server->read_some(Clock::now() + 5s));
    client = LocalStream();
    EXPECT_TRUE(server->peer_gone());
}

TEST_F(LocalSocket, WakeEndsAWaitWithoutHidingOtherNews) {
    auto ready = ReadinessSet::create();
    ASSERT_TRUE(ready);
    std::uint64_t got[4];
    std::thread waker([&] {
        std::this_thread::sleep_for(50ms);
        ready->wake();
    });
    // Without a deadline only the wake can end this wait, and it counts as no event.
    EXPECT_EQ(ready->wait(got, std::nullopt).value_or(99), 0u);
    waker.join();

    auto listener = claim();
    auto [client, server] = pair(listener);
    ASSERT_TRUE(ready->watch(server, 7));
    ASSERT_TRUE(client.write_all("x"));
    ready->wake();
    // Gives the data and the wake time to be pending together before the wait begins.
    std::this_thread::sleep_for(20ms);
    // The stream first, then the wake on its own.
    ASSERT_EQ(ready->wait(got, std::nullopt).value_or(0), 1u);
    EXPECT_EQ(got[0], 7u);
    // The stream's watch is used up, so only the wake kept back from the previous wait can end
    // this one; if it were lost, the test would hang.
    EXPECT_EQ(ready->wait(got, std::nullopt).value_or(99), 0u);
}

}  // namespace
}  // namespace velka::platform
