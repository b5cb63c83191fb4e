/*
 * Fetches the signed endpoint list once, without a bearer token, and hands it to the resolver,
 * which decides whether to take it. NoList means that no token could be read from a reply;
 * Rejected means that one came and was refused.
 */
#include "velka/api/endpoints_refresh.hpp"

#include "velka/api/request_frame.hpp"
#include "velka/common/json.hpp"
#include "velka/common/log_store.hpp"

namespace velka::api {

EndpointsRefresh refresh_endpoints_once(const ApiClient& api) {
    auto response = send_with_failover(
        api, get_request(Query("/config/endpoints").text("platform", "all"), kNoBearer));
    // expect_ok also fails on a 2xx reply whose body broke off, so a partial body is never parsed.
    if (!response || !expect_ok(*response)) return EndpointsRefresh::NoList;
    auto body = common::json::parse_value(response->http.body);
    if (!body) return EndpointsRefresh::NoList;
    const common::json::Value* token = body->find("token");
    if (token == nullptr || token->as_string() == nullptr) return EndpointsRefresh::NoList;

    const bool accepted = api.resolver->apply_signed_endpoints(*token->as_string());
    common::write_log_line("app", accepted
                                      ? "backend: endpoints list accepted"
                                      : "backend: endpoints list REJECTED (bad signature/exp)");
    return accepted ? EndpointsRefresh::Accepted : EndpointsRefresh::Rejected;
}

}  // namespace velka::api
