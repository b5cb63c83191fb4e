/*
 * Hands out updaters that carry a list of manifest addresses: the facility seeds a builder with
 * its configured endpoint, callers may replace that list, and the built updater keeps its own
 * copy.
 */
#include "gtk/configured_updater.hpp"

namespace velka::app {
namespace {

class ListUpdater final : public core::Updater {
  public:
    explicit ListUpdater(std::vector<std::string> endpoints) : endpoints_(std::move(endpoints)) {}
    const std::vector<std::string>& endpoints() const override { return endpoints_; }

  private:
    std::vector<std::string> endpoints_;
};

class ListUpdaterBuilder final : public core::UpdaterBuilder {
  public:
    explicit ListUpdaterBuilder(std::string configured) : endpoints_{std::move(configured)} {}
    std::expected<void, std::string> set_endpoints(std::vector<std::string> urls) override {
        // An empty list is refused before anything is assigned, so the previous addresses stay in
        // force.
        if (urls.empty()) return std::unexpected("updater: no endpoints");
        endpoints_ = std::move(urls);
        return {};
    }
    std::expected<std::unique_ptr<core::Updater>, std::string> build() override {
        // Copied, not moved, so the builder can build again.
        return std::make_unique<ListUpdater>(endpoints_);
    }

  private:
    std::vector<std::string> endpoints_;
};

}  // namespace

std::unique_ptr<core::UpdaterBuilder> ConfiguredUpdaterFacility::builder() {
    return std::make_unique<ListUpdaterBuilder>(configured_endpoint_);
}

}  // namespace velka::app
