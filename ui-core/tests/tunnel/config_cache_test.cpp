/*
 * Exercises the sealed cache of tunnel configurations: what a read gives back, what a store leaves
 * on disk, and how both hold up against damaged files, parallel writers and killed processes. The
 * tests work mainly on a scratch cache whose file they can also seal or open directly with the
 * same protector, so they can plant exact JSON and look at the JSON that a store wrote. A store
 * merges one entry into what the file holds, while a whole-cache write replaces everything; stores
 * that overlap must not lose each other's entries. Further processes take part through a helper
 * program that works on the same file and key.
 */
#include "velka/core/tunnel/config_cache.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <thread>
#include <vector>

#include "temp_dir.hpp"
#include "velka/platform/atomic_file.hpp"
#include "velka/platform/data_protection.hpp"
#include "velka/platform/file_lock.hpp"

// POSIX leaves the declaration of this variable to the program. It is handed to posix_spawn so
// that the helper runs with the test's own environment.
extern char** environ;

namespace velka::core {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::TempDir;
using testing::TempProductDir;

// Reads in binary so that sealed bytes arrive unchanged. A file that cannot be opened yields an
// empty string, not an error.
std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// A cache in a scratch folder under its own key; `other_key` stands for another user's.
struct Fixture {
    // Must stay the first member: the paths below are built from `dir.path`, and members are
    // initialised in the order they are declared.
    TempDir dir;
    fs::path file = dir.path / "product" / "config-cache.bin";
    fs::path key = dir.path / "keys" / "data.key";
    fs::path other_key = dir.path / "other-keys" / "data.key";
    std::shared_ptr<platform::DataProtector> protector = platform::make_data_protector(key);
    // Shares the protector with `seal` and `plain`, so the cache can open what a test planted and
    // a test can open what the cache stored.
    ConfigCache cache{file, protector};

    // The file holding exactly `plain`, sealed under this user's key.
    void seal(std::string_view plain) {
        // Planting a file goes past the cache, so the product folder may not exist yet; creating
        // one that is already there does no harm.
        fs::create_directories(file.parent_path());
        auto sealed = protector->protect(plain);
        // A failed ASSERT returns from this helper only, and the calling test goes on with
        // whatever file is there.
        ASSERT_TRUE(sealed.has_value()) << sealed.error();
        ASSERT_TRUE(platform::write_file_atomic(file, *sealed).has_value());
    }
    // Opens the file without the cache's JSON decoding. A file that does not open gives a marker
    // text, so a failing test can still print something readable.
    std::string plain() const {
        auto opened = protector->unprotect(slurp(file));
        return opened ? *opened : "<does not open>";
    }
};

// Starts the helper on the fixture's file and key, then the first id, the count and the padding as
// decimal text. It returns without waiting, so the caller has to reap the process with waitpid.
pid_t spawn_helper(const Fixture& f, std::int64_t first, std::int64_t count, std::size_t padding) {
    // The strings need names of their own: `argv` keeps bare pointers into them, which must stay
    // valid until posix_spawn has returned.
    const std::string file = f.file.string(), key = f.key.string();
    const std::string first_s = std::to_string(first), count_s = std::to_string(count),
                      padding_s = std::to_string(padding);
    const char* argv[] = {VELKA_CACHE_STORE_HELPER, file.c_str(),      key.c_str(), first_s.c_str(),
                          count_s.c_str(),          padding_s.c_str(), nullptr};
    pid_t pid = -1;
    EXPECT_EQ(::posix_spawn(&pid, VELKA_CACHE_STORE_HELPER, nullptr, nullptr,
                            const_cast<char* const*>(argv), environ),
              0);
    return pid;
}

TEST(ConfigCacheTest, AMissingFileReadsEmptyAndTheFirstStoreCreatesAPrivateFile) {
    Fixture f;
    EXPECT_EQ(f.cache.read(), CacheData{});
    EXPECT_EQ(f.cache.wg_active(), std::nullopt);
    EXPECT_EQ(f.cache.vless_config(1, std::nullopt), std::nullopt);
    f.cache.put_vless(1, R"({"a":1})");
    struct stat st {};
    ASSERT_EQ(::stat(f.file.c_str(), &st), 0);
    // The mask drops the file type bits of `st_mode`, leaving the permissions: read and write for
    // the owner, nothing for group and others.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(f.cache.vless_config(1, std::nullopt), R"({"a":1})");
    const auto ts = f.cache.read().vless.at(1).ts;
    const auto now =
        static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(
                                       std::chrono::system_clock::now().time_since_epoch())
                                       .count());
    // The stamp was taken before `now`, so it cannot be later; together with the next check it
    // must lie within the last 60 seconds. Adding 60 to `ts` avoids subtracting unsigned numbers,
    // which would wrap if `ts` were the larger.
    EXPECT_LE(ts, now);
    EXPECT_GE(ts + 60, now);
}

