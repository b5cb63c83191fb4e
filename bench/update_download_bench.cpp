// Downloading a 64 MiB update package from an HTTPS server on loopback through the updater (private
// file, progress, hashing, verification): at least 100 MB/s. The reference, measured in the same
// run, is the same transfer into a sink that keeps nothing.
// Prints the figures and the ratio; exit code 1 when the target is missed, 2 when the run fails.
#include <fmt/format.h>
#include <sodium.h>

#include <chrono>
#include <cstdio>
#include <span>
#include <string>

#include "velka/api/web_client.hpp"
#include "velka/core/updates/manifest_updater.hpp"
#include "velka/test_backend/backend.hpp"
#include "velka/test_backend/pki.hpp"
#include "velka/test_signer/test_signer.hpp"
#include "velka/test_support/temp_dir.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using namespace velka;

// Shared by the test certificate, the connect_to entry and the offer's URL; changing it in only
// one of them would break the HTTPS connection.
const std::string kHost = "downloads.velka-updates.example";

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Needs sodium_init to have succeeded first, which main ensures before it builds the package.
std::string bytes_of(std::size_t size) {
    std::string bytes(size, '\0');
    randombytes_buf(bytes.data(), bytes.size());
    return bytes;
}

// Stands in for a real installer so that the facility can be built; its install() accepts whatever
// it is given and has no effect.
class NoInstaller final : public core::UpdateInstaller {
  public:
    std::expected<void, std::string> install(const std::filesystem::path&, std::string_view,
                                             std::string_view) override {
        return {};
    }
};

}  // namespace

int main() {
    // Zero and 1 both mean the library is ready; only a negative value ends the run.
    if (sodium_init() < 0) return 2;
    bool missed = false;
    const auto key = test::make_signing_key();
    {
        // 64 MiB is 67108864 bytes. The same constant sizes the package, caps the plain transfer
        // and gives the rate, so the three cannot drift apart.
        const std::size_t size = 64u << 20;
        const std::string package = bytes_of(size);
        const auto chain = test::make_chain({kHost});
        test::TestBackend server(chain.leaf, {chain.intermediate});
        server.on("GET", "/p.deb",
                  test::Reply{.body = package, .content_type = "application/octet-stream"});
        auto web = api::WebClient::create({.extra_trust_anchors_pem = chain.root.cert_pem,
                                           .connect_to = {test::connect_to(kHost, server.port())}});
        if (!web) return 2;
        // Declared before the facility and updater, so it is destroyed after them and the
        // directory outlives the objects that were given a path in it.
        test::TempDir dir;
        // The package client is supplied as a callable that holds its own copy of the client
        // handle and returns it on request. The reference transfer below goes through the same
        // handle, so both figures use the same trust and connection settings.
        auto facility = core::make_manifest_updater_facility(
            {.endpoint = "https://unused.example/", .public_key = key.public_base64()},
            {.package_client = [client = *web] { return client; },
             .installer = std::make_shared<NoInstaller>(),
             .updates_dir = dir.path / "updates",
             .current_version = "0.2.32"});
        auto updater = facility->builder()->build();
        if (!updater) return 2;
        // The signature is made over the exact bytes the server replies with, using the key whose
        // public half the facility received; a mismatch in either would fail verification.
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
            // A failed download exits with 2 at once, so a broken run is not mistaken for a slow
            // one, which exits with 1.
            if (!done) {
                std::fprintf(stderr, "download failed: %s\n", done.error().c_str());
                return 2;
            }
            best = std::min(best, seconds_since(start));
            start = Clock::now();
            // The body is exactly as long as the limit, so max_body must not drop below the
            // package size. The sink returns success for each piece, which lets the transfer run
            // to its end.
            auto plain = (*web)->stream(
                {.url = offer.url, .max_body = size},
                [](std::span<const std::byte>,
                   const api::StreamProgress&) -> std::expected<void, std::string> { return {}; });
            if (!plain) return 2;
            reference = std::min(reference, seconds_since(start));
        }
        // The shortest time yields the highest rate. At 0.8 s, for example, the result is 83.9
        // MB/s, which misses the target.
        const double rate = static_cast<double>(size) / best / 1e6;
        std::printf(
            "download 64 MiB: %.1f MB/s (%.3f s); plain transfer %.3f s; ratio %.2f; "
            "target >= 100 MB/s%s\n",
            rate, best, reference, best / reference, rate >= 100 ? "" : " MISSED");
        missed |= rate < 100;
    }
    return missed ? 1 : 0;
}
