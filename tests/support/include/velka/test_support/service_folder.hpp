#pragma once

// The folder and the start of the service's test program, shared by the service harness and the
// benchmarks that run the real service.

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "velka/platform/process.hpp"
#include "velka/test_support/temp_dir.hpp"

namespace velka::test {

// A folder of its own in /var/tmp, open to all: run by root, the service starts sing-box as
// another user with a private /tmp. It holds a copy of the stand-in sing-box, so that a contained
// sing-box need not reach into the build tree.
struct ServiceFolder {
    TempDir dir{"/var/tmp"};

    explicit ServiceFolder(const std::filesystem::path& fake_singbox) {
        std::filesystem::permissions(dir.path, std::filesystem::perms(0755));
        std::filesystem::create_directories(singbox_dir());
        std::filesystem::copy_file(fake_singbox, singbox_dir() / "sing-box");
    }

    const std::filesystem::path& root() const { return dir.path; }
    std::filesystem::path service_dir() const { return root() / "service"; }
    // Where the service finds the stand-in sing-box (VELKA_SINGBOX_DIR).
    std::filesystem::path singbox_dir() const { return root() / "singbox"; }

    // How to start `argv` (the program, after any launcher words) on `socket`: this folder's
    // places, a dry-run firewall and no served user of the caller's, then `env`, which replaces
    // what it names. In its own process group, ended with the caller; its output not captured.
    platform::SpawnOptions spawn_options(
        std::vector<std::string> argv, const std::filesystem::path& socket,
        const std::vector<std::pair<std::string, std::string>>& env) const {
        platform::SpawnOptions o;
        o.argv = std::move(argv);
        o.extra_env = {{"VELKA_SOCKET_PATH", socket.string()},
                       {"VELKA_SERVICE_DIR", service_dir().string()},
                       {"VELKA_SINGBOX_DIR", singbox_dir().string()},
                       {"VELKA_FIREWALL", "dry-run"},
                       {"VELKA_CLIENT_UID", ""},
                       {"PKEXEC_UID", ""},
                       {"SUDO_UID", ""}};
        for (const auto& [name, value] : env) {
            std::erase_if(o.extra_env, [&name](const auto& e) { return e.first == name; });
            o.extra_env.emplace_back(name, value);
        }
        o.working_dir = root();
        o.own_process_group = true;
        o.die_with_parent = true;
        o.pipe_stdout = false;
        return o;
    }
};

}  // namespace velka::test
