/*
 * Checks how the updater's endpoint list is made and which list wins when a step fails. A fake
 * facility hands out builders that refuse or fail on demand, and the updater they build does
 * nothing but report its endpoints, so that list shows which path was taken. The tests go from the
 * pure URL list, through the fallback with given URLs, to the whole path starting from an app
 * handle.
 */
#include "velka/core/updates/ota_updater.hpp"

#include <gtest/gtest.h>

#include "test_app.hpp"

namespace velka::core {
namespace {

// What a fake updater reports when its builder never accepted a list. It differs from the
// candidate URLs in the tests, so a fallback is visible in the result.
const std::vector<std::string> kConfigured = {"https://configured.example/win-update"};

// The facility as the framework's updater would behave, with scripted refusals.
class FakeFacility final : public UpdaterFacility {
  public:
    // The three switches are read when a builder is used, not when it is created, and they apply
    // to all builders of this facility.
    bool refuse_endpoints = false;
    bool fail_custom_build = false;
    bool fail_configured_build = false;
    int builders = 0;

    std::unique_ptr<UpdaterBuilder> builder() override {
        ++builders;
        // Each call gives a builder with no list set. It refers back to this facility, which must
        // outlive it.
        return std::make_unique<Builder>(*this);
    }

  private:
    struct Built final : Updater {
        std::vector<std::string> urls;
        const std::vector<std::string>& endpoints() const override { return urls; }
        // Only the endpoints matter here.
        std::expected<std::optional<UpdateOffer>, std::string> check() override {
            return std::nullopt;
        }
        std::expected<std::unique_ptr<DownloadedUpdate>, std::string> download(
            const UpdateOffer&, const DownloadObserver&) override {
            return std::unexpected("not here");
        }
        std::expected<void, std::string> install(const DownloadedUpdate&) override {
            return std::unexpected("not here");
        }
    };
    struct Builder final : UpdaterBuilder {
        explicit Builder(FakeFacility& f) : f(f) {}
        std::expected<void, std::string> set_endpoints(std::vector<std::string> u) override {
            // A refusal leaves `urls` and `custom` untouched, so build() on the same builder would
            // still give the configured list.
            if (f.refuse_endpoints) return std::unexpected("refused");
            urls = std::move(u);
            custom = true;
            return {};
        }
        std::expected<std::unique_ptr<Updater>, std::string> build() override {
            // Each switch affects one path only: with fail_custom_build alone, a builder that
            // accepted a list fails and a fresh one succeeds.
            if (custom ? f.fail_custom_build : f.fail_configured_build)
                return std::unexpected("no public key configured");
            auto built = std::make_unique<Built>();
            // The list is copied, so the updater doesn't depend on the builder that made it.
            built->urls = custom ? urls : kConfigured;
            return built;
        }
        FakeFacility& f;
        std::vector<std::string> urls;
        // Set by any accepted list, even an empty one, and never cleared. After that, this builder
        // can't return to the configured endpoint.
        bool custom = false;
    };
};

TEST(OtaUpdaterTest, EndpointsFollowTheCandidateOrder) {
    // Each URL is origin, prefix, "/win-update?current=" and version. The second call passes an
    // empty prefix, which adds no extra slash.
    const auto urls = update_endpoints(
        {"https://a.example", "https://b.example", "https://c.example", "https://d.example"},
        "/api/v1/velka", "0.2.32");
    EXPECT_EQ(urls, (std::vector<std::string>{
                        "https://a.example/api/v1/velka/win-update?current=0.2.32",
                        "https://b.example/api/v1/velka/win-update?current=0.2.32",
                        "https://c.example/api/v1/velka/win-update?current=0.2.32",
                        "https://d.example/api/v1/velka/win-update?current=0.2.32"}));

    // An origin that yields no URL is skipped; the others keep their order.
    EXPECT_EQ(update_endpoints({"https://a.example", "https://bad host", "", "https://d.example"},
                               "", "0.2.32"),
              (std::vector<std::string>{"https://a.example/win-update?current=0.2.32",
                                        "https://d.example/win-update?current=0.2.32"}));
}

TEST(OtaUpdaterTest, FallsBackToTheConfiguredEndpoint) {
    const std::vector<std::string> mine = {"https://a.example/win-update?current=0.2.32"};
    struct Case {
        const char* what;
        std::vector<std::string> urls;
        bool refuse_endpoints, fail_custom_build, fail_configured_build;
        std::optional<std::vector<std::string>> endpoints;  // nothing: the error is replied
    };
    // When the build with candidates fails, its builder already has `custom` set, so kConfigured
    // can only come from another builder. With no candidate URL, an accepted empty list would give
    // no endpoints at all, so kConfigured shows that none was used.
    const Case cases[] = {
        {"candidates", mine, false, false, false, mine},
        {"no candidate URL", {}, false, false, false, kConfigured},
        {"endpoints refused", mine, true, false, false, kConfigured},
        {"build with candidates failed", mine, false, true, false, kConfigured},
        {"nothing builds", mine, false, true, true, std::nullopt},
    };
    for (const auto& c : cases) {
        FakeFacility facility;
        facility.refuse_endpoints = c.refuse_endpoints;
        facility.fail_custom_build = c.fail_custom_build;
        facility.fail_configured_build = c.fail_configured_build;
        auto updater = build_updater_on(facility, c.urls);
        // Must stop the test on a mismatch, because the next branch dereferences c.endpoints
        // whenever an updater exists.
        ASSERT_EQ(updater.has_value(), c.endpoints.has_value()) << c.what;
        if (updater) {
            EXPECT_EQ((*updater)->endpoints(), *c.endpoints) << c.what;
        } else {
            EXPECT_EQ(updater.error(), "no public key configured") << c.what;
        }
    }
}

TEST(OtaUpdaterTest, AsksTheClientsOrigins) {
    testing::TestApp t;
    FakeFacility facility;
    auto a = t.handle();
    // The same handle as the test app's, with only the facility replaced, so the origin, prefix
    // and version in the expected URL come from the app and not from this test's input.
    AppHandle app{a.state,     a.events, a.window,  a.tasks,  a.processes,
                  a.autostart, facility, a.process, a.tunnel, a.traffic};
    auto updater = build_ota_updater(app);
    ASSERT_TRUE(updater.has_value()) << updater.error();
    EXPECT_EQ((*updater)->endpoints(),
              (std::vector<std::string>{
                  "https://api.velka-vpn.example/api/v1/velka/win-update?current=0.2.32"}));
}

}  // namespace
}  // namespace velka::core
