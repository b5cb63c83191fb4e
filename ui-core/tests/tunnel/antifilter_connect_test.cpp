// A configuration edited for the split mode "antifilter" with local rule sets, through the client's
// socket client to the real service and the stand-in sing-box: root runs sing-box on copies of the
// user's rule sets in its own folder, never on the files in the user's product folder.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include "velka/common/json.hpp"
#include "velka/core/service_link/pipe_client.hpp"
#include "velka/core/tunnel/blocklist.hpp"
#include "velka/core/tunnel/config_edits.hpp"
#include "velka/platform/testing/fake_host_resolver.hpp"
#include "velka/test_support/service_harness.hpp"

namespace velka::core {
namespace {

using common::ConnState;
using common::Request;
using common::Response;
using service::testing::ServiceHarness;

std::string slurp(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

TEST(AntifilterConnectTest, LocalRuleSetsReachSingBoxAsRootsOwnCopies) {
    ServiceHarness service;
    ASSERT_NO_FATAL_FAILURE(service.start());
    // The client's product folder is the one the harness made for it.
    ::setenv("LOCALAPPDATA", (service.root() / "client").c_str(), 1);
    ASSERT_TRUE(store_blocklist(*find_blocklist_source("itdog"), "Blocked.example\n"));
    ASSERT_TRUE(store_blocklist(*find_blocklist_source("af-ip"), "203.0.113.0/24\n"));
    ASSERT_TRUE(save_blocklist_sources({true, true, false}));

    ConfigEditor config(
        R"({"inbounds":[{"type":"tun"}],"outbounds":[{"type":"vless","tag":"p1",)"
        R"("server":"vpn.example"},{"type":"direct","tag":"direct"}],"route":{"final":"p1"},)"
        R"("fake_singbox":{"mode":"run"}})");
    platform::FakeHostResolver resolver;
    ASSERT_TRUE(
        apply_connect_edits(config, {.split_rules = decode_split_rules(R"({"mode":"antifilter"})"),
                                     .resolver = &resolver})
            .has_value());
    const std::string text = std::move(config).text();
    ASSERT_NE(text.find(rule_set_path("itdog").string()), std::string::npos) << text;

    PipeClientOptions options;
    options.socket_path = service.socket_path();
    auto reply = pipe_request_timeout({Request::Connect{text, "p1", false}}, options);
    ASSERT_TRUE(reply.has_value()) << reply.error();
    ASSERT_EQ(*reply, (Response{Response::State{ConnState::Connected, std::nullopt}}))
        << service.singbox_log();

    // sing-box read both lists as the refresh wrote them, from root's copies.
    const std::string log = service.singbox_log();
    EXPECT_NE(log.find(R"(rule-set itdog loaded: {"rules":[{"domain_suffix":["blocked.example"]}],)"
                       R"("version":2})"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find(R"(rule-set af-ip loaded: {"rules":[{"ip_cidr":["203.0.113.0/24"]}],)"),
              std::string::npos)
        << log;
    const std::string ran = slurp(service.service_dir() / "singbox-config.json");
    EXPECT_EQ(ran.find((service.root() / "client").string()), std::string::npos) << ran;
    EXPECT_NE(ran.find(service.inputs_dir().string()), std::string::npos) << ran;

    auto stopped = pipe_request_timeout({Request::Disconnect{}}, options);
    ASSERT_TRUE(stopped.has_value()) << stopped.error();
    ::unsetenv("LOCALAPPDATA");
}

}  // namespace
}  // namespace velka::core
