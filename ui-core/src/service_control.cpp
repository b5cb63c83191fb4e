/*
 * Finds, installs, removes and starts the VPN service through systemctl and pkexec. Work that
 * needs root goes either through a fixed shell script or through running the service program
 * itself under pkexec. Results are judged by their effect: the unit is looked up again after it is
 * installed or removed, and the socket is polled after a start. The functions keep no state
 * between calls; they work from the ServiceControl they are given, whose runner must be set before
 * anything is launched.
 */
#include "velka/core/service_control.hpp"

#include <fmt/format.h>
#include <unistd.h>


#include "velka/common/log_store.hpp"
#include "velka/core/pipe_client.hpp"

namespace velka::core {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kRefused = "запрос прав администратора отклонён";
constexpr std::string_view kNoAnswer = "служба запущена, но не отвечает — перезапустите приложение";
// pkexec's exit statuses: the user dismissed the password prompt, or was not authorised.
constexpr int kPkexecDismissed = 126;
constexpr int kPkexecNotAuthorized = 127;

bool is_elevation_failure(int code) {
    return code == kPkexecDismissed || code == kPkexecNotAuthorized;
}

// The unit file comes in as "$1", so no path ever becomes part of the shell text.
constexpr std::string_view kInstallScript =
    "set -e; install -m 0644 -- \"$1\" /etc/systemd/system/velka-vpn.service; "
    "systemctl daemon-reload; systemctl enable --now velka-vpn.service";
// Unlike the install script this one has no "set -e", so a failing "disable" still lets the unit
// file be removed and systemd reloaded.
constexpr std::string_view kRemoveScript =
    "systemctl disable velka-vpn.service; rm -f /etc/systemd/system/velka-vpn.service; "
    "systemctl daemon-reload";

// 126 gets the plain refusal text; another status, such as 127, is shown as a number.
std::string elevation_failure(int code) {
    if (code == kPkexecDismissed) return std::string(kRefused);
    return fmt::format("не удалось запросить права администратора (код {})", code);
}

// Sleeps before each look, so a service that is already up still costs one pause, and the longest
// wait is about times × pause: 40 × 250ms is 10 seconds.
bool probe(const ServiceControl& control, int times, std::chrono::milliseconds pause) {
    for (int i = 0; i < times; ++i) {
        control.sleep(pause);
        if (service_up(control)) return true;
    }
    return false;
}

// Runs a fixed shell script as root; `args` become its positional parameters.
std::expected<void, std::string> run_elevated_script(const ServiceControl& control,
                                                     std::string_view script,
                                                     const std::vector<std::string>& args) {
    // The trailing "sh" fills the script's $0, so args[0] arrives as $1. Without it the unit's
    // path would land in $0 and "$1" would be empty.
    std::vector<std::string> argv{"pkexec", "/bin/sh", "-c", std::string(script), "sh"};
    argv.insert(argv.end(), args.begin(), args.end());
    auto ran = control.runner->run_capture(argv, control.prompt_timeout);
    if (!ran)
        return std::unexpected(
            fmt::format("не удалось запросить права администратора: {}", ran.error()));
    // Only pkexec's own statuses are errors here. Another failure inside the script still returns
    // success, so callers must check the outcome with service_task_exists.
    if (ran->status.signal == 0 && is_elevation_failure(ran->status.code))
        return std::unexpected(elevation_failure(ran->status.code));
    return {};
}

// Text that systemd reads back as `text` inside double quotes of ExecStart.
std::expected<std::string, std::string> systemd_quoted(std::string_view text) {
    std::string out = "\"";
    for (char c : text) {
        // The cast matters where char is signed: the bytes of a UTF-8 Cyrillic path would be
        // negative, compare below 0x20 and be refused as control characters.
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F)
            return std::unexpected(
                fmt::format("путь к службе содержит управляющий символ: {}", text));
        // Backslash and quote get a backslash, percent and dollar are doubled: /opt/a"b/50%
        // becomes "/opt/a\"b/50%%", outer quotes included.
        if (c == '\\' || c == '"') out.push_back('\\');
        if (c == '%' || c == '$') out.push_back(c);  // "%%" and "$$" stand for themselves
        out.push_back(c);
    }
    out.push_back('"');
    return out;
}

