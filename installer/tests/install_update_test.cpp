// The root helper, both builds, against a private dpkg root seeded with velka-vpn 0.2.32, with
// packages built and signed at test time.

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>

#include "velka/platform/process.hpp"
#include "velka/test_signer/test_signer.hpp"
#include "velka/test_support/dpkg_root.hpp"
#include "velka/test_support/temp_dir.hpp"

namespace velka::installer {
namespace {

using namespace std::chrono_literals;

std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

void write_file(const std::filesystem::path& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
}

// The -1 stands for a run that gave no exit status, so it cannot be mistaken for one of the
// helper's own, 0, 2, 3 and 4.
struct HelperRun {
    int exit = -1;
    std::string err;
};

// Gives each test a folder, a signing key and a private dpkg root of its own. The test build of
// the helper learns of them through the VELKA_TEST_ variables set here, so a test changes an input
// by setting its variable again before calling helper.
class InstallUpdateTest : public ::testing::Test {
  protected:
    void SetUp() override {
        if (auto why = test::needs_root()) GTEST_SKIP() << *why;
        key_ = test::make_signing_key();
        write_file(dir_.path / "update-key.pub", key_.public_file);
        ::setenv("VELKA_TEST_UPDATE_KEY", (dir_.path / "update-key.pub").c_str(), 1);
        ::setenv("VELKA_TEST_STAGING_DIR", staging_.c_str(), 1);
        ::setenv("VELKA_TEST_DPKG_ROOT", root_.dir().c_str(), 1);
        // The helper only upgrades an installed client, so without this package the later checks
        // could not be reached.
        root_.install(deb("0.2.32"));
    }

    // A test that plays a user through pkexec's variable leaves no trace in the next one.
    void TearDown() override { ::unsetenv("PKEXEC_UID"); }

    // version is in Debian's spelling, such as 0.2.33~rc.1, whereas helper takes the semantic one,
    // 0.2.33-rc.1.
    std::filesystem::path deb(const std::string& version, std::string name = "velka-vpn",
                              std::string arch = "amd64",
                              std::vector<std::pair<std::string, std::string>> files = {}) {
        return test::build_deb(dir_.path,
                               {std::move(name), version, std::move(arch), std::move(files)});
    }

    // Signs the file's bytes as they are now; changing the file afterwards makes the signature
    // wrong for it.
    std::string signature_of(const std::filesystem::path& file) const {
        return test::base64(test::sign_file(key_, read_file(file)));
    }

    // Runs the real program as a child process, so the tests judge the exit status and standard
    // error that a caller would see.
    HelperRun helper(const std::string& package, const std::string& signature,
                     const std::string& version,
                     const char* program = VELKA_INSTALL_UPDATE_TEST_BIN,
                     bool private_var_lib = false) {
        std::vector<std::string> argv{program,   "--package", package, "--signature",
                                      signature, "--version", version};
        // unshare gives the command a mount namespace of its own, and private propagation keeps
        // the tmpfs over /var/lib from showing outside it. The shell receives the program as $0
        // and its arguments as $@, so exec passes them on unchanged.
        if (private_var_lib)
            argv.insert(argv.begin(),
                        {"/usr/bin/unshare", "--mount", "--propagation", "private", "/bin/sh", "-c",
                         R"(mount -t tmpfs none /var/lib && exec "$0" "$@")"});
        auto ran = platform::system_process_runner().run_capture(argv, 120s);
        if (!ran) {
            ADD_FAILURE() << ran.error();
            return {};
        }
        // A helper ended by a signal has no exit code of its own and is reported as -1.
        return {ran->status.signal == 0 ? ran->status.code : -1, ran->err};
    }

    // A missing folder counts as empty, because a refusal may come before the helper has made it.
    bool staging_empty() const {
        std::error_code ec;
        return !std::filesystem::exists(staging_, ec) || std::filesystem::is_empty(staging_, ec);
    }

