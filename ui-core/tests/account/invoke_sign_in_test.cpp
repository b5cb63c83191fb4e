// Signing in, using and ending a session across separate velka-invoke processes against an HTTPS
// test backend: the token crosses from one run to the next only through the sealed "device-jwt"
// (no Secret Service in these runs).

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "velka/platform/atomic_file.hpp"
#include "velka/platform/process.hpp"
#include "velka/test_support/backend_world.hpp"

namespace velka::core {
namespace {

namespace fs = std::filesystem;
using api::testing::kHostA;

// A constant shared by the brand file's api_base and by the paths registered on the backend, so an
// address built from api_base lands on a registered path.
const std::string kBase = "/api/v1/velka";

// The code starts at -1 so that a run whose process could not be started, for which invoke returns
// a default Outcome, matches neither of the exit codes the test expects, 0 and 1.
struct Outcome {
    int code = -1;
    std::string out;
    std::string err;
};

class InvokeSignInTest : public api::testing::BackendWorld {
  protected:
    void SetUp() override {
        BackendWorld::SetUp();
        const char* build = std::getenv("VELKA_BUILD_DIR");
        // A fatal failure here ends SetUp and keeps GoogleTest from running the test body, so
        // invoke is never reached with an empty invoke_ or a null backend_.
        ASSERT_NE(build, nullptr) << "VELKA_BUILD_DIR is set by the test runner";
        invoke_ = fs::path(build) / "ui-core" / "tools" / "velka-invoke";
        backend_ = start_backend();
        fs::create_directories(root_);
        // The temporary stream is destroyed at the end of the statement, which flushes and closes
        // the file before a child process can read it. The pin written here is that of the
        // intermediate certificate, while roots.pem below carries the root.
        std::ofstream(root_ / "brand.toml")
            << "brand = \"velka\"\napp_name = \"Velka VPN\"\nprimary_color = \"#0EA5B7\"\n"
            << "api_base = \"https://" << kHostA << kBase << "\"\n[pins]\nhost = \"" << kHostA
            << "\"\nspki = [\"" << chain_.intermediate.pin << "\"]\n";
        std::ofstream(root_ / "roots.pem") << chain_.root.cert_pem;
    }

    // Runs one command in a new process. "env -i" drops the inherited environment, so the child
    // sees only the variables listed here and nothing of the developer's own session or settings.
    // Each call passes the same root_, which is how a later run finds what an earlier one stored.
    Outcome invoke(const std::string& command, const std::string& args = "{}") {
        const std::vector<std::string> argv = {
            "env",
            "-i",
            "PATH=/usr/bin:/bin",
            "HOME=" + root_.native(),
            "LOCALAPPDATA=" + root_.native(),
            "XDG_CONFIG_HOME=" + (root_ / "config").native(),
            "XDG_DATA_HOME=" + (root_ / "data").native(),
            "VELKA_INVOKE_BRAND_FILE=" + (root_ / "brand.toml").native(),
            "VELKA_INVOKE_TRUST_PEM=" + (root_ / "roots.pem").native(),
            "VELKA_INVOKE_CONNECT_TO=" + test::connect_to(kHostA, backend_->port()),
            "VELKA_INVOKE_TIMEOUTS_MS=5000,10000",
            invoke_.native(),
            command,
            args};
        auto r = platform::system_process_runner().run_capture(argv, std::chrono::seconds(60));
        // GoogleTest evaluates the streamed message only when the check fails, so error() is not
        // called on a result that holds a value. The check is not fatal, hence the separate return
        // below before r is dereferenced.
        EXPECT_TRUE(r.has_value()) << r.error();
        if (!r) return {};
        EXPECT_EQ(r->status.signal, 0);
        return {r->status.code, r->out, r->err};
    }

    fs::path invoke_;
    std::unique_ptr<test::TestBackend> backend_;
    // Initialised from the base class's home_, which exists by then because bases are constructed
    // before members. The directory itself is created in SetUp.
    fs::path root_ = home_.path / "run";
};

TEST_F(InvokeSignInTest, SessionAcrossProcesses) {
    backend_->on("POST", kBase + "/desktop/auth",
                 test::Reply{.body = R"({"deviceId":"d","token":"tok-e2e","expiresInSec":60})"});
    // The handler checks the header itself: any run that does not present the token from the login
    // reply gets a 401, so an exit code of 0 from get_tariffs shows that the token was carried
    // over.
    backend_->on("GET", kBase + "/tariffs", [](const test::RecordedRequest& r) {
        if (r.header("authorization") != "Bearer tok-e2e") return test::Reply{.status = 401};
        return test::Reply{.body = R"({"tariffs":[{"id":1,"name":"M","cost":5,"period":1}]})"};
    });
    backend_->on("POST", kBase + "/account/sign-out", test::Reply{.body = "{}"});

    auto r = invoke("login", R"({"login":"u@x","password":"secret-pw","remember":false})");
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, "null\n");

    // A new process with no login in its arguments. The whole numbers of the reply, cost 5 and
    // period 1, are printed as 5.0 and 1.0, and the absent descr and kind as null.
    r = invoke("get_tariffs");
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, R"([{"id":1,"name":"M","descr":null,"cost":5.0,"period":1.0,"kind":null,)"
                     R"("is_trial":false}])"
                     "\n");

    r = invoke("account_sign_out");
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, "null\n");

    // After the sign-out the command must fail before it reaches the network: the list of requests
    // below has no second GET for the tariffs.
    r = invoke("get_tariffs");
    EXPECT_EQ(r.code, 1);
    EXPECT_TRUE(r.err.starts_with("not_authenticated: ")) << r.err;

    std::vector<std::string> seen;
    for (const auto& q : backend_->requests()) {
        seen.push_back(q.method + " " + q.target + " " + q.header("authorization"));
    }
    // The login entry ends in a space because that request carries no authorization header and an
    // empty string is appended after the separator. Comparing the whole list also rules out a
    // repeated login or any extra request.
    EXPECT_EQ(seen,
              (std::vector<std::string>{"POST " + kBase + "/desktop/auth ",
                                        "GET " + kBase + "/tariffs Bearer tok-e2e",
                                        "POST " + kBase + "/account/sign-out Bearer tok-e2e"}))
        << "the second run signed in with nothing but the stored token";

    const auto log =
        platform::read_file(root_ / "VelkaVPN" / "logs" / "app.log", 1 << 20).value_or("");
    EXPECT_EQ(log.find("secret-pw"), std::string::npos);
    EXPECT_EQ(log.find("tok-e2e"), std::string::npos);
}

}  // namespace
}  // namespace velka::core
