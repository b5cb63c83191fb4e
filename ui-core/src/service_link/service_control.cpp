/*
 * Starts, installs and removes the VPN service through platform::ServiceInstallation and turns its
 * failures into the user's text with an error code. Two cases run through the code: a unit that
 * came with the package, which systemd alone starts, and a unit of this build's own, whose program
 * must first be found beside the client. After a start or an install the socket is polled until
 * the service answers. Waits watch control.stop, so a closing client isn't held up for their full
 * length.
 */
#include "velka/core/service_link/service_control.hpp"

#include <fmt/format.h>

#include <memory>

#include "velka/common/log_store.hpp"
#include "velka/core/service_link/pipe_client.hpp"
#include "velka/platform/executable_path.hpp"
#include "velka/platform/service_installation.hpp"

namespace velka::core {
namespace {

using namespace std::chrono_literals;
using platform::ElevationError;

// The beginnings of messages, left without a final period because callers add ": " and a reason,
// or ". " and a further sentence.
constexpr std::string_view kStartFailed = "Не удалось запустить VPN-службу";
constexpr std::string_view kNoAnswer =
    "VPN-служба запущена, но не отвечает. Перезапустите Velka VPN и подключитесь снова.";
constexpr std::string_view kInstallFailed = "Не удалось включить запуск VPN-службы при загрузке";
constexpr std::string_view kUninstallFailed = "Не удалось выключить запуск VPN-службы при загрузке";

CommandError unreachable(std::string text) {
    return {ErrorCode::ServiceUnreachable, std::move(text)};
}

// A warm-up the client's end cut short; logged, and for no user.
CommandError stopped() {
    common::write_log_line("app", "prewarm: прервано выходом из клиента");
    return unreachable("Запуск VPN-службы прерван: клиент закрывается.");
}

}  // namespace

namespace {

// The first line of a system tool's message, as the detail that follows a user's text.
std::string detail(std::string_view text) {
    // When there is no line break, find_first_of gives npos and substr keeps the whole text. The
    // result begins with a space so it can be appended to a finished sentence, and is empty when
    // the first line is, which leaves no dangling "Подробности:".
    text = text.substr(0, text.find_first_of("\r\n"));
    return text.empty() ? std::string() : fmt::format(" Подробности: {}", text);
}

// systemctl's answer where no systemd runs the system ("System has not been booted with systemd
// as init system (PID 1). Can't operate.", "Failed to connect to bus").
bool no_systemd(const ElevationError& e) {
    // SystemdFailed covers other troubles too, so only these two messages in its detail turn it
    // into "no systemd here"; the rest keep the advice to try again.
    if (e.kind == ElevationError::Kind::SystemdMissing) return true;
    return e.kind == ElevationError::Kind::SystemdFailed &&
           (e.detail.find("not been booted with systemd") != std::string::npos ||
            e.detail.find("Failed to connect to bus") != std::string::npos);
}

}  // namespace

// Starts in lower case because service_start_failure puts it after "what failed: ".
std::string elevation_error_text(const ElevationError& e) {
    // Must come before the switch: a SystemdFailed that really means "no systemd" would otherwise
    // get the advice to retry or reinstall, which can't help there.
    if (no_systemd(e))
        return "в системе не работает systemd, через который запускается VPN-служба. Запустите "
               "службу velka-vpn-service от имени root вручную или используйте систему с "
               "systemd." +
               detail(e.detail);
    // There is no default, so compilers that check enum switches can point out a newly added kind;
    // the return after the switch serves values outside the enumerators.
    switch (e.kind) {
        case ElevationError::Kind::Refused:
            return "пароль администратора не введён. Повторите и введите пароль в окне запроса.";
        case ElevationError::Kind::NotGranted:
            return fmt::format(
                "права администратора не получены (код {}). Повторите и введите пароль "
                "администратора.",
                e.code);
        case ElevationError::Kind::Unavailable:
            return "не удалось запросить права администратора. Проверьте, что установлен пакет "
                   "pkexec (polkit)." +
                   detail(e.detail);
        case ElevationError::Kind::UnsafeProgramPath:
            return "путь к службе содержит управляющий символ. Переустановите Velka VPN в папку "
                   "с обычным именем." +
                   detail(e.detail);
        case ElevationError::Kind::StagingFailed:
            return "не удалось подготовить файл службы. Проверьте свободное место на диске и "
                   "повторите.";
        case ElevationError::Kind::SystemdMissing:  // answered above
        case ElevationError::Kind::SystemdFailed:
            return "systemd не выполнил запрос. Повторите; если ошибка не пройдёт, переустановите "
                   "Velka VPN." +
                   detail(e.detail);
    }
    return "не удалось запросить права администратора. Повторите.";
}

// The code lets the caller tell a system without systemd from a service that merely couldn't be
// reached. The text joins both parts, as in "Не удалось запустить VPN-службу: пароль
// администратора не введён. …".
CommandError service_start_failure(std::string_view what_failed, const ElevationError& error) {
    return {no_systemd(error) ? ErrorCode::SystemdMissing : ErrorCode::ServiceUnreachable,
            fmt::format("{}: {}", what_failed, elevation_error_text(error))};
}

namespace {

// Builds a new object on each call, so functions with several steps keep one in `system` and ask
// it throughout.
std::unique_ptr<platform::ServiceInstallation> installation(const ServiceControl& control) {
    return platform::make_service_installation(*control.runner, control.prompt_timeout,
                                               control.packaged_unit_dirs, control.systemd_marker,
                                               control.stop);
}

std::string not_found(const std::filesystem::path& exe) {
    return fmt::format("Файл VPN-службы не найден ({}). Переустановите Velka VPN.", exe.string());
}

// The service program, resolved, when root may run it and what it starts at every boot: the
// program and its folder, and the sing-box the service takes from that folder or from its
// "resources" folder (which must then be root's too).
std::expected<std::filesystem::path, std::string> root_only_service(
    const ServiceControl& control, const std::filesystem::path& exe) {
    const auto refused = [](const std::string& why) {
        return std::unexpected(
            fmt::format("{}: её файлы может изменить не только root. Установите Velka VPN из "
                        "пакета или сделайте владельцем файлов службы root.{}",
                        kInstallFailed, detail(why)));
    };
    // root_only's answer, not `exe`, is what gets returned and written into the unit, so the path
    // that was checked is the one started at boot.
    auto program = control.root_only(exe);
    if (!program) return refused(program.error());
    const auto dir = program->parent_path();
    std::error_code ec;
    for (const auto& place :
         {dir / kSingboxProgram, dir / "resources", dir / "resources" / kSingboxProgram}) {
        // Places that don't exist are skipped, since sing-box may be in either folder. A dangling
        // symlink does count as existing and goes through the check.
        if (!std::filesystem::exists(std::filesystem::symlink_status(place, ec))) continue;
        if (auto checked = control.root_only(place); !checked) return refused(checked.error());
    }
    return program;
}

// False means either that the tries ran out or that a stop was requested; a caller that cares must
// look at control.stop itself, as prewarm_service does.
bool probe(const ServiceControl& control, int times, std::chrono::milliseconds pause) {
    for (int i = 0; i < times && !control.stop.stop_requested(); ++i) {
        // Sleeps first, then looks, so even a wait cut short by a stop gets one last check of the
        // socket.
        control.sleep(pause, control.stop);
        if (service_up(control)) return true;
    }
    return false;
}

}  // namespace

std::optional<std::filesystem::path> program_beside_client(const std::filesystem::path& client_dir,
                                                           std::string_view name) {
    // An empty client_dir means the folder of the running executable. If that is unknown too, the
    // result is nullopt rather than a path relative to the working directory.
    const auto dir = client_dir.empty() ? platform::current_executable().parent_path() : client_dir;
    if (dir.empty()) return std::nullopt;
    // The program's own folder wins over "resources" when both hold the name.
    for (const auto& candidate : {dir / name, dir / "resources" / name}) {
        std::error_code ec;
        if (std::filesystem::exists(std::filesystem::symlink_status(candidate, ec)))
            return candidate;
    }
    return std::nullopt;
}

// Falls back to the bare name, which callers detect with is_absolute() and report as not found.
std::filesystem::path service_exe_path(const ServiceControl& control) {
    return program_beside_client(control.client_dir, kServiceProgram)
        .value_or(std::filesystem::path(kServiceProgram));
}

// Makes one connection attempt without waiting. A busy service counts as up, because something is
// there to refuse the connection.
bool service_up(const ServiceControl& control) {
    return service_pipe_exists(control.socket_path);
}

bool service_task_exists(const ServiceControl& control) {
    return installation(control)->installed();
}

std::expected<void, CommandError> install_service_task(const ServiceControl& control) {
    auto system = installation(control);
    // The package's unit runs the package's program; only a unit of this build's own names one.
    std::filesystem::path exe;
    // For a packaged unit `exe` stays empty and neither the search nor the ownership check runs.
    if (!system->packaged()) {
        const auto found = service_exe_path(control);
        if (!found.is_absolute())
            return std::unexpected(
                CommandError(fmt::format("{}. {}", kInstallFailed, not_found(found))));
        auto checked = root_only_service(control, found);
        if (!checked) return std::unexpected(CommandError(checked.error()));
        exe = std::move(*checked);
    }
    if (auto done = system->install(exe); !done)
        return std::unexpected(service_start_failure(kInstallFailed, done.error()));
    // Asks the system again instead of relying on install() alone, so success means the service is
    // really registered.
    if (!system->installed())
        return std::unexpected(CommandError(
            fmt::format("{}: после установки система не знает службу. Повторите; если ошибка не "
                        "пройдёт, переустановите Velka VPN.",
                        kInstallFailed)));
    // Waits up to about 12 seconds so the service is usually reachable on return. The result is
    // ignored: a slow start doesn't undo a finished installation.
    probe(control, 30, 400ms);
    return {};
}

std::expected<void, CommandError> uninstall_service_task(const ServiceControl& control) {
    auto system = installation(control);
    if (auto done = system->uninstall(); !done)
        return std::unexpected(service_start_failure(kUninstallFailed, done.error()));
    if (system->installed())
        return std::unexpected(
            CommandError(fmt::format("{}: служба всё ещё включена. Повторите.", kUninstallFailed)));
    return {};
}

std::expected<void, CommandError> start_service_elevated(const ServiceControl& control) {
    // Returning early here spares the user a password prompt when the service already answers.
    if (service_up(control)) return {};
    auto system = installation(control);
    // Installed from the package, the service is systemd's alone: a copy started by hand would
    // outlive the package's removal and upgrades.
    if (system->packaged()) {
        if (auto started = system->start_packaged(); !started)
            return std::unexpected(service_start_failure(kStartFailed, started.error()));
        // 50 tries of 500ms, about 25 seconds. A stop also ends up in the "no answer" error below,
        // which prewarm_service replaces with its own.
        if (probe(control, 50, 500ms)) return {};
        return std::unexpected(unreachable(std::string(kNoAnswer)));
    }
    const auto exe = service_exe_path(control);
    std::error_code ec;
    // The first test catches the bare fallback name. The second follows symlinks, so a dangling
    // link that the search accepted is refused here, before a password is asked for.
    if (!exe.is_absolute() || !std::filesystem::exists(exe, ec))
        return std::unexpected(unreachable(fmt::format("{}. {}", kStartFailed, not_found(exe))));
    auto child = system->start_elevated(exe, {});
    if (!child) return std::unexpected(service_start_failure(kStartFailed, child.error()));

    std::expected<void, CommandError> result = std::unexpected(unreachable(std::string(kNoAnswer)));
    // Polled by hand rather than with probe(), because each round must also notice a refused
    // prompt. After a stop the loop ends but the child isn't killed; the thread below still waits
    // for it.
    for (int i = 0; i < 50 && !control.stop.stop_requested(); ++i) {
        control.sleep(500ms, control.stop);
        if (service_up(control)) {
            result = {};
            break;
        }
        // The elevation helper ends at once when the prompt is refused; the service itself would
        // keep it running.
        auto ended = (*child)->try_wait();
        if (ended && *ended) {
            // Only exits that elevation_failure recognises end the wait with an error. After
            // another exit the socket is still polled until the tries run out.
            if (auto failure = system->elevation_failure(**ended)) {
                result = std::unexpected(service_start_failure(kStartFailed, *failure));
                break;
            }
        }
    }
    // The service runs as root for as long as it likes; its helper is reaped when it ends.
    std::thread([c = std::move(*child)]() mutable { (void)c->wait(); }).detach();
    // The detached thread owns the child by now, so returning doesn't wait for the service to end.
    return result;
}

// Goes from the quietest way to the loudest: a running service, the registered unit, then the
// elevated start with its prompt.
std::expected<void, CommandError> prewarm_service(const ServiceControl& control) {
    if (service_up(control)) return {};
    auto system = installation(control);
    // The package's unit is started by the elevated start itself, with one password prompt.
    if (!system->packaged() && system->installed()) {
        // Nothing is read from this call; whether the start worked is decided by the probe, which
        // allows about 10 seconds.
        system->start_registered();
        if (probe(control, 40, 250ms)) return {};
        // Checked before falling through, so a client that is closing doesn't open a password
        // prompt.
        if (control.stop.stop_requested()) return std::unexpected(stopped());
        common::write_log_line(
            "app", "prewarm: служба не поднялась за ~10с → запускаем её с правами администратора");
    }
    auto started = start_service_elevated(control);
    // A stop during the elevated start would otherwise be reported as a service that doesn't
    // answer. A start that succeeded stays a success even if a stop came meanwhile.
    if (!started && control.stop.stop_requested()) return std::unexpected(stopped());
    return started;
}

}  // namespace velka::core
