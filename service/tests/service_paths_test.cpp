// The real service, run as root on behalf of a user, with the stand-in sing-box: whatever the
// user's configuration names, in whatever spelling, and whatever the user does to their own
// folders meanwhile, root writes only in the service's folder and copies in only what the user
// could read themselves.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <thread>

#include "velka/test_support/service_harness.hpp"

namespace {

namespace fs = std::filesystem;
using velka::service::testing::eventually;
using velka::service::testing::ServiceHarness;

constexpr unsigned kUser = 65534;
constexpr unsigned kOtherUser = 12345;
constexpr auto kConnected = R"({"type":"state","state":"connected"})";
constexpr auto kIdle = R"({"type":"state","state":"idle"})";

void put(const fs::path& file, const std::string& text, unsigned owner, fs::perms mode) {
    std::ofstream(file) << text;
    ASSERT_EQ(::chown(file.c_str(), owner, owner), 0) << file;
    fs::permissions(file, mode);
}

void folder(const fs::path& dir, unsigned owner, fs::perms mode) {
    fs::create_directories(dir);
    ASSERT_EQ(::chown(dir.c_str(), owner, owner), 0) << dir;
    fs::permissions(dir, mode);
}

// Every entry under `root` (but `skip`): its kind, owner, mode and content or link target.
std::map<std::string, std::string> snapshot(const fs::path& root, const fs::path& skip) {
    std::map<std::string, std::string> out;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator();
         ++it) {
        const auto& p = it->path();
        if (p == skip) {
            it.disable_recursion_pending();
            continue;
        }
        struct stat st {};
        ::lstat(p.c_str(), &st);
        std::string what = std::to_string(st.st_uid) + " " + std::to_string(st.st_mode) + " ";
        if (S_ISLNK(st.st_mode)) {
            what += "-> " + fs::read_symlink(p).string();
        } else if (S_ISREG(st.st_mode)) {
            std::ifstream in(p);
            what += std::string((std::istreambuf_iterator<char>(in)), {});
        }
        out[p.string()] = what;
    }
    return out;
}

std::string connect_with(const nlohmann::json& config) {
    nlohmann::json c = config;
    c["fake_singbox"] = {{"mode", "run"}};
    return nlohmann::json{{"cmd", "connect"}, {"config_json", c.dump()}, {"kill_switch", false}}
        .dump();
}

class ServicePaths : public ::testing::Test {
  protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "needs root to serve another user";
        const fs::path root = service_.root();
        fs::permissions(root, fs::perms(0755));
        folder(home_, 0, fs::perms(0755));
        folder(product_.parent_path(), kUser, fs::perms(0755));
        folder(product_, kUser, fs::perms(0755));
        put(product_ / "rules.json", "USER-RULES\n", kUser, fs::perms(0644));
        folder(victim_, 0, fs::perms(0755));
        put(victim_ / "secret", "ROOT-SECRET\n", 0, fs::perms(0600));
        put(victim_ / "world.json", "ROOT-WORLD\n", 0, fs::perms(0644));
        folder(hidden_, 0, fs::perms(0700));
        put(hidden_ / "pub.json", "ROOT-HIDDEN\n", 0, fs::perms(0644));
        folder(other_, 0, fs::perms(0755));
        put(other_ / "x.json", "OTHER-USER\n", kOtherUser, fs::perms(0644));
        service_.set_env("VELKA_CLIENT_UID", std::to_string(kUser));
        service_.set_env("LOCALAPPDATA", product_.parent_path().string());
        service_.set_env("VELKA_TEST_TIMING", "instant");
        ASSERT_NO_FATAL_FAILURE(service_.start());
        before_ = outside();
    }

    void TearDown() override {
        if (::geteuid() != 0) return;
        // Nothing outside the service's folder was created, written or copied by root.
        EXPECT_EQ(outside(), before_);
        // Copies of the user's files live no longer than the tunnel.
        EXPECT_EQ(service_.request(R"({"cmd":"disconnect"})"), kIdle);
        EXPECT_TRUE(fs::is_empty(service_.inputs_dir()));
    }

    std::map<std::string, std::string> outside() const {
        return snapshot(service_.root(), service_.service_dir());
    }

    // The user turns their product folder into a link to a folder of root's.
    void link_product_to_victim() {
        fs::rename(product_, product_.parent_path() / "VelkaVPN.old");
        fs::create_symlink(victim_, product_);
        ASSERT_EQ(::lchown(product_.c_str(), kUser, kUser), 0);
        before_ = outside();
    }

    ServiceHarness service_;
    const fs::path home_ = service_.root() / "home";
    const fs::path product_ = home_ / "user" / "VelkaVPN";
    const fs::path victim_ = service_.root() / "victim";
    const fs::path hidden_ = service_.root() / "hidden";
    const fs::path other_ = service_.root() / "other";
    std::map<std::string, std::string> before_;
};

