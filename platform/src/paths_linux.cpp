/*
 * Resolves the folders and the socket path in use, taking an environment override first and a
 * fixed default after. A process-wide flag, set by use_service_folder, switches product_dir, and
 * through it log_dir_for, to the service's folder. The flag is read on each call, so a path
 * obtained before it was set still names the user's folder.
 */
#include "velka/platform/paths.hpp"

#include <atomic>
#include <cstdlib>
#include <string>

#include "velka/platform/user.hpp"

namespace velka::platform {
namespace {

std::atomic<bool> g_service_process{false};

// An environment value that is usable as a folder: set, non-empty and absolute.
const char* absolute_env(const char* name) {
    const char* v = std::getenv(name);
    return (v && v[0] == '/') ? v : nullptr;
}

}  // namespace

std::filesystem::path service_dir() {
    if (const char* v = absolute_env("VELKA_SERVICE_DIR")) return v;
    return "/var/lib/velka-vpn";
}

std::filesystem::path service_socket_path() {
    if (const char* v = absolute_env("VELKA_SOCKET_PATH")) return v;
    return "/run/velka-vpn/velka-vpn.sock";
}

void use_service_folder() {
    g_service_process.store(true);
}

std::filesystem::path product_dir() {
    if (g_service_process.load()) return service_dir();
    if (const char* v = absolute_env("LOCALAPPDATA")) return std::filesystem::path(v) / "VelkaVPN";
    if (const char* v = absolute_env("XDG_DATA_HOME")) return std::filesystem::path(v) / "VelkaVPN";
    return home_dir() / ".local" / "share" / "VelkaVPN";
}

std::filesystem::path log_dir_for(std::string_view log_name) {
    const bool service_log = log_name == "service" || log_name == "singbox";
    // The two service logs resolve under service_dir() in either kind of process, so both name the
    // same folder.
    if (service_log && !g_service_process.load()) return service_dir() / "logs";
    return product_dir() / "logs";
}

}  // namespace velka::platform
