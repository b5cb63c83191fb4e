#pragma once

// The fixed texts the service answers with (a `State`'s error, an `Error`'s message) and the client
// reads: one copy for both programs. `{}` stands for what the service fills in (a system's error,
// sing-box's last lines); the client knows a text by what comes before its first `{}`, and a text
// without one by the whole of it.

#include <array>
#include <string>
#include <string_view>

namespace velka::common {

// No sing-box that can run was found.
inline constexpr std::string_view kSingboxMissing =
    "Не найден sing-box — программа, через которую работает VPN. Установите пакет sing-box и "
    "подключитесь снова.";

// A connect that did not bring the tunnel up.
inline constexpr std::string_view kConfigRefused = "config: {}";
inline constexpr std::string_view kFileNoAnswer =
    "не удалось прочитать файл из конфигурации: чтение от имени пользователя не закончилось за {}";
inline constexpr std::string_view kSingboxNotStarted = "не удалось запустить sing-box: {}";
inline constexpr std::string_view kSingboxUnwatchable = "ожидание sing-box: {}";
// The exit status, then sing-box's last lines joined by " | ".
inline constexpr std::string_view kSingboxExited = "sing-box вышел ({}): {}";
// A disconnect cut the connect's work on the user's files short.
inline constexpr std::string_view kConnectCancelled = "подключение отменено";

// A tunnel that was up and has stopped: sing-box ended, or the service stopped it because its
// kill switch's block did not hold.
inline constexpr std::string_view kTunnelDropped = "соединение разорвано";
inline constexpr std::string_view kBlockBroken = "kill-switch нарушен извне, туннель остановлен";
// A tunnel that runs on: its block was changed from outside and put back.
inline constexpr std::string_view kBlockPutBack =
    "правила kill-switch изменены извне и восстановлены";

// The kill switch's own failures.
inline constexpr std::string_view kBlockFailed = "kill-switch не сработал: {}";
inline constexpr std::string_view kBlockNotLifted = "не удалось снять kill-switch: {}";

// What became of the block, in brackets after one of the texts above (`with_block_outcome`): it
// stands, or `kBlockFailed` with the reason.
inline constexpr std::string_view kBlockStands = "kill-switch активен";

// The socket's refusals, as `Error` replies.
inline constexpr std::string_view kBadRequest = "bad request: {}";
inline constexpr std::string_view kInternalError = "internal error: {}";
inline constexpr std::string_view kAccessDenied = "access denied";
inline constexpr std::string_view kTooManyConnections = "busy: too many open connections";
inline constexpr std::string_view kTooManyRequests = "busy: too many unfinished requests";

// Every text above that the service answers with (the block's outcome only follows them), so that
// whoever reads them can be held to all of them.
inline constexpr std::array kServiceTexts = {
    kSingboxMissing,     kConfigRefused,    kFileNoAnswer,  kSingboxNotStarted, kSingboxUnwatchable,
    kSingboxExited,      kConnectCancelled, kTunnelDropped, kBlockBroken,       kBlockPutBack,
    kBlockFailed,        kBlockNotLifted,   kBadRequest,    kInternalError,     kAccessDenied,
    kTooManyConnections, kTooManyRequests,
};

// `text` followed by what became of the kill switch's block: "{text} ({outcome})".
inline std::string with_block_outcome(std::string_view text, std::string_view outcome) {
    std::string out(text);
    out.append(" (").append(outcome).append(")");
    return out;
}

}  // namespace velka::common