// Returns an empty path when the link can't be read; service_exe_path then skips its search.
std::filesystem::path own_dir() {
    std::error_code ec;
    auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
    return ec ? std::filesystem::path() : self.parent_path();
}

}  // namespace

std::filesystem::path service_exe_path(const ServiceControl& control) {
    const auto dir = control.client_dir.empty() ? own_dir() : control.client_dir;
    if (!dir.empty()) {
        for (const auto& candidate : {dir / kServiceProgram, dir / "resources" / kServiceProgram}) {
            std::error_code ec;
            // symlink_status doesn't follow the last link, so a dangling symlink counts as found.
            // With the error_code overload a failed lookup moves on to the next candidate instead
            // of throwing.
            if (std::filesystem::exists(std::filesystem::symlink_status(candidate, ec)))
                return candidate;
        }
    }
    // The bare program name means "not found". Callers recognise it with is_absolute(), so this
    // fallback has to stay relative.
    return std::filesystem::path(kServiceProgram);
}

bool service_up(const ServiceControl& control) {
    return service_pipe_exists(control.socket_path);
}

// "systemctl cat" succeeds when systemd finds the unit's file, whether or not the service is
// running. A systemctl that can't be run or overruns the 10 seconds also reads as "not installed".
bool service_task_exists(const ServiceControl& control) {
    auto ran = control.runner->run_capture({"systemctl", "cat", std::string(kServiceUnit)}, 10s);
    return ran && ran->status.success();
}

std::expected<std::unique_ptr<platform::ChildProcess>, std::string> shell_execute_runas(
    const ServiceControl& control, const std::filesystem::path& program,
    const std::vector<std::string>& args) {
    // pkexec would look a bare name up in PATH, so the fallback from service_exe_path is stopped
    // before it can be run as root.
    if (!program.is_absolute())
        return std::unexpected(fmt::format("файл службы не найден: {}", program.string()));
    platform::SpawnOptions o;
    o.argv = {"pkexec", program.string()};
    o.argv.insert(o.argv.end(), args.begin(), args.end());
    o.own_process_group = true;
    o.pipe_stdout = false;
    o.pipe_stderr = false;
    // Returns while the password prompt may still be open; a refusal shows only later, in the
    // child's exit status, which start_service_elevated polls for.
    auto child = control.runner->spawn(o);
    if (!child)
        return std::unexpected(
            fmt::format("не удалось запросить права администратора: {}", child.error()));
    return child;
}

std::expected<std::string, std::string> systemd_unit_text(const std::filesystem::path& service_exe,
                                                          unsigned client_uid) {
    auto exec = systemd_quoted(service_exe.string());
    if (!exec) return exec;
    return fmt::format(
        "[Unit]\n"
        "Description=Velka VPN tunnel service\n"
        "After=network.target\n"
        "\n"
        "[Service]\n"
        "Type=simple\n"
        "ExecStart={}\n"
        "Environment=VELKA_CLIENT_UID={}\n"
        "\n"
        "[Install]\n"
        "WantedBy=multi-user.target\n",
        *exec, client_uid);
}

