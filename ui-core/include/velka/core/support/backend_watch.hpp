#pragma once

// The main screen's periodic questions to the backend (new support replies, a developer's reply,
// new notifications), asked here rather than by the page: the page's own timers woke its web
// process every few seconds for answers that were nearly always the same, and those wakes were
// most of what a hidden client cost. The watch asks on the same periods, while a session is held,
// and tells the page an answer only when it differs from the last one told since sign-in; the page
// decides what is news, as it did with its own polls. The page still asks itself at start and on
// focus. The background (background_work.hpp) asks each question on its period.
//
// Lock: ask_lock_ makes one question asked at a time, since they share the session they were told
// in.

#include <chrono>
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velka::core {

struct AppState;
class EventEmitter;

// One question: its event, its period, and the asking, which answers the event's payload or
// nothing when the backend could not be asked.
struct BackendQuestion {
    std::string event;
    std::chrono::milliseconds period;
    std::function<std::optional<std::string>()> ask;
};

struct BackendWatchEnvironment {
    std::vector<BackendQuestion> questions{};
    // The session token held, if any: without one nothing is asked (a question would otherwise
    // sign in silently with a stored login the user signed out of); a new one (another sign-in)
    // starts the answers told afresh.
    std::function<std::optional<std::string>()> session_token{};
    std::function<void(std::string_view event, std::string_view payload)> emit{};
};

class BackendWatch {
  public:
    explicit BackendWatch(BackendWatchEnvironment env);
    BackendWatch(const BackendWatch&) = delete;
    BackendWatch& operator=(const BackendWatch&) = delete;

    const std::vector<BackendQuestion>& questions() const { return env_.questions; }

    // Asks question `index` once and emits its answer when it differs from the last one told (the
    // first answer of a session is always told). Signed out, it asks nothing and forgets what was
    // told. Returns whether it emitted.
    bool ask(std::size_t index);

  private:
    BackendWatchEnvironment env_;
    // Under ask_lock_: the session the answers were told in, and the last answer told per
    // question.
    std::mutex ask_lock_;
    std::optional<std::string> session_;
    std::vector<std::optional<std::string>> told_;
};

// The questions of the main screen and their periods: "support:messages" every 20 s (the rows of
// `support_messages`), "support:replies" every 60 s (the reply of `feedback_mine`),
// "notifications:last" every 30 s ({"last_id":N}: the page then asks from its own read mark).
BackendWatchEnvironment backend_watch_environment(AppState& state, EventEmitter& events);

}  // namespace velka::core
