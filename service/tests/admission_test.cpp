#include "velka/service/admission.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
using velka::platform::PeerCredentials;
using velka::service::Admission;
using velka::service::PeerAccess;
using Clock = Admission::Clock;

constexpr unsigned kServed = 1000;
const PeerAccess kAccess{kServed};

std::expected<PeerCredentials, std::string> peer(unsigned uid, std::int64_t pid = 77) {
    return PeerCredentials{uid, pid};
}

// A reaper that must not be asked.
std::size_t no_reap(velka::platform::UserId) {
    ADD_FAILURE() << "reaped while under the limit";
    return 0;
}

// Only root and the served user are let in; everybody else, and a peer the system cannot name, is
// refused before counting, with a log line that names who it was.
TEST(Admission, OnlyRootAndTheServedUserComeIn) {
    struct Case {
        std::expected<PeerCredentials, std::string> peer;
        std::optional<unsigned> admitted;
        std::string log_line;
    };
    const Case cases[] = {
        {peer(0), 0u, ""},
        {peer(kServed), kServed, ""},
        {peer(1001, 4242), std::nullopt, "pipe: refused client uid 1001 pid 4242"},
        {std::unexpected(std::string("Bad file descriptor (os error 9)")), std::nullopt,
         "pipe: refused client uid 0 pid 0"},
    };
    for (const auto& c : cases) {
        Admission admission(kAccess, 4);
        const auto got = admission.admit(c.peer, no_reap);
        if (c.admitted) {
            ASSERT_TRUE(got) << *c.admitted;
            EXPECT_EQ(*got, *c.admitted);
            EXPECT_EQ(admission.held(*c.admitted), 1u);
        } else {
            ASSERT_FALSE(got) << c.log_line;
            EXPECT_EQ(got.error().message, "access denied");
            EXPECT_EQ(got.error().log_line, c.log_line);
            EXPECT_EQ(admission.held(0), 0u);
        }
    }
}

// Each user holds at most the limit; a connection let go makes room. The refusal is logged at its
// rate, whatever the number of clients refused.
TEST(Admission, EachUserHoldsAtMostTheLimit) {
    Admission admission(kAccess, 2, {.reap = 100ms, .refusal_lines = 1, .refusal_log = 10s});
    const auto reap_nothing = [](velka::platform::UserId) { return std::size_t{0}; };
    const auto t0 = Clock::now();
    ASSERT_TRUE(admission.admit(peer(kServed), no_reap, t0));
    ASSERT_TRUE(admission.admit(peer(kServed), no_reap, t0));
    // Root has a count of its own.
    ASSERT_TRUE(admission.admit(peer(0), no_reap, t0));

    struct Step {
        Clock::time_point at;
        std::optional<std::string> log_line;
    };
    const std::string line = "pipe: uid 1000 holds 2 connections; more are refused";
    for (const auto& [at, log_line] : {Step{t0, line}, Step{t0 + 1s, std::nullopt},
                                       Step{t0 + 10s, line + " [1 more not logged]"}}) {
        const auto refused = admission.admit(peer(kServed), reap_nothing, at);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().message, "busy: too many open connections");
        EXPECT_EQ(refused.error().log_line, log_line);
    }
    EXPECT_EQ(admission.held(kServed), 2u);
    admission.release(kServed);
    EXPECT_TRUE(admission.admit(peer(kServed), no_reap, t0 + 11s));
    EXPECT_EQ(admission.held(kServed), 2u);
}

// A user who connects in a loop cannot fill the log: refusals of either kind and any user share a
// bounded rate of lines, and the next line logged counts those left out.
TEST(Admission, RefusalsAreLoggedAtABoundedRateWithTheRestCounted) {
    Admission admission(kAccess, 1, {.reap = 100ms, .refusal_lines = 2, .refusal_log = 10s});
    const auto t0 = Clock::now();
    ASSERT_TRUE(admission.admit(peer(kServed), no_reap, t0));
    const auto reap_nothing = [](velka::platform::UserId) { return std::size_t{0}; };
    const std::string stranger = "pipe: refused client uid 1001 pid 77";
    struct Step {
        const char* name;
        unsigned uid;
        Clock::duration at;
        std::optional<std::string> log_line;
    };
    const Step steps[] = {
        {"a stranger", 1001, 0s, stranger},
        {"the served user over its share", kServed, 1s,
         "pipe: uid 1000 holds 1 connections; more are refused"},
        {"the window is full", 1001, 2s, std::nullopt},
        {"for every kind", kServed, 3s, std::nullopt},
        {"and every user", 1002, 9s, std::nullopt},
        {"the first line has left the window", 1001, 10s, stranger + " [3 more not logged]"},
        {"full again", 1001, 10s, std::nullopt},
        {"the second line has left it", 1001, 11s, stranger + " [1 more not logged]"},
    };
    for (const auto& s : steps) {
        SCOPED_TRACE(s.name);
        const auto refused = admission.admit(peer(s.uid), reap_nothing, t0 + s.at);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().log_line, s.log_line);
    }
}

// At the limit, the user's connections whose client has gone are reaped first and make room; a reap
// that found nothing is not repeated within its pause, one that found some may run at once again.
TEST(Admission, GoneConnectionsAreReapedBeforeARefusal) {
    Admission admission(kAccess, 1, {.reap = 100ms, .refusal_log = 10s});
    const auto t0 = Clock::now();
    ASSERT_TRUE(admission.admit(peer(kServed), no_reap, t0));

    std::vector<velka::platform::UserId> asked;
    std::size_t gone = 0;  // what the next reap finds
    const auto reap = [&](velka::platform::UserId uid) {
        asked.push_back(uid);
        // The server closes what it found, and so lets go of it, before it answers.
        for (std::size_t i = 0; i < gone; ++i) admission.release(uid);
        return std::exchange(gone, 0);
    };
    struct Step {
        const char* name;
        Clock::time_point at;
        std::size_t gone;
        bool reaped;
        bool admitted;
    };
    const Step steps[] = {
        {"one gone: reaped, admitted", t0, 1, true, true},
        {"the last reap paid: again at once", t0, 0, true, false},
        {"nothing found a moment ago: no reap", t0 + 50ms, 1, false, false},
        {"after the pause: reaped again", t0 + 150ms, 1, true, true},
    };
    for (const auto& s : steps) {
        SCOPED_TRACE(s.name);
        gone = s.gone;
        asked.clear();
        EXPECT_EQ(admission.admit(peer(kServed), reap, s.at).has_value(), s.admitted);
        EXPECT_EQ(asked, s.reaped ? std::vector<velka::platform::UserId>{kServed}
                                  : std::vector<velka::platform::UserId>{});
        EXPECT_EQ(admission.held(kServed), 1u);
    }
}

}  // namespace
