#pragma once

// The updater facility of this build: updaters that know their manifest addresses. Without a
// configured list they ask the context's endpoint.

#include <string>

#include "velka/core/updates/ota_updater.hpp"

namespace velka::app {

class ConfiguredUpdaterFacility final : public core::UpdaterFacility {
  public:
    explicit ConfiguredUpdaterFacility(std::string configured_endpoint)
        : configured_endpoint_(std::move(configured_endpoint)) {}
    std::unique_ptr<core::UpdaterBuilder> builder() override;

  private:
    std::string configured_endpoint_;
};

}  // namespace velka::app
