/*
 * Runs the service as a child process and talks to it over its Unix socket. Settings made with
 * set_env, set_program and set_launcher are kept in the harness and turned into a command line and
 * environment by options at each spawn, so they take effect only at a later start. request opens a
 * new connection for each line and reports trouble as text starting with '<', which start relies
 * on to tell when the service answers.
 */
#include "velka/test_support/service_harness.hpp"

#include <grp.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>

#include "velka/platform/testing/raw_socket.hpp"

namespace velka::service::testing {

ServiceHarness::ServiceHarness(bool fast_timing) : fast_(fast_timing) {
    std::filesystem::create_directories(product_dir());
    // As the system's /run/velka-vpn is there before the service: tests place files in it.
    std::filesystem::create_directories(socket_path().parent_path());
}

ServiceHarness::~ServiceHarness() {
    service_.reset();  // kills and reaps; sing-box dies with it, before its folder goes
}

platform::SpawnOptions ServiceHarness::options() const {
    auto argv = launcher_;
    argv.push_back(program_.string());
    std::vector<std::pair<std::string, std::string>> env = {
        {"LOCALAPPDATA", (root_ / "client").string()},
        {"VELKA_TEST_TIMING", fast_ ? "fast" : "real"}};
    // The test's own variables come last because spawn_options lets a later entry replace an
    // earlier one of the same name: after set_env("VELKA_TEST_TIMING", "real") the "fast" put in
    // above is dropped.
    env.insert(env.end(), env_.begin(), env_.end());
    return folder_.spawn_options(std::move(argv), socket_path(), env);
}

void ServiceHarness::set_env(const std::string& name, const std::string& value) {
    std::erase_if(env_, [&name](const auto& e) { return e.first == name; });
    env_.emplace_back(name, value);
}

void ServiceHarness::start() {
    auto child = platform::system_process_runner().spawn(options());
    ASSERT_TRUE(child) << child.error();
    service_ = std::move(*child);
    // The socket takes connections from its bind on, before the service has prepared its folders
    // and serves them: a reply (an error one too) is the sign that it does.
    ASSERT_TRUE(eventually([this] { return !request(R"({"cmd":"ping"})").starts_with('<'); }))
        << "the service did not start answering";
}

platform::CaptureResult ServiceHarness::run_second_copy() {
    auto o = options();
    auto child = platform::system_process_runner().spawn(o);
    EXPECT_TRUE(child) << child.error();
    if (!child) return {};
    // stderr is read to its end before the wait: a child with more to say than the pipe holds
    // would block on writing and never exit.
    auto err = (*child)->take_stderr();
    platform::CaptureResult r;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(err.get(), buf, sizeof buf)) > 0) r.err.append(buf, static_cast<size_t>(n));
    auto status = (*child)->wait();
    EXPECT_TRUE(status);
    if (status) r.status = *status;
    return r;
}

platform::UniqueFd ServiceHarness::connect_socket() const {
    return platform::raw_connect(socket_path());
}

std::optional<std::string> read_line(int fd) {
    std::string line;
    char c;
    // One byte at a time, so nothing after the line feed is taken from the socket; a last line
    // without one is dropped.
    while (::read(fd, &c, 1) == 1) {
        if (c == '\n') return line;
        line.push_back(c);
    }
    return std::nullopt;
}

std::string ServiceHarness::request(const std::string& line) const {
    auto fd = connect_socket();
    if (!fd) return "<no connection>";
    const std::string bytes = line + "\n";
    if (::send(fd.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL) !=
        static_cast<ssize_t>(bytes.size()))
        return "<send failed>";
    return read_line(fd.get()).value_or("<no reply>");
}

namespace {
std::string read_text(const std::filesystem::path& p) {
    std::ifstream in(p);
    return std::string((std::istreambuf_iterator<char>(in)), {});
}
}  // namespace

std::string ServiceHarness::service_log() const {
    return read_text(service_dir() / "logs" / "service.log");
}
std::string ServiceHarness::singbox_log() const {
    return read_text(service_dir() / "logs" / "singbox.log");
}

std::string connect_line(const std::string& fake_singbox_script, bool kill_switch,
                         const std::string& extra_members) {
    // Both texts go in as raw JSON, so extra_members has to start with a comma: a script of {}
    // with ,"log":{} ends in "fake_singbox":{},"log":{}}. The request then carries the whole as a
    // string, not as a nested object.
    const std::string config =
        "{\"inbounds\":[{\"type\":\"tun\"}],\"fake_singbox\":" + fake_singbox_script +
        extra_members + "}";
    return nlohmann::json{{"cmd", "connect"},
                          {"config_json", config},
                          {"server_code", nullptr},
                          {"kill_switch", kill_switch}}
        .dump();
}

int run_as_user(unsigned uid, const std::function<int()>& body) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        const gid_t none[1] = {static_cast<gid_t>(uid)};
        // The user id goes last, since giving up root first would take away the right to change
        // the groups.
        if (::setgroups(1, none) != 0 || ::setgid(uid) != 0 || ::setuid(uid) != 0) ::_exit(100);
        ::_exit(body());
    }
    int status = 0;
    // 101 stands for a failed fork or wait and for a child ended by a signal, apart from body's 0
    // to 99 and the 100 above.
    if (pid < 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return 101;
    return WEXITSTATUS(status);
}

}  // namespace velka::service::testing
