#include "velka/core/tunnel/tunnel_errors.hpp"

#include <fmt/format.h>

#include <array>
#include <utility>

#include "velka/common/service_texts.hpp"

namespace velka::core {
namespace {

constexpr std::string_view kBlockNote =
    " Интернет заблокирован kill-switch, пока вы не подключитесь снова или не нажмёте "
    "«Отключить».";
constexpr std::string_view kUnblockedNote = " Kill-switch не смог заблокировать интернет.";
constexpr std::string_view kServiceInUse =
    "VPN на этом компьютере сейчас использует другой пользователь: VPN-служба работает только для "
    "одного пользователя за раз. Попросите его остановить службу (или администратора — выполнить "
    "sudo systemctl stop 'velka-vpn@*') и подключитесь снова.";
constexpr std::string_view kServiceBusy =
    "VPN-служба перегружена запросами. Повторите через несколько секунд.";

enum class Detail : std::uint8_t { None, FirstLine, LastOutputLine };

// What a text says of the kill switch's block.
enum class Block : std::uint8_t {
    // Stands when the block's outcome that follows the text says so.
    Outcome,
    // Stands whatever follows: it could not be lifted.
    Stands,
    // The tunnel runs on: the block holds only what would leave outside it, and cuts nothing off.
    Aside,
};

struct ServiceText {
    std::string_view text;  // the service's, with `{}` where it fills something in
    std::optional<ErrorCode> code;
    Block block;
    std::string_view message;
    Detail detail;
    // The message when the block could not be put up; none: `message` and `kUnblockedNote`.
    std::string_view unblocked = {};
};

// Every text of the service: a text with `{}` is matched by what precedes it, one without as a
// whole.
constexpr auto kReadings = std::to_array<ServiceText>({
    {common::kSingboxMissing, ErrorCode::SingboxMissing, Block::Outcome, common::kSingboxMissing,
     Detail::None},
    {common::kTunnelDropped, std::nullopt, Block::Outcome,
     "VPN-соединение разорвано. Подключитесь снова.", Detail::None,
     "VPN-соединение разорвано, и kill-switch не смог заблокировать интернет. Подключитесь "
     "снова."},
    {common::kBlockBroken, std::nullopt, Block::Outcome,
     "VPN отключён: другая программа меняла правила kill-switch, и служба остановила туннель, "
     "чтобы трафик не ушёл мимо него. Подключитесь снова; если это повторится, проверьте, какая "
     "программа меняет правила файрвола.",
     Detail::None,
     "VPN отключён: другая программа меняла правила kill-switch, и kill-switch не смог "
     "заблокировать интернет. Подключитесь снова; если это повторится, проверьте, какая "
     "программа меняет правила файрвола."},
    {common::kBlockPutBack, std::nullopt, Block::Aside,
     "Другая программа изменила правила kill-switch; служба восстановила их, VPN работает.",
     Detail::None},
    {common::kConnectCancelled, std::nullopt, Block::Outcome, "Подключение отменено.",
     Detail::None},
    {common::kConfigRefused, std::nullopt, Block::Outcome,
     "Служба не приняла настройки подключения. Подключитесь снова; если ошибка повторится, "
     "отправьте отчёт о проблеме.",
     Detail::FirstLine},
    {common::kFileNoAnswer, std::nullopt, Block::Outcome,
     "Файл из настроек подключения (правила или списки) не удалось прочитать вовремя. Проверьте, "
     "что он доступен, и подключитесь снова.",
     Detail::None},
    {common::kSingboxNotStarted, ErrorCode::SingboxFailed, Block::Outcome,
     "Не удалось запустить sing-box. Подключитесь снова; если ошибка повторится, отправьте "
     "отчёт о проблеме.",
     Detail::FirstLine},
    {common::kSingboxExited, ErrorCode::SingboxFailed, Block::Outcome,
     "sing-box остановился сразу после запуска. Подключитесь снова или выберите другую "
     "локацию; если ошибка повторится, отправьте отчёт о проблеме.",
     Detail::LastOutputLine},
    {common::kSingboxUnwatchable, ErrorCode::SingboxFailed, Block::Outcome,
     "Служба не смогла проверить запуск sing-box. Подключитесь снова.", Detail::FirstLine},
    {common::kBlockNotLifted, ErrorCode::KillSwitchBlocking, Block::Stands,
     "Не удалось снять блокировку kill-switch — интернет может быть недоступен. Нажмите "
     "«Отключить» ещё раз.",
     Detail::FirstLine},
    {common::kBlockFailed, std::nullopt, Block::Outcome,
     "Kill-switch не смог заблокировать интернет. Подключитесь снова.", Detail::FirstLine},
    {common::kBadRequest, std::nullopt, Block::Outcome,
     "VPN-служба не приняла запрос приложения. Перезапустите Velka VPN; если ошибка повторится, "
     "отправьте отчёт о проблеме.",
     Detail::FirstLine},
    {common::kInternalError, std::nullopt, Block::Outcome,
     "Во VPN-службе произошла внутренняя ошибка. Подключитесь снова; если ошибка повторится, "
     "отправьте отчёт о проблеме.",
     Detail::FirstLine},
    // The running service serves another user of this computer, and only one at a time.
    {common::kAccessDenied, ErrorCode::ServiceInUse, Block::Outcome, kServiceInUse, Detail::None},
    {common::kTooManyConnections, std::nullopt, Block::Outcome, kServiceBusy, Detail::None},
    {common::kTooManyRequests, std::nullopt, Block::Outcome, kServiceBusy, Detail::None},
});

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

// What became of the block, as the service writes it in brackets after a text.
struct Outcome {
    enum class Kind : std::uint8_t { None, Stands, Failed } kind = Kind::None;
    std::string_view failure;  // why the block could not be put up
};

// Takes the block's outcome off the end of `text`.
Outcome take_outcome(std::string_view& text) {
    static const std::string stands = common::with_block_outcome("", common::kBlockStands);
    static const std::string failed_open =
        " (" + std::string(common::kBlockFailed.substr(0, common::kBlockFailed.find("{}")));
    if (text.ends_with(stands)) {
        text.remove_suffix(stands.size());
        return {Outcome::Kind::Stands, {}};
    }
    const auto open = text.find(failed_open);
    if (open == std::string_view::npos || !text.ends_with(')')) return {};
    const auto failure = text.substr(open + failed_open.size());
    text = text.substr(0, open);
    return {Outcome::Kind::Failed, failure.substr(0, failure.size() - 1)};
}

// The row of a text without its outcome, and what follows the row's fixed part.
std::optional<std::pair<const ServiceText*, std::string_view>> find_text(std::string_view text) {
    for (const ServiceText& row : kReadings) {
        const auto placeholder = row.text.find("{}");
        if (placeholder == std::string_view::npos) {
            if (text == row.text) return std::pair{&row, std::string_view{}};
        } else if (const auto fixed = row.text.substr(0, placeholder); text.starts_with(fixed)) {
            return std::pair{&row, text.substr(fixed.size())};
        }
    }
    return std::nullopt;
}

}  // namespace

ServiceErrorReading read_service_error(std::string_view text) {
    std::string_view base = text;
    const Outcome outcome = take_outcome(base);
    const auto found = find_text(base);
    if (!found) {
        // A text of a newer service: passed on, with what the outcome says.
        if (outcome.kind != Outcome::Kind::Stands) return {std::nullopt, false, std::string(text)};
        return {std::nullopt, true, fmt::format("{}.{}", base, kBlockNote)};
    }
    const auto& [row, rest] = *found;
    std::string_view detail;
    if (row->detail == Detail::FirstLine) detail = first_line(rest);
    if (row->detail == Detail::LastOutputLine) detail = last_output_line(rest);
    const bool stands = row->block == Block::Stands ||
                        (row->block == Block::Outcome && outcome.kind == Outcome::Kind::Stands);
    if (outcome.kind == Outcome::Kind::Failed && row->block != Block::Aside) {
        const std::string message = row->unblocked.empty()
                                        ? fmt::format("{}{}", row->message, kUnblockedNote)
                                        : std::string(row->unblocked);
        return {row->code, stands,
                with_detail(message, detail.empty() ? first_line(outcome.failure) : detail)};
    }
    std::string message = with_detail(row->message, detail);
    if (!stands) return {row->code, false, std::move(message)};
    // The block that stands is the news when the text names no other cause.
    if (row->block == Block::Stands) return {row->code, true, std::move(message)};
    return {row->code.value_or(ErrorCode::KillSwitchBlocking), true, message.append(kBlockNote)};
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
