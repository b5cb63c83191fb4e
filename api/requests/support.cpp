/*
 * Reads the support ticket and its messages, sends messages and ratings, and uploads files. A
 * message with files takes two steps, as api_support_upload sends the bytes and the message body
 * carries only attachment descriptions such as id, name and url. Both sending functions pass
 * through post_support_message, which gets its JSON from support_message_body, so the two
 * endpoints cannot drift apart in format. Replies to messages and ratings are reduced to success
 * or an ApiError.
 */
#include "velka/api/requests/support.hpp"

#include <utility>

#include "velka/api/request_frame.hpp"

namespace velka::api {

namespace {

// A rating of 5 is sent as {"rating":5}.
struct RatingBody {
    std::int64_t rating = 0;

    static constexpr std::string_view json_name = "RatingBody";
    static constexpr auto json_fields = std::make_tuple(json::field("rating", &RatingBody::rating));
};

// The body of a support message, with every object's keys in ascending byte order.
struct SupportMessageBody {
    // Member order is relied on by the positional initialiser in support_message_body. The
    // platform comes last so that the initialiser can leave it out and keep the default.
    std::string app_version;
    std::vector<MessageAttachment> attachments;
    std::string device_model;
    std::string message;
    // The backend serves this client as its Windows client; the support desk routes by it.
    std::string platform = "windows";

    static constexpr std::string_view json_name = "SupportMessageBody";
    // No field is marked omit_when_absent, so the set of keys is the same for a message with or
    // without attachments.
    static constexpr auto json_fields =
        std::make_tuple(json::field("appVersion", &SupportMessageBody::app_version),
                        json::field("attachments", &SupportMessageBody::attachments),
                        json::field("deviceModel", &SupportMessageBody::device_model),
                        json::field("message", &SupportMessageBody::message),
                        json::field("platform", &SupportMessageBody::platform));
};

}  // namespace

// Asks for the ticket itself; the conversation comes from api_support_messages.
std::expected<SupportTicketResp, ApiError> api_support_ticket(const ApiClient& api,
                                                              std::string_view token) {
    return fetch<SupportTicketResp>(api, get_request("/support/ticket", token));
}

std::expected<SupportMessagesResp, ApiError> api_support_messages(const ApiClient& api,
                                                                  std::string_view token) {
    return fetch<SupportMessagesResp>(api, get_request("/support/messages", token));
}

// The rating is sent as given, so any limits on its range are up to the caller or the backend.
std::expected<void, ApiError> api_support_rate(const ApiClient& api, std::string_view token,
                                               std::int64_t rating) {
    return fetch_ok(api, post_request("/support/rate", token, json::encode(RatingBody{rating})));
}

// Sends all files in a single multipart request. The caller chooses the time-out, since the time
// needed grows with the size of the files.
std::expected<SupportUploadResp, ApiError> api_support_upload(
    const ApiClient& api, std::string_view token, const std::vector<SupportUploadFile>& files,
    std::chrono::milliseconds timeout) {
    std::vector<FormPart> form;
    form.reserve(files.size());
    for (const SupportUploadFile& f : files) {
        // Each part uses the same field name, so two files give two parts called "file", told
        // apart by their file names. The generic content type avoids guessing the type from the
        // name or the bytes.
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

// Builds the text without sending anything, and has external linkage, unlike post_support_message,
// so the exact body can be had apart from a request.
std::string support_message_body(std::string_view message,
                                 const std::vector<SupportAttachment>& attachments,
                                 std::string_view app_version, std::string_view device_model) {
    // The order here is that of the struct, not of the parameters: version, attachments, device,
    // message. Three of these are strings, so the compiler would not notice two of them swapped.
    return json::encode(SupportMessageBody{std::string(app_version),
                                           message_attachments(attachments),
                                           std::string(device_model), std::string(message)});
}

namespace {

// Both support endpoints take the same body; only the status of the answer counts.
std::expected<void, ApiError> post_support_message(
    const ApiClient& api, std::string_view path, std::string_view token, std::string_view message,
    const std::vector<SupportAttachment>& attachments, std::string_view app_version,
    std::string_view device_model) {
    // The body is built in full before the request is sent, so the views passed in need to stay
    // valid only for the duration of this call.
    return fetch_ok(
        api, post_request(std::string(path), token,
                          support_message_body(message, attachments, app_version, device_model)));
}

}  // namespace

// Differs from api_support_upsert in the path alone; a new body field goes into SupportMessageBody
// and reaches both.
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

}  // namespace velka::api
