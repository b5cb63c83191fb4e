/*
 * Reshapes decoded backend replies into row and reply records, moving strings out of arguments
 * that are taken by value. to_kind_rows runs on the output of to_service_rows, so a change to the
 * service filter or the default name reaches both lists. Row order follows input order.
 */
#include "velka/api/records/subscription.hpp"

#include <utility>

namespace velka::api {

AccountStateReply to_account_state(Subscription s) {
    return {std::move(s)};
}

std::vector<ServiceRow> to_service_rows(std::vector<UserService> services) {
    std::vector<ServiceRow> rows;
    for (UserService& s : services) {
        // Only an absent category drops a service; an empty one is still a service.
        if (!s.category) continue;
        // A missing name becomes kDefaultServiceName, while a name that is present but empty stays
        // empty.
        rows.push_back({std::move(*s.category),
                        s.name ? std::move(*s.name) : std::string(kDefaultServiceName),
                        s.user_service_id, std::move(s.expire), std::move(s.status)});
    }
    return rows;
}

std::vector<KindRow> to_kind_rows(std::vector<UserService> services) {
    std::vector<KindRow> rows;
    for (ServiceRow& r : to_service_rows(std::move(services))) {
        // The expiry and status that to_service_rows also filled in are dropped here.
        rows.push_back({std::move(r.category), std::move(r.name), r.user_service_id});
    }
    return rows;
}

std::vector<TariffRow> to_tariff_rows(std::vector<Tariff> tariffs) {
    std::vector<TariffRow> rows;
    rows.reserve(tariffs.size());
    for (Tariff& t : tariffs) rows.push_back({std::move(t)});
    return rows;
}

StateReply to_state_reply(TrialStartResponse trial) {
    return {std::move(trial.state), std::move(trial.error)};
}

}  // namespace velka::api