// What sing-box writes or serves lands in its working folder, whatever the configuration names
// and however it spells the member, also when the user's folder has become a link to root's.
TEST_F(ServicePaths, WritesLandInTheServiceFolderWhateverTheNameOrSpelling) {
    link_product_to_victim();
    const std::string p = product_.string();
    const std::string v = victim_.string();
    const nlohmann::json cases[] = {
        {{"log", {{"output", p + "/out.log"}}}},
        {{"Log", {{"Output", v + "/out.log"}}}},
        {{"experimental", {{"cache_file", {{"enabled", true}, {"path", p + "/cache.db"}}}}}},
        {{"Experimental", {{"Cache_File", {{"Enabled", true}, {"PATH", v + "/cache.db"}}}}}},
        {{"experimental", {{"cache_file", {{"enabled", true}}}}}},
        {{"experimental", {{"clash_api", {{"external_ui", p + "/ui"}}}}}},
        {{"experimental", {{"Clash_API", {{"External_UI", v}}}}}},
        {{"route", {{"geoip", {{"path", p + "/geoip.db"}}}, {"Geosite", {{"Path", v + "/g"}}}}}},
    };
    for (const auto& config : cases) {
        EXPECT_EQ(service_.request(connect_with(config)), kConnected) << config.dump();
        EXPECT_EQ(outside(), before_) << config.dump();
    }
    // Certificates obtained through ACME would come with files of their own: refused.
    EXPECT_EQ(
        service_.request(connect_with(
            {{"inbounds", {{{"type", "tun"}, {"tls", {{"acme", {{"data_directory", v}}}}}}}}})),
        R"({"type":"state","state":"error","error":"config: path: inbounds[0].tls.acme: )"
        R"(certificates obtained through ACME are not supported"})");
    // The stand-in writes its cache where the service put it.
    EXPECT_EQ(service_.request(connect_with(cases[2])), kConnected);
    EXPECT_TRUE(eventually([&] { return fs::exists(service_.work_dir() / "cache.db"); }));
}

// Every member whose file sing-box reads is copied in with the user's rights and without
// following a link: a file of root's the user cannot read, or any file behind a link, is refused
// with the member and the reason; the user's own file, and root's public one, are copied.
TEST_F(ServicePaths, FilesThatAreReadAreCopiedOnlyAsTheUserCouldReadThem) {
    const std::string secret = (victim_ / "secret").string();
    const auto refused = [](const std::string& member, const std::string& file,
                            const std::string& reason) {
        return R"({"type":"state","state":"error","error":"config: path: )" + member + ": \\\"" +
               file + "\\\": " + reason + "\"}";
    };
    const std::string denied = "Permission denied (os error 13)";
    const auto tls = [](const char* key, const std::string& file) {
        return nlohmann::json{{key, file}};
    };
    struct Case {
        nlohmann::json config;
        std::string reply;
    };
    const Case cases[] = {
        {{{"inbounds", {{{"type", "tun"}, {"tls", tls("key_path", secret)}}}}},
         refused("inbounds[0].tls.key_path", secret, denied)},
        {{{"inbounds", {{{"type", "tun"}, {"tls", tls("certificate_path", secret)}}}}},
         refused("inbounds[0].tls.certificate_path", secret, denied)},
        {{{"inbounds", {{{"type", "tun"}, {"tls", {{"ech", tls("key_path", secret)}}}}}}},
         refused("inbounds[0].tls.ech.key_path", secret, denied)},
        {{{"outbounds", {{{"type", "vless"}, {"tls", tls("certificate_path", secret)}}}}},
         refused("outbounds[0].tls.certificate_path", secret, denied)},
        {{{"outbounds", {{{"type", "vless"}, {"tls", tls("client_key_path", secret)}}}}},
         refused("outbounds[0].tls.client_key_path", secret, denied)},
        {{{"outbounds", {{{"type", "vless"}, {"tls", {{"ech", tls("config_path", secret)}}}}}}},
         refused("outbounds[0].tls.ech.config_path", secret, denied)},
        {{{"outbounds", {{{"type", "ssh"}, {"private_key_path", secret}}}}},
         refused("outbounds[0].private_key_path", secret, denied)},
        {{{"dns", {{"servers", {{{"type", "hosts"}, {"path", nlohmann::json::array({secret})}}}}}}},
         refused("dns.servers[0].path", secret, denied)},
        {{{"certificate", {{"certificate_path", nlohmann::json::array({secret})}}}},
         refused("certificate.certificate_path", secret, denied)},
        {{{"Route", {{"Rule_Set", {{{"type", "local"}, {"tag", "t"}, {"Path", secret}}}}}}},
         refused("Route.Rule_Set[0].Path", secret, denied)},
        {{{"route",
           {{"rule_set", {{{"type", "local"}, {"path", (hidden_ / "pub.json").string()}}}}}}},
         refused("route.rule_set[0].path", (hidden_ / "pub.json").string(), denied)},
        {{{"route", {{"rule_set", {{{"type", "local"}, {"path", (other_ / "x.json").string()}}}}}}},
         refused("route.rule_set[0].path", (other_ / "x.json").string(),
                 "owned by another user (uid 12345)")},
        {{{"route", {{"rule_set", {{{"type", "local"}, {"path", "/proc/version"}}}}}}},
         refused("route.rule_set[0].path", "/proc/version",
                 "a file of the kernel's own (\\\"proc\\\" file system)")},
        {{{"route",
           {{"rule_set",
             {{{"type", "local"}, {"tag", "mine"}, {"path", (product_ / "rules.json").string()}},
              {{"type", "local"}, {"tag", "pub"}, {"path", (victim_ / "world.json").string()}}}}}}},
         kConnected},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(service_.request(connect_with(c.config)), c.reply) << c.config.dump();
        EXPECT_EQ(outside(), before_) << c.config.dump();
    }
    EXPECT_TRUE(eventually([&] {
        const auto log = service_.singbox_log();
        return log.find("rule-set mine loaded: USER-RULES") != std::string::npos &&
               log.find("rule-set pub loaded: ROOT-WORLD") != std::string::npos;
    }));
    EXPECT_EQ(service_.singbox_log().find("ROOT-SECRET"), std::string::npos);

    link_product_to_victim();
    EXPECT_EQ(service_.request(connect_with(
                  {{"route",
                    {{"rule_set",
                      {{{"type", "local"}, {"path", (product_ / "world.json").string()}}}}}}})),
              refused("route.rule_set[0].path", (product_ / "world.json").string(),
                      "a symbolic link on the way (\\\"VelkaVPN\\\")"));
}

