#include "velka/core/tunnel/tunnel_errors.hpp"

#include <fmt/format.h>

#include <array>

#include "velka/common/service_texts.hpp"

namespace velka::core {
namespace {

// What the service adds to a failure while the block it put up stands.
constexpr std::string_view kBlockSuffix = " (kill-switch активен)";
constexpr std::string_view kBlockNote =
    " Интернет заблокирован kill-switch, пока вы не подключитесь снова или не нажмёте "
    "«Отключить».";
constexpr std::string_view kDropped = "соединение разорвано";

enum class Detail : std::uint8_t { None, FirstLine, LastOutputLine };

struct ServiceText {
    std::string_view prefix;
    std::optional<ErrorCode> code;
    // The block stands whatever the text says after the prefix.
    bool block;
    std::string_view message;
    Detail detail;
};

// Matched in order, by prefix; the first match wins.
constexpr std::array<ServiceText, 8> kServiceTexts{{
    {common::kSingboxMissing, ErrorCode::SingboxMissing, false, common::kSingboxMissing,
     Detail::None},
    {"соединение разорвано (kill-switch не сработал: ", std::nullopt, false,
     "VPN-соединение разорвано, и kill-switch не смог заблокировать интернет. Подключитесь "
     "снова.",
     Detail::FirstLine},
    {"соединение разорвано", std::nullopt, false, "VPN-соединение разорвано. Подключитесь снова.",
     Detail::None},
    {"не удалось запустить sing-box: ", ErrorCode::SingboxFailed, false,
     "Не удалось запустить sing-box. Подключитесь снова; если ошибка повторится, отправьте "
     "отчёт о проблеме.",
     Detail::FirstLine},
    {"sing-box вышел ", ErrorCode::SingboxFailed, false,
     "sing-box остановился сразу после запуска. Подключитесь снова или выберите другую "
     "локацию; если ошибка повторится, отправьте отчёт о проблеме.",
     Detail::LastOutputLine},
    {"ожидание sing-box: ", ErrorCode::SingboxFailed, false,
     "Служба не смогла проверить запуск sing-box. Подключитесь снова.", Detail::FirstLine},
    {"не удалось снять kill-switch: ", ErrorCode::KillSwitchBlocking, true,
     "Не удалось снять блокировку kill-switch — интернет может быть недоступен. Нажмите "
     "«Отключить» ещё раз.",
     Detail::FirstLine},
    {"kill-switch не сработал: ", std::nullopt, false,
     "Kill-switch не смог заблокировать интернет. Подключитесь снова.", Detail::FirstLine},
}};

std::string_view first_line(std::string_view text) {
    return text.substr(0, text.find_first_of("\r\n"));
}

// sing-box's last lines come joined by " | "; the last one usually names the fault.
std::string_view last_output_line(std::string_view text) {
    text = first_line(text);
    if (const auto colon = text.find("): "); colon != std::string_view::npos)
        text.remove_prefix(colon + 3);
    if (const auto bar = text.rfind(" | "); bar != std::string_view::npos)
        text.remove_prefix(bar + 3);
    return text;
}

std::string with_detail(std::string_view message, std::string_view detail) {
    if (detail.empty()) return std::string(message);
    return fmt::format("{} Подробности: {}", message, detail);
}

}  // namespace

ServiceErrorReading read_service_error(std::string_view text) {
    bool block = false;
    if (text.ends_with(kBlockSuffix)) {
        text.remove_suffix(kBlockSuffix.size());
        block = true;
    }
    for (const ServiceText& row : kServiceTexts) {
        if (!text.starts_with(row.prefix)) continue;
        const std::string_view rest = text.substr(row.prefix.size());
        std::string_view detail;
        if (row.detail == Detail::FirstLine) detail = first_line(rest);
        if (row.detail == Detail::LastOutputLine) detail = last_output_line(rest);
        if (row.prefix.ends_with(": ") && detail.ends_with(')') && row.prefix.starts_with(kDropped))
            detail.remove_suffix(1);  // the closing bracket of "(kill-switch не сработал: …)"
        block = block || row.block;
        std::optional<ErrorCode> code = row.code;
        std::string message = with_detail(row.message, detail);
        if (block && row.prefix.starts_with(kDropped)) code = ErrorCode::KillSwitchBlocking;
        if (block && !row.block) message += kBlockNote;
        return {code, block, std::move(message)};
    }
    std::string message(text);
    if (block) message += '.' + std::string(kBlockNote);
    return {std::nullopt, block, std::move(message)};
}

CommandError service_unreachable_error(std::string_view pipe_error) {
    return {ErrorCode::ServiceUnreachable,
            with_detail("VPN-служба не отвечает. Перезапустите Velka VPN и повторите.",
                        first_line(pipe_error))};
}

CommandError wg_busy_error() {
    return {ErrorCode::WgBusy,
            "WireGuard-сессия этого аккаунта занята другим устройством. Отключите VPN на нём "
            "(закройте другой WireGuard-клиент, если запущен) или выберите VLESS."};
}

CommandError offline_pool_change_error() {
    return {ErrorCode::OfflinePoolChange,
            "Нет связи с сервером, а для смены страны WireGuard она нужна. Проверьте интернет или "
            "подключитесь к прежней стране."};
}

}  // namespace velka::core
