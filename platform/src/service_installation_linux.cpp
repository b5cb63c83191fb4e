/*
 * Registers, starts and removes the VPN service under systemd, through a unit the package
 * installed or through one written here. packaged() looks at the disk afresh on each call and
 * picks the way: with a packaged template, systemctl runs as the user on the instance named after
 * their uid; without one, the unit text is staged in a temporary file and a fixed shell script run
 * by pkexec copies it into /etc. Both ways go through run_stoppable, which ties the command to the
 * stop token, so a shutdown need not sit out an open password prompt.
 */
#include "velka/platform/service_installation.hpp"

#include <fmt/format.h>
#include <stdlib.h>
#include <unistd.h>

#include <system_error>

namespace velka::platform {
namespace {

using namespace std::chrono_literals;

// pkexec's exit statuses: the user dismissed the password prompt, or was not authorised.
constexpr int kPkexecDismissed = 126;
constexpr int kPkexecNotAuthorized = 127;

// The unit file comes in as "$1", so no path ever becomes part of the shell text.
constexpr std::string_view kInstallScript =
    "set -e; install -m 0644 -- \"$1\" /etc/systemd/system/velka-vpn.service; "
    "systemctl daemon-reload; systemctl enable --now velka-vpn.service";
// There is no "set -e" here, unlike in the install script: a disable that fails, say because the
// unit is already gone, must not keep the file from being removed. The reload comes last so that
// systemd forgets what it had loaded from that file.
constexpr std::string_view kRemoveScript =
    "systemctl disable velka-vpn.service; rm -f /etc/systemd/system/velka-vpn.service; "
    "systemctl daemon-reload";

// Text that systemd reads back as `text` inside double quotes of ExecStart.
std::expected<std::string, ElevationError> systemd_quoted(std::string_view text) {
    std::string out = "\"";
    for (char c : text) {
        // The cast keeps bytes of 0x80 and above, as in UTF-8 names, from turning negative where
        // char is signed and being refused as control characters. A newline must be refused
        // because it would end the ExecStart line and start a new directive.
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F)
            return std::unexpected(
                ElevationError{ElevationError::Kind::UnsafeProgramPath, 0, std::string(text)});
        // The path /opt/50%/a"b comes out as "/opt/50%%/a\"b", with the outer quotes included.
        if (c == '\\' || c == '"') out.push_back('\\');
        if (c == '%' || c == '$') out.push_back(c);  // "%%" and "$$" stand for themselves
        out.push_back(c);
    }
    out.push_back('"');
    return out;
}

// The unit's text in a temporary file of this user, for the elevated script to install.
class StagedUnit {
  public:
    static std::expected<StagedUnit, ElevationError> write(std::string_view text) {
        const ElevationError failed{ElevationError::Kind::StagingFailed, 0, {}};
        std::string path =
            (std::filesystem::temp_directory_path() / "velka-vpn-unit-XXXXXX").string();
        // mkstemp replaces the six X's inside `path` itself, so afterwards the string names the
        // file that was really created, readable and writable by this user alone.
        const int fd = ::mkstemp(path.data());
        if (fd < 0) return std::unexpected(failed);
        // Ownership starts before the write, so the destructor also removes the file when the
        // write fails or falls short.
        StagedUnit staged(std::move(path));
        const bool written =
            ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
        ::close(fd);
        if (!written) return std::unexpected(failed);
        return staged;
    }
    // The source is left with an empty path, which its destructor skips; otherwise returning the
    // object from write() could delete the file before the script has read it.
    StagedUnit(StagedUnit&& other) noexcept : path_(std::exchange(other.path_, {})) {}
    StagedUnit& operator=(StagedUnit&&) = delete;
    ~StagedUnit() {
        std::error_code ec;
        if (!path_.empty()) std::filesystem::remove(path_, ec);
    }
    const std::string& path() const { return path_; }

  private:
    explicit StagedUnit(std::string path) : path_(std::move(path)) {}
    std::string path_;
};

class SystemdInstallation final : public ServiceInstallation {
  public:
    SystemdInstallation(ProcessRunner& runner, std::chrono::milliseconds prompt_timeout,
                        std::vector<std::filesystem::path> unit_dirs,
                        std::filesystem::path systemd_marker, std::stop_token stop)
        : runner_(runner),
          prompt_timeout_(prompt_timeout),
          unit_dirs_(std::move(unit_dirs)),
          systemd_marker_(std::move(systemd_marker)),
          stop_(std::move(stop)) {}

