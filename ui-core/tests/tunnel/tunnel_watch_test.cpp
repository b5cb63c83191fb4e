// The tunnel's watch with a scripted service: what reaches the page, the tray and vpn_status.

#include "velka/core/tunnel/tunnel_watch.hpp"

#include <gtest/gtest.h>

#include "velka/common/service_texts.hpp"
#include "velka/core/tunnel/tunnel_errors.hpp"
#include "watch_rig.hpp"

namespace velka::core {
namespace {

using common::ConnState;
using testing::member;
using testing::no_answer;
using testing::state;
using testing::TrayCall;
using Rig = testing::WatchRig;

// Drives the watch by hand with a scripted service and a fixed clock. The rig sets what the next
// poll will find, a tick polls and returns whether the record changed, and a change goes to the
// page as JSON and to the tray as a call. Notes about a connect, a service failure or a location's
// name come in beside the polls and can change the record without a tick. The last tests leave the
// watch out and check how the service's error texts become a code, a block flag and a message for
// the user.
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
              R"("service_error":null,"singbox_missing":false,"connection":{"kind":"",)"
              R"("server":"","name":"","flag":"","since":)" +
                  std::to_string(testing::epoch_ms(rig.now)) + "}}");
    // What the page was told and what can be asked for later are the same text, so a page that
    // missed the event can catch up.
    EXPECT_EQ(watch.record_json(), rig.emitted[0]);

    // The block is known only from the mark in brackets at the end of the service's text; the code
    // and the flag are both read from it.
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
    // The last argument says the kill switch is on. The watch has to remember it, because a
    // service that is gone can no longer report a block.
    watch.note_connect("vless", "de", true);
    rig.set(state(ConnState::Connected));
    watch.tick();
    // The first failed poll changes nothing and the second makes the service gone. That is why
    // only two events exist below, connected and gone.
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
    // One idle answer clears the error and the block together, though the service says nothing
    // about either.
    EXPECT_TRUE(watch.tick());
    EXPECT_EQ(watch.record().service, ServiceSeen::Up);
    EXPECT_FALSE(watch.record().service_error.has_value());
    EXPECT_FALSE(watch.record().block);
}

TEST(TunnelWatch, NeverAnsweredIsNotGone) {
    Rig rig;
    TunnelWatch watch(rig.env());
    // Two failed polls mean gone only for a service that has answered before. Here even five leave
    // the record as it was, so nothing is told.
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
    // The contrast is with a tunnel that was connected with the kill switch on, where the block
    // outlives the service.
    EXPECT_FALSE(watch.record().block) << "no tunnel ran, no block stands";
}

TEST(TunnelWatch, TheTrayFollowsWithoutThePage) {
    Rig rig;
    TunnelWatchEnvironment env = rig.env();
    // The watch must accept an environment without this callback and still update the tray.
    env.emit = nullptr;  // no page at all
    TunnelWatch watch(std::move(env));
    rig.name({{"de", {"Германия", "🇩🇪"}}, {"fi", {"Финляндия", "🇫🇮"}}});
    // Only the code "fi" is given here; the name and flag the tray shows are looked up in the list
    // set just above.
    watch.note_connect("vless", "fi", false);
    rig.set(state(ConnState::Connecting));
    watch.tick();
    rig.set(state(ConnState::Connected));
    watch.tick();
    watch.tick();
    rig.set(state(ConnState::Idle));
    watch.tick();
    const std::int64_t since = testing::epoch_ms(rig.now);
    // Four ticks leave three calls: the second connected poll adds none. The name, flag and start
    // time are passed only while connected.
    EXPECT_EQ(rig.tray, (std::vector<TrayCall>{
                            {false, "", ""}, {true, "Финляндия", "🇫🇮", since}, {false, "", ""}}));

    // A location learnt while connected names it at once; an unknown one shows none.
    watch.note_connect("vless", "xx", false);
    rig.set(state(ConnState::Connected));
    watch.tick();
    // The tray still turns to connected for a code the list does not know, with an empty name and
    // flag. The start equals the earlier one because the rig's clock has not moved.
    EXPECT_EQ(rig.tray.back(), (TrayCall{true, "", "", since}));
    // No tick follows: the new list alone must reach the tray, and the start time must stay as it
    // was.
    rig.name({{"xx", {"Нигдения", ""}}});
    EXPECT_EQ(rig.tray.back(), (TrayCall{true, "Нигдения", "", since}));
}

