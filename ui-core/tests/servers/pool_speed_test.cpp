// One pool's download measurement: the stand-in sing-box as a real child, curl's outputs
// scripted per file; and curl's argument lists and printed rates.

#include "velka/core/servers/pool_speed.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <fstream>
#include <map>
#include <mutex>
#include <thread>

#include "velka/platform/process.hpp"
#include "velka/platform/testing/fake_process_runner.hpp"
#include "velka/test_support/temp_dir.hpp"

namespace velka::core {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Strings = std::vector<std::string>;

// These addresses are never fetched. They serve as keys into the scripted outputs, and as the last
// curl argument they tell the runs of one file from the other's.
const std::string kFile1 = "https://one.speed.test/files/100Mb.dat";
const std::string kFile2 = "https://two.speed.test/100MB.bin";

TEST(CurlArguments, BothSystemsForms) {
    // A byte range includes both ends, so 10,000,000 bytes are asked for as 0-9999999 and a single
    // byte as 0-0.
    EXPECT_EQ(curl_download_arguments(NullDevice::Windows, 50123, kFile1, 10'000'000),
              (Strings{"-K", "-", "--socks5-hostname", "127.0.0.1:50123", "-s", "-o", "NUL", "-w",
                       "%{speed_download}", "-r", "0-9999999", "--max-time", "4", kFile1}));
    EXPECT_EQ(curl_download_arguments(NullDevice::Posix, 1, kFile2, 1),
              (Strings{"-K", "-", "--socks5-hostname", "127.0.0.1:1", "-s", "-o", "/dev/null", "-w",
                       "%{speed_download}", "-r", "0-0", "--max-time", "4", kFile2}));
    // Index 10 is the value after "-r". A size of 0 is raised to one byte, since subtracting 1
    // from it would not give a valid range.
    EXPECT_EQ(curl_download_arguments(NullDevice::Posix, 1, kFile2, 0)[10], "0-0");
    // "-K -" makes curl read this line as configuration from standard input, so the account does
    // not appear in the argument list.
    EXPECT_EQ(curl_proxy_account({"6e616d65", "70617373"}), "proxy-user = \"6e616d65:70617373\"\n");
}

// Whitespace around the number is accepted. Whatever else is not plain digits with at most one
// point counts as 0, so a failed download adds nothing to the sum of a pool.
TEST(CurlRate, OnlyAFiniteNonNegativeDecimalCounts) {
    const std::pair<std::string, double> rows[] = {
        {" 1250000.000\n", 1'250'000},
        {"1250000", 1'250'000},
        {"\t12.5 ", 12.5},
        {"0", 0},
        {"", 0},
        {"   ", 0},
        {"nan", 0},
        {"inf", 0},
        {"-5", 0},
        {"+5", 0},
        {"0x10", 0},
        {"1e5", 0},
        {"1.2.3", 0},
        {".", 0},
        {"12 34", 0},
        {std::string(400, '9'), 0},  // beyond a double
    };
    for (const auto& [output, value] : rows) EXPECT_EQ(parse_curl_rate(output), value) << output;
}

// Runs one whole measurement per call of measure(): sing-box is a real child that writes its
// starts and exits to the trace file, while curl is answered from outputs_.
class PoolSpeedTest : public ::testing::Test {
  protected:
    void SetUp() override {
        folder_ = dir_.path / "run";
        fs::create_directory(folder_);
        fs::permissions(folder_, fs::perms::owner_all);
        trace_ = dir_.path / "trace";
        ::setenv("FAKE_SINGBOX_TRACE", trace_.c_str(), 1);
        reset();
    }

    // A fresh runner and trace.
    void reset() {
        fs::remove(trace_);
        // The old runner is destroyed here, so the raw pointer in env_ has to be set again below
        // before the next measurement.
        runner_ = std::make_unique<platform::FakeProcessRunner>();
        // sing-box really starts; curl's runs are scripted.
        runner_->on_spawn = [](const platform::SpawnOptions& options) {
            return platform::system_process_runner().spawn(options);
        };
        // The URL is the last curl argument, which is how a run finds the outputs of its file.
        runner_->on_run = [this](const Strings& argv) { return curl_reply(argv.back()); };
        env_.probe.processes = runner_.get();
        env_.probe.config_folder = folder_;
        // Nothing answers the warm-up: the stand-in refuses names it does not know.
        env_.probe.latency_url = "https://warm.speed.test/__down?bytes=0";
        env_.probe.pause = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
        env_.file_urls = {kFile1, kFile2};
        // The warm-up never succeeds here, so this limit keeps it from holding up each measurement
        // for long.
        env_.warm_up_limit = 1000ms;
    }
    // The environment belongs to the whole process, so the variable would otherwise reach tests
    // that run later.
    void TearDown() override { ::unsetenv("FAKE_SINGBOX_TRACE"); }