    // dir_ has to stay first: members are initialised in declaration order, and root_ and staging_
    // take their paths from it. It is also destroyed last.
    test::TempDir dir_;
    test::DpkgRoot root_{dir_.path / "root"};
    std::filesystem::path staging_ = dir_.path / "staging";
    test::SigningKey key_;
};

// Two upgrades in a row, 0.2.32 to 0.2.33~rc.1 to 0.2.33. The second one passes only because "~"
// sorts before the end of the version; with a dash the pre-release would count as newer than its
// release.
TEST_F(InstallUpdateTest, InstallsANewerSignedPackageWithAFixedEnvironment) {
    ::setenv("VELKA_CALLER_VARIABLE", "leak", 1);
    // The maintainer script shows what dpkg and its scripts were given.
    const auto rc = deb("0.2.33~rc.1", "velka-vpn", "amd64",
                        {{"usr/lib/velka-vpn/velka_vpn", "velka-vpn 0.2.33-rc.1\n"},
                         {"DEBIAN/postinst",
                          "#!/bin/sh\nenv > \"$DPKG_ROOT/postinst.env\"\n"
                          "[ -t 0 ] && echo tty >> \"$DPKG_ROOT/postinst.env\"\n"
                          "exit 0\n"}});
    const auto first = helper(rc.string(), signature_of(rc), "0.2.33-rc.1");
    ASSERT_EQ(first.exit, 0) << first.err;
    EXPECT_EQ(first.err, "");
    EXPECT_EQ(root_.installed_version(), "0.2.33~rc.1");
    const std::string env = read_file(root_.dir() / "postinst.env");
    EXPECT_NE(env.find("PATH=/usr/sbin:/usr/bin:/sbin:/bin\n"), std::string::npos) << env;
    EXPECT_NE(env.find("DEBIAN_FRONTEND=noninteractive\n"), std::string::npos) << env;
    // The prefix covers both the caller's variable set above and the VELKA_TEST_ inputs, none of
    // which may reach the maintainer script.
    EXPECT_EQ(env.find("VELKA_"), std::string::npos) << env;
    // The script writes "tty" only if its standard input is a terminal, where a question could
    // leave dpkg waiting.
    EXPECT_EQ(env.find("tty"), std::string::npos) << env;
    EXPECT_TRUE(staging_empty());

    // The release after its pre-release, signed by Debian's minisign with a key of its own.
    const auto pub = dir_.path / "minisign.pub", sec = dir_.path / "minisign.sec";
    // -W makes a key without a password, so neither this command nor the signing below stops to
    // ask for one.
    test::run_checked({"minisign", "-G", "-W", "-p", pub.string(), "-s", sec.string()});
    const auto release = deb("0.2.33");
    const auto sig = dir_.path / "release.minisig";
    test::run_checked(
        {"minisign", "-S", "-s", sec.string(), "-m", release.string(), "-x", sig.string()});
    ::setenv("VELKA_TEST_UPDATE_KEY", pub.c_str(), 1);
    const auto second = helper(release.string(), test::base64(read_file(sig)), "0.2.33");
    ASSERT_EQ(second.exit, 0) << second.err;
    EXPECT_EQ(root_.installed_version(), "0.2.33");
    EXPECT_EQ(read_file(root_.dir() / "usr/lib/velka-vpn/velka_vpn"), "velka-vpn 0.2.33\n");
    EXPECT_TRUE(staging_empty());
}

// Each case must leave version 0.2.32 installed and the staging folder empty, so the cases can
// share one dpkg root without affecting each other.
TEST_F(InstallUpdateTest, RefusesWhatIsNotANewerVelkaVpnSignedWithItsKey) {
    const auto good = deb("0.2.33");
    const std::string good_sig = signature_of(good);
    const auto tampered = dir_.path / "tampered.deb";
    std::string bytes = read_file(good);
    // One flipped bit leaves the size as it was, so the length cannot give the change away.
    bytes[bytes.size() / 2] ^= 0x01;
    write_file(tampered, bytes);
    const auto other_key = test::make_signing_key();
    const auto link = dir_.path / "link.deb";
    std::filesystem::create_symlink(good, link);
    const auto linked_dir = dir_.path / "linked";
    // Here the last part of the path is a regular file and a folder before it is the link, so a
    // check of the final name alone would miss it.
    std::filesystem::create_directory_symlink(good.parent_path(), linked_dir);
    const auto fifo = dir_.path / "fifo.deb";
    // Opening a FIFO for reading normally waits for a writer, and none comes here; the helper has
    // to refuse it instead of hanging.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const auto foreign = dir_.path / "foreign.deb";
    std::filesystem::copy_file(good, foreign);
    // PKEXEC_UID is not set in this test, so the user who asked is root, and uid 12345 is neither
    // that user nor root.
    ASSERT_EQ(::chown(foreign.c_str(), 12345, 12345), 0);
    const auto huge = dir_.path / "huge.deb";
    write_file(huge, "");
    // One byte above the limit of 536870912. Setting the length saves the test from writing that
    // much data.
    std::filesystem::resize_file(huge, 512ull * 1024 * 1024 + 1);
    // Same name and version as the good one, so it is built in a folder of its own.
    std::filesystem::create_directories(dir_.path / "failing");
    // Named, versioned and signed correctly, so it gets as far as dpkg. The failing preinst runs
    // before the new files are unpacked, which leaves 0.2.32 in place.
    const auto failing =
        test::build_deb(dir_.path / "failing",
                        {"velka-vpn",
                         "0.2.33",
                         "amd64",
                         {{"usr/lib/velka-vpn/velka_vpn", "x"},
                          {"DEBIAN/preinst", "#!/bin/sh\necho 'preinst failed' >&2\nexit 1\n"}}});
    const auto older = deb("0.2.31");

    // exit is the status expected, 2 for usage, 3 for a refusal and 4 for dpkg, and says is a part
    // of the error text. The text matters because most cases share status 3 and could otherwise
    // pass for the wrong reason.
    struct Case {
        std::string what;
        std::filesystem::path package;
        std::string signature;
        std::string version;
        int exit;
        std::string says;
    };
    // Where the fault lies behind the signature check, as with the older version, the other
    // package and arm64, the package carries a valid signature, so the refusal has to come from
    // the later check.
    const std::vector<Case> cases{
        {"one byte changed after signing", tampered, good_sig, "0.2.33", 3, "подпись не сходится"},
        {"signed with another key", good, test::base64(test::sign_file(other_key, read_file(good))),
         "0.2.33", 3, "ключ не совпадает"},
        {"an older version", older, signature_of(older), "0.2.31", 3,
         "не новее установленной 0.2.32"},
        {"the installed version", deb("0.2.32"), signature_of(deb("0.2.32")), "0.2.32", 3,
         "не новее"},
        {"another version than offered", good, good_sig, "0.2.34", 3,
         "не совпадает с предложенной"},
        {"another package", deb("1.0", "other-pkg"), signature_of(deb("1.0", "other-pkg")), "1.0",
         3, "это не пакет velka-vpn: other-pkg"},
        {"another architecture", deb("0.2.33", "velka-vpn", "arm64"),
         signature_of(deb("0.2.33", "velka-vpn", "arm64")), "0.2.33", 3,
         "другой архитектуры: arm64"},
        {"a symbolic link", link, good_sig, "0.2.33", 3, "пакет не открыт: a symbolic link"},
        {"a symbolic link on the way", linked_dir / good.filename(), good_sig, "0.2.33", 3,
         "a symbolic link on the way"},
        {"a FIFO", fifo, good_sig, "0.2.33", 3, "not a regular file"},
        {"another user's file", foreign, good_sig, "0.2.33", 3, "uid 12345"},
        {"over 512 MiB", huge, good_sig, "0.2.33", 3, "larger than 536870912 bytes"},
        {"a relative path", "relative.deb", good_sig, "0.2.33", 2, "абсолютным"},
        {"a signature that is not base64", good, "%%%", "0.2.33", 3, "повреждённая подпись"},
        {"dpkg failing", failing, signature_of(failing), "0.2.33", 4, "dpkg не установил пакет"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto run = helper(c.package.string(), c.signature, c.version);
        EXPECT_EQ(run.exit, c.exit) << run.err;
        EXPECT_TRUE(run.err.starts_with("error: ")) << run.err;
        EXPECT_NE(run.err.find(c.says), std::string::npos) << run.err;
        // Even when dpkg prints several lines, the helper must reduce them to one, so exactly one
        // newline is expected.
        EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
        EXPECT_EQ(root_.installed_version(), "0.2.32");
        EXPECT_TRUE(staging_empty());
    }
}

// Root opens nothing for the user that the user could not open: a package the invoking user cannot
// reach is refused before root touches it, and one the user can read installs as before.
TEST_F(InstallUpdateTest, ReadsThePackageWithTheRightsOfTheUserWhoAsked) {
    constexpr const char* kNobody = "65534";
    const auto package = deb("0.2.33");
    ::setenv("PKEXEC_UID", kNobody, 1);
    // The package belongs to root, which the ownership rule allows, and its signature is good.
    // What stops uid 65534 is the test folder, which it may not enter.
    const auto hidden = helper(package.string(), signature_of(package), "0.2.33");
    EXPECT_EQ(hidden.exit, 3) << hidden.err;
    EXPECT_NE(hidden.err.find("Permission denied"), std::string::npos) << hidden.err;
    EXPECT_EQ(root_.installed_version(), "0.2.32");

    // The test folder opened for passing through only, with a readable folder inside.
    ASSERT_EQ(::chmod(dir_.path.c_str(), 0711), 0);
    // Mode 0711 lets other users pass through the test folder without listing it, while the folder
    // inside can be both listed and entered.
    const auto shared = dir_.path / "shared";
    std::filesystem::create_directory(shared);
    ASSERT_EQ(::chmod(shared.c_str(), 0755), 0);
    std::filesystem::copy_file(package, shared / "velka-vpn.deb");
    // The mode is set outright, so the umask of the test run does not decide whether the user can
    // read the copy.
    ASSERT_EQ(::chmod((shared / "velka-vpn.deb").c_str(), 0644), 0);
    const auto readable =
        helper((shared / "velka-vpn.deb").string(), signature_of(package), "0.2.33");
    EXPECT_EQ(readable.exit, 0) << readable.err;
    EXPECT_EQ(root_.installed_version(), "0.2.33");
    EXPECT_TRUE(staging_empty());
}

// A root that never held the package gives no installed version, so the helper refuses even a
// correctly signed newer one, and must not turn the upgrade into a first installation.
TEST_F(InstallUpdateTest, RefusesAClientNotInstalledFromThePackage) {
    test::DpkgRoot empty(dir_.path / "empty");
    ::setenv("VELKA_TEST_DPKG_ROOT", empty.dir().c_str(), 1);
    const auto package = deb("0.2.33");
    const auto run = helper(package.string(), signature_of(package), "0.2.33");
    EXPECT_EQ(run.exit, 3);
    EXPECT_NE(run.err.find("velka-vpn не установлен из пакета"), std::string::npos) << run.err;
    EXPECT_EQ(empty.installed_version(), std::nullopt);
    EXPECT_TRUE(staging_empty());
}

// The shipped build has no test inputs: its own key refuses the test key's signature, and
// neither the test staging folder nor the private root is touched. The package is for another
// architecture too, so nothing could reach the machine's own database even if the key did not
// refuse it.
TEST_F(InstallUpdateTest, TheShippedHelperIgnoresTheTestInputs) {
    // The signature is valid for the test key, so the refusal shows that the shipped build did not
    // take its key from VELKA_TEST_UPDATE_KEY.
    const auto package = deb("0.2.33", "velka-vpn", "arm64");
    // It stages in the machine's service folder, which it makes when missing and which the
    // machine's own service may be using: it runs where an empty /var/lib stands over the real one.
    const auto run = helper(package.string(), signature_of(package), "0.2.33",
                            VELKA_INSTALL_UPDATE_BIN, /*private_var_lib=*/true);
    EXPECT_EQ(run.exit, 3) << run.err;
    EXPECT_NE(run.err.find("ключ не совпадает"), std::string::npos) << run.err;
    EXPECT_EQ(root_.installed_version(), "0.2.32");
    // Stricter than staging_empty: the folder named in the variable must not even have been
    // created.
    EXPECT_FALSE(std::filesystem::exists(staging_));
}

TEST_F(InstallUpdateTest, TheTestBuildNeedsEveryTestInput) {
    ::unsetenv("VELKA_TEST_DPKG_ROOT");
    const auto package = deb("0.2.33");
    // In HelperSetup an absent dpkg root means the machine's own, so a forgotten variable must end
    // in a refusal and not in an installation there.
    const auto run = helper(package.string(), signature_of(package), "0.2.33");
    EXPECT_EQ(run.exit, 3) << run.err;
    EXPECT_EQ(root_.installed_version(), "0.2.32");
}

}  // namespace
}  // namespace velka::installer
