// The download measurement end to end: Debian's curl really started, through the stand-in
// sing-box's SOCKS5 proxy, against a loopback HTTPS file server under names only the stand-in
// resolves. curl trusts the test root through CURL_CA_BUNDLE, which it inherits.

#include <dirent.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include "velka/core/servers/pool_speed.hpp"
#include "velka/platform/process.hpp"
#include "velka/test_backend/backend.hpp"
#include "velka/test_backend/pki.hpp"
#include "velka/test_support/temp_dir.hpp"

namespace velka::core {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Two names for one server, both in its certificate. The host in the proxy's trace, or the path of
// a request, then tells which file address was used.
const std::string kHost1 = "files1.velka.test";
const std::string kHost2 = "files2.velka.test";
// Too large to finish at the rates set below, so a measurement has to end by its range or by its
// clock.
constexpr std::uint64_t kFileSize = 100'000'000;

// Children of this process whose program is `name`.
int children_named(const std::string& name) {
    // A child that has ended but was not yet waited for is still listed and counts too, so 0 means
    // that each one was also reaped.
    int n = 0;
    const std::string parent = std::to_string(::getpid());
    for (const auto& entry : fs::directory_iterator("/proc")) {
        std::ifstream stat(entry.path() / "stat");
        std::string pid, comm, state, ppid;
        // Skips entries of /proc that are not processes, and processes that vanish during the
        // walk.
        if (!(stat >> pid >> comm >> state >> ppid)) continue;
        // The system puts the name in parentheses and cuts it to 15 characters. "fake-sing-box"
        // has 13 and so compares whole.
        n += ppid == parent && comm == "(" + name + ")";
    }
    return n;
}

class PoolSpeedE2eTest : public ::testing::Test {
  protected:
    void SetUp() override {
        chain_ = test::make_chain({kHost1, kHost2});
        files_ = std::make_unique<test::TestBackend>(chain_.leaf,
                                                     std::vector<test::Cert>{chain_.intermediate});
        // Answers the warm-up request, which goes to the first host before the downloads.
        files_->on("GET", "/__down", test::Reply{.status = 200, .content_type = "text/plain"});
        folder_ = dir_.path / "run";
        fs::create_directory(folder_);
        fs::permissions(folder_, fs::perms::owner_all);
        // The root certificate is needed twice: as a file for curl, a separate process, and as
        // text for the requests made in this one.
        const auto bundle = dir_.path / "root.pem";
        std::ofstream(bundle) << chain_.root.cert_pem;
        ::setenv("CURL_CA_BUNDLE", bundle.c_str(), 1);
        trace_ = dir_.path / "trace";
        ::setenv("FAKE_SINGBOX_TRACE", trace_.c_str(), 1);
        const std::string port = std::to_string(files_->port());
        env_.probe.processes = &platform::system_process_runner();
        env_.probe.config_folder = folder_;
        env_.probe.latency_url = "https://" + kHost1 + ":" + port + "/__down?bytes=0";
        env_.probe.trust_pem = chain_.root.cert_pem;
        env_.probe.pause = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
        // The order matters: the second address is used only when the first proves too slow.
        env_.file_urls = {"https://" + kHost1 + ":" + port + "/files/100Mb.dat",
                          "https://" + kHost2 + ":" + port + "/100MB.bin"};
    }
    void TearDown() override {
        ::unsetenv("CURL_CA_BUNDLE");
        ::unsetenv("FAKE_SINGBOX_TRACE");
    }

    double measure() {
        // Both hosts are in the map even when a test expects one, so a wrong choice of host shows
        // up as a wrong request and not as a failed lookup.
        const auto config = common::json::parse_value(
            R"({"outbounds":[{"type":"vless","tag":"de","fake_pool":{"hosts":{")" + kHost1 +
            R"(":"127.0.0.1",")" + kHost2 + R"(":"127.0.0.1"}}}]})");
        return measure_pool_speed(env_, VELKA_FAKE_SINGBOX_BIN, "/usr/bin/curl", *config, "de");
    }

    std::vector<std::string> trace(std::string_view kind) {
        std::ifstream in(trace_);
        std::vector<std::string> out;
        for (std::string line; std::getline(in, line);)
            if (line.starts_with(kind)) out.push_back(line);
        return out;
    }

    // Leaves out the warm-up, so the counts in the tests are those of curl's requests alone.
    std::vector<test::RecordedRequest> downloads() {
        std::vector<test::RecordedRequest> out;
        for (auto& request : files_->requests())
            if (request.path != "/__down") out.push_back(request);
        return out;
    }

    void expect_clean() {
        EXPECT_TRUE(fs::is_empty(folder_)) << "a configuration file was left";
        EXPECT_EQ(trace("start").size(), trace("exit").size()) << "a sing-box was left";
        // Nothing may be left running once the measurement has returned, including downloads cut
        // off by the clock.
        EXPECT_EQ(children_named("curl"), 0);
        EXPECT_EQ(children_named("fake-sing-box"), 0);
    }

    test::TempDir dir_;
    test::Chain chain_;
    std::unique_ptr<test::TestBackend> files_;
    fs::path folder_;
    fs::path trace_;
    PoolSpeedEnv env_;
};