    // Hands out the scripted outputs of a file, one per run, in any order of the four threads.
    std::expected<platform::CaptureResult, std::string> curl_reply(const std::string& url) {
        std::lock_guard lock(mutex_);
        if (curl_missing_) return std::unexpected("No such file or directory (os error 2)");
        // A file without a script gets an empty entry here, and its runs then print nothing, which
        // counts as a rate of 0.
        auto& outputs = outputs_[url];
        if (outputs.empty()) return platform::CaptureResult{};
        platform::CaptureResult result{.status = {}, .out = outputs.back(), .err = {}};
        outputs.pop_back();
        return result;
    }

    static common::json::Value config() {
        auto parsed = common::json::parse_value(
            R"({"outbounds":[{"type":"direct","tag":"direct"},{"type":"vless","tag":"de"}]})");
        return parsed ? *parsed : common::json::Value();
    }

    double measure(fs::path singbox = VELKA_FAKE_SINGBOX_BIN) {
        return measure_pool_speed(env_, singbox, "/usr/bin/curl", config(), "de");
    }

    // Counts trace lines that begin with the kind. A missing trace file gives 0, which is what a
    // test sees when sing-box never started.
    int trace_count(std::string_view kind) {
        std::ifstream in(trace_);
        int n = 0;
        for (std::string line; std::getline(in, line);) n += line.starts_with(kind);
        return n;
    }