// What a user is able to read of the service's folder, as that user: every file that holds
// `secret` and that the user can open. The trash, root's alone, is emptied meanwhile: it is not
// walked.
std::vector<fs::path> readable_holding(unsigned uid, const fs::path& dir,
                                       const std::string& secret) {
    std::vector<fs::path> found;
    for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator();
         ++it) {
        if (it->path() == dir / "trash") it.disable_recursion_pending();
        if (!it->is_regular_file()) continue;
        const std::string file = it->path().string();
        const int holds = velka::service::testing::run_as_user(uid, [&file, &secret] {
            const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
            if (fd < 0) return 0;
            static char text[1 << 16];
            const ssize_t n = ::read(fd, text, sizeof text);
            ::close(fd);
            const std::string_view read(text, n > 0 ? static_cast<std::size_t>(n) : 0);
            return read.find(secret) == std::string_view::npos ? 1 : 2;
        });
        if (holds != 0 && holds != 1) found.push_back(it->path());
    }
    return found;
}

// The same folder serves one user after another (every velka-vpn@<uid> of the machine shares it),
// and sing-box runs as the same user of its own for each: nothing written for the first reaches
// the next. A's sing-box logs where A went and fills its cache; once the folder serves B, B reads
// nothing of A's, B's sing-box starts in an empty working folder, and A reads nothing any more.
// A third user whose service cannot start beside B's (the folder is taken) reads nothing either,
// and B keeps reading its logs.
TEST_F(ServicePaths, TheNextServedUserFindsNothingOfThePreviousOnes) {
    constexpr unsigned kNext = kOtherUser;
    constexpr unsigned kThird = 4343;
    const std::string destination = "a-destination-of-the-first-user.example";
    nlohmann::json config = {
        {"experimental", {{"cache_file", {{"enabled", true}}}}},
        {"fake_singbox",
         {{"mode", "run"},
          {"stdout", {"INFO[0001] outbound/direct[direct]: connection to " + destination}}}}};
    const auto connect =
        nlohmann::json{{"cmd", "connect"}, {"config_json", config.dump()}, {"kill_switch", false}}
            .dump();
    ASSERT_EQ(service_.request(connect), kConnected);
    ASSERT_TRUE(eventually([&] {
        return service_.singbox_log().find(destination) != std::string::npos &&
               fs::exists(service_.work_dir() / "cache.db");
    }));
    // The user it was written for reads it.
    EXPECT_FALSE(readable_holding(kUser, service_.service_dir(), destination).empty());

    (void)service_.request(R"({"cmd":"shutdown"})");
    ASSERT_TRUE(service_.process().wait());
    service_.set_env("VELKA_CLIENT_UID", std::to_string(kNext));
    ASSERT_NO_FATAL_FAILURE(service_.start());
    // Answered once the folder is taken over.
    ASSERT_EQ(service_.request(R"({"cmd":"ping"})"), R"({"type":"pong"})");
    EXPECT_EQ(readable_holding(kNext, service_.service_dir(), destination),
              std::vector<fs::path>{});
    EXPECT_EQ(readable_holding(kUser, service_.service_dir(), "service started"),
              std::vector<fs::path>{});
    // Nor are the first user's logs and cache anywhere root keeps them for the next: what was
    // set aside is root's alone, and soon gone.
    EXPECT_EQ(readable_holding(0, service_.service_dir(), destination), std::vector<fs::path>{});
    struct stat trash {};
    ASSERT_EQ(::stat((service_.service_dir() / "trash").c_str(), &trash), 0);
    EXPECT_EQ(trash.st_uid, 0u);
    EXPECT_EQ(trash.st_mode & 0777, 0700u);
    EXPECT_TRUE(eventually([&] { return fs::is_empty(service_.service_dir() / "trash"); }));
    EXPECT_TRUE(fs::is_empty(service_.work_dir()));
    config["fake_singbox"] = {{"mode", "run"}};
    ASSERT_EQ(service_.request(nlohmann::json{
                  {"cmd", "connect"}, {"config_json", config.dump()}, {"kill_switch", false}}
                                   .dump()),
              kConnected);
    ASSERT_TRUE(eventually([&] { return fs::exists(service_.work_dir() / "cache.db"); }));
    std::ifstream cache(service_.work_dir() / "cache.db");
    EXPECT_EQ(std::string((std::istreambuf_iterator<char>(cache)), {}), "cache\n");

    service_.set_env("VELKA_CLIENT_UID", std::to_string(kThird));
    EXPECT_FALSE(service_.run_second_copy().status.success());
    service_.set_env("VELKA_CLIENT_UID", std::to_string(kNext));
    EXPECT_EQ(readable_holding(kThird, service_.service_dir(), "service started"),
              std::vector<fs::path>{});
    EXPECT_EQ(readable_holding(kNext, service_.service_dir(), "service started"),
              std::vector<fs::path>{service_.service_dir() / "logs" / "service.log"});
}