TEST_F(PoolSpeedE2eTest, FourDownloadsThroughThePool) {
    // The rate is in bytes a second and holds for each connection: 4 downloads x 5,000,000 x 8
    // bits make 160 Mbit/s.
    files_->on("GET", "/files/100Mb.dat",
               test::Reply{.content_type = "application/octet-stream",
                           .sized_body = kFileSize,
                           .rate_bps = 5'000'000});
    const double mbps = measure();
    // About 160 Mbit/s: within 15 % on a quiet machine. The limit can only slow a download, and
    // a machine loaded by the whole suite slows it further (to about 120 seen), never speeds it.
    EXPECT_LE(mbps, 160 * 1.15);
    // At least 96 Mbit/s. A single download would come to only 40, so this also shows that the
    // four ran at the same time and were added up.
    EXPECT_GE(mbps, 160 * 0.6);
    const auto requests = downloads();
    ASSERT_EQ(requests.size(), 4u);
    for (const auto& request : requests) {
        EXPECT_EQ(request.path, "/files/100Mb.dat");
        // Each download asks for the same first 10,000,000 bytes, which take 2 s at this rate.
        EXPECT_EQ(request.header("Range"), "bytes=0-9999999");
    }
    // The proxy resolved the file host's name: nobody else knows it.
    const auto connects = trace("connect " + kHost1 + ":" + std::to_string(files_->port()));
    // Each request opened its own connection through the proxy; none was used again.
    EXPECT_EQ(connects.size(), 5u) << "the warm-up and four downloads";
    expect_clean();
}

TEST_F(PoolSpeedE2eTest, ASlowFirstFileFallsBackToTheSecond) {
    // Four downloads at 40,000 bytes a second make 1.28 Mbit/s, slow enough for the second file to
    // be tried. That one gives 4 x 1,000,000 x 8 = 32 Mbit/s.
    files_->on("GET", "/files/100Mb.dat",
               test::Reply{.content_type = "application/octet-stream",
                           .sized_body = kFileSize,
                           .rate_bps = 40'000});
    files_->on("GET", "/100MB.bin",
               test::Reply{.content_type = "application/octet-stream",
                           .sized_body = kFileSize,
                           .rate_bps = 1'000'000});
    const auto start = std::chrono::steady_clock::now();
    const double mbps = measure();
    const auto took = std::chrono::steady_clock::now() - start;
    // Held against the second file's rate alone: the slow first phase must not be averaged in.
    EXPECT_LE(mbps, 32 * 1.15);
    EXPECT_GE(mbps, 32 * 0.6);
    EXPECT_GE(took, 7500ms);
    // Each phase ends on its own clock, far from the minutes the slow file would take whole; the
    // bound leaves a loaded machine room (it once took 15.7 s).
    EXPECT_LT(took, 60s);
    const auto requests = downloads();
    // Four for each file: the first is tried in full strength before it is given up.
    ASSERT_EQ(requests.size(), 8u);
    EXPECT_EQ(trace("connect " + kHost2).size(), 4u);
    expect_clean();
}

// The file server itself: a range is answered 206 with exactly its bytes, a whole file 200.
TEST_F(PoolSpeedE2eTest, FileServerAnswersRanges) {
    files_->on("GET", "/f", test::Reply{.content_type = "text/plain", .sized_body = 100'000});
    const std::string url = "https://" + kHost1 + ":" + std::to_string(files_->port()) + "/f";
    // These requests go straight to the server without the proxy, so curl itself has to be told
    // the address of the name.
    const std::string resolve = kHost1 + ":" + std::to_string(files_->port()) + ":127.0.0.1";
    struct Row {
        std::vector<std::string> extra;
        std::string expected;
    };
    // An open range runs to the end of the file: from byte 99990 of 100,000 there are 10 left.
    const Row rows[] = {
        {{"-r", "0-9999"}, "206 10000"},
        {{"-r", "99990-"}, "206 10"},
        {{}, "200 100000"},
    };
    for (const auto& row : rows) {
        // The body is thrown away, so the output holds only the status and the size received, such
        // as "206 10000".
        std::vector<std::string> argv{"/usr/bin/curl",
                                      "-s",
                                      "--resolve",
                                      resolve,
                                      "-o",
                                      "/dev/null",
                                      "-w",
                                      "%{http_code} %{size_download}"};
        argv.insert(argv.end(), row.extra.begin(), row.extra.end());
        argv.push_back(url);
        const auto result = platform::system_process_runner().run_capture(argv, 20s);
        // Ends the test if curl could not be run, since the result read below would not exist.
        ASSERT_TRUE(result) << result.error();
        EXPECT_EQ(result->out, row.expected);
    }
}

}  // namespace
}  // namespace velka::core
