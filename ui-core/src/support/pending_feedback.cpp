#include "velka/core/support/pending_feedback.hpp"

#include <fmt/format.h>

#include <chrono>
#include <mutex>
#include <optional>
#include <system_error>

#include "velka/common/json.hpp"
#include "velka/common/log_store.hpp"
#include "velka/common/white_space.hpp"
#include "velka/platform/atomic_file.hpp"
#include "velka/platform/os_error.hpp"

namespace velka::core {
namespace json = common::json;
namespace {

// At most 10 reports of a few kilobytes each; anything far larger is not our file.
constexpr std::size_t kMaxQueueFile = 16 * 1024 * 1024;

std::mutex& queue_mutex() {
    static std::mutex m;
    return m;
}

// nullopt: the file exists but cannot be read or decoded. An absent file is an empty queue.
std::optional<std::vector<PendingFeedback>> load(const std::filesystem::path& path) {
    std::error_code ec;
    if (!std::filesystem::exists(path, ec) && !ec) return std::vector<PendingFeedback>{};
    auto bytes = platform::read_file(path, kMaxQueueFile);
    if (!bytes) return std::nullopt;
    auto queue = json::decode<std::vector<PendingFeedback>>(*bytes);
    if (!queue) return std::nullopt;
    return std::move(*queue);
}

// Reports that cannot be decoded are kept under another name instead of being replaced.
std::expected<void, std::string> move_aside_if_unreadable(const std::filesystem::path& path) {
    if (load(path)) return {};
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count();
    auto aside = path;
    aside += fmt::format(".bad-{}", ms);
    std::error_code ec;
    std::filesystem::rename(path, aside, ec);
    if (ec) return std::unexpected(platform::os_error_text(ec.value()));
    return {};
}

std::expected<void, std::string> store(const std::filesystem::path& path,
                                       const std::vector<PendingFeedback>& queue) {
    if (auto aside = move_aside_if_unreadable(path); !aside) return aside;
    if (!queue.empty()) return platform::write_file_atomic(path, json::encode(queue), 0600);
    std::error_code ec;
    std::filesystem::remove(path, ec);
    if (ec) return std::unexpected(platform::os_error_text(ec.value()));
    return {};
}

}  // namespace

std::filesystem::path pending_feedback_path() {
    const auto logs = common::logs_dir();
    const auto parent = logs.parent_path();
    return (parent.empty() ? logs : parent) / "pending_feedback.json";
}

std::vector<PendingFeedback> read_pending_feedback() {
    return load(pending_feedback_path()).value_or(std::vector<PendingFeedback>{});
}

std::expected<void, std::string> write_pending_feedback(const std::vector<PendingFeedback>& queue) {
    std::lock_guard lock(queue_mutex());
    return store(pending_feedback_path(), queue);
}

std::expected<void, std::string> update_pending_feedback(
    const std::function<void(std::vector<PendingFeedback>&)>& change) {
    std::lock_guard lock(queue_mutex());
    const auto path = pending_feedback_path();
    auto queue = load(path).value_or(std::vector<PendingFeedback>{});
    change(queue);
    return store(path, queue);
}

std::string support_log_bundle() {
    struct Section {
        std::string_view log;
        std::size_t bytes;
    };
    static constexpr Section kSections[] = {{"app", 8000}, {"service", 8000}, {"singbox", 36000}};
    std::string bundle;
    for (const auto& s : kSections) {
        const std::string tail = common::read_log_tail(s.log, s.bytes);
        std::string text(common::trim_white_space(tail));
        if (text.empty()) text = "(файл пуст или отсутствует — туннель не запускался)";
        bundle += fmt::format("\n===== {}.log =====\n{}\n", s.log, text);
    }
    return bundle;
}

}  // namespace velka::core
