// The self-update commands against real parts: manifests from HTTPS test backends on the pinned
// backend origins, packages from another host over Web PKI, the real service on its own socket and
// a recording installer program.

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <openssl/sha.h>
#include <stdlib.h>

#include <chrono>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "backend_app.hpp"
#include "velka/api/web_client.hpp"
#include "velka/common/json.hpp"
#include "velka/core/commands.hpp"
#include "velka/core/updates/manifest_updater.hpp"
#include "velka/platform/process.hpp"
#include "velka/test_signer/test_signer.hpp"
#include "velka/test_support/dpkg_root.hpp"
#include "velka/test_support/service_harness.hpp"

namespace velka::core {
namespace {

using namespace std::chrono_literals;
using test::Reply;
using test::SignForm;
using testing::BackendAppTest;
using testing::kBasePath;

// A name under the reserved .example domain, reached through the connect_to mapping in
// make_facility() and not through name lookup.
const std::string kPackageHost = "downloads.velka-updates.example";
const std::string kPackageUrl = "https://" + kPackageHost + "/pkg/velka.deb";
const std::string kManifestPath = kBasePath + "/win-update";

// Repeatable contents: the bytes start 7, 138, 18 and the pattern repeats after 251, a prime.
// Blocks of a power of two therefore do not line up with it, and a lost or swapped block changes
// the digest.
std::string package_bytes(std::size_t size) {
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 131 + 7) % 251);
    return bytes;
}

// Lowercase, two digits a byte, to match the text the installer program records.
std::string sha256_hex(std::string_view bytes) {
    unsigned char md[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), md);
    std::string hex;
    for (unsigned char b : md) hex += fmt::format("{:02x}", b);
    return hex;
}

// A manifest offering `version` with `url` and `signature`; `extra` is added as members.
std::string manifest(std::string_view version, std::string_view url, std::string_view signature,
                     std::string_view extra = R"("notes":"Fixes")") {
    // The doubled braces are fmt's escapes for single ones. `extra` is pasted in as it stands
    // between two commas, so it must be at least one complete member. The Windows target and the
    // "unknown" member are there for the parser to pass over.
    return fmt::format(
        R"({{"version":"{}",{},"targets":{{"linux-x86_64":{{"url":"{}","signature":"{}"}},)"
        R"("windows-x86_64":{{"url":"https://x.example/a.exe","signature":""}}}},"unknown":[1]}})",
        version, extra, url, signature);
}

// Wires the update commands to test parts: the manifest comes from the backends, the package from
// a second HTTPS server, and the installer is a program that writes down how it was run. A test
// usually calls offer(), then run(), then looks at the recorded installer runs, restarts, events
// and the updates folder.
class OtaTest : public BackendAppTest {
  protected:
    void SetUp() override {
        BackendAppTest::SetUp();
        key_ = test::make_signing_key();
        // The server sends the intermediate along with its own certificate, so a client that
        // trusts just the root can build the chain.
        packages_ = std::make_unique<test::TestBackend>(
            test::issue(chain_.intermediate,
                        {.common_name = kPackageHost, .dns_names = {kPackageHost}}),
            std::vector<test::Cert>{chain_.intermediate});
        app_ = make_app();
        // The environment variables set here are process-wide and are inherited by the installer
        // program. The socket path names a place where nothing listens until a test starts a
        // service and points the variable at it.
        record_ = home_.path / "installer.record";
        ::setenv("VELKA_STUB_RECORD", record_.c_str(), 1);
        ::unsetenv("VELKA_STUB_FAIL");
        ::setenv("VELKA_SOCKET_PATH", (home_.path / "no-service.sock").c_str(), 1);
        // Comes last: it reads the key, the package server's port and the app's transport, all
        // made above.
        facility_ = make_facility();
    }