    // A folder that is missing or can't be read counts as having no unit, since the error code is
    // dropped and the next folder is tried.
    bool packaged() override {
        for (const auto& dir : unit_dirs_) {
            std::error_code ec;
            if (std::filesystem::is_regular_file(dir / kPackagedUnit, ec)) return true;
        }
        return false;
    }

    // The two forms ask different questions: the packaged template is on disk for every user, so
    // only an enabled instance counts, while for the unit written here it is enough that systemd
    // can find its file. A query that can't be run or fails reads as not installed.
    bool installed() override {
        auto ran =
            packaged()
                ? runner_.run_capture({"systemctl", "is-enabled", "--quiet", instance()}, 10s)
                : runner_.run_capture({"systemctl", "cat", std::string(kServiceUnit)}, 10s);
        return ran && ran->status.success();
    }

    std::expected<void, ElevationError> install(const std::filesystem::path& service_exe) override {
        // The packaged template already names its program, so service_exe plays no part on this
        // way.
        if (packaged()) return run_systemctl({"enable", "--now", instance()});
        // The uid has to be taken here, in the user's own process: inside the pkexec script it
        // would be root's.
        auto unit = systemd_unit_text(service_exe, current_user_id());
        if (!unit) return std::unexpected(unit.error());
        auto staged = StagedUnit::write(*unit);
        if (!staged) return std::unexpected(staged.error());
        // `staged` lives until this call has returned, so the file is there for as long as the
        // script may need it and is removed right after.
        return run_elevated_script(kInstallScript, {staged->path()});
    }

    std::expected<void, ElevationError> uninstall() override {
        if (packaged()) return run_systemctl({"disable", instance()});
        return run_elevated_script(kRemoveScript, {});
    }

    // Best effort: without systemd nothing is run, and the outcome of a start is dropped. Callers
    // that need the reason for a failure use start_packaged().
    void start_registered() override {
        if (no_systemd()) return;
        if (packaged()) {
            (void)start_packaged();
            return;
        }
        (void)run_stoppable({"systemctl", "start", std::string(kServiceUnit)}, 30s);
    }

    std::expected<void, ElevationError> start_packaged() override {
        return run_systemctl({"start", instance()});
    }

    // Hands the running pkexec child to the caller instead of waiting for it. An error here means
    // only that the start itself failed; a dismissed prompt shows later in the child's exit
    // status, which elevation_failure() turns into an error.
    std::expected<std::unique_ptr<ChildProcess>, ElevationError> start_elevated(
        const std::filesystem::path& program, const std::vector<std::string>& args) override {
        if (!program.is_absolute())
            return std::unexpected(
                ElevationError{ElevationError::Kind::Unavailable, 0,
                               fmt::format("not an absolute path: {}", program.string())});
        SpawnOptions o;
        o.argv = {"pkexec", program.string()};
        o.argv.insert(o.argv.end(), args.begin(), args.end());
        o.own_process_group = true;
        o.pipe_stdout = false;
        o.pipe_stderr = false;
        auto child = runner_.spawn(o);
        if (!child)
            return std::unexpected(
                ElevationError{ElevationError::Kind::Unavailable, 0, child.error()});
        return std::move(*child);
    }

    std::optional<ElevationError> elevation_failure(const ExitStatus& status) const override {
        // A process ended by a signal has no exit code of its own, so `code` is looked at only
        // after this check.
        if (status.signal != 0) return std::nullopt;
        if (status.code == kPkexecDismissed)
            return ElevationError{ElevationError::Kind::Refused, status.code, {}};
        if (status.code == kPkexecNotAuthorized)
            return ElevationError{ElevationError::Kind::NotGranted, status.code, {}};
        return std::nullopt;
    }

  private:
    static std::string instance() { return packaged_unit_instance(current_user_id()); }

    // The result is the error itself, so a value means that systemd is missing and an empty
    // optional means that it runs.
    std::optional<ElevationError> no_systemd() const {
        if (systemd_running(systemd_marker_)) return std::nullopt;
        return ElevationError{ElevationError::Kind::SystemdMissing, 0, {}};
    }

