// What ota_install tells the page while a download runs, with the transfer fed by a stand-in
// updater.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <future>
#include <optional>
#include <vector>

#include "test_app.hpp"
#include "velka/core/commands.hpp"

namespace velka::core {
namespace {

// The getters return references to its own members, so what they return lives only as long as the
// package. FedUpdater::install ignores its argument, so the fed side never opens this path.
struct FedPackage final : DownloadedUpdate {
    std::filesystem::path path = "/nonexistent/velka-vpn-0.2.33.deb";
    std::string sig = "sig", ver = "0.2.33";
    const std::filesystem::path& package() const override { return path; }
    const std::string& signature() const override { return sig; }
    const std::string& version() const override { return ver; }
};

// Offers 0.2.33 and feeds `pieces` with `total` to the download's observer.
class FedUpdater final : public Updater, public UpdaterBuilder, public UpdaterFacility {
  public:
    // Sizes of the single pieces, not running totals: 100, 200, 50 must reach the page as 100,
    // 300, 350.
    std::vector<std::uint64_t> pieces;
    // Passed unchanged with each piece. When empty, the page's event carries "total":null.
    std::optional<std::uint64_t> total;
    // Grows over the life of this object, so it keeps counting when one updater is used for two
    // runs.
    int installs = 0;

    const std::vector<std::string>& endpoints() const override { return endpoints_; }
    std::expected<std::optional<UpdateOffer>, std::string> check() override {
        return UpdateOffer{.version = "0.2.33", .current = "0.2.32"};
    }
    std::expected<std::unique_ptr<DownloadedUpdate>, std::string> download(
        const UpdateOffer&, const DownloadObserver& observer) override {
        // The observer is called synchronously, in list order, and on_complete comes once after
        // the last piece, even if there are no pieces. All progress is therefore reported before
        // the package is returned.
        for (auto piece : pieces) observer.on_piece(piece, total);
        observer.on_complete();
        return std::make_unique<FedPackage>();
    }
    std::expected<void, std::string> install(const DownloadedUpdate&) override {
        ++installs;
        return {};
    }
    // Accepts any list and drops it, so endpoints() keeps returning endpoints_ whatever the
    // command asks for.
    std::expected<void, std::string> set_endpoints(std::vector<std::string>) override { return {}; }
    std::expected<std::unique_ptr<Updater>, std::string> build() override {
        // The caller will delete what it gets, while this object sits on the test's stack. Handing
        // out a small wrapper keeps `this` out of a unique_ptr and lets the test read `installs`
        // afterwards.
        return std::unique_ptr<Updater>(new Forward(*this));
    }
    std::unique_ptr<UpdaterBuilder> builder() override {
        return std::unique_ptr<UpdaterBuilder>(new ForwardBuilder(*this));
    }

  private:
    // The command owns what it builds; these hand every call to the one fed updater.
    struct Forward final : Updater {
        explicit Forward(FedUpdater& f) : f(f) {}
        const std::vector<std::string>& endpoints() const override { return f.endpoints(); }
        std::expected<std::optional<UpdateOffer>, std::string> check() override {
            return f.check();
        }
        std::expected<std::unique_ptr<DownloadedUpdate>, std::string> download(
            const UpdateOffer& o, const DownloadObserver& obs) override {
            return f.download(o, obs);
        }
        std::expected<void, std::string> install(const DownloadedUpdate& u) override {
            return f.install(u);
        }
        // A plain reference, so the FedUpdater must outlive each wrapper made from it.
        FedUpdater& f;
    };
    struct ForwardBuilder final : UpdaterBuilder {
        explicit ForwardBuilder(FedUpdater& f) : f(f) {}
        std::expected<void, std::string> set_endpoints(std::vector<std::string> u) override {
            return f.set_endpoints(std::move(u));
        }
        std::expected<std::unique_ptr<Updater>, std::string> build() override { return f.build(); }
        FedUpdater& f;
    };
    std::vector<std::string> endpoints_{"https://updates.example/"};
};

// Runs one ota_install to its end in a fresh TestApp and returns what the recorder saw, in order.
// The restart count and the recorded events start anew on each call; only `fed` carries state from
// one call to the next.
std::vector<std::string> install_events(FedUpdater& fed) {
    testing::TestApp t;
    // No service listens here: the shutdown fails and the install goes on.
    ::setenv("VELKA_SOCKET_PATH", (t.dir.path / "no-service.sock").c_str(), 1);
    // Filled by position, so the order must match the fields of AppHandle. The recorder fills two
    // neighbouring slots, which puts what both receive into one sequence.
    AppHandle app{*t.state,
                  t.recorder,
                  t.recorder,
                  t.tasks,
                  t.runner,
                  *t.autostart,
                  fed,
                  t.restarts,
                  t.background->tunnel(),
                  t.background->traffic()};
    // Stays empty until the command replies, so a command that never replies fails the comparison
    // below.
    std::optional<CommandResult> reply;
    const CommandTable table = build_command_table();
    EXPECT_TRUE(table.dispatch(app, "ota_install", common::json::Value::Object{},
                               [&](CommandResult r) { reply = std::move(r); }));
    // The queued work runs here, while the socket variable is still set and `reply`, captured by
    // reference, is still alive.
    t.tasks.run_all();
    ::unsetenv("VELKA_SOCKET_PATH");
    EXPECT_EQ(reply, CommandResult("null"));
    EXPECT_EQ(t.restarts.count(), 1);
    return t.recorder.seen();
}

// The events carry sums: 100, then 100 + 200 = 300, then 300 + 50 = 350. The installing event
// comes last, with null as its payload.
TEST(OtaProgressTest, OneRunningTotalPerPieceThenInstalling) {
    FedUpdater fed;
    fed.pieces = {100, 200, 50};
    fed.total = 350;
    EXPECT_EQ(install_events(fed), (std::vector<std::string>{
                                       R"(event ota://progress {"downloaded":100,"total":350})",
                                       R"(event ota://progress {"downloaded":300,"total":350})",
                                       R"(event ota://progress {"downloaded":350,"total":350})",
                                       "event ota://installing null",
                                   }));
    // Checked before the second run, which raises the same counter again.
    EXPECT_EQ(fed.installs, 1);

    // The pieces stay as they were, so only the unknown total differs. A sum kept from the first
    // run would make the first event 450 instead of 100.
    fed.total.reset();
    EXPECT_EQ(install_events(fed), (std::vector<std::string>{
                                       R"(event ota://progress {"downloaded":100,"total":null})",
                                       R"(event ota://progress {"downloaded":300,"total":null})",
                                       R"(event ota://progress {"downloaded":350,"total":null})",
                                       "event ota://installing null",
                                   }))
        << "each install counts from 0";
}

}  // namespace
}  // namespace velka::core