    // The variables would otherwise outlive the fixture and reach the next test in this process.
    void TearDown() override {
        ::unsetenv("VELKA_STUB_RECORD");
        ::unsetenv("VELKA_STUB_SOCKET");
        ::unsetenv("VELKA_STUB_FAIL");
        ::unsetenv("VELKA_SOCKET_PATH");
    }

    // Can be called again within a test. The limits are copied into the facility at that moment,
    // so changing the fields afterwards has no effect on one already built.
    std::unique_ptr<UpdaterFacility> make_facility() {
        auto web = api::WebClient::create(
            {.extra_trust_anchors_pem = chain_.root.cert_pem,
             .connect_to = {test::connect_to(kPackageHost, packages_->port())}});
        EXPECT_TRUE(web.has_value()) << web.error();
        // This string does not go through fmt, so both pairs of braces stay in it as the
        // placeholder for the running version.
        return make_manifest_updater_facility({.endpoint = "https://" + api::testing::kHostC +
                                                           "/fallback?current={{current_version}}",
                                               .public_key = key_.public_base64()},
                                              {.manifest_transport = app_->state->api.http,
                                               .package_client = [web = *web] { return web; },
                                               .installer = make_installer(),
                                               .updates_dir = updates_dir(),
                                               .current_version = "0.2.32",
                                               .low_speed = low_speed_,
                                               .package_time_limit = package_time_limit_});
    }

    // Ends a transfer that stays below 1024 bytes per second for one second.
    api::LowSpeedLimit low_speed_{.bytes_per_second = 1024, .period = 1s};
    std::chrono::milliseconds package_time_limit_ = package_download_limit();

    // The recording stand-in by default.
    virtual std::unique_ptr<UpdateInstaller> make_installer() {
        // SetUp() gets here through make_facility(), after construction, so the override of a
        // derived fixture is the one used.
        return make_program_installer(VELKA_INSTALLER_STUB_BIN, platform::system_process_runner());
    }

    std::filesystem::path updates_dir() const { return app_->dir.product() / "updates"; }

    // Offers `version` on the built-in origin and serves `package` signed by `signer`.
    void offer(const std::string& package, const std::string& signature,
               const std::string& version = "0.2.33", const std::string& url = kPackageUrl) {
        // The manifest carries the signature file's text in base64, while callers pass it plain. A
        // test that needs another reply for the package calls offer() first and then registers its
        // own, which takes the place of this one.
        builtin_->on("GET", kManifestPath,
                     Reply{.body = manifest(version, url, test::base64(signature))});
        packages_->on("GET", "/pkg/velka.deb",
                      Reply{.body = package, .content_type = "application/octet-stream"});
    }

    // Runs a command's task on the calling thread; several threads may call at once.
    CommandResult run(std::string_view name) {
        // Filled by the command's callback and read at the end, after the held task has run on
        // this thread.
        std::promise<CommandResult> reply;
        // A queue for each call keeps two threads from running each other's tasks. The facility is
        // shared between the calls, which is what lets one install see another.
        testing::HeldTasks tasks;
        AppHandle app{*app_->state,
                      app_->recorder,
                      app_->recorder,
                      tasks,
                      app_->runner,
                      *app_->autostart,
                      *facility_,
                      restarts_,
                      app_->background->tunnel(),
                      app_->background->traffic()};
        EXPECT_TRUE(table_.dispatch(app, name, common::json::Value::Object{},
                                    [&](CommandResult r) { reply.set_value(std::move(r)); }));
        tasks.run_all();
        return reply.get_future().get();
    }

    // The installer's runs, each as its "key=value" lines.
    std::vector<std::map<std::string, std::string>> installer_runs() const {
        // A line "run" opens a record and the lines after it fill it. With no record file the
        // stream fails to open and the result is empty, which is how a test sees that the
        // installer was not started.
        std::vector<std::map<std::string, std::string>> runs;
        std::ifstream in(record_);
        for (std::string line; std::getline(in, line);) {
            if (line == "run") {
                runs.emplace_back();
            } else if (!runs.empty()) {
                // Splits at the first '=', so base64 padding stays in the value: "signature=QUI="
                // gives "QUI=".
                const auto eq = line.find('=');
                runs.back()[line.substr(0, eq)] = line.substr(eq + 1);
            }
        }
        return runs;
    }

