#include "velka/service/request_handler.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <fstream>
#include <mutex>

#include "velka/platform/testing/fake_process_runner.hpp"
#include "velka/test_support/temp_dir.hpp"

namespace {

using velka::service::Answer;
using velka::service::FirewallPolicy;
using velka::service::LongWork;

struct CountingFirewall final : velka::service::Firewall {
    std::atomic<int> applied{0};
    std::expected<void, std::string> apply(FirewallPolicy) override {
        ++applied;
        return {};
    }
    std::expected<bool, std::string> blocked() override { return false; }
};

// A request that needs no tunnel operation is answered where its line was read; one that waits on
// the tunnel comes back as work and does nothing before the server runs it, so a status never
// queues behind a connect and a connect never holds a thread that quick requests need.
TEST(RequestLanes, QuickRequestsAnswerAtOnceAndTunnelOperationsWaitForTheirLane) {
    velka::test::TempDir tmp;
    // The service's log goes there too.
    ::setenv("VELKA_SERVICE_DIR", (tmp.path / "service").c_str(), 1);
    // A sing-box that could run, so that a connect gets as far as its configuration.
    std::filesystem::create_directories(tmp.path / "bin");
    std::ofstream(tmp.path / "bin" / "sing-box") << "";
    std::filesystem::permissions(tmp.path / "bin" / "sing-box", std::filesystem::perms(0755));
    ::setenv("VELKA_SINGBOX_DIR", (tmp.path / "bin").c_str(), 1);
    velka::platform::FakeProcessRunner runner;
    CountingFirewall firewall;
    velka::service::ManagerSettings settings;
    settings.service_dir = tmp.path / "service";
    settings.work_dir = tmp.path / "service" / "sing-box";
    settings.inputs_dir = tmp.path / "service" / "inputs";
    settings.sys_class_net = tmp.path / "net";
    velka::service::Manager manager(runner, firewall, settings);
    std::atomic<int> exits{0};
    const velka::service::RequestContext context{
        manager,
        [] {
            return velka::service::AdapterCounters{7, 9};
        },
        [&exits] { ++exits; },
    };

    struct Case {
        std::string line;
        bool long_work;
        std::string reply_start;
    };
    const Case cases[] = {
        {R"({"cmd":"ping"})", false, R"({"type":"pong")"},
        {R"({"cmd":"status"})", false, R"({"type":"state","state":"idle")"},
        {R"({"cmd":"stats"})", false, R"({"type":"stats","rx_bytes":7,"tx_bytes":9)"},
        {"", false, R"({"type":"error","message":"bad request: EOF while parsing a value)"},
        {R"({"cmd":"nope"})", false, R"({"type":"error","message":"bad request: )"},
        {R"({"cmd":"disconnect"})", true, R"({"type":"state","state":"idle")"},
        {R"({"cmd":"connect","config_json":"{","kill_switch":false})", true,
         R"({"type":"state","state":"error","error":"config: parse: )"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        const int applied_before = firewall.applied;
        Answer answer = velka::service::answer_request(c.line, context);
        ASSERT_EQ(std::holds_alternative<LongWork>(answer), c.long_work);
        // Deciding the lane touches nothing of the tunnel.
        EXPECT_EQ(firewall.applied, applied_before);
        const std::string reply =
            c.long_work ? std::get<LongWork>(answer)() : std::get<std::string>(answer);
        EXPECT_TRUE(reply.starts_with(c.reply_start)) << reply;
        if (c.long_work) {
            EXPECT_GT(firewall.applied, applied_before);
        }
    }
    EXPECT_EQ(exits, 0);
    ::unsetenv("VELKA_SERVICE_DIR");
    ::unsetenv("VELKA_SINGBOX_DIR");
}

}  // namespace