TEST(TunnelWatch, SingboxMissingIsKnownBeforeAnyConnect) {
    Rig rig;
    rig.singbox = false;
    TunnelWatch watch(rig.env());
    // Read before the first tick, so the watch has to look for sing-box while it is being made.
    EXPECT_TRUE(watch.record().singbox_missing);
    rig.singbox = true;
    // The check is repeated on request, and a changed result is told to the page without waiting
    // for a poll.
    watch.recheck_singbox();
    EXPECT_FALSE(watch.record().singbox_missing);
    ASSERT_FALSE(rig.emitted.empty());
    EXPECT_EQ(member(rig.emitted.back(), "singbox_missing"), "false");
}

TEST(ServiceErrorTable, FixedTextsOfTheService) {
    struct Row {
        std::string service_text;
        std::optional<ErrorCode> code;
        bool block;
        std::string message;
    };
    // Begins with a blank because it is appended to a finished sentence. In the rows it comes
    // last, after any details.
    const std::string block_note =
        " Интернет заблокирован kill-switch, пока вы не подключитесь снова или не нажмёте "
        "«Отключить».";
    const std::string failed_start =
        "Не удалось запустить sing-box. Подключитесь снова; если ошибка повторится, отправьте "
        "отчёт о проблеме.";
    const std::string exited =
        "sing-box остановился сразу после запуска. Подключитесь снова или выберите другую "
        "локацию; если ошибка повторится, отправьте отчёт о проблеме.";
    // Only the last bracket is the kill switch's mark: in "Permission denied (os error 13)
    // (kill-switch активен)" the error number stays in the details. For a sing-box that exited,
    // the details keep just the part after the bar, so "start | FATAL[0000] ..." loses "start". A
    // failure to lift the block sets the flag, while a failure to set it up does not. With the
    // mark, a sing-box error keeps its own code, and a plain broken connection gets the kill
    // switch's. An unknown text passes through unchanged.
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
        // The service of this computer serves another user.
        {"access denied", ErrorCode::ServiceInUse, false,
         "VPN на этом компьютере сейчас использует другой пользователь: VPN-служба работает "
         "только для одного пользователя за раз. Попросите его остановить службу (или "
         "администратора — выполнить sudo systemctl stop 'velka-vpn@*') и подключитесь снова."},
        {"что-то новое", std::nullopt, false, "что-то новое"},
    };
    for (const Row& row : rows) {
        // The whole reading comes from the text alone, so a changed wording in the service would
        // lose the code and the flag without any other sign.
        const ServiceErrorReading read = read_service_error(row.service_text);
        EXPECT_EQ(read.code, row.code) << row.service_text;
        EXPECT_EQ(read.block, row.block) << row.service_text;
        EXPECT_EQ(read.message, row.message) << row.service_text;
    }
}

// Only wg_busy's text carries the other-client hint.
TEST(ServiceErrorTable, TheWireGuardHintIsWgBusysAlone) {
    const std::string hint = "WireGuard-клиент";
    // Finding the hint here first proves its spelling; otherwise its absence from the other errors
    // would show nothing.
    EXPECT_NE(wg_busy_error().message.find(hint), std::string::npos);
    for (const auto& error : {offline_pool_change_error(), service_unreachable_error("x")})
        EXPECT_EQ(error.message.find(hint), std::string::npos) << error.message;
}

}  // namespace
}  // namespace velka::core