    std::vector<std::string> events() { return app_->recorder.seen(); }

    // A folder that was never created counts as empty. The existence test must come first, because
    // is_empty() throws for a missing path.
    bool updates_folder_empty() const {
        return !std::filesystem::exists(updates_dir()) || std::filesystem::is_empty(updates_dir());
    }

    const CommandTable table_ = build_command_table();
    test::SigningKey key_;
    std::unique_ptr<test::TestBackend> packages_;
    std::unique_ptr<testing::TestApp> app_;
    std::unique_ptr<UpdaterFacility> facility_;
    testing::RecordedRestarts restarts_;
    std::filesystem::path record_;
};

// Each row's expected value is either the exact JSON answer, "null" for no update, or an error of
// which only the beginning is compared.
TEST_F(OtaTest, CheckReadsTheManifest) {
    const std::string sig = test::base64("sig");
    struct Case {
        const char* what;
        Reply reply;
        CommandResult expected;
    };
    const auto json_reply = [](std::string body) { return Reply{.body = std::move(body)}; };
    // Versions are ordered by number, not as text: 0.10.0 is newer than 0.2.32 because 10 > 2, and
    // 0.2.4 is older because 4 < 32. A pre-release sorts before its release, so 0.2.32-rc.1 offers
    // nothing. "required" counts only as a JSON true, not as the text "true". A manifest that
    // lacks this system means no update, but a malformed entry for it is an error.
    const Case cases[] = {
        {"newer", json_reply(manifest("0.2.33", kPackageUrl, sig)),
         R"({"version":"0.2.33","current":"0.2.32","notes":"Fixes","required":false})"},
        {"0.10.0 is newer than 0.2.32", json_reply(manifest("0.10.0", kPackageUrl, sig)),
         R"({"version":"0.10.0","current":"0.2.32","notes":"Fixes","required":false})"},
        {"no notes", json_reply(manifest("0.2.33", kPackageUrl, sig, R"("notes":null)")),
         R"({"version":"0.2.33","current":"0.2.32","notes":"","required":false})"},
        {"required as text",
         json_reply(manifest("0.2.33", kPackageUrl, sig, R"("required":"true")")),
         R"({"version":"0.2.33","current":"0.2.32","notes":"","required":false})"},
        {"required", json_reply(manifest("0.2.33", kPackageUrl, sig, R"("required":true)")),
         R"({"version":"0.2.33","current":"0.2.32","notes":"","required":true})"},
        {"204", Reply{.status = 204, .body = ""}, "null"},
        {"same version", json_reply(manifest("0.2.32", kPackageUrl, sig)), "null"},
        {"0.2.4 is older", json_reply(manifest("0.2.4", kPackageUrl, sig)), "null"},
        {"pre-release of the running version",
         json_reply(manifest("0.2.32-rc.1", kPackageUrl, sig)), "null"},
        {"no entry for this system",
         json_reply(
             R"({"version":"0.2.33","targets":{"windows-x86_64":{"url":"u","signature":"s"}}})"),
         "null"},
        {"not JSON", json_reply("<html>"),
         std::unexpected(std::string("неверный ответ сервера обновлений: "))},
        {"not a semantic version", json_reply(manifest("1.2", kPackageUrl, sig)),
         std::unexpected(std::string("неверный ответ сервера обновлений: "))},
        {"entry without signature",
         json_reply(R"({"version":"0.2.33","targets":{"linux-x86_64":{"url":"https://a/b"}}})"),
         std::unexpected(std::string("неверный ответ сервера обновлений: "))},
    };
    for (const auto& c : cases) {
        // Replaces the reply of the row before.
        builtin_->on("GET", kManifestPath, c.reply);
        const auto got = run("ota_check");
        if (c.expected) {
            EXPECT_EQ(got, c.expected) << c.what;
        } else {
            // The text after the fixed beginning is the parser's detail, so it is not compared.
            // The ASSERT keeps error() from being read on a success.
            ASSERT_FALSE(got.has_value()) << c.what << ": " << *got;
            EXPECT_TRUE(got.error().message.starts_with(c.expected.error().message))
                << c.what << ": " << got.error();
        }
    }
    // The running version is asked for on the backend's own origin.
    EXPECT_EQ(sent(*builtin_).back(), "GET /win-update?current=0.2.32");
}

TEST_F(OtaTest, CheckMovesOnToTheNextEndpoint) {
    const std::string body = manifest("0.2.33", kPackageUrl, test::base64("sig"));
    other_->on("GET", kManifestPath, Reply{.body = body});
    builtin_->on("GET", kManifestPath, Reply{.body = body});
    try_other_first(*app_->state);
    // A 503 counts as a failed endpoint, not as "no update", so the check goes on to the built-in
    // origin.
    other_->on("GET", kManifestPath, Reply{.status = 503, .body = "down"});
    EXPECT_TRUE(run("ota_check").has_value()) << "the second origin answers";

    other_.reset();  // its origin now refuses connections
    EXPECT_TRUE(run("ota_check").has_value()) << "after a refused connection";

    // Now one origin refuses connections and the other answers 500. The error the user sees names
    // the HTTP status, not the refused connection.
    builtin_->on("GET", kManifestPath, Reply{.status = 500, .body = "oops"});
    const auto failed = run("ota_check");
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error(), "сервер обновлений недоступен: HTTP 500 Internal Server Error");
    EXPECT_EQ(run("ota_install"), failed) << "the install stops at the same check";
    EXPECT_TRUE(installer_runs().empty());
}