    test::TempDir dir_;
    fs::path folder_;
    fs::path trace_;
    std::unique_ptr<platform::FakeProcessRunner> runner_;
    PoolSpeedEnv env_;
    std::mutex mutex_;
    std::map<std::string, Strings> outputs_;
    bool curl_missing_ = false;
};

// The four rates of a file are summed in bytes per second and turned into megabits: 1,000,000 +
// 2,000,000 + 0 + 500,000 is 3,500,000, times 8 is 28.0. The second file is tried only when the
// first sum is not above 200,000.
TEST_F(PoolSpeedTest, FourRatesPerFileAndTheFallback) {
    struct Row {
        std::string what;
        Strings file1;
        Strings file2;
        double mbps;
        // 4 when the first file was enough, 8 when the second was needed too.
        std::size_t runs;
    };
    const Row rows[] = {
        {"first file passes", {"1000000", "2000000", "0", "500000"}, {"9999999"}, 28.0, 4},
        {"exactly 200,000 is not enough",
         {"50000", "50000", "50000", "50000.000"},
         {"1000000", "0", "0", "0"},
         8.0,
         8},
        {"the second file passes", {"150000", "0", "", "nan"}, {"2500000", "0", "0", "0"}, 20.0, 8},
        {"neither passes: 0, not 1.52", {"180000", "0", "0", "0"}, {"190000", "0", "0", "0"}, 0, 8},
    };
    for (const auto& row : rows) {
        reset();
        outputs_ = {{kFile1, row.file1}, {kFile2, row.file2}};
        EXPECT_EQ(measure(), row.mbps) << row.what;
        const auto runs = runner_->captures();
        // Fatal on a mismatch, because the lines below index into runs.
        ASSERT_EQ(runs.size(), row.runs) << row.what;
        for (std::size_t i = 0; i < runs.size(); ++i) {
            // Every list exactly; the four of a file before any of the next.
            const auto& url = i < 4 ? kFile1 : kFile2;
            Strings expected{"/usr/bin/curl"};
            for (auto& arg : curl_download_arguments(NullDevice::Posix, 0, url, 10'000'000))
                expected.push_back(arg);
            // The port is chosen anew for each measurement, so the actual address replaces the one
            // built with port 0. Index 4 here is index 3 of the curl arguments, shifted by the
            // program's path.
            expected[4] = runs[i].argv.at(4);  // the proxy's port, checked below
            EXPECT_EQ(runs[i].argv, expected) << row.what;
            // Either variable, if inherited, could make curl bypass the proxy and measure the
            // direct connection.
            EXPECT_EQ(runs[i].unset_env, (Strings{"NO_PROXY", "no_proxy"})) << row.what;
            EXPECT_TRUE(runs[i].argv[4].starts_with("127.0.0.1:")) << row.what;
            EXPECT_EQ(runs[i].argv[4], runs[0].argv[4]) << row.what << ": one proxy per pool";
            // The proxy's account reaches curl on standard input, the same for the pool's four.
            EXPECT_TRUE(runs[i].stdin_text.starts_with("proxy-user = \"")) << row.what;
            EXPECT_EQ(runs[i].stdin_text, runs[0].stdin_text) << row.what;
        }
        // The configuration file written for sing-box must be gone once the measurement returns.
        EXPECT_TRUE(fs::is_empty(folder_)) << row.what;
        EXPECT_EQ(trace_count("start"), trace_count("exit")) << row.what;
    }
}

TEST_F(PoolSpeedTest, CurlMissingTriesBothFiles) {
    curl_missing_ = true;
    EXPECT_EQ(measure(), 0);
    // Failed launches are recorded as runs too: four for each file, all behind one sing-box.
    EXPECT_EQ(runner_->runs().size(), 8u);
    EXPECT_EQ(trace_count("start"), 1);
    EXPECT_EQ(trace_count("exit"), 1);
}

TEST_F(PoolSpeedTest, NoCurlWithoutAProxy) {
    outputs_ = {{kFile1, {"1000000", "1000000", "1000000", "1000000"}}};
    EXPECT_EQ(measure(dir_.path / "no-sing-box"), 0);
    EXPECT_TRUE(runner_->runs().empty());
    // A relative configuration folder is refused before sing-box starts, so the trace stays empty.
    env_.probe.config_folder = "relative";
    EXPECT_EQ(measure(), 0);
    EXPECT_TRUE(runner_->runs().empty());
    EXPECT_EQ(trace_count("start"), 0);
}

// A certificate text that cannot be parsed leaves no client for the warm-up, yet the downloads
// still run: 2,000,000 bytes per second is 16.0, and the first file is enough.
TEST_F(PoolSpeedTest, DownloadsRunWithoutAWarmUpClient) {
    env_.probe.trust_pem = "not a certificate";
    ASSERT_EQ(local_proxy_client(1, ProxyAccount::fresh(), env_.probe.trust_pem), nullptr);
    outputs_ = {{kFile1, {"1000000", "1000000", "0", "0"}}};
    EXPECT_EQ(measure(), 16.0);
    EXPECT_EQ(runner_->runs().size(), 4u);
}

// A real child: a curl that never ends is killed and reaped at the capture's deadline.
TEST(CurlDownload, AHangingCurlIsKilledAtTheDeadline) {
    test::TempDir dir;
    const auto pid_file = dir.path / "pid";
    const auto curl = dir.path / "curl";
    {
        // The inner block closes the file before it is run, so the script is fully written and not
        // still open for writing.
        std::ofstream script(curl);
        // "exec" replaces the shell with sleep under the same process id, so the id in the file is
        // that of the process that hangs.
        script << "#!/bin/sh\necho $$ > '" << pid_file.string() << "'\nexec sleep 30\n";
    }
    fs::permissions(curl, fs::perms::owner_all);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(curl_download_speed(platform::system_process_runner(), curl, 1, ProxyAccount::fresh(),
                                  kFile1, 10, 300ms),
              0);
    // Well below the 30 seconds of the sleep, with room above the 300 ms deadline for a slow
    // machine.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    std::ifstream in(pid_file);
    int pid = 0;
    in >> pid;
    // Signalling process 0 would address the test's own group and succeed, so an unread id must
    // stop the test here.
    ASSERT_GT(pid, 0);
    // Signal 0 only checks that the process exists. A killed child that was not reaped would still
    // exist, so a failure here shows both.
    EXPECT_NE(::kill(pid, 0), 0) << "curl still runs";
}

}  // namespace
}  // namespace velka::core
