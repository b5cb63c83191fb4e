// The tunnel's watch with a scripted service: what reaches the page, the tray and vpn_status.

#include "velka/core/tunnel/tunnel_watch.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <mutex>

#include "velka/common/json.hpp"
#include "velka/common/service_texts.hpp"
#include "velka/core/tunnel/tunnel_errors.hpp"

namespace velka::core {
namespace {

using namespace std::chrono_literals;
using common::ConnState;
using common::Response;
using Reply = std::expected<Response, std::string>;

Reply state(ConnState s, std::optional<std::string> error = std::nullopt) {
    return Response{Response::State{s, std::move(error)}};
}
Reply no_answer() {
    return std::unexpected(std::string("connect: No such file or directory"));
}

struct TrayCall {
    bool connected;
    std::string country;
    std::string flag;
    bool operator==(const TrayCall&) const = default;
};

// A service whose answers the test sets, and a page and a tray that only record.
struct Rig {
    std::mutex lock;
    std::condition_variable asked_cv;
    Reply answer = no_answer();
    int asked = 0;
    std::vector<std::string> emitted;
    std::vector<TrayCall> tray;
    bool singbox = true;

    TunnelWatchEnvironment env() {
        return {
            .ask_status =
                [this] {
                    std::lock_guard guard(lock);
                    ++asked;
                    asked_cv.notify_all();
                    return answer;
                },
            .singbox_present = [this] { return singbox; },
            .emit =
                [this](std::string_view payload) {
                    std::lock_guard guard(lock);
                    emitted.emplace_back(payload);
                },
            .set_tray =
                [this](bool connected, std::string country, std::string flag) {
                    std::lock_guard guard(lock);
                    tray.push_back({connected, std::move(country), std::move(flag)});
                },
        };
    }
    void set(Reply next) {
        std::lock_guard guard(lock);
        answer = std::move(next);
    }
    // Waits for the service to have been asked `count` times in all; false after `limit`.
    bool wait_asked(int count, std::chrono::milliseconds limit) {
        std::unique_lock guard(lock);
        return asked_cv.wait_for(guard, limit, [&] { return asked >= count; });
    }
};

// One member of an emitted payload.
std::string member(const std::string& payload, std::string_view key) {
    const auto value = common::json::parse_value(payload);
    const auto* found = value ? value->find(key) : nullptr;
    return found ? common::json::to_string(*found) : "<absent>";
}

TEST(TunnelWatch, AChangeReachesThePageOnce) {
    Rig rig;
    TunnelWatch watch(rig.env());
    rig.set(state(ConnState::Connected));
    EXPECT_TRUE(watch.tick());
    EXPECT_FALSE(watch.tick());
    EXPECT_FALSE(watch.tick());
    ASSERT_EQ(rig.emitted.size(), 1u);
    EXPECT_EQ(rig.emitted[0],
              R"({"state":"connected","error":null,"code":null,"block":false,"service":"up",)"
              R"("service_error":null,"singbox_missing":false})");
    EXPECT_EQ(watch.record_json(), rig.emitted[0]);

    rig.set(state(ConnState::Error, "соединение разорвано (kill-switch активен)"));
    EXPECT_TRUE(watch.tick());
    EXPECT_FALSE(watch.tick());
    ASSERT_EQ(rig.emitted.size(), 2u);
    EXPECT_EQ(member(rig.emitted[1], "state"), R"("error")");
    EXPECT_EQ(member(rig.emitted[1], "code"), R"("kill_switch_blocking")");
    EXPECT_EQ(member(rig.emitted[1], "block"), "true");
}

TEST(TunnelWatch, AServiceThatStopsAnsweringIsGoneWithinTwoTicks) {
    Rig rig;
    TunnelWatch watch(rig.env());
    watch.note_connect("de", true);
    rig.set(state(ConnState::Connected));
    watch.tick();
    rig.set(no_answer());
    watch.tick();
    watch.tick();
    const TunnelRecord gone = watch.record();
    EXPECT_EQ(gone.service, ServiceSeen::Gone);
    EXPECT_EQ(gone.state, ConnState::Idle);
    // sing-box went with its service; the kill switch's block did not.
    EXPECT_TRUE(gone.block);
    ASSERT_TRUE(gone.service_error.has_value());
    EXPECT_EQ(gone.service_error->code, ErrorCode::ServiceUnreachable);
    ASSERT_EQ(rig.emitted.size(), 2u);
    EXPECT_EQ(member(rig.emitted[1], "service"), R"("gone")");
    EXPECT_FALSE(watch.tick()) << "gone is told once";

    // Back, it is up again and its error is forgotten.
    rig.set(state(ConnState::Idle));
    EXPECT_TRUE(watch.tick());
    EXPECT_EQ(watch.record().service, ServiceSeen::Up);
    EXPECT_FALSE(watch.record().service_error.has_value());
    EXPECT_FALSE(watch.record().block);
}

TEST(TunnelWatch, NeverAnsweredIsNotGone) {
    Rig rig;
    TunnelWatch watch(rig.env());
    for (int i = 0; i < 5; ++i) EXPECT_FALSE(watch.tick());
    EXPECT_EQ(watch.record().service, ServiceSeen::Never);
    EXPECT_TRUE(rig.emitted.empty());

    // Why it never started is told when it is known.
    watch.note_service_failure({ErrorCode::ServiceUnreachable, "Пароль не введён."});
    ASSERT_EQ(rig.emitted.size(), 1u);
    EXPECT_EQ(member(rig.emitted[0], "service"), R"("never")");
    EXPECT_EQ(member(rig.emitted[0], "service_error"),
              R"({"code":"service_unreachable","message":"Пароль не введён."})");

    // A service that answered once and then stopped is gone, not never.
    rig.set(state(ConnState::Idle));
    watch.tick();
    EXPECT_EQ(watch.record().service, ServiceSeen::Up);
    rig.set(no_answer());
    watch.tick();
    EXPECT_EQ(watch.record().service, ServiceSeen::Up) << "one failed poll is not yet gone";
    watch.tick();
    EXPECT_EQ(watch.record().service, ServiceSeen::Gone);
    EXPECT_FALSE(watch.record().block) << "no tunnel ran, no block stands";
}

TEST(TunnelWatch, TheTrayFollowsWithoutThePage) {
    Rig rig;
    TunnelWatchEnvironment env = rig.env();
    env.emit = nullptr;  // no page at all
    TunnelWatch watch(std::move(env));
    watch.learn_locations({{"de", {"Германия", "🇩🇪"}}, {"fi", {"Финляндия", "🇫🇮"}}});
    watch.note_connect("fi", false);
    rig.set(state(ConnState::Connecting));
    watch.tick();
    rig.set(state(ConnState::Connected));
    watch.tick();
    watch.tick();
    rig.set(state(ConnState::Idle));
    watch.tick();
    EXPECT_EQ(rig.tray,
              (std::vector<TrayCall>{{false, "", ""}, {true, "Финляндия", "🇫🇮"}, {false, "", ""}}));

    // A location learnt while connected names it at once; an unknown one shows none.
    watch.note_connect("xx", false);
    rig.set(state(ConnState::Connected));
    watch.tick();
    EXPECT_EQ(rig.tray.back(), (TrayCall{true, "", ""}));
    watch.learn_locations({{"xx", {"Нигдения", ""}}});
    EXPECT_EQ(rig.tray.back(), (TrayCall{true, "Нигдения", ""}));
}

TEST(TunnelWatch, SingboxMissingIsKnownBeforeAnyConnect) {
    Rig rig;
    rig.singbox = false;
    TunnelWatch watch(rig.env());
    EXPECT_TRUE(watch.record().singbox_missing);
    rig.singbox = true;
    watch.recheck_singbox();
    EXPECT_FALSE(watch.record().singbox_missing);
    ASSERT_FALSE(rig.emitted.empty());
    EXPECT_EQ(member(rig.emitted.back(), "singbox_missing"), "false");
}

// The thread polls at its period, at once when poked, and ends when stopped.
TEST(TunnelWatch, PokedPollsAtOnceAndStopsCleanly) {
    Rig rig;
    TunnelWatchEnvironment env = rig.env();
    env.period = std::chrono::hours(1);
    TunnelWatch watch(std::move(env));
    watch.start();
    ASSERT_TRUE(rig.wait_asked(1, 30s));
    rig.set(state(ConnState::Connected));
    watch.poke();
    ASSERT_TRUE(rig.wait_asked(2, 30s)) << "a poke did not wake the watch";
    watch.stop();
    const int asked = rig.asked;
    EXPECT_EQ(watch.record().state, ConnState::Connected);
    watch.poke();
    EXPECT_EQ(rig.asked, asked) << "a stopped watch asked again";
}

TEST(ServiceErrorTable, FixedTextsOfTheService) {
    struct Row {
        std::string service_text;
        std::optional<ErrorCode> code;
        bool block;
        std::string message;
    };
    const std::string block_note =
        " Интернет заблокирован kill-switch, пока вы не подключитесь снова или не нажмёте "
        "«Отключить».";
    const std::string failed_start =
        "Не удалось запустить sing-box. Подключитесь снова; если ошибка повторится, отправьте "
        "отчёт о проблеме.";
    const std::string exited =
        "sing-box остановился сразу после запуска. Подключитесь снова или выберите другую "
        "локацию; если ошибка повторится, отправьте отчёт о проблеме.";
    const Row rows[] = {
        {std::string(common::kSingboxMissing), ErrorCode::SingboxMissing, false,
         std::string(common::kSingboxMissing)},
        {std::string(common::kSingboxMissing) + " (kill-switch активен)", ErrorCode::SingboxMissing,
         true, std::string(common::kSingboxMissing) + block_note},
        {"соединение разорвано", std::nullopt, false,
         "VPN-соединение разорвано. Подключитесь снова."},
        {"соединение разорвано (kill-switch активен)", ErrorCode::KillSwitchBlocking, true,
         "VPN-соединение разорвано. Подключитесь снова." + block_note},
        {"соединение разорвано (kill-switch не сработал: nft: Operation not permitted)",
         std::nullopt, false,
         "VPN-соединение разорвано, и kill-switch не смог заблокировать интернет. Подключитесь "
         "снова. Подробности: nft: Operation not permitted"},
        {"не удалось запустить sing-box: Permission denied (os error 13)", ErrorCode::SingboxFailed,
         false, failed_start + " Подробности: Permission denied (os error 13)"},
        {"не удалось запустить sing-box: Permission denied (os error 13) (kill-switch активен)",
         ErrorCode::SingboxFailed, true,
         failed_start + " Подробности: Permission denied (os error 13)" + block_note},
        {"sing-box вышел (exit status 1): start | FATAL[0000] open tun: Permission denied",
         ErrorCode::SingboxFailed, false,
         exited + " Подробности: FATAL[0000] open tun: Permission denied"},
        {"не удалось снять kill-switch: nft: busy", ErrorCode::KillSwitchBlocking, true,
         "Не удалось снять блокировку kill-switch — интернет может быть недоступен. Нажмите "
         "«Отключить» ещё раз. Подробности: nft: busy"},
        {"kill-switch не сработал: nft: busy", std::nullopt, false,
         "Kill-switch не смог заблокировать интернет. Подключитесь снова. Подробности: nft: busy"},
        {"что-то новое", std::nullopt, false, "что-то новое"},
    };
    for (const Row& row : rows) {
        const ServiceErrorReading read = read_service_error(row.service_text);
        EXPECT_EQ(read.code, row.code) << row.service_text;
        EXPECT_EQ(read.block, row.block) << row.service_text;
        EXPECT_EQ(read.message, row.message) << row.service_text;
    }
}

// Only wg_busy's text carries the other-client hint.
TEST(ServiceErrorTable, TheWireGuardHintIsWgBusysAlone) {
    const std::string hint = "WireGuard-клиент";
    EXPECT_NE(wg_busy_error().message.find(hint), std::string::npos);
    for (const auto& error : {offline_pool_change_error(), service_unreachable_error("x")})
        EXPECT_EQ(error.message.find(hint), std::string::npos) << error.message;
}

}  // namespace
}  // namespace velka::core