// Follows a whole install with a live service: shutdown, installer, cleanup, restart, events and
// log.
TEST_F(OtaTest, InstallsAVerifiedPackageAfterShuttingTheServiceDown) {
    service::testing::ServiceHarness service;
    service.start();
    ::setenv("VELKA_SOCKET_PATH", service.socket_path().c_str(), 1);
    ::setenv("VELKA_STUB_SOCKET", service.socket_path().c_str(), 1);
    // Leftovers of a run that crashed go with this one.
    std::filesystem::create_directories(updates_dir() / "run-crashed");
    // Planted before the install, so the empty folder checked further down proves that old runs
    // are removed as well as this one.
    std::ofstream(updates_dir() / "run-crashed" / "velka-vpn-0.2.33.deb") << "partial";

    // 307217 bytes, deliberately not a round number of blocks, so the last piece is a partial one.
    const std::string package = package_bytes(300 * 1024 + 17);
    const std::string signature = test::sign_file(key_, package);
    offer(package, signature);
    const auto installed = run("ota_install");
    ASSERT_EQ(installed, "null") << (installed ? "" : installed.error());

    EXPECT_EQ(restarts_.count(), 1);
    const auto runs = installer_runs();
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(runs[0].at("sha256"), sha256_hex(package));
    EXPECT_EQ(runs[0].at("version"), "0.2.33");
    // The installer receives the signature in the same base64 form as the manifest, not decoded.
    EXPECT_EQ(runs[0].at("signature"), test::base64(signature));
    // Owner-only modes for the file and its folder, so other users can neither read nor swap the
    // package before it is installed.
    EXPECT_EQ(runs[0].at("file_mode"), "600");
    EXPECT_EQ(runs[0].at("folder_mode"), "700");
    EXPECT_EQ(std::filesystem::path(runs[0].at("package")).filename(), "velka-vpn-0.2.33.deb");
    EXPECT_EQ(runs[0].at("service"), "down") << "the service is shut down before the installer";
    EXPECT_TRUE(updates_folder_empty());

    // Progress rises strictly to the file's size, then "installing" once.
    std::uint64_t last = 0;
    // `last` starts at 0 and carries the bytes reported so far, so a first event of zero bytes or
    // a repeated number fails the strict comparison below.
    std::size_t progress = 0, installing = 0;
    for (const auto& e : events()) {
        if (e.starts_with("event ota://installing ")) {
            EXPECT_EQ(e, "event ota://installing null");
            EXPECT_EQ(last, package.size()) << "after the last piece";
            ++installing;
            continue;
        }
        ASSERT_TRUE(e.starts_with("event ota://progress ")) << e;
        EXPECT_EQ(installing, 0u) << "no progress after installing";
        const auto payload = common::json::parse_value(e.substr(21));
        ASSERT_TRUE(payload.has_value()) << e;
        const auto* total = payload->find("total");
        const auto* downloaded = payload->find("downloaded");
        ASSERT_TRUE(total && downloaded) << e;
        const std::string d = common::json::to_string(*downloaded);
        // Compared as JSON text, so a total sent as a quoted string would fail too.
        EXPECT_EQ(common::json::to_string(*total), std::to_string(package.size())) << e;
        const std::uint64_t now = std::stoull(d);
        EXPECT_GT(now, last) << e;
        last = now;
        ++progress;
    }
    // How many pieces there are depends on how the network splits the body, so only the lower
    // bound is fixed.
    EXPECT_GE(progress, 1u);
    EXPECT_EQ(installing, 1u);
    const std::string log = app_log();
    EXPECT_NE(log.find("OTA: installing 0.2.33"), std::string::npos) << log;
    EXPECT_NE(log.find("OTA: installed, restarting"), std::string::npos) << log;
    // Polled, since the service may need a moment to close its socket for good.
    EXPECT_TRUE(service::testing::eventually([&] { return !service.connect_socket().valid(); }));
}

