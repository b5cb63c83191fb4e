#pragma once

// The support chat: the user's ticket and its rating, the chat's messages, log files uploaded as
// attachments, a message posted into the ticket or sent to the ticket endpoint. Each request sends
// the session token as bearer.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "velka/api/client.hpp"
#include "velka/api/error.hpp"
#include "velka/api/records/support.hpp"

namespace velka::api {

// GET /support/ticket.
std::expected<SupportTicketResp, ApiError> api_support_ticket(const ApiClient& api,
                                                              std::string_view token);

// GET /support/messages.
std::expected<SupportMessagesResp, ApiError> api_support_messages(const ApiClient& api,
                                                                  std::string_view token);

// POST /support/rate {"rating":N}; the rating is sent as given, without a range check.
std::expected<void, ApiError> api_support_rate(const ApiClient& api, std::string_view token,
                                               std::int64_t rating);

// One file of an upload, its content sent unchanged.
struct SupportUploadFile {
    std::string file_name;
    std::string content;
};

// Log uploads may be large; they get their own whole-request time-out.
inline constexpr std::chrono::milliseconds kSupportUploadTimeout{90000};

// POST /support/upload as multipart/form-data, one part "file" per entry in order.
std::expected<SupportUploadResp, ApiError> api_support_upload(
    const ApiClient& api, std::string_view token, const std::vector<SupportUploadFile>& files,
    std::chrono::milliseconds timeout = kSupportUploadTimeout);

// The body of a support message: {"appVersion","attachments","deviceModel","message","platform"}
// with every object's keys in ascending order.
std::string support_message_body(std::string_view message,
                                 const std::vector<SupportAttachment>& attachments,
                                 std::string_view app_version, std::string_view device_model);

// POST /support/messages into the user's existing ticket; any 2xx is success.
std::expected<void, ApiError> api_support_message(const ApiClient& api, std::string_view token,
                                                  std::string_view message,
                                                  const std::vector<SupportAttachment>& attachments,
                                                  std::string_view app_version,
                                                  std::string_view device_model);

// POST /support/upsert when no ticket is known. Any 2xx is success: the backend has taken the
// message, whatever its reply body holds, and reporting a failure would make the user send it
// again.
std::expected<void, ApiError> api_support_upsert(const ApiClient& api, std::string_view token,
                                                 std::string_view message,
                                                 const std::vector<SupportAttachment>& attachments,
                                                 std::string_view app_version,
                                                 std::string_view device_model);

}  // namespace velka::api
