// Commands end to end: the real command table on a real AppState, in the velka-invoke process.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <utility>

#include "temp_dir.hpp"
#include "velka/platform/atomic_file.hpp"
#include "velka/platform/process.hpp"

namespace velka::core {
namespace {

namespace fs = std::filesystem;

struct Outcome {
    // Stays -1 when the process could not be run, which none of the exit codes expected below can
    // be mistaken for.
    int code = -1;
    std::string out;
    std::string err;
};

class InvokeTest : public ::testing::Test {
  protected:
    void SetUp() override {
        fs::create_directories(root_ / "bin");
        const char* build = std::getenv("VELKA_BUILD_DIR");
        // Ends the set-up here if the variable is missing, before a path is built from a null
        // pointer.
        ASSERT_NE(build, nullptr) << "VELKA_BUILD_DIR is set by the test runner";
        invoke_ = fs::path(build) / "ui-core" / "tools" / "velka-invoke";
        // A stand-in xdg-open that records what it was asked to open.
        const auto stub = root_ / "bin" / "xdg-open";
        // Puts each argument on a line of its own and appends, so a test that looks at a second
        // call must remove the record first. The stream is a temporary and closes at the end of
        // the statement, which leaves the script complete on disk before it is run.
        std::ofstream(stub) << "#!/bin/sh\nprintf '%s\\n' \"$@\" >> " << (root_ / "opened").native()
                            << "\n";
        ::chmod(stub.c_str(), 0755);
    }

    // Runs one command in a process of its own. Nothing is kept in memory between two calls, so
    // what a later call sees must have been written under root_ by an earlier one.
    Outcome invoke(const std::string& command, const std::string& args = "{}") {
        const char* path = std::getenv("PATH");
        // `env -i` empties the environment, so the command gets only the variables listed here,
        // and the folders they name lie under the temporary root instead of the user's home. The
        // stub's folder comes first on PATH, so it is found ahead of an installed xdg-open.
        std::vector<std::string> argv = {
            "env",
            "-i",
            "PATH=" + (root_ / "bin").native() + ":" + (path ? path : "/usr/bin:/bin"),
            "HOME=" + root_.native(),
            "LOCALAPPDATA=" + root_.native(),
            "XDG_CONFIG_HOME=" + (root_ / "config").native(),
            "XDG_DATA_HOME=" + (root_ / "data").native(),
            "VELKA_SERVICE_DIR=" + (root_ / "service").native(),
            "VELKA_SOCKET_PATH=" + (root_ / "service" / "none.sock").native(),
            invoke_.native(),
            command,
            args};
        auto r = platform::system_process_runner().run_capture(argv, std::chrono::seconds(30));
        EXPECT_TRUE(r.has_value()) << r.error();
        if (!r) return {};
        // Death by a signal is checked apart from the exit code, so a crash is not taken for an
        // ordinary failed command.
        EXPECT_EQ(r->status.signal, 0);
        return {r->status.code, r->out, r->err};
    }

    fs::path product() const { return root_ / "VelkaVPN"; }
    std::string read(const fs::path& p) const {
        return platform::read_file(p, 1 << 20).value_or("<none>");
    }

    testing::TempDir tmp_;
    // Refers into tmp_, so tmp_ must stay declared first.
    const fs::path& root_ = tmp_.path;
    fs::path invoke_;
};

TEST_F(InvokeTest, SettingsRoundTrip) {
    auto r = invoke("get_settings");
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, "{\"kill_switch\":false,\"wg_mtu\":null,\"wg_keepalive\":null}\n");

    // No range check: the page offers 1280-1420, whatever arrives is kept.
    r = invoke("save_settings", R"({"killSwitch":true,"wgMtu":5000000,"extra":1})");
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, "null\n");
    // Arguments arrive in camel case and are stored in snake case. The unknown `extra` is dropped,
    // the absent keepalive is written as null, and the file lacks the newline that the printed
    // form ends with.
    EXPECT_EQ(read(product() / "settings.json"),
              "{\"kill_switch\":true,\"wg_mtu\":5000000,\"wg_keepalive\":null}");

    r = invoke("get_settings");
    EXPECT_EQ(r.out, "{\"kill_switch\":true,\"wg_mtu\":5000000,\"wg_keepalive\":null}\n");
    // The mask leaves only the permission bits, which must be exactly read and write for the owner
    // (0600).
    EXPECT_EQ(fs::status(product() / "settings.json").permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
}

TEST_F(InvokeTest, RejectedArgumentsLeaveTheFileAlone) {
    // An ASSERT, because comparing the file before and after proves nothing unless a first save
    // has worked.
    ASSERT_EQ(invoke("save_settings", R"({"killSwitch":true,"wgKeepalive":25})").code, 0);
    const std::string before = read(product() / "settings.json");
    auto r = invoke("save_settings", R"({"wgMtu":1400})");
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err,
              "invalid args `killSwitch` for command `save_settings`: command save_settings "
              "missing required key killSwitch\n");
    EXPECT_EQ(read(product() / "settings.json"), before);
}

TEST_F(InvokeTest, SaveThatCannotBeWrittenIsAnError) {
    // A folder where the file should be: the rename over it fails.
    fs::create_directories(product() / "settings.json" / "x");
    auto r = invoke("save_settings", R"({"killSwitch":true})");
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err.rfind("Не удалось сохранить настройки", 0), 0u) << r.err;
    // The entry inside is still there, so the failed save did not clear the folder away to make
    // room.
    EXPECT_TRUE(fs::is_directory(product() / "settings.json" / "x"));

    fs::create_directories(product() / "split.json" / "x");
    r = invoke("save_split_config", R"({"json":"off"})");
    EXPECT_EQ(r.code, 1);
    // The search begins at the second letter, so the message may start with a capital or a small
    // one.
    EXPECT_NE(r.err.find("е удалось сохранить"), std::string::npos) << r.err;
}