TEST_F(OtaTest, InstallsALegacySignatureWithoutALength) {
    const std::string package = package_bytes(5000);
    // Only the manifest and signature of this offer stay in use; the package reply is replaced
    // just below.
    offer(package, test::sign_file(key_, package, SignForm::Legacy));
    // Pieces without an announced length: every total is null.
    packages_->on("GET", "/pkg/velka.deb",
                  Reply{.chunks = {package.substr(0, 1000), package.substr(1000)}, .pause = 20ms});
    ASSERT_EQ(run("ota_install"), "null");
    ASSERT_EQ(installer_runs().size(), 1u);
    // The 1000 and 4000 byte pieces were joined in order, or the digest would differ.
    EXPECT_EQ(installer_runs()[0].at("sha256"), sha256_hex(package));
    for (const auto& e : events()) {
        if (e.starts_with("event ota://progress ")) {
            EXPECT_TRUE(e.ends_with(R"(,"total":null})")) << e;
        }
    }
    EXPECT_TRUE(updates_folder_empty());
}

// Each row makes one thing wrong and expects its exact error. A real service runs throughout, to
// show that it is shut down only once a package has been verified.
TEST_F(OtaTest, RefusesWhatItCannotVerifyAndLeavesTheServiceAlone) {
    service::testing::ServiceHarness service;
    service.start();
    ::setenv("VELKA_SOCKET_PATH", service.socket_path().c_str(), 1);

    const std::string package = package_bytes(4096);
    const std::string good = test::sign_file(key_, package);
    std::string changed = package;
    // Flips a single bit and keeps the length at 4096, so the signature is the only thing that can
    // tell the difference.
    changed[1234] ^= 0x20;
    std::string edited_comment = good;
    // Both words are ten characters long, so the signature file keeps its layout and only the text
    // of the signed comment changes.
    edited_comment.replace(edited_comment.find("timestamp:"), 10, "timestamq:");
    // Expected to be reported as a key mismatch, a different error from a signature that does not
    // match the data.
    const auto other_key = test::make_signing_key();
    const std::string invalid = "подпись обновления недействительна: ";

    struct Case {
        const char* what;
        std::function<void()> serve;
        std::string error;
    };
    const Case cases[] = {
        {"no update", [&] { builtin_->on("GET", kManifestPath, Reply{.status = 204}); },
         "обновление недоступно"},
        {"one byte changed",
         [&] {
             // The signature offered belongs to the intact package; the changed bytes are then
             // served in its place.
             offer(package, good);
             packages_->on("GET", "/pkg/velka.deb", Reply{.body = changed});
         },
         invalid + "подпись не сходится"},
        {"another key", [&] { offer(package, test::sign_file(other_key, package)); },
         invalid + "ключ не совпадает"},
        {"trusted comment edited", [&] { offer(package, edited_comment); },
         invalid + "подпись не сходится"},
        {"unknown algorithm",
         [&] { offer(package, test::sign_file(key_, package, SignForm::Prehashed, "c", "Ex")); },
         invalid + "повреждённая подпись"},
        {"http URL", [&] { offer(package, good, "0.2.33", "http://" + kPackageHost + "/p.deb"); },
         "адрес пакета обновления не https"},
        {"redirect",
         [&] {
             // The target is the same https address, so nothing but the redirect itself can be the
             // reason to refuse it. The 302 is reported as the final status.
             offer(package, good);
             packages_->on(
                 "GET", "/pkg/velka.deb",
                 Reply{.status = 302, .body = "", .headers = {{"Location", kPackageUrl}}});
         },
         "не удалось скачать обновление: HTTP 302"},
        {"not found",
         [&] {
             offer(package, good);
             packages_->on("GET", "/pkg/velka.deb", Reply{.status = 404, .body = "no"});
         },
         "не удалось скачать обновление: HTTP 404"},
        {"announced length over the cap",
         [&] {
             // One byte is sent under an announced length one above the cap. The refusal comes
             // from the announcement, so the test need not transfer a package of that size.
             offer(package, good);
             packages_->on("GET", "/pkg/velka.deb",
                           Reply{.chunks = {"x"}, .content_length = kMaxPackageBytes + 1});
         },
         fmt::format("обновление слишком большое: {} байт", kMaxPackageBytes + 1)},
    };
    for (const auto& c : cases) {
        // The row's lambda runs only here, so its replies are in place for its own install and not
        // earlier.
        c.serve();
        EXPECT_EQ(run("ota_install"), std::unexpected(c.error)) << c.what;
        EXPECT_TRUE(updates_folder_empty()) << c.what;
        EXPECT_TRUE(service.connect_socket().valid()) << c.what << ": the service is untouched";
    }
    // Counted over the whole table: not one row reached the installer or a restart.
    EXPECT_TRUE(installer_runs().empty());
    EXPECT_EQ(restarts_.count(), 0);
    EXPECT_NE(app_log().find("OTA: install failed: " + invalid + "подпись не сходится"),
              std::string::npos);
}