TEST(ConfigCacheTest, AFileThatDoesNotOpenReadsEmptyAndIsReplacedByTheNextStore) {
    struct Case {
        const char* name;
        std::function<void(Fixture&)> spoil;
    };
    const Case cases[] = {
        {"sealed under another user's key",
         [](Fixture& f) {
             auto other = platform::make_data_protector(f.other_key);
             // The planted JSON is well formed and holds an entry for service 5, so an empty read
             // can only come from the key not fitting.
             auto sealed = other->protect(R"({"vless":{"5":{"config":"x","ts":1}}})");
             ASSERT_TRUE(platform::write_file_atomic(f.file, *sealed).has_value());
         }},
        {"cut short",
         [](Fixture& f) {
             const auto bytes = slurp(f.file);
             // Writes back only the first half of the sealed bytes, as if the rest had been lost.
             ASSERT_TRUE(platform::write_file_atomic(f.file, bytes.substr(0, bytes.size() / 2)));
         }},
        {"one byte flipped",
         [](Fixture& f) {
             auto bytes = slurp(f.file);
             // Flips the lowest bit of the middle byte. The length stays the same, so the damage
             // has to be noticed from the content.
             bytes[bytes.size() / 2] ^= 0x01;
             ASSERT_TRUE(platform::write_file_atomic(f.file, bytes).has_value());
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f;
        // Gives each case a real sealed file to start from; two of the spoilers read it back and
        // damage it.
        f.cache.put_vless(5, "five");
        c.spoil(f);
        EXPECT_EQ(f.cache.read(), CacheData{});
        // The store has nothing readable to merge into, so it starts from an empty cache. The
        // result holds service 9 alone, and service 5 does not come back.
        f.cache.put_vless(9, "nine");
        const auto cache = f.cache.read();
        ASSERT_EQ(cache.vless.size(), 1u);
        EXPECT_EQ(cache.vless.at(9).config, "nine");
        EXPECT_FALSE(cache.wg_active.has_value());
    }
}

TEST(ConfigCacheTest, AnyDecodingErrorEmptiesTheWholeCache) {
    // In turn: a null entry, a WireGuard entry without its `ts`, a repeated `vless`, a repeated
    // `ts`, a `ts` given as text, an id that is no number, a negative `ts`, and no JSON at all.
    // The second case shows that a sound VLESS entry is dropped along with the faulty neighbour.
    const char* cases[] = {
        R"({"wg_active":null})",
        R"({"vless":{"1":{"config":"a","ts":1}},"wg_active":{"proto":"wg","user_service_id":1,"server_code":"DE","config":"c"}})",
        R"({"vless":{"1":{"config":"a","ts":1}},"vless":{}})",
        R"({"vless":{"1":{"config":"a","ts":1,"ts":2}}})",
        R"({"vless":{"1":{"config":"a","ts":"1"}}})",
        R"({"vless":{"x":{"config":"a","ts":1}}})",
        R"({"vless":{"1":{"config":"a","ts":-1}}})",
        "not json",
    };
    for (const char* plain : cases) {
        SCOPED_TRACE(plain);
        Fixture f;
        f.seal(plain);
        EXPECT_EQ(f.cache.read(), CacheData{});
    }
    // Members it does not know, and a missing wg_active, are fine.
    Fixture f;
    // The negative id -3 is a valid key, and the members of an entry may come in any order.
    f.seal(R"({"other":[1],"vless":{"-3":{"ts":4,"config":"c","extra":true}}})");
    EXPECT_EQ(f.cache.read().vless.at(-3), (CachedVless{"c", 4}));
}

TEST(ConfigCacheTest, StoresKeepEveryOtherEntryAndWriteCompactJson) {
    Fixture f;
    f.cache.put_vless(-7, "minus seven");
    f.cache.put_wg_active("wg", 3, "DE", "three");
    // There is one WireGuard slot, so this replaces the "wg" entry for DE. The VLESS entries are
    // kept per id and pile up.
    f.cache.put_wg_active("awg", 7, "", "seven");
    f.cache.put_vless(2, "two");
    const auto cache = f.cache.read();
    EXPECT_EQ(cache.vless.at(-7).config, "minus seven");
    EXPECT_EQ(cache.vless.at(2).config, "two");
    const auto wg = f.cache.wg_active();
    ASSERT_TRUE(wg.has_value());
    EXPECT_EQ(wg->proto, "awg");
    EXPECT_EQ(wg->user_service_id, 7);
    EXPECT_EQ(wg->server_code, "");
    EXPECT_EQ(wg->config, "seven");
    // The id's member name keeps its minus sign; members in their declared order.
    const std::string plain = f.plain();
    // The search stops before the value of `ts`, which depends on the clock.
    EXPECT_NE(plain.find(R"("-7":{"config":"minus seven","ts":)"), std::string::npos) << plain;
    EXPECT_TRUE(plain.starts_with(R"({"vless":{)")) << plain;
    EXPECT_NE(plain.find(R"(},"wg_active":{"proto":"awg","user_service_id":7,"server_code":"",)"
                         R"("config":"seven","ts":)"),
              std::string::npos)
        << plain;
    // Nothing of a stored configuration shows in the file.
    const std::string bytes = slurp(f.file);
    // Covers both stored values and member names, so neither the configurations nor the JSON
    // around them may appear in clear.
    for (const char* secret : {"minus seven", "seven", "vless", "config"})
        EXPECT_EQ(bytes.find(secret), std::string::npos) << secret;
}

TEST(ConfigCacheTest, TheCachedLookupWithAServerPointsTheConfigurationAtIt) {
    // No `server` asks for the stored text itself. An empty `expected` means that the lookup
    // counts as a miss, although an entry for the service exists.
    struct Case {
        const char* stored;
        std::optional<std::string_view> server;
        std::optional<std::string> expected;
    };
    // The server must equal an outbound's tag exactly, so "nl" does not serve "NL", and `route`
    // must be there and be an object. An edited text comes out without blanks and with its members
    // sorted by name, which is why the expected texts are ordered differently from the stored
    // ones.
    const Case cases[] = {
        // Without a server, the text as stored, JSON or not.
        {"not json {", std::nullopt, "not json {"},
        {R"({ "b" : 1 , "a" : 2 })", std::nullopt, R"({ "b" : 1 , "a" : 2 })"},
        {"not json {", "NL", std::nullopt},
        {R"({"outbounds":[{"tag":"DE"}],"route":{}})", "NL", std::nullopt},
        {R"({"outbounds":[],"route":{}})", "NL", std::nullopt},
        {R"({"outbounds":[{"tag":"nl"}],"route":{}})", "NL", std::nullopt},
        {R"({"outbounds":[{"type":"vless","tag":"NL"}]})", "NL", std::nullopt},
        {R"({"outbounds":[{"tag":"NL"}],"route":[]})", "NL", std::nullopt},
        // Any outbound type counts; "final" replaced; a "dns" without servers left alone.
        {R"({"route":{"final":"DE","rules":[]},"outbounds":[{"type":"x","tag":"NL"}],"dns":{"z":1}})",
         "NL",
         R"({"dns":{"z":1},"outbounds":[{"tag":"NL","type":"x"}],"route":{"final":"NL","rules":[]}})"},
        // Every server tagged "vpn" gets the detour; others do not.
        {R"({"outbounds":[{"tag":"NL"}],"route":{},"dns":{"servers":[{"tag":"vpn","detour":"DE"},)"
         R"({"tag":"local"},"s",{"tag":"vpn"}]}})",
         "NL",
         R"({"dns":{"servers":[{"detour":"NL","tag":"vpn"},{"tag":"local"},"s",{"detour":"NL","tag":"vpn"}]},)"
         R"("outbounds":[{"tag":"NL"}],"route":{"final":"NL"}})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.stored);
        Fixture f;
        f.cache.put_vless(4, c.stored);
        EXPECT_EQ(f.cache.vless_config(4, c.server), c.expected);
        // The same lookup for an id that was not stored misses, with or without a server.
        EXPECT_EQ(f.cache.vless_config(5, c.server), std::nullopt);
        // The stored text stays as the backend sent it.
        EXPECT_EQ(f.cache.vless_config(4, std::nullopt), c.stored);
    }
}

TEST(ConfigCacheTest, WgPoolMatchTellsTheThreeOutcomesApart) {
    // The requested server is compared with `server_code` to the letter: "DE" is the same pool,
    // "de" another one. A request without a server accepts the entry as it is, but without an
    // entry the answer is NoEntry whatever was asked.
    const WgActive de{
        .proto = "wg", .user_service_id = 1, .server_code = "DE", .config = "", .ts = 0};
    EXPECT_EQ(wg_pool_match(de, std::nullopt), WgPoolMatch::SamePool);
    EXPECT_EQ(wg_pool_match(de, "DE"), WgPoolMatch::SamePool);
    EXPECT_EQ(wg_pool_match(de, "de"), WgPoolMatch::OtherPool);
    EXPECT_EQ(wg_pool_match(std::nullopt, "DE"), WgPoolMatch::NoEntry);
    EXPECT_EQ(wg_pool_match(std::nullopt, std::nullopt), WgPoolMatch::NoEntry);
}

TEST(ConfigCacheTest, OverlappingStoresFromThreadsAndAnotherProcessKeepEveryEntry) {
    Fixture f;
    f.cache.put_vless(0, "first");  // the key exists before the processes race for it
    // The helper's ids start at 100000, far above those of the threads, so a missing entry can
    // only be a lost update and not an overwrite.
    const pid_t helper = spawn_helper(f, 100000, 50, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&f, t] {
            // Gives every thread 50 ids of its own: thread 0 writes 1 to 50, and thread 7 writes
            // 351 to 400.
            for (int i = 0; i < 50; ++i) f.cache.put_vless(1 + t * 50 + i, "thread");
        });
    }
    for (auto& t : threads) t.join();
    int status = 0;
    // The helper has to be finished before the file is read, or entries it has yet to write would
    // look lost.
    ASSERT_EQ(::waitpid(helper, &status, 0), helper);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    const auto cache = f.cache.read();
    // One entry from the start, 400 from the threads and 50 from the helper make 451.
    EXPECT_EQ(cache.vless.size(), 1u + 8 * 50 + 50);
    for (std::int64_t id = 100000; id < 100050; ++id) EXPECT_EQ(cache.vless.count(id), 1u) << id;
}

TEST(ConfigCacheTest, AWholeCacheWriteWaitsForTheLockOfAStore) {
    Fixture f;
    f.cache.put_vless(1, "one");
    // The lock is a file beside the cache, config-cache.lock. The path is copied first because
    // `replace_extension` changes the object it is called on.
    auto held = platform::FileLock::acquire(fs::path(f.file).replace_extension(".lock"));
    ASSERT_TRUE(held.has_value()) << held.error();
    CacheData replaced;
    replaced.vless[2] = {"two", 1};
    std::thread writer([&] { f.cache.write(replaced); });
    // While another holder is between its read and its write, the file stays as it was.
    std::this_thread::sleep_for(50ms);
    // The read has to return while this thread still holds the lock, so reads do not wait for it.
    EXPECT_EQ(f.cache.read().vless.count(1), 1u);
    // Assigning an error destroys the held FileLock and so lets the writer go on. This has to come
    // before the join, which would otherwise wait for good.
    held = std::unexpected(std::string("released"));
    writer.join();
    // Entry 1 is gone: `write` puts the given data in place of the old and does not merge. The
    // `ts` of 1 is kept as given.
    EXPECT_EQ(f.cache.read(), replaced);
}

TEST(ConfigCacheTest, AStoreKilledAtAnyMomentLeavesAFileThatOpens) {
    Fixture f;
    f.cache.put_vless(1, "kept");
    std::mt19937 rng(std::random_device{}());
    for (int round = 0; round < 12; ++round) {
        const pid_t helper = spawn_helper(f, 50, 0, 256 * 1024);
        // `rng() % 60` gives 0 to 59, so the kill falls 5 to 64 ms after the spawn. The random
        // seed moves those moments from run to run.
        std::this_thread::sleep_for(std::chrono::milliseconds(5 + rng() % 60));
        ::kill(helper, SIGKILL);
        int status = 0;
        // Waits until the killed process is really gone, so that the file is not still changing
        // during the read.
        ASSERT_EQ(::waitpid(helper, &status, 0), helper);
        const auto cache = f.cache.read();
        ASSERT_EQ(cache.vless.count(1), 1u) << "round " << round << ": " << f.plain().substr(0, 80);
        EXPECT_EQ(cache.vless.at(1).config, "kept");
    }
}

TEST(ConfigCacheTest, TheUsersCacheLivesInTheProductFolder) {
    // Must exist before the calls below, which take no path and find the cache through the product
    // folder.
    TempProductDir dir;
    EXPECT_EQ(config_cache_path(), dir.product() / "config-cache.bin");
    EXPECT_EQ(read_config_cache(), CacheData{});
    cache_put_vless(11, "eleven");
    cache_put_wg_active("wg", 11, "FI", "wg eleven");
    EXPECT_TRUE(fs::exists(dir.product() / "config-cache.bin"));
    EXPECT_EQ(cached_vless_config(11, std::nullopt), "eleven");
    EXPECT_EQ(cache_get_wg_active()->server_code, "FI");
    CacheData replaced;
    replaced.vless[12] = {"twelve", 1};
    write_config_cache(replaced);
    // The whole-cache write also drops the WireGuard entry, since `replaced` has none.
    EXPECT_EQ(read_config_cache(), replaced);
}

}  // namespace
}  // namespace velka::core
