/*
 * Sends a message to the support chat, with the client's logs when asked. The logs are first
 * uploaded as files; if that fails, shorter tails are added to the message text, so an upload
 * failure does not stop the message. The ticket question comes next and chooses between adding to
 * an existing ticket and the upsert. Only a failure of the final send is returned as an error, and
 * each stage leaves a line in the app log.
 */
#include "velka/core/support/support_send.hpp"

#include <fmt/format.h>

#include <array>
#include <utility>

#include "velka/api/requests/support.hpp"
#include "velka/common/app_version.hpp"
#include "velka/common/log_store.hpp"
#include "velka/common/white_space.hpp"
#include "velka/core/session_command.hpp"

namespace velka::core {
namespace {

// log_name is the key for reading the log and the stem of the uploaded file's name; title is only
// shown in the inline text.
struct LogSection {
    std::string_view log_name;
    std::string_view title;
};

// The order here is the order of the uploaded files and of the inline sections.
constexpr std::array<LogSection, 3> kLogs{{
    {"app", "ПРИЛОЖЕНИЕ (app.log)"},
    {"service", "СЛУЖБА (service.log)"},
    {"singbox", "SING-BOX (singbox.log)"},
}};

// Applies to each log, so three full tails come to 600000 bytes.
constexpr std::size_t kUploadTailBytes = 200000;
// Also for each log: at most 18000 bytes of log text are added to the message, besides the
// headings.
constexpr std::size_t kInlineTailBytes = 6000;
constexpr std::string_view kInlineHeader =
    "\n\n[Логи вложением не загрузились — отправляю текстом, по разделам]";

std::vector<api::SupportUploadFile> collect_upload() {
    std::vector<api::SupportUploadFile> files;
    for (const LogSection& log : kLogs) {
        std::string tail = common::read_log_tail(log.log_name, kUploadTailBytes);
        // Trimming only tests for emptiness; the tail is uploaded with its white space intact.
        if (common::trim_white_space(tail).empty()) continue;
        files.push_back({fmt::format("{}.log", log.log_name), std::move(tail)});
    }
    return files;
}

// The shorter tails, each trimmed, as titled sections; "" when every log is empty.
std::string inline_sections() {
    std::string sections;
    for (const LogSection& log : kLogs) {
        const std::string tail = common::read_log_tail(log.log_name, kInlineTailBytes);
        // A view into tail, which therefore has to stay alive until the section has been
        // formatted.
        const std::string_view trimmed = common::trim_white_space(tail);
        if (trimmed.empty()) continue;
        sections += fmt::format("\n\n──────── {0} ────────\n{1}\n──────── конец {0} ────────",
                                log.title, trimmed);
    }
    return sections;
}

}  // namespace

// On success returns the number of attachments sent with the message, which is 0 without logs and
// also after the inline fallback.
std::expected<std::size_t, CommandError> send_support_message(const api::ApiClient& api,
                                                              api::SessionStore& store,
                                                              std::string_view message,
                                                              bool attach_logs,
                                                              const SupportSendOptions& options) {
    std::vector<api::SupportAttachment> attachments;
    // A copy of its own, because the fallback may append log sections to it.
    std::string text(message);

    if (attach_logs) {
        const std::vector<api::SupportUploadFile> files = collect_upload();
        std::size_t bytes = 0;
        for (const auto& f : files) bytes += f.content.size();
        common::write_log_line(
            "app", fmt::format("support: uploading {} log files ({} bytes)", files.size(), bytes));
        // With no log content there is neither an upload nor a fallback, and the message goes out
        // as written.
        if (!files.empty()) {
            auto uploaded = api::call_authorized(api, store, [&](const std::string& token) {
                return api::api_support_upload(api, token, files, options.upload_timeout);
            });
            if (uploaded) {
                // These come from the server's reply and are what the message refers to, so the
                // count returned at the end is theirs and not that of the local files.
                attachments = std::move(uploaded->files);
                common::write_log_line(
                    "app", fmt::format("support: upload ok, {} attachments", attachments.size()));
            } else {
                common::write_log_line(
                    "app", fmt::format("support: upload FAILED ({}) — fallback to inline tail",
                                       api::user_message(uploaded.error())));
                // Read after the lines above, so the app section ends with them.
                const std::string sections = inline_sections();
                // The header is added only when some section follows it; otherwise the text would
                // announce logs that are not there.
                if (!sections.empty()) text += std::string(kInlineHeader) + sections;
            }
        }
    }

    // Any failure of the ticket question counts as no ticket: the upsert then creates or finds it.
    auto ticket = api::call_authorized(
        api, store, [&](const std::string& token) { return api::api_support_ticket(api, token); });
    // Both checks are needed: the first is for a failed request, the second for a successful reply
    // without a ticket.
    const bool has_ticket = ticket && ticket->ticket.has_value();

    // Both requests carry the same text, attachments, version and device model; has_ticket is
    // settled beforehand and only selects the request.
    auto sent = api::call_authorized(api, store, [&](const std::string& token) {
        return has_ticket ? api::api_support_message(api, token, text, attachments,
                                                     common::kAppVersion, options.device_model)
                          : api::api_support_upsert(api, token, text, attachments,
                                                    common::kAppVersion, options.device_model);
    });
    if (!sent) {
        common::write_log_line(
            "app", fmt::format("support: send FAILED: {}", api::user_message(sent.error())));
        return std::unexpected(session_failure(sent.error()));
    }
    common::write_log_line("app",
                           fmt::format("support: sent ok ({} attachments)", attachments.size()));
    return attachments.size();
}

}  // namespace velka::core