// A host that stops sending cannot hold a download: below the speed floor it ends, and without
// a floor (or above it, however slow) it ends once its time is up.
TEST_F(OtaTest, AStalledDownloadEnds) {
    struct Row {
        std::string what;
        api::LowSpeedLimit low_speed;
        std::chrono::milliseconds time_limit;
        std::string says;  // a part of the error
    };
    // Each row leaves one limit able to act. With ten minutes allowed, only the speed floor can
    // end the first; with a floor of zero, only the one second can end the second.
    const Row rows[] = {
        {"below the speed floor", {.bytes_per_second = 1024, .period = 1s}, 10min, "too slow"},
        {"at its time, with no speed floor",
         {.bytes_per_second = 0, .period = 0s},
         1s,
         "timed out"},
    };
    const std::string package = package_bytes(4096);
    for (const auto& row : rows) {
        low_speed_ = row.low_speed;
        package_time_limit_ = row.time_limit;
        // The limits were copied into the earlier facility, so new ones need a new facility.
        facility_ = make_facility();
        offer(package, test::sign_file(key_, package));
        // Ten of the 4096 announced bytes arrive and then nothing, so the client knows the body is
        // unfinished and keeps waiting.
        packages_->on("GET", "/pkg/velka.deb",
                      Reply{.chunks = {package.substr(0, 10)},
                            .content_length = package.size(),
                            .stall = true});
        const auto got = run("ota_install");
        ASSERT_FALSE(got.has_value()) << row.what;
        EXPECT_TRUE(got.error().message.starts_with("не удалось скачать обновление: "))
            << got.error();
        EXPECT_NE(got.error().message.find(row.says), std::string::npos)
            << row.what << ": " << got.error();
        EXPECT_TRUE(installer_runs().empty()) << row.what;
        EXPECT_TRUE(updates_folder_empty()) << row.what;
    }
}

