// The self-update commands: whether a newer client is offered, and its installation.

#include "velka/core/commands.hpp"

#include <atomic>
#include <chrono>
#include <thread>

#include "velka/common/json.hpp"
#include "velka/common/log_store.hpp"
#include "velka/core/app_handle.hpp"
#include "velka/core/service_link/pipe_client.hpp"
#include "velka/core/updates/ota_updater.hpp"
#include "velka/core/updates/update_replies.hpp"

namespace velka::core {
namespace {

using enum CommandThread;
namespace json = common::json;

// The service ends itself 300 ms after it answers `shutdown`; the installer may then replace it.
constexpr std::chrono::milliseconds kServiceShutdownWait{700};

// One installation at a time in this process: a second one would download the same package and
// shut the service down under the first.
std::atomic<bool> g_installing{false};

void log_app(std::string_view line) {
    common::write_log_line("app", line);
}

CommandResult ota_check(AppHandle& app, const CommandArgs&) {
    auto updater = build_ota_updater(app);
    if (!updater) return std::unexpected(updater.error());
    auto offer = (*updater)->check();
    if (!offer) return std::unexpected(offer.error());
    if (!*offer) return reply_null();
    return json::encode(OtaCheckReply{.version = (*offer)->version,
                                      .current = (*offer)->current,
                                      .notes = (*offer)->notes,
                                      .required = (*offer)->required});
}

// Everything up to the installer is checked before the service is touched: with no update, or a
// failed download or signature, the tunnel stays as it was.
CommandResult install_update(AppHandle& app) {
    auto updater = build_ota_updater(app);
    if (!updater) return std::unexpected(updater.error());
    auto offer = (*updater)->check();
    if (!offer) return std::unexpected(offer.error());
    if (!*offer) return std::unexpected("обновление недоступно");
    const UpdateOffer& update = **offer;
    log_app("OTA: installing " + update.version);

    const auto failed = [](std::string text) -> CommandResult {
        log_app("OTA: install failed: " + text);
        return std::unexpected(std::move(text));
    };
    std::atomic<std::uint64_t> downloaded{0};
    auto package = (*updater)->download(
        update,
        DownloadObserver{
            .on_piece =
                [&](std::uint64_t piece, std::optional<std::uint64_t> total) {
                    const std::uint64_t now = downloaded += piece;
                    app.events.emit("ota://progress", json::encode(OtaProgress{now, total}));
                },
            .on_complete = [&] { app.events.emit("ota://installing", "null"); },
        });
    if (!package) return failed(package.error());

    // Every outcome is ignored: a service that is not running needs no shutdown.
    (void)pipe_request_timeout(common::Request{common::Request::Shutdown{}});
    std::this_thread::sleep_for(kServiceShutdownWait);
    if (auto installed = (*updater)->install(**package); !installed)
        return failed(installed.error());
    package->reset();  // the private copy goes before the process does
    log_app("OTA: installed, restarting");
    app.process.restart();
    return reply_null();  // reached only where restarting returns (tests)
}

CommandResult ota_install(AppHandle& app, const CommandArgs&) {
    if (g_installing.exchange(true)) return std::unexpected("обновление уже устанавливается");
    struct Release {
        ~Release() { g_installing.store(false); }
    } release;
    return install_update(app);
}

}  // namespace

std::vector<CommandEntry> updates_commands() {
    return {
        {"ota_check", Task, {}, ota_check},
        {"ota_install", Task, {}, ota_install},
    };
}

}  // namespace velka::core
