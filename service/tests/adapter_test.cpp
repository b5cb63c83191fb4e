#include "velka/service/adapter.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>

#include "velka/platform/fake_process_runner.hpp"

namespace {

class FakeSysClassNet : public ::testing::Test {
  protected:
    void SetUp() override {
        char tmpl[] = "/tmp/velka-sysnet-XXXXXX";
        root_ = ::mkdtemp(tmpl);
    }
    void TearDown() override { std::filesystem::remove_all(root_); }

    void add_link(const std::string& name, const std::string& rx, const std::string& tx) {
        const auto stats = root_ / name / "statistics";
        std::filesystem::create_directories(stats);
        std::ofstream(stats / "rx_bytes") << rx;
        std::ofstream(stats / "tx_bytes") << tx;
    }

    std::filesystem::path root_;
};

TEST_F(FakeSysClassNet, CountersOfTheNamedLinkOrZero) {
    add_link("VelkaVPN", "18446744073709551615\n", "42\n");
    add_link("bad", "12x\n", "1\n");
    add_link("empty", "", "");
    struct Case {
        const char* name;
        std::uint64_t rx, tx;
    };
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
    char tmpl[] = "/tmp/velka-svc-XXXXXX";
    const std::filesystem::path svc = ::mkdtemp(tmpl);
    ::setenv("VELKA_SERVICE_DIR", svc.c_str(), 1);
    velka::platform::FakeProcessRunner runner;
    velka::service::remove_leftover_adapter(runner, "VelkaVPN", root_);
    EXPECT_TRUE(runner.runs().empty());
    add_link("VelkaVPN", "0", "0");
    velka::service::remove_leftover_adapter(runner, "VelkaVPN", root_);
    ASSERT_EQ(runner.runs().size(), 1u);
    EXPECT_EQ(runner.runs()[0], (std::vector<std::string>{"ip", "link", "delete", "VelkaVPN"}));
    ::unsetenv("VELKA_SERVICE_DIR");
    std::filesystem::remove_all(svc);
}

}  // namespace