// What the installer program reports is put behind a fixed beginning and becomes both the
// command's error and the log line.
TEST_F(OtaTest, TheInstallersErrorIsTheAnswer) {
    ::setenv("VELKA_STUB_FAIL", "X", 1);
    const std::string package = package_bytes(2048);
    offer(package, test::sign_file(key_, package));
    EXPECT_EQ(run("ota_install"), std::unexpected(std::string("установка не удалась: X")));
    // The run was recorded although it failed, so the error comes from the installer and not from
    // an earlier step.
    EXPECT_EQ(installer_runs().size(), 1u);
    EXPECT_EQ(restarts_.count(), 0);
    EXPECT_NE(app_log().find("OTA: install failed: установка не удалась: X"), std::string::npos);
    EXPECT_TRUE(updates_folder_empty());
}

TEST_F(OtaTest, OneInstallAtATime) {
    const std::string package = package_bytes(4096);
    offer(package, test::sign_file(key_, package));
    // The first install holds in its download until the second has been answered.
    std::promise<void> second_answered;
    // A shared future can be copied, so the handler holds its own and does not depend on the local
    // one.
    auto released = second_answered.get_future().share();
    packages_->on("GET", "/pkg/velka.deb", [&, released](const test::RecordedRequest&) {
        released.wait_for(std::chrono::seconds(30));  // bounded, so a failure cannot hang
        return Reply{.body = package};
    });
    // The launch policy is needed: a deferred call would not start before get(). If the wait below
    // fails, the future's destructor still waits for this thread before the locals it uses go
    // away.
    auto first = std::async(std::launch::async, [&] { return run("ota_install"); });
    // A request at the package server means the first install is inside its download, so the
    // second is certain to overlap with it.
    ASSERT_TRUE(service::testing::eventually([&] { return packages_->request_count() > 0; }));
    // Answered at once with an error and not queued behind the first.
    EXPECT_EQ(run("ota_install"), std::unexpected(std::string("обновление уже устанавливается")));
    second_answered.set_value();
    EXPECT_EQ(first.get(), "null");
    EXPECT_EQ(installer_runs().size(), 1u);
}

// The same commands with the root helper's test build as the installer, into a private dpkg root
// seeded with velka-vpn 0.2.32 (the helper runs directly: the tests run as root).
class OtaRootInstallTest : public OtaTest {
  protected:
    // A skip returns from here before anything is built. TearDown() still runs then, which works
    // because it only unsets variables.
    void SetUp() override {
        if (auto why = test::needs_root()) GTEST_SKIP() << *why;
        OtaTest::SetUp();
        helper_key_file_ = home_.path / "helper-key.pub";
        // The helper starts with the same public key as the client. The temporary stream closes at
        // the end of the statement, so the file is complete before the helper reads it.
        std::ofstream(helper_key_file_) << key_.public_file;
        ::setenv("VELKA_TEST_UPDATE_KEY", helper_key_file_.c_str(), 1);
        ::setenv("VELKA_TEST_STAGING_DIR", (home_.path / "staging").c_str(), 1);
        ::setenv("VELKA_TEST_DPKG_ROOT", root_.dir().c_str(), 1);
        std::filesystem::create_directories(home_.path / "debs");
        // The seeded version lets the tests tell an untouched root, 0.2.32, from an upgraded one,
        // 0.2.33.
        root_.install(test::build_deb(home_.path / "debs", {.version = "0.2.32"}));
    }