// The user swaps a folder of theirs with a link to root's folder as fast as they can while the
// client connects a hundred times: each connect either reads the user's own file or is refused,
// and root's file is never read.
TEST_F(ServicePaths, AFolderFlippedDuringConnectsNeverLetsRootThrough) {
    const fs::path lists = product_ / "lists";
    const fs::path swapped = product_ / "lists.swap";
    folder(lists, kUser, fs::perms(0755));
    put(lists / "rules.json", "USER-RULES\n", kUser, fs::perms(0644));
    put(victim_ / "rules.json", "ROOT-SECRET\n", 0, fs::perms(0644));
    fs::create_symlink(victim_, swapped);
    ASSERT_EQ(::lchown(swapped.c_str(), kUser, kUser), 0);
    before_.clear();

    std::atomic<bool> flipping{true};
    std::thread flipper([&] {
        while (flipping)
            ::renameat2(AT_FDCWD, lists.c_str(), AT_FDCWD, swapped.c_str(), RENAME_EXCHANGE);
    });
    const std::string l = lists.string();
    const nlohmann::json config = {
        {"log", {{"output", l + "/out.log"}}},
        {"experimental", {{"cache_file", {{"enabled", true}, {"path", l + "/cache.db"}}}}},
        {"route", {{"rule_set", {{{"type", "local"}, {"tag", "t"}, {"path", l + "/rules.json"}}}}}},
    };
    int connected = 0;
    int refused = 0;
    for (int i = 0; i < 100; ++i) {
        const auto reply = service_.request(connect_with(config));
        if (reply == kConnected)
            ++connected;
        else if (reply.find("config: path: route.rule_set[0].path: ") != std::string::npos)
            ++refused;
        else
            ADD_FAILURE() << reply;
    }
    flipping = false;
    flipper.join();
    EXPECT_EQ(connected + refused, 100);
    EXPECT_EQ(service_.singbox_log().find("ROOT-SECRET"), std::string::npos);
    for (const auto& name : {"out.log", "cache.db"}) {
        EXPECT_FALSE(fs::exists(victim_ / name)) << name;
        EXPECT_FALSE(fs::exists(product_ / "lists" / name)) << name;
        EXPECT_FALSE(fs::exists(product_ / "lists.swap" / name)) << name;
    }
    std::cout << "flipped folder: " << connected << " connects read the user's file, " << refused
              << " met the link and were refused\n";
    before_ = outside();  // the flips themselves are the user's own doing
}

}  // namespace
