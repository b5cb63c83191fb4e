/*
 * Keeps the queue of unsent reports as one JSON file next to the log folder, and builds the log
 * text that a report can carry. A change loads the file, edits the list in memory and stores it
 * again, all under one mutex, so changes within the process do not overwrite each other. An
 * unreadable file counts as an empty queue for readers, and is renamed before a new one takes its
 * place.
 */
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
    // Only a clear "does not exist" gives an empty queue. If the check itself fails, the read
    // below decides.
    if (!std::filesystem::exists(path, ec) && !ec) return std::vector<PendingFeedback>{};
    auto bytes = platform::read_file(path, kMaxQueueFile);
    if (!bytes) return std::nullopt;
    auto queue = json::decode<std::vector<PendingFeedback>>(*bytes);
    if (!queue) return std::nullopt;
    return std::move(*queue);
}

// Reports that cannot be decoded are kept under another name instead of being replaced.
bool move_aside_if_unreadable(const std::filesystem::path& path) {
    // An absent file also passes, since load gives an empty queue for it and there is nothing to
    // move.
    if (load(path)) return true;
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count();
    auto aside = path;
    // Appended to the full name, as in "pending_feedback.json.bad-" and the milliseconds, so that
    // files set aside at different times do not replace each other.
    aside += fmt::format(".bad-{}", ms);
    std::error_code ec;
    std::filesystem::rename(path, aside, ec);
    return !ec;
}

void store(const std::filesystem::path& path, const std::vector<PendingFeedback>& queue) {
    // If the unreadable file cannot be renamed, nothing is written and it stays in place.
    if (!move_aside_if_unreadable(path)) return;
    std::error_code ec;
    // An empty queue is stored as no file at all, which load reads back as empty.
    if (queue.empty()) {
        std::filesystem::remove(path, ec);
    } else {
        (void)platform::write_file_atomic(path, json::encode(queue), 0600);
    }
}

}  // namespace

std::filesystem::path pending_feedback_path() {
    const auto logs = common::logs_dir();
    const auto parent = logs.parent_path();
    // With logs in "data/logs" the file is "data/pending_feedback.json". A bare "logs" has no
    // parent, so the file goes inside it.
    return (parent.empty() ? logs : parent) / "pending_feedback.json";
}

// Takes no lock: the file is replaced whole, so a reader does not see a half-written queue.
std::vector<PendingFeedback> read_pending_feedback() {
    return load(pending_feedback_path()).value_or(std::vector<PendingFeedback>{});
}

void write_pending_feedback(const std::vector<PendingFeedback>& queue) {
    std::lock_guard lock(queue_mutex());
    store(pending_feedback_path(), queue);
}

// The mutex is held while change runs and is not recursive, so change must not call this function
// or write_pending_feedback.
void update_pending_feedback(const std::function<void(std::vector<PendingFeedback>&)>& change) {
    std::lock_guard lock(queue_mutex());
    const auto path = pending_feedback_path();
    auto queue = load(path).value_or(std::vector<PendingFeedback>{});
    change(queue);
    store(path, queue);
}

std::string support_log_bundle() {
    struct Section {
        std::string_view log;
        std::size_t bytes;
    };
    // The tails asked for add up to 52000 bytes, with most of it given to the singbox log.
    static constexpr Section kSections[] = {{"app", 8000}, {"service", 8000}, {"singbox", 36000}};
    std::string bundle;
    for (const auto& s : kSections) {
        const std::string tail = common::read_log_tail(s.log, s.bytes);
        std::string text(common::trim_white_space(tail));
        // An empty log keeps its section with this note, so the reader can tell that it was looked
        // for.
        if (text.empty()) text = "(файл пуст или отсутствует — туннель не запускался)";
        bundle += fmt::format("\n===== {}.log =====\n{}\n", s.log, text);
    }
    return bundle;
}

}  // namespace velka::core