std::expected<void, std::string> install_service_task(const ServiceControl& control) {
    const auto exe = service_exe_path(control);
    if (!exe.is_absolute())
        return std::unexpected(fmt::format("файл службы не найден: {}", exe.string()));
    // The uid is taken here, in the client's own process. Inside the elevated script it would be
    // root's; for the first desktop user it typically gives VELKA_CLIENT_UID=1000.
    auto unit = systemd_unit_text(exe, ::getuid());
    if (!unit) return std::unexpected(unit.error());

    std::string tmpl = (std::filesystem::temp_directory_path() / "velka-vpn-unit-XXXXXX").string();
    // mkstemp replaces the XXXXXX in tmpl itself, so from here on tmpl holds the real file name,
    // which is both passed to the script and removed afterwards.
    const int fd = ::mkstemp(tmpl.data());
    if (fd < 0) return std::unexpected("не удалось создать временный файл службы");
    // A short write counts as a failure, so a truncated unit never reaches the script.
    const bool written =
        ::write(fd, unit->data(), unit->size()) == static_cast<ssize_t>(unit->size());
    ::close(fd);
    std::expected<void, std::string> ran =
        written ? run_elevated_script(control, kInstallScript, {tmpl})
                : std::unexpected(std::string("не удалось создать временный файл службы"));
    std::error_code ec;
    // Safe to remove only now: run_capture has returned, so the script has finished copying the
    // file. A failed removal is ignored and doesn't change the result.
    std::filesystem::remove(tmpl, ec);
    if (!ran) return ran;
    if (!service_task_exists(control))
        return std::unexpected(
            std::string("служба не установлена: задача не найдена после установки"));
    // Gives the service up to about 12 seconds (30 × 400ms) to come up. The answer is dropped on
    // purpose: the installation has succeeded even if the service is slow.
    probe(control, 30, 400ms);
    return {};
}

std::expected<void, std::string> uninstall_service_task(const ServiceControl& control) {
    if (auto ran = run_elevated_script(control, kRemoveScript, {}); !ran) return ran;
    if (service_task_exists(control))
        return std::unexpected(std::string("служба не удалена: задача всё ещё установлена"));
    return {};
}

std::expected<void, std::string> start_service_elevated(const ServiceControl& control) {
    if (service_up(control)) return {};
    const auto exe = service_exe_path(control);
    std::error_code ec;
    if (!exe.is_absolute() || !std::filesystem::exists(exe, ec))
        return std::unexpected(fmt::format("файл службы не найден: {}", exe.string()));
    auto child = shell_execute_runas(control, exe, {});
    if (!child) return std::unexpected(child.error());

    // The loop starts from the "no answer" error and replaces it only on a connection or a
    // refusal, so running out of tries needs no code of its own. The 50 × 500ms, about 25 seconds,
    // include the time spent typing the password.
    std::expected<void, std::string> result = std::unexpected(std::string(kNoAnswer));
    for (int i = 0; i < 50; ++i) {
        control.sleep(500ms);
        if (service_up(control)) {
            result = {};
            break;
        }
        // pkexec ends at once when the prompt is refused; the service itself would keep it running.
        auto ended = (*child)->try_wait();
        // The first test covers try_wait failing, the second a child that is still running. An
        // exit for another reason doesn't end the loop; polling goes on until the tries run out.
        if (ended && *ended && (*ended)->signal == 0 && is_elevation_failure((*ended)->code)) {
            result = std::unexpected(elevation_failure((*ended)->code));
            break;
        }
    }
    // The service runs as root for as long as it likes; its pkexec parent is reaped when it ends.
    std::thread([c = std::move(*child)]() mutable { (void)c->wait(); }).detach();
    return result;
}

// Tries the cheapest way first: a running service, then the registered unit with about 10 seconds
// to answer, then an elevated start with its password prompt. Failures are not reported to the
// caller.
void prewarm_service(const ServiceControl& control) {
    if (service_up(control)) return;
    if (service_task_exists(control)) {
        (void)control.runner->run_capture({"systemctl", "start", std::string(kServiceUnit)}, 30s);
        if (probe(control, 40, 250ms)) return;
        common::write_log_line("app",
                               "prewarm: служба не поднялась задачей за ~10с → пробуем через UAC");
    }
    (void)start_service_elevated(control);
}

}  // namespace velka::core
