/*
 * Copies support attachments field by field into message attachments, in the same order, leaving
 * the caller's list untouched.
 */
#include "velka/api/records/support.hpp"

namespace velka::api {

std::vector<MessageAttachment> message_attachments(
    const std::vector<SupportAttachment>& attachments) {
    std::vector<MessageAttachment> out;
    out.reserve(attachments.size());
    for (const SupportAttachment& a : attachments) {
        out.push_back({a.file_id, a.file_name, a.file_size, a.file_type, a.mime_type, a.url});
    }
    return out;
}

}  // namespace velka::api
