/*
 * Finds, prepares and starts sing-box for the service. spawn_singbox ties the steps together: it
 * looks up the program, writes the configuration, opens that file to the contained user and gives
 * the runner the arguments, environment and containment. The containment and the working folder
 * are made by separate functions, and spawn_singbox takes both as arguments.
 */
#include "velka/service/singbox_launch.hpp"

#include <fmt/format.h>

#include <system_error>

#include "velka/platform/atomic_file.hpp"
#include "velka/platform/executable_path.hpp"
#include "velka/platform/files.hpp"
#include "velka/service/service_folder.hpp"

namespace velka::service {

// The search starts from the folder that holds the running executable, so a service at
// /opt/x/bin/service gives /opt/x/bin, whatever its current working folder is.
platform::SingboxPlaces service_singbox_places() {
    return platform::singbox_places(platform::current_executable().parent_path());
}

std::expected<std::filesystem::path, std::string> find_singbox_program(
    const platform::SingboxPlaces& places) {
    auto found = platform::find_singbox(places);
    if (!found)
        return std::unexpected(
            fmt::format("{} not found (searched: {})", platform::kSingboxName, found.error()));
    // The resolved path is what runs, so a link swapped after the check changes nothing.
    auto trusted = platform::changeable_only_by(*found, platform::current_user_id());
    if (!trusted)
        return std::unexpected(fmt::format("{} refused: {}", found->string(), trusted.error()));
    return *trusted;
}

platform::Containment singbox_containment(const std::filesystem::path& work_dir,
                                          const std::filesystem::path& socket_dir) {
    using platform::Capability;
    // The user is not set here. spawn_singbox reads contain->user.uid, so the caller has to fill
    // it in before passing the result on.
    platform::Containment c;
    // Links, routes and the TUN device; raw sockets; DNS and proxies on low ports.
    c.capabilities = {Capability::NetAdmin, Capability::NetRaw, Capability::NetBindService};
    c.writable_dir = work_dir;
    c.tun_device = true;
    // Hiding the socket's folder keeps sing-box from connecting back to the service that started
    // it.
    c.hidden_dirs = {socket_dir};
    return c;
}

std::expected<void, std::string> hand_work_dir(const std::filesystem::path& work_dir,
                                               const platform::Identity& user,
                                               const std::filesystem::path& trash) {
    // Mode 0700 leaves the folder to the user sing-box runs as. The result is held until the trash
    // has been dealt with, so that happens after a failure too.
    auto handed = platform::ensure_folder_of(work_dir, user, 0700, trash);
    empty_trash_later(trash);
    return handed;
}

const std::vector<std::pair<std::string, std::string>>& singbox_environment() {
    // Built once, on the first call, and kept until the program ends, so the returned reference
    // stays valid.
    static const std::vector<std::pair<std::string, std::string>> env = [] {
        // Where the programs it may start lie (sing-box itself needs none).
        std::vector<std::pair<std::string, std::string>> e = {
            {"PATH", "/usr/sbin:/usr/bin:/sbin:/bin"}};
        // sing-box refuses certain deprecated options unless the matching variable is "true", so
        // taking a name out can make a configuration that worked fail at start.
        for (const char* name :
             {"ENABLE_DEPRECATED_LEGACY_DNS_SERVERS", "ENABLE_DEPRECATED_MISSING_DOMAIN_RESOLVER",
              "ENABLE_DEPRECATED_LEGACY_DOMAIN_STRATEGY_OPTIONS",
              "ENABLE_DEPRECATED_OUTBOUND_DNS_RULE_ITEM", "ENABLE_DEPRECATED_SPECIAL_OUTBOUNDS",
              "ENABLE_DEPRECATED_GEOIP", "ENABLE_DEPRECATED_GEOSITE",
              "ENABLE_DEPRECATED_TUN_ADDRESS_X", "ENABLE_DEPRECATED_INBOUND_OPTIONS",
              "ENABLE_DEPRECATED_DESTINATION_OVERRIDE_FIELDS",
              "ENABLE_DEPRECATED_WIREGUARD_OUTBOUND", "ENABLE_DEPRECATED_WIREGUARD_GSO",
              "ENABLE_DEPRECATED_TUN_GSO", "ENABLE_DEPRECATED_BAD_MATCH_SOURCE"})
            e.emplace_back(name, "true");
        return e;
    }();
    return env;
}

std::expected<std::unique_ptr<platform::ChildProcess>, std::string> spawn_singbox(
    platform::ProcessRunner& runner, const std::filesystem::path& config_dir,
    std::string_view adapted_config, const std::filesystem::path& work_dir,
    const std::optional<platform::Containment>& contain) {
    auto program = find_singbox_program();
    if (!program) return std::unexpected(program.error());
    std::error_code ec;
    // The error_code form does not throw, and a folder that already exists is no error.
    std::filesystem::create_directories(config_dir, ec);
    const auto config_file = config_dir / kSingboxConfigFile;
    // Read at once by the sing-box started next and removed when it ends: a power cut leaves no
    // tunnel for it to serve, so the disk is not waited for.
    if (auto written = platform::write_file_atomic(config_file, adapted_config, 0600,
                                                   platform::Durability::Unsynced);
        !written)
        return std::unexpected(written.error());
    // With mode 0600 the file is closed to the other uid that a contained sing-box runs as. The
    // grant goes on the file just written, so it must follow the write and come before the spawn.
    if (contain)
        if (auto readable = platform::set_file_reader(config_file, contain->user.uid); !readable)
            return std::unexpected(readable.error());
    platform::SpawnOptions options;
    options.argv = {program->string(), "run", "-c", config_file.string()};
    options.working_dir = work_dir;
    options.extra_env = singbox_environment();
    // With inheritance off, the list above is the whole environment: a GOTRACEBACK set for the
    // service does not reach sing-box.
    options.inherit_env = false;
    options.own_process_group = true;
    options.die_with_parent = true;
    options.contain = contain;
    return runner.spawn(options);
}

}  // namespace velka::service