    void TearDown() override {
        OtaTest::TearDown();
        for (const char* name :
             {"VELKA_TEST_UPDATE_KEY", "VELKA_TEST_STAGING_DIR", "VELKA_TEST_DPKG_ROOT"})
            ::unsetenv(name);
    }

    std::unique_ptr<UpdateInstaller> make_installer() override {
        return make_program_installer(VELKA_INSTALL_UPDATE_TEST_BIN,
                                      platform::system_process_runner());
    }

    std::string package_033() {
        std::ifstream in(test::build_deb(home_.path / "debs", {.version = "0.2.33"}),
                         std::ios::binary);
        // Stream buffer iterators copy every byte; formatted reading would skip whitespace and
        // damage the package.
        return {std::istreambuf_iterator<char>(in), {}};
    }

    test::DpkgRoot root_{home_.path / "dpkg-root"};
    std::filesystem::path helper_key_file_;
};

// The version is read back from the dpkg root, so a success reply alone is not enough to pass.
TEST_F(OtaRootInstallTest, InstallsASignedPackageIntoTheRoot) {
    const std::string package = package_033();
    offer(package, test::sign_file(key_, package));
    const auto installed = run("ota_install");
    ASSERT_EQ(installed, "null") << (installed ? "" : installed.error());
    EXPECT_EQ(root_.installed_version(), "0.2.33");
    EXPECT_EQ(restarts_.count(), 1);
    EXPECT_TRUE(updates_folder_empty());
    // The helper's staging folder must exist and hold nothing: is_empty() throws if it is missing.
    EXPECT_TRUE(std::filesystem::is_empty(home_.path / "staging"));
}

TEST_F(OtaRootInstallTest, ATamperedPackageLeavesTheRootAlone) {
    std::string package = package_033();
    // Signed before the byte in the middle is changed, so the signature fits the intact package
    // only.
    const std::string signature = test::sign_file(key_, package);
    package[package.size() / 2] ^= 0x01;
    offer(package, signature);
    EXPECT_FALSE(run("ota_install").has_value());
    // Still the seeded version, so the refusal came before dpkg changed anything.
    EXPECT_EQ(root_.installed_version(), "0.2.32");
    EXPECT_EQ(restarts_.count(), 0);
    EXPECT_TRUE(updates_folder_empty());
}

// The helper trusts its own key, not the client's check: a package the client accepted but the
// helper's key did not sign is refused as root.
TEST_F(OtaRootInstallTest, TheHelperChecksWithItsOwnKey) {
    // Overwrites the helper's key file after SetUp(), while the client keeps key_. The two now
    // disagree about the same signature.
    std::ofstream(helper_key_file_) << test::make_signing_key().public_file;
    const std::string package = package_033();
    offer(package, test::sign_file(key_, package));
    // The first part is the client's wording for a failed installer, the rest is the helper's own
    // reason. It shows that the client's check had passed and the helper was really run.
    EXPECT_EQ(run("ota_install"),
              std::unexpected(std::string(
                  "установка не удалась: подпись пакета не прошла проверку: ключ не совпадает")));
    EXPECT_EQ(root_.installed_version(), "0.2.32");
    EXPECT_EQ(restarts_.count(), 0);
    EXPECT_TRUE(updates_folder_empty());
}

}  // namespace
}  // namespace velka::core
