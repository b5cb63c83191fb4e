/*
 * Decides which user sing-box runs as. The constructor collects the candidates, own() claims one
 * and keeps the claim, and for_config() chooses between it and the served user. Both methods take
 * lock_, because they share claim_.
 */
#include "velka/service/singbox_users.hpp"

#include <fmt/format.h>

#include "velka/service/service_log.hpp"

namespace velka::service {

SingboxUsers::SingboxUsers(std::optional<platform::UserId> served,
                           std::optional<platform::UserId> package_user) {
    // Root is left out: for uid 0 served_ stays empty, and rules by program then get the claimed
    // user.
    if (served && *served != 0) served_ = platform::identity_of(*served);
    if (package_user && *package_user != 0)
        candidates_.push_back({platform::identity_of(*package_user), true});
    for (platform::UserId uid = kSingboxUidFirst; uid < kSingboxUidFirst + kSingboxUidCount; ++uid)
        candidates_.push_back({{uid, uid, {}}, false});
}

std::expected<platform::Identity, std::string> SingboxUsers::own() {
    std::lock_guard guard(lock_);
    // A claim is checked again on each call; one that fails is dropped and a new one made below.
    if (claim_) {
        auto unshared = claim_->check();
        if (unshared) return claim_->user();
        warn_service(fmt::format("sing-box: its user is given up: {}", unshared.error()));
        claim_.reset();
    }
    auto claimed = platform::claim_user(std::filesystem::path(kSingboxUidClaims), candidates_);
    if (!claimed) return std::unexpected(fmt::format("no user of its own: {}", claimed.error()));
    claim_.emplace(std::move(*claimed));
    log_service(fmt::format("sing-box: its own user is uid {}", claim_->user().uid));
    return claim_->user();
}

std::expected<SingboxIdentity, std::string> SingboxUsers::for_config(bool finds_programs) {
    std::lock_guard guard(lock_);
    if (finds_programs && served_) return SingboxIdentity{*served_, false};
    // Nothing is claimed here, so own() has to succeed first.
    if (!claim_) return std::unexpected(std::string("no user of its own"));
    return SingboxIdentity{claim_->user(), true};
}

}  // namespace velka::service
