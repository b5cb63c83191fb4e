#pragma once

// `support_send`: one message into the support chat, with the app, service and sing-box log tails
// uploaded as attachments when asked (or put into the text when the upload fails).

#include <chrono>
#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include "velka/api/client.hpp"
#include "velka/api/requests/support.hpp"
#include "velka/api/session.hpp"
#include "velka/core/command_table.hpp"

namespace velka::core {

struct SupportSendOptions {
    // The operating-system text sent as "deviceModel".
    std::string device_model;
    std::chrono::milliseconds upload_timeout = api::kSupportUploadTimeout;
};

// Sends the message into the user's ticket, or to the ticket endpoint when none is known; each
// request is an authorized call. Answers the number of attachments sent, or the failure text of
// the send itself (a failed upload or ticket question only changes what is sent).
std::expected<std::size_t, CommandError> send_support_message(const api::ApiClient& api,
                                                              api::SessionStore& store,
                                                              std::string_view message,
                                                              bool attach_logs,
                                                              const SupportSendOptions& options);

}  // namespace velka::core
