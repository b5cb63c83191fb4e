#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "velka/api/session.hpp"

namespace velka::api::testing {

// The client's token slot and credential entries, in memory. `Store` is the store interface the
// code under test takes (`SessionStore` or one derived from it).
template <class Store = SessionStore>
class MemorySessionStore : public Store {
  public:
    explicit MemorySessionStore(std::string material = "velka-windows-test")
        : material_(std::move(material)) {}

    std::optional<std::string> slot;
    std::optional<StoredLogin> login;
    std::optional<std::string> device_token;

    std::optional<std::string> token() const override { return slot; }
    void set_token(std::optional<std::string> t) override { slot = std::move(t); }
    std::optional<StoredLogin> load_credentials() override { return login; }
    void save_device_token(std::string_view t) override { device_token = std::string(t); }
    void delete_device_token() override { device_token.reset(); }
    void delete_credentials() override { login.reset(); }
    std::string device_material() override { return material_; }

  private:
    std::string material_;
};

}  // namespace velka::api::testing
