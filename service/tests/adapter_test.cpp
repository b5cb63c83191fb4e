/*
 * Tests reading a link's traffic counters and deleting a leftover link. The fixture builds a
 * folder tree shaped like /sys/class/net in a temporary folder and the tests pass its root in,
 * while commands go to a fake runner that records them, so no real network device is touched.
 */
#include "velka/service/adapter.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>

#include "velka/platform/paths.hpp"
#include "velka/platform/testing/fake_process_runner.hpp"
#include "velka/test_support/temp_dir.hpp"

namespace {

class FakeSysClassNet : public ::testing::Test {
  protected:
    // The counters are taken as text so that a test can also write malformed or empty ones.
    void add_link(const std::string& name, const std::string& rx, const std::string& tx) {
        const auto stats = root_ / name / "statistics";
        std::filesystem::create_directories(stats);
        std::ofstream(stats / "rx_bytes") << rx;
        std::ofstream(stats / "tx_bytes") << tx;
    }

    velka::test::TempDir tmp_;
    // Initialised from tmp_, so it must stay declared after it.
    const std::filesystem::path root_ = tmp_.path;
};

TEST_F(FakeSysClassNet, CountersOfTheNamedLinkOrZero) {
    add_link("VelkaVPN", "18446744073709551615\n", "42\n");
    add_link("bad", "12x\n", "1\n");
    add_link("empty", "", "");
    struct Case {
        const char* name;
        std::uint64_t rx, tx;
    };
    // The first value is the largest 64-bit one. For "bad" only rx is malformed, yet tx is
    // expected as 0 too, not 1.
    const Case cases[] = {
        {"VelkaVPN", 18446744073709551615ull, 42},
        {"missing", 0, 0},
        {"bad", 0, 0},
        {"empty", 0, 0},
        {"../VelkaVPN", 0, 0},
    };
    for (const auto& c : cases) {
        const auto counters = velka::service::read_adapter_counters(c.name, root_);
        EXPECT_EQ(counters.rx_bytes, c.rx) << c.name;
        EXPECT_EQ(counters.tx_bytes, c.tx) << c.name;
    }
}

TEST_F(FakeSysClassNet, LeftoverLinkIsDeletedOnlyWhenPresent) {
    const velka::test::TempDir svc;
    ::setenv("VELKA_SERVICE_DIR", svc.path.c_str(), 1);
    // The runs add up over both calls, so the single run expected below comes from the second.
    velka::platform::FakeProcessRunner runner;
    velka::service::remove_leftover_adapter(runner, "VelkaVPN", root_);
    EXPECT_TRUE(runner.runs().empty());
    add_link("VelkaVPN", "0", "0");
    velka::service::remove_leftover_adapter(runner, "VelkaVPN", root_);
    ASSERT_EQ(runner.runs().size(), 1u);
    EXPECT_EQ(runner.runs()[0], (std::vector<std::string>{"ip", "link", "delete", "VelkaVPN"}));
    std::ifstream log(velka::platform::log_dir_for("service") / "service.log");
    const std::string text{std::istreambuf_iterator<char>(log), {}};
    EXPECT_NE(text.find("wintun: removed leftover adapter 'VelkaVPN'"), std::string::npos) << text;
    ::unsetenv("VELKA_SERVICE_DIR");
}

}  // namespace
