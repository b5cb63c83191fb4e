#include "velka/service/service_folder.hpp"

#include <fmt/format.h>

#include <mutex>
#include <system_error>
#include <thread>

#include "velka/platform/atomic_file.hpp"
#include "velka/platform/files.hpp"
#include "velka/service/service_log.hpp"
#include "velka/service/singbox_inputs.hpp"
#include "velka/service/singbox_launch.hpp"

namespace velka::service {
namespace {

std::string served_text(std::optional<platform::UserId> served) {
    return served ? fmt::format("{}\n", *served) : std::string("root\n");
}

// Whether the record names `served`. A record that cannot be read names nobody.
bool written_for(const std::filesystem::path& record, std::optional<platform::UserId> served) {
    const auto found = platform::read_file_if_present(record, 64);
    return found && *found && **found == served_text(served);
}

}  // namespace

ServiceFolders ServiceFolders::in(const std::filesystem::path& root) {
    return {root,
            root / "logs",
            root / "sing-box",
            root / "sing-box" / "work",
            root / "inputs",
            root / "trash"};
}

std::expected<void, std::string> take_over_service_folder(const ServiceFolders& folders,
                                                          std::optional<platform::UserId> served) {
    if (auto made = platform::ensure_own_folder(folders.trash, 0700); !made) return made;
    const auto record = folders.root / kServedUserRecord;
    if (!written_for(record, served)) {
        // Set aside before the record changes: a start cut short here sets aside again, and never
        // hands the next user what was written for the last.
        for (const auto& entry :
             {folders.logs, folders.singbox, folders.inputs, folders.root / kSingboxConfigFile})
            if (auto aside = platform::set_aside(entry, folders.trash); !aside) return aside;
        if (auto noted = platform::write_file_atomic(record, served_text(served), 0600); !noted)
            return std::unexpected(
                fmt::format("cannot write {}: {}", record.native(), noted.error()));
    }
    // A service that was killed leaves the last configuration (the user's keys) and the copies of
    // the user's files behind; nothing of it may outlive the tunnel.
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(folders.root, ec)) {
        const auto name = entry.path().filename().string();
        if (name == kSingboxConfigFile ||
            name.starts_with(fmt::format(".{}.tmp-", kSingboxConfigFile)))
            std::filesystem::remove(entry.path(), ec);
    }
    clear_inputs(folders.inputs);
    if (auto made = platform::ensure_own_folder(folders.logs, 0700); !made) return made;
    // What sing-box logs names every destination the user visits: nobody else may read it.
    if (auto granted = platform::set_folder_reader(folders.logs, served); !granted)
        warn_service(fmt::format("logs: readable by root only: {}", granted.error()));
    // Whatever stood there but a folder of root's (sing-box's own working folder, as an earlier
    // layout had it) goes too.
    if (auto made = platform::ensure_folder_of(folders.singbox,
                                               platform::identity_of(platform::current_user_id()),
                                               0700, folders.trash);
        !made)
        return made;
    empty_trash_later(folders.trash);
    return {};
}

void empty_trash_later(const std::filesystem::path& trash) {
    try {
        std::thread([trash] {
            static std::mutex one_at_a_time;
            std::lock_guard guard(one_at_a_time);
            if (auto emptied = platform::empty_trash(trash); !emptied)
                log_service(fmt::format("trash: {}", emptied.error()));
        }).detach();
    } catch (const std::system_error& e) {
        log_service(fmt::format("trash: left for a later start: {}", e.what()));
    }
}

}  // namespace velka::service
