/*
 * Finds or creates a private folder for the user's runtime files. runtime_folder tries a
 * predictable place first; if that cannot be made private, it falls back to a randomly named
 * folder, and runtime_subfolder builds on whichever was chosen. The fallbacks are kept in a map
 * shared by the whole process, so repeated calls get the same one.
 */
#include "velka/platform/runtime_folder.hpp"

#include <fmt/format.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <map>
#include <mutex>

#include "velka/platform/files.hpp"
#include "velka/platform/os_error.hpp"

namespace velka::platform {
namespace {

// XDG_RUNTIME_DIR is trusted only as the user's own folder that nobody else can change; anything
// else (a shared folder named by mistake) is treated like /tmp.
bool own_unshared_folder(const std::filesystem::path& dir) {
    // stat follows symbolic links, so it is the target that is judged. 022 is write permission for
    // group and others: mode 0755 passes, 0775 does not.
    struct stat st {};
    return ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() &&
           (st.st_mode & 022) == 0;
}

std::filesystem::path well_known_folder(const RuntimePlaces& places) {
    if (places.xdg_runtime_dir && own_unshared_folder(*places.xdg_runtime_dir))
        return *places.xdg_runtime_dir / "velka-vpn";
    return places.temp_dir / fmt::format("velka-vpn-{}", ::geteuid());
}

// The stand-ins made by this process, by the well-known folder they stand in for.
struct StandIns {
    std::mutex mutex;
    std::map<std::filesystem::path, std::filesystem::path> by_folder;
};

StandIns& stand_ins() {
    static auto* s = new StandIns;
    return *s;
}

std::expected<std::filesystem::path, std::string> stand_in_for(const std::filesystem::path& wanted,
                                                               const RuntimePlaces& places) {
    auto& s = stand_ins();
    std::lock_guard lock(s.mutex);
    if (auto it = s.by_folder.find(wanted);
        it != s.by_folder.end() && ensure_private_folder(it->second))
        return it->second;
    // mkdtemp creates the folder 0700 under a fresh name, or fails: nobody can have made it first.
    std::string name = (places.temp_dir / fmt::format("velka-vpn-{}-XXXXXX", ::geteuid())).string();
    if (::mkdtemp(name.data()) == nullptr)
        return std::unexpected(fmt::format("cannot create a runtime folder in {}: {}",
                                           places.temp_dir.native(), os_error_text(errno)));
    s.by_folder[wanted] = name;
    return std::filesystem::path(name);
}

}  // namespace

RuntimePlaces runtime_places() {
    RuntimePlaces places;
    if (const char* v = std::getenv("XDG_RUNTIME_DIR"); v && v[0] == '/')
        places.xdg_runtime_dir = std::filesystem::path(v);
    return places;
}

std::expected<RuntimeFolder, std::string> runtime_folder(const RuntimePlaces& places) {
    auto wanted = well_known_folder(places);
    auto ok = ensure_private_folder(wanted);
    if (ok) return RuntimeFolder{std::move(wanted), {}};
    auto fresh = stand_in_for(wanted, places);
    if (!fresh) return std::unexpected(fmt::format("{}; {}", ok.error(), fresh.error()));
    // The second field carries the reason the usual folder was refused; it is empty when that
    // folder is used.
    return RuntimeFolder{std::move(*fresh), std::move(ok.error())};
}

std::expected<std::filesystem::path, std::string> runtime_subfolder(std::string_view name,
                                                                    const RuntimePlaces& places) {
    // The name must be a single path component: ".." or "a/b" would lead elsewhere than directly
    // below the base, and a NUL would cut the path short in the system call.
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string_view::npos ||
        name.find('\0') != std::string_view::npos)
        return std::unexpected(fmt::format("not a runtime folder name: {}", name));
    auto base = runtime_folder(places);
    if (!base) return std::unexpected(base.error());
    auto dir = base->path / name;
    if (auto ok = ensure_private_folder(dir); !ok) return std::unexpected(ok.error());
    return dir;
}

}  // namespace velka::platform
