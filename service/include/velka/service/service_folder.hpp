#pragma once

// The service's folder and whom what it holds was written for. Every `velka-vpn@<uid>` of the
// machine shares one folder, one at a time: what one served user's tunnel left there (the
// destinations in the logs, sing-box's cache) must never be handed to the next user served from
// it, and sing-box now runs as a user of its own whatever user it serves, so no owner in the
// folder tells whom anything was written for. Root keeps that in a record of its own.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "velka/platform/user.hpp"

namespace velka::service {

// The record, root's alone: the uid of the user whose tunnel the folder's content was written for,
// or "root" when root alone was served.
inline constexpr std::string_view kServedUserRecord = "served-user";

// The service's folder: root's own, readable by all (the client finds its logs there), with one
// folder per kind of content, each root's alone unless said otherwise.
struct ServiceFolders {
    std::filesystem::path root;
    std::filesystem::path logs;  // the served user may read it, and each log in it
    // Only root may enter it, on the machine: whatever sing-box makes of the working folder it
    // holds (opened to all, a set-user-ID program planted in it), nobody else reaches it.
    std::filesystem::path singbox;
    std::filesystem::path work;    // sing-box's working folder, in `singbox`: its cache
    std::filesystem::path inputs;  // copies of the files a configuration reads
    // What was written for someone else, set aside to be removed in the background: inside the
    // service's folder, since a rename cannot leave its file system and the confined unit may
    // write nowhere else.
    std::filesystem::path trash;

    static ServiceFolders in(const std::filesystem::path& root);
};

// Makes the folder this service's, once it is the one service (a second one touches nothing of
// the first's): when the record names another user than `served` (none: root alone), or nothing,
// everything written for them (the logs, the configuration, the copies, sing-box's folder with its
// cache) is set aside first, and the record then names `served`. The folders are then made
// as they should be, the logs readable by `served`; sing-box's working folder is handed over at
// each start (`hand_work_dir`). Answers why the folder cannot be taken over.
std::expected<void, std::string> take_over_service_folder(const ServiceFolders& folders,
                                                          std::optional<platform::UserId> served);

// Removes what was set aside into `trash`, on a thread of its own while the service goes on: one
// emptying at a time, so that two never contend for the same tree.
void empty_trash_later(const std::filesystem::path& trash);

}  // namespace velka::service
