/*
 * Counts the connections each user holds and admits a peer only while its uid is allowed and below
 * the per-user limit. An admitted uid is counted at once, so each success needs one matching
 * `release`. The lock covers the counts, the reap timing and the refusal log.
 */
#include "velka/service/admission.hpp"

#include <fmt/format.h>

#include "velka/common/service_texts.hpp"

namespace velka::service {

std::expected<platform::UserId, Admission::Refusal> Admission::admit(
    const std::expected<platform::PeerCredentials, std::string>& peer, const Reaper& reap,
    Clock::time_point now) {
    if (!peer || !access_.allows(peer->uid)) {
        const auto who = peer.value_or(platform::PeerCredentials{});
        auto line = fmt::format("pipe: refused client uid {} pid {}", who.uid, who.pid);
        std::lock_guard lock(lock_);
        return std::unexpected(
            Refusal{std::string(common::kAccessDenied), refusal_log_.admit(std::move(line), now)});
    }
    const platform::UserId uid = peer->uid;
    std::unique_lock lock(lock_);
    // A user at the limit sets off a reap at once if the last one found something, otherwise only
    // after the pause; this pacing is shared by all users.
    if (held_[uid] >= per_user_limit_ && (reaping_pays_ || now >= next_reap_)) {
        next_reap_ = now + pauses_.reap;
        // Unlocked so that a `release` can take the lock while the reap runs.
        lock.unlock();
        const bool found = reap(uid) > 0;
        lock.lock();
        reaping_pays_ = found;
    }
    // Looked up afresh: the count may have changed, or its entry been erased, while the lock was
    // free.
    auto& held = held_[uid];
    if (held >= per_user_limit_) {
        auto line = fmt::format("pipe: uid {} holds {} connections; more are refused", uid,
                                per_user_limit_);
        return std::unexpected(Refusal{std::string(common::kTooManyConnections),
                                       refusal_log_.admit(std::move(line), now)});
    }
    ++held;
    return uid;
}

void Admission::release(platform::UserId uid) {
    std::lock_guard guard(lock_);
    if (auto it = held_.find(uid); it != held_.end() && it->second > 0 && --it->second == 0)
        held_.erase(it);
}

std::size_t Admission::held(platform::UserId uid) const {
    std::lock_guard guard(lock_);
    const auto it = held_.find(uid);
    return it == held_.end() ? 0 : it->second;
}

}  // namespace velka::service