    // systemctl as this user: systemd asks polkit, which asks the user for the password unless
    // the package's rule lets them start their own instance.
    std::expected<void, ElevationError> run_systemctl(std::vector<std::string> args) {
        // Checked before the command is run, so that a machine without systemd gets SystemdMissing
        // rather than whatever systemctl would print.
        if (auto missing = no_systemd()) return std::unexpected(*missing);
        args.insert(args.begin(), "systemctl");
        auto ran = run_stoppable(std::move(args), prompt_timeout_);
        if (!ran)
            return std::unexpected(
                ElevationError{ElevationError::Kind::Unavailable, 0, ran.error()});
        if (ran->status.success()) return {};
        // Its first line says what failed ("Failed to start …: Access denied").
        std::string_view said = ran->err;
        // With no line break the search gives npos and the whole text is kept. An empty first line
        // falls back to the description of the exit status below.
        said = said.substr(0, said.find_first_of("\r\n"));
        return std::unexpected(
            ElevationError{ElevationError::Kind::SystemdFailed, ran->status.code,
                           said.empty() ? ran->status.describe() : std::string(said)});
    }

    // Runs a fixed shell script as root; `args` become its positional parameters.
    std::expected<void, ElevationError> run_elevated_script(std::string_view script,
                                                            const std::vector<std::string>& args) {
        // After "-c" and the script, sh takes the next word as $0. The extra "sh" fills that
        // place, so the first of `args`, the staged path on an install, becomes $1.
        std::vector<std::string> argv{"pkexec", "/bin/sh", "-c", std::string(script), "sh"};
        argv.insert(argv.end(), args.begin(), args.end());
        auto ran = run_stoppable(std::move(argv), prompt_timeout_);
        if (!ran)
            return std::unexpected(
                ElevationError{ElevationError::Kind::Unavailable, 0, ran.error()});
        if (auto failure = elevation_failure(ran->status)) return std::unexpected(*failure);
        return {};
    }

    // A step that may wait on the password prompt, ended by a stop.
    std::expected<CaptureResult, std::string> run_stoppable(std::vector<std::string> argv,
                                                            std::chrono::milliseconds timeout) {
        SpawnOptions options;
        options.argv = std::move(argv);
        options.stop = stop_;
        return runner_.run_capture(options, timeout);
    }

    // Held by reference: the runner must outlive this object.
    ProcessRunner& runner_;
    std::chrono::milliseconds prompt_timeout_;
    std::vector<std::filesystem::path> unit_dirs_;
    std::filesystem::path systemd_marker_;
    std::stop_token stop_;
};

}  // namespace

// Both are listed because distributions differ in where packages put units; where /lib is a link
// to /usr/lib they are the same folder.
std::vector<std::filesystem::path> packaged_unit_dirs() {
    return {"/lib/systemd/system", "/usr/lib/systemd/system"};
}

std::unique_ptr<ServiceInstallation> make_service_installation(
    ProcessRunner& runner, std::chrono::milliseconds prompt_timeout,
    std::vector<std::filesystem::path> unit_dirs, std::filesystem::path systemd_marker,
    std::stop_token stop) {
    return std::make_unique<SystemdInstallation>(runner, prompt_timeout, std::move(unit_dirs),
                                                 std::move(systemd_marker), std::move(stop));
}

bool systemd_running(const std::filesystem::path& marker) {
    std::error_code ec;
    return std::filesystem::is_directory(marker, ec);
}

std::string packaged_unit_instance(UserId client_uid) {
    return fmt::format("velka-vpn@{}.service", client_uid);
}

// The unit sets no User=, so systemd runs the service as root, and VELKA_CLIENT_UID carries the
// uid of the user it was installed for. A path that can't be quoted ends the call before any text
// is made.
std::expected<std::string, ElevationError> systemd_unit_text(
    const std::filesystem::path& service_exe, UserId client_uid) {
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
        // The service ends sing-box itself on SIGTERM (and lifts the kill switch after it);
        // the rest of the group is killed only once the service has gone.
        "KillMode=mixed\n"
        // Room for every connection the service accepts, sing-box's pipes and nft, so that no
        // kill-switch change fails for want of a descriptor.
        "LimitNOFILE=65536\n"
        "\n"
        "[Install]\n"
        "WantedBy=multi-user.target\n",
        *exec, client_uid);
}

}  // namespace velka::platform
