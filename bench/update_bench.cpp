// Self-update throughput, each figure beside a reference measured in the same run:
//   - verifying a 256 MiB package signed in the prehashed form: under 1 s; the reference is
//     libsodium's BLAKE2b over the same bytes (the verifier's floor);
//   - downloading a 64 MiB package from an HTTPS server on loopback through the updater (private
//     file, progress, hashing, verification): at least 100 MB/s; the reference is the same
//     transfer into a sink that keeps nothing.
// Prints each figure and ratio; exit code 1 when a target is missed, 2 when the run fails.
#include <fmt/format.h>
#include <sodium.h>

#include <chrono>
#include <cstdio>
#include <span>
#include <string>

#include "velka/api/web_client.hpp"
#include "velka/core/updates/manifest_updater.hpp"
#include "velka/minisign/minisign.hpp"
#include "velka/test_backend/backend.hpp"
#include "velka/test_backend/pki.hpp"
#include "velka/test_signer/test_signer.hpp"
#include "velka/test_support/temp_dir.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using namespace velka;

// The certificate chain, the client's connect_to entry and the offer's URL are all built from this
// one name. They have to agree, or the HTTPS request would not match the local server's
// certificate.
const std::string kHost = "downloads.velka-updates.example";

// The clock is monotonic, so a change of the system time during a run cannot distort or negate a
// figure.
double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Allocates the whole buffer and then overwrites the zeros with random bytes. Callers do this
// before starting a clock, so generation never counts in a figure.
std::string bytes_of(std::size_t size) {
    std::string bytes(size, '\0');
    randombytes_buf(bytes.data(), bytes.size());
    return bytes;
}

// Seconds to verify `file` fed in 64 KiB pieces, as a download feeds it; -1 when it fails.
double verify_seconds(const minisign::PublicKey& key, const std::string& signature,
                      const std::string& file) {
    // The clock starts before the verifier is set up, so handling the key and signature counts as
    // part of the figure.
    const auto start = Clock::now();
    auto verifier = minisign::Verifier::start(key, signature);
    if (!verifier) return -1;
    const auto bytes = std::as_bytes(std::span(file.data(), file.size()));
    // The minimum trims the last piece when the size is no multiple of 65536: 100000 bytes would
    // go in as 65536 and then 34464. The 256 MiB used here divide evenly into 4096 pieces.
    for (std::size_t at = 0; at < bytes.size(); at += 65536)
        verifier->update(bytes.subspan(at, std::min<std::size_t>(65536, bytes.size() - at)));
    // The condition is evaluated first, so the time of finish() is included in the seconds
    // returned.
    return verifier->finish() ? seconds_since(start) : -1;
}

// Hashes the buffer in one unkeyed call with the longest digest the library offers. The digest
// itself is dropped; only the elapsed time matters.
double hash_seconds(const std::string& file) {
    const auto start = Clock::now();
    unsigned char digest[crypto_generichash_BYTES_MAX];
    crypto_generichash(digest, sizeof digest, reinterpret_cast<const unsigned char*>(file.data()),
                       file.size(), nullptr, 0);
    return seconds_since(start);
}

// Satisfies the facility's need for an installer while doing nothing: it reports success without
// touching the package, so the benchmark cannot change the machine.
class NoInstaller final : public core::UpdateInstaller {
  public:
    std::expected<void, std::string> install(const std::filesystem::path&, std::string_view,
                                             std::string_view) override {
        return {};
    }
};

}  // namespace

int main() {
    // sodium_init returns 1 when the library was already initialised, so only a negative result
    // counts as failure.
    if (sodium_init() < 0) return 2;
    bool missed = false;
    const auto key = test::make_signing_key();
    const auto public_key = minisign::parse_public_key(key.public_file);
    if (!public_key) return 2;

    {
        // The enclosing block frees these 256 MiB before the download measurement allocates its
        // own package.
        const std::string file = bytes_of(256u << 20);
        const std::string signature = test::sign_file(key, file);
        // Both start far above any real time, so the first round replaces them. Keeping the
        // minimum of three rounds discards those slowed by other load.
        double best = 1e9, reference = 1e9;
        for (int round = 0; round < 3; ++round) {
            const double v = verify_seconds(*public_key, signature, file);
            // This test must come before the minimum, since a failure's -1 would otherwise win as
            // the best time.
            if (v < 0) return 2;
            best = std::min(best, v);
            reference = std::min(reference, hash_seconds(file));
        }
        std::printf(
            "verify 256 MiB (ED): %.3f s; BLAKE2b alone %.3f s; ratio %.2f; target < 1 s%s\n", best,
            reference, best / reference, best < 1.0 ? "" : " MISSED");
        // The result is accumulated rather than returned, so the download is still measured after
        // a missed verification target.
        missed |= best >= 1.0;
    }

    {
        const std::size_t size = 64u << 20;
        const std::string package = bytes_of(size);
        const auto chain = test::make_chain({kHost});
        // The server presents the leaf and intermediate; the client below is given the matching
        // root as an extra trust anchor, which completes the chain.
        test::TestBackend server(chain.leaf, {chain.intermediate});
        server.on("GET", "/p.deb",
                  test::Reply{.body = package, .content_type = "application/octet-stream"});
        auto web = api::WebClient::create({.extra_trust_anchors_pem = chain.root.cert_pem,
                                           .connect_to = {test::connect_to(kHost, server.port())}});
        if (!web) return 2;
        test::TempDir dir;
        // The endpoint is a placeholder because no update check is made: the offer is written by
        // hand below and passed straight to download().
        auto facility = core::make_manifest_updater_facility(
            {.endpoint = "https://unused.example/", .public_key = key.public_base64()},
            {.package_client = *web,
             .installer = std::make_shared<NoInstaller>(),
             .updates_dir = dir.path / "updates",
             .current_version = "0.2.32"});
        auto updater = facility->builder()->build();
        if (!updater) return 2;
        const core::UpdateOffer offer{.version = "0.2.33",
                                      .url = "https://" + kHost + "/p.deb",
                                      .signature = test::base64(test::sign_file(key, package))};
        double best = 1e9, reference = 1e9;
        for (int round = 0; round < 3; ++round) {
            std::uint64_t events = 0;
            auto start = Clock::now();
            auto done = (*updater)->download(
                offer, {.on_piece = [&](std::uint64_t, std::optional<std::uint64_t>) { ++events; },
                        .on_complete = [] {}});
            if (!done) {
                std::fprintf(stderr, "download failed: %s\n", done.error().c_str());
                return 2;
            }
            best = std::min(best, seconds_since(start));
            // Restarting the clock keeps the two transfers apart, and running them back to back in
            // each round exposes both to similar machine load.
            start = Clock::now();
            auto plain = (*web)->stream(
                {.url = offer.url, .max_body = size},
                [](std::span<const std::byte>,
                   const api::StreamProgress&) -> std::expected<void, std::string> { return {}; });
            if (!plain) return 2;
            reference = std::min(reference, seconds_since(start));
        }
        // Megabytes are decimal here: 67108864 bytes in 0.5 s give 134.2 MB/s, and the target of
        // 100 MB/s allows about 0.671 s.
        const double rate = static_cast<double>(size) / best / 1e6;
        std::printf(
            "download 64 MiB: %.1f MB/s (%.3f s); plain transfer %.3f s; ratio %.2f; "
            "target >= 100 MB/s%s\n",
            rate, best, reference, best / reference, rate >= 100 ? "" : " MISSED");
        missed |= rate < 100;
    }
    return missed ? 1 : 0;
}