TEST_F(InvokeTest, OpenExternalOpensWebAddressesOnly) {
    auto r = invoke("open_external", R"({"url":"https://example.com/a?b=1&c=2"})");
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, "null\n");
    EXPECT_EQ(read(root_ / "opened"), "https://example.com/a?b=1&c=2\n");

    // The record of the first call has to go, so that its absence afterwards shows that xdg-open
    // was not started for the file address.
    fs::remove(root_ / "opened");
    r = invoke("open_external", R"({"url":"file:///etc/passwd"})");
    EXPECT_EQ(r.code, 1);
    EXPECT_FALSE(fs::exists(root_ / "opened"));
}

TEST_F(InvokeTest, OpenFailureIsReported) {
    // Truncating an existing file keeps its mode, so the new script is still executable without
    // another chmod.
    std::ofstream(root_ / "bin" / "xdg-open", std::ios::trunc) << "#!/bin/sh\nexit 3\n";
    auto r = invoke("open_external", R"({"url":"https://example.com/"})");
    EXPECT_EQ(r.code, 1);
    EXPECT_NE(r.err.find("xdg-open"), std::string::npos) << r.err;
}

TEST_F(InvokeTest, OpenLogsFolderOpensTheLogFolder) {
    auto r = invoke("open_logs_folder");
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(read(root_ / "opened"), (product() / "logs").native() + "\n");
    // Nothing in the test creates this folder, so the command must have made it.
    EXPECT_TRUE(fs::is_directory(product() / "logs"));
}

TEST_F(InvokeTest, StartAtLogin) {
    // Each status is asked from a new process, so the answer cannot come from memory left by the
    // call that switched it.
    EXPECT_EQ(invoke("app_autostart_status").out, "false\n");
    auto r = invoke("app_autostart_set", R"({"enable":true,"more":1})");
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_TRUE(fs::exists(root_ / "config" / "autostart" / "velka-vpn.desktop"));
    EXPECT_EQ(invoke("app_autostart_status").out, "true\n");
    EXPECT_EQ(invoke("app_autostart_set", R"({"enable":false})").code, 0);
    EXPECT_EQ(invoke("app_autostart_status").out, "false\n");

    r = invoke("app_autostart_set");
    EXPECT_EQ(r.err,
              "invalid args `enable` for command `app_autostart_set`: command app_autostart_set "
              "missing required key enable\n");
}

// The driver parses its arguments once, as the bridge does, and hands the table the object.
TEST_F(InvokeTest, ArgumentsThatAreNoObjectAreAWrongCommandLine) {
    for (const std::string args : {R"({"enable":true)", "[1]", ""}) {
        auto r = invoke("app_autostart_set", args);
        // Code 2 stands for a wrong command line and is kept apart from 1, the code of a command
        // that was run and failed. An object without its closing brace and a valid array are both
        // refused this way.
        EXPECT_EQ(r.code, 2) << args;
        EXPECT_EQ(r.out, "") << args;
        EXPECT_TRUE(r.err.starts_with("velka-invoke: JSON-ARGS is not a JSON object: ")) << r.err;
    }
}

TEST_F(InvokeTest, UnknownCommandsAreNotFound) {
    for (const std::string name : {"vpn_conect", "VPN_STATUS"}) {
        auto r = invoke(name);
        EXPECT_EQ(r.code, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "Command " + name + " not found\n");
    }
}

// Signed out, nothing of the support area reaches the network: reports wait in the queue, and
// every call that needs a login says so.
TEST_F(InvokeTest, SupportCommandsSignedOut) {
    auto r = invoke("send_feedback", R"({"message":"не работает","attachLogs":false})");
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, "\"queued\"\n");
    const std::string queued = read(product() / "pending_feedback.json");
    // Only the beginning is compared, since the value of created_at differs from run to run.
    // recent_logs is null because attachLogs was false.
    EXPECT_TRUE(
        queued.starts_with(R"([{"message":"не работает","recent_logs":null,"created_at":")"))
        << queued;

    r = invoke("flush_pending_feedback");
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, "0\n");
    // A flush while signed out succeeds with 0 but must leave the queue as it was, byte for byte,
    // or waiting reports would be lost.
    EXPECT_EQ(read(product() / "pending_feedback.json"), queued);

    const std::pair<std::string, std::string> calls[] = {
        {"feedback_mine", "{}"},
        {"feedback_seen", "{}"},
        {"support_send", R"({"message":"m","attachLogs":false})"},
        {"support_messages", "{}"},
        {"support_ticket", "{}"},
        {"support_rate", R"({"rating":5})"},
        {"notifications", R"({"since":0})"},
        {"notifications_read", R"({"upTo":3})"},
    };
    for (const auto& [name, args] : calls) {
        r = invoke(name, args);
        EXPECT_EQ(r.code, 1) << name;
        // An error that has a code is printed as the code, a colon and the text, so the prefix can
        // be checked without fixing the wording.
        EXPECT_TRUE(r.err.starts_with("not_authenticated: ")) << name << ": " << r.err;
    }

    // Still signed out, yet the reply is about the argument: types are checked before the command
    // gets to ask for a login. 4.5 is no integer.
    r = invoke("support_rate", R"({"rating":4.5})");
    EXPECT_EQ(r.code, 1);
    EXPECT_TRUE(r.err.starts_with("invalid args `rating` for command `support_rate`")) << r.err;

    r = invoke("tg_subscribers", R"({"url":"https://t.me/joinchat"})");
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, "null\n");
}

}  // namespace
}  // namespace velka::core
