#include "velka/api/requests/support.hpp"

#include <fmt/format.h>

#include <array>
#include <utility>

#include "velka/api/request_frame.hpp"
#include "velka/common/app_version.hpp"
#include "velka/common/log_store.hpp"
#include "velka/common/white_space.hpp"

namespace velka::api {

namespace {

struct LogSection {
    std::string_view log_name;
    std::string_view title;
};

constexpr std::array<LogSection, 3> kLogs{{
    {"app", "ПРИЛОЖЕНИЕ (app.log)"},
    {"service", "СЛУЖБА (service.log)"},
    {"singbox", "SING-BOX (singbox.log)"},
}};

constexpr std::size_t kUploadTailBytes = 200000;
constexpr std::size_t kInlineTailBytes = 6000;
constexpr std::string_view kInlineHeader =
    "\n\n[Логи вложением не загрузились — отправляю текстом, по разделам]";

struct RatingBody {
    std::int64_t rating = 0;

    static constexpr std::string_view json_name = "RatingBody";
    static constexpr auto json_fields = std::make_tuple(json::field("rating", &RatingBody::rating));
};

json::Value message_value(std::string_view message,
                          const std::vector<SupportAttachment>& attachments,
                          std::string_view app_version, std::string_view device_model) {
    json::Value body{json::Value::Object{}};
    body.set("appVersion", json::Value(app_version));
    body.set("attachments", attachments_value(attachments));
    body.set("deviceModel", json::Value(device_model));
    body.set("message", json::Value(message));
    body.set("platform", json::Value("windows"));
    return body;
}

std::vector<SupportUploadFile> collect_upload() {
    std::vector<SupportUploadFile> files;
    for (const LogSection& log : kLogs) {
        std::string tail = common::read_log_tail(log.log_name, kUploadTailBytes);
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
        const std::string_view trimmed = common::trim_white_space(tail);
        if (trimmed.empty()) continue;
        sections += fmt::format("\n\n──────── {0} ────────\n{1}\n──────── конец {0} ────────",
                                log.title, trimmed);
    }
    return sections;
}

}  // namespace

std::expected<SupportTicketResp, ApiError> api_support_ticket(const ApiClient& api,
                                                              std::string_view token) {
    return fetch<SupportTicketResp>(api, get_request("/support/ticket", token));
}

std::expected<SupportMessagesResp, ApiError> api_support_messages(const ApiClient& api,
                                                                  std::string_view token) {
    return fetch<SupportMessagesResp>(api, get_request("/support/messages", token));
}

std::expected<void, ApiError> api_support_rate(const ApiClient& api, std::string_view token,
                                               std::int64_t rating) {
    return fetch_ok(api, post_request("/support/rate", token, json::encode(RatingBody{rating})));
}

std::expected<SupportUploadResp, ApiError> api_support_upload(
    const ApiClient& api, std::string_view token, const std::vector<SupportUploadFile>& files,
    std::chrono::milliseconds timeout) {
    std::vector<FormPart> form;
    form.reserve(files.size());
    for (const SupportUploadFile& f : files) {
        form.push_back({"file", f.file_name, "application/octet-stream", f.content});
    }
    // Like every POST it is never repeated at another origin after a time-out.
    return fetch<SupportUploadResp>(api, {.method = Method::Post,
                                          .path = "/support/upload",
                                          .token = std::string(token),
                                          .timeout = timeout,
                                          .form = std::move(form),
                                          .failover_on_timeout = false});
}

std::string support_message_body(std::string_view message,
                                 const std::vector<SupportAttachment>& attachments,
                                 std::string_view app_version, std::string_view device_model) {
    return json::to_string(message_value(message, attachments, app_version, device_model),
                           json::KeyOrder::Ascending);
}

namespace {

// Both support endpoints take the same body; only the status of the answer counts.
std::expected<void, ApiError> post_support_message(
    const ApiClient& api, std::string_view path, std::string_view token, std::string_view message,
    const std::vector<SupportAttachment>& attachments, std::string_view app_version,
    std::string_view device_model) {
    return fetch_ok(
        api, post_request(std::string(path), token,
                          support_message_body(message, attachments, app_version, device_model)));
}

}  // namespace

std::expected<void, ApiError> api_support_message(const ApiClient& api, std::string_view token,
                                                  std::string_view message,
                                                  const std::vector<SupportAttachment>& attachments,
                                                  std::string_view app_version,
                                                  std::string_view device_model) {
    return post_support_message(api, "/support/messages", token, message, attachments, app_version,
                                device_model);
}

std::expected<void, ApiError> api_support_upsert(const ApiClient& api, std::string_view token,
                                                 std::string_view message,
                                                 const std::vector<SupportAttachment>& attachments,
                                                 std::string_view app_version,
                                                 std::string_view device_model) {
    // The reply describes the ticket, which nothing here needs.
    return post_support_message(api, "/support/upsert", token, message, attachments, app_version,
                                device_model);
}

std::expected<std::size_t, std::string> send_support_message(const ApiClient& api,
                                                             SessionStore& store,
                                                             std::string_view message,
                                                             bool attach_logs,
                                                             const SupportSendOptions& options) {
    std::vector<SupportAttachment> attachments;
    std::string text(message);

    if (attach_logs) {
        const std::vector<SupportUploadFile> files = collect_upload();
        std::size_t bytes = 0;
        for (const auto& f : files) bytes += f.content.size();
        common::write_log_line(
            "app", fmt::format("support: uploading {} log files ({} bytes)", files.size(), bytes));
        if (!files.empty()) {
            auto uploaded = call_authorized(api, store, [&](const std::string& token) {
                return api_support_upload(api, token, files, options.upload_timeout);
            });
            if (uploaded) {
                attachments = std::move(uploaded->files);
                common::write_log_line(
                    "app", fmt::format("support: upload ok, {} attachments", attachments.size()));
            } else {
                common::write_log_line(
                    "app", fmt::format("support: upload FAILED ({}) — fallback to inline tail",
                                       uploaded.error()));
                // Read after the lines above, so the app section ends with them.
                const std::string sections = inline_sections();
                if (!sections.empty()) text += std::string(kInlineHeader) + sections;
            }
        }
    }

    // Any failure of the ticket question counts as no ticket: the upsert then creates or finds it.
    auto ticket = call_authorized(
        api, store, [&](const std::string& token) { return api_support_ticket(api, token); });
    const bool has_ticket = ticket && ticket->ticket.has_value();

    auto sent = call_authorized(api, store, [&](const std::string& token) {
        return has_ticket ? api_support_message(api, token, text, attachments, common::kAppVersion,
                                                options.device_model)
                          : api_support_upsert(api, token, text, attachments, common::kAppVersion,
                                               options.device_model);
    });
    if (!sent) {
        common::write_log_line("app", fmt::format("support: send FAILED: {}", sent.error()));
        return std::unexpected(std::move(sent.error()));
    }
    common::write_log_line("app",
                           fmt::format("support: sent ok ({} attachments)", attachments.size()));
    return attachments.size();
}

}  // namespace velka::api
