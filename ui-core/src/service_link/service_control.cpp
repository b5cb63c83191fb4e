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

constexpr std::string_view kNoAnswer = "служба запущена, но не отвечает — перезапустите приложение";

}  // namespace

std::string elevation_error_text(const ElevationError& e) {
    switch (e.kind) {
        case ElevationError::Kind::Refused:
            return "запрос прав администратора отклонён";
        case ElevationError::Kind::NotGranted:
            return fmt::format("не удалось запросить права администратора (код {})", e.code);
        case ElevationError::Kind::Unavailable:
            return fmt::format("не удалось запросить права администратора: {}", e.detail);
        case ElevationError::Kind::UnsafeProgramPath:
            return fmt::format("путь к службе содержит управляющий символ: {}", e.detail);
        case ElevationError::Kind::StagingFailed:
            return "не удалось создать временный файл службы";
        case ElevationError::Kind::SystemdFailed:
            return fmt::format("systemd не выполнил запрос: {}", e.detail);
        case ElevationError::Kind::SystemdMissing:
            return "systemd на этом компьютере не запущен, а служба туннеля запускается только "
                   "через него";
    }
    return "не удалось запросить права администратора";
}

namespace {

std::unique_ptr<platform::ServiceInstallation> installation(const ServiceControl& control) {
    return platform::make_service_installation(*control.runner, control.prompt_timeout,
                                               control.packaged_unit_dirs, control.systemd_marker);
}

std::string not_found(const std::filesystem::path& exe) {
    return fmt::format("файл службы не найден: {}", exe.string());
}

// The service program, resolved, when root may run it and what it starts at every boot: the
// program and its folder, and the sing-box the service takes from that folder or from its
// "resources" folder (which must then be root's too).
std::expected<std::filesystem::path, std::string> root_only_service(
    const ServiceControl& control, const std::filesystem::path& exe) {
    const auto refused = [](const std::string& why) {
        return std::unexpected(
            fmt::format("служба не установлена: её файлы может изменить не только root ({})", why));
    };
    auto program = control.root_only(exe);
    if (!program) return refused(program.error());
    const auto dir = program->parent_path();
    std::error_code ec;
    for (const auto& place :
         {dir / kSingboxProgram, dir / "resources", dir / "resources" / kSingboxProgram}) {
        if (!std::filesystem::exists(std::filesystem::symlink_status(place, ec))) continue;
        if (auto checked = control.root_only(place); !checked) return refused(checked.error());
    }
    return program;
}

bool probe(const ServiceControl& control, int times, std::chrono::milliseconds pause) {
    for (int i = 0; i < times; ++i) {
        control.sleep(pause);
        if (service_up(control)) return true;
    }
    return false;
}

}  // namespace

std::optional<std::filesystem::path> program_beside_client(const std::filesystem::path& client_dir,
                                                           std::string_view name) {
    const auto dir = client_dir.empty() ? platform::current_executable().parent_path() : client_dir;
    if (dir.empty()) return std::nullopt;
    for (const auto& candidate : {dir / name, dir / "resources" / name}) {
        std::error_code ec;
        if (std::filesystem::exists(std::filesystem::symlink_status(candidate, ec)))
            return candidate;
    }
    return std::nullopt;
}

std::filesystem::path service_exe_path(const ServiceControl& control) {
    return program_beside_client(control.client_dir, kServiceProgram)
        .value_or(std::filesystem::path(kServiceProgram));
}

bool service_up(const ServiceControl& control) {
    return service_pipe_exists(control.socket_path);
}

bool service_task_exists(const ServiceControl& control) {
    return installation(control)->installed();
}

std::expected<void, std::string> install_service_task(const ServiceControl& control) {
    auto system = installation(control);
    // The package's unit runs the package's program; only a unit of this build's own names one.
    std::filesystem::path exe;
    if (!system->packaged()) {
        const auto found = service_exe_path(control);
        if (!found.is_absolute()) return std::unexpected(not_found(found));
        auto checked = root_only_service(control, found);
        if (!checked) return std::unexpected(checked.error());
        exe = std::move(*checked);
    }
    if (auto done = system->install(exe); !done)
        return std::unexpected(elevation_error_text(done.error()));
    if (!system->installed())
        return std::unexpected(
            std::string("служба не установлена: задача не найдена после установки"));
    probe(control, 30, 400ms);
    return {};
}

std::expected<void, std::string> uninstall_service_task(const ServiceControl& control) {
    auto system = installation(control);
    if (auto done = system->uninstall(); !done)
        return std::unexpected(elevation_error_text(done.error()));
    if (system->installed())
        return std::unexpected(std::string("служба не удалена: задача всё ещё установлена"));
    return {};
}

std::expected<void, std::string> start_service_elevated(const ServiceControl& control) {
    if (service_up(control)) return {};
    auto system = installation(control);
    // Installed from the package, the service is systemd's alone: a copy started by hand would
    // outlive the package's removal and upgrades.
    if (system->packaged()) {
        if (auto started = system->start_packaged(); !started)
            return std::unexpected(elevation_error_text(started.error()));
        if (probe(control, 50, 500ms)) return {};
        return std::unexpected(std::string(kNoAnswer));
    }
    const auto exe = service_exe_path(control);
    std::error_code ec;
    if (!exe.is_absolute() || !std::filesystem::exists(exe, ec))
        return std::unexpected(not_found(exe));
    auto child = system->start_elevated(exe, {});
    if (!child) return std::unexpected(elevation_error_text(child.error()));

    std::expected<void, std::string> result = std::unexpected(std::string(kNoAnswer));
    for (int i = 0; i < 50; ++i) {
        control.sleep(500ms);
        if (service_up(control)) {
            result = {};
            break;
        }
        // The elevation helper ends at once when the prompt is refused; the service itself would
        // keep it running.
        auto ended = (*child)->try_wait();
        if (ended && *ended) {
            if (auto failure = system->elevation_failure(**ended)) {
                result = std::unexpected(elevation_error_text(*failure));
                break;
            }
        }
    }
    // The service runs as root for as long as it likes; its helper is reaped when it ends.
    std::thread([c = std::move(*child)]() mutable { (void)c->wait(); }).detach();
    return result;
}

void prewarm_service(const ServiceControl& control) {
    if (service_up(control)) return;
    auto system = installation(control);
    // The package's unit is started by the elevated start itself, with one password prompt.
    if (!system->packaged() && system->installed()) {
        system->start_registered();
        if (probe(control, 40, 250ms)) return;
        common::write_log_line(
            "app", "prewarm: служба не поднялась за ~10с → запускаем её с правами администратора");
    }
    (void)start_service_elevated(control);
}

}  // namespace velka::core
