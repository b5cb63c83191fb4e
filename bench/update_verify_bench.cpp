// Verifying a 256 MiB update package signed in the prehashed ("ED") form, fed in 64 KiB pieces
// as a download feeds it: under 1 s. The reference, measured in the same run, is libsodium's
// BLAKE2b over the same bytes (the verifier's floor).
// Prints the figures and the ratio, and the verification's own processor time, which a loaded
// machine stretches less than the wall clock; exit code 1 when the target is missed, 2 when the
// run fails.
#include <sodium.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <span>
#include <string>

#include "velka/minisign/minisign.hpp"
#include "velka/test_signer/test_signer.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using namespace velka;

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

double thread_cpu_seconds() {
    timespec t{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// Seconds to verify `file`, and the processor seconds of it in `cpu`; -1 when it fails.
double verify_seconds(const minisign::PublicKey& key, const std::string& signature,
                      const std::string& file, double& cpu) {
    const double cpu_start = thread_cpu_seconds();
    const auto start = Clock::now();
    auto verifier = minisign::Verifier::start(key, signature);
    if (!verifier) return -1;
    const auto bytes = std::as_bytes(std::span(file.data(), file.size()));
    for (std::size_t at = 0; at < bytes.size(); at += 65536)
        verifier->update(bytes.subspan(at, std::min<std::size_t>(65536, bytes.size() - at)));
    if (!verifier->finish()) return -1;
    cpu = thread_cpu_seconds() - cpu_start;
    return seconds_since(start);
}

double hash_seconds(const std::string& file) {
    const auto start = Clock::now();
    unsigned char digest[crypto_generichash_BYTES_MAX];
    crypto_generichash(digest, sizeof digest, reinterpret_cast<const unsigned char*>(file.data()),
                       file.size(), nullptr, 0);
    return seconds_since(start);
}

}  // namespace

int main() {
    if (sodium_init() < 0) return 2;
    const auto key = test::make_signing_key();
    const auto public_key = minisign::parse_public_key(key.public_file);
    if (!public_key) return 2;
    std::string file(256u << 20, '\0');
    randombytes_buf(file.data(), file.size());
    const std::string signature = test::sign_file(key, file);
    double best = 1e9, reference = 1e9, best_cpu = 1e9;
    for (int round = 0; round < 3; ++round) {
        double cpu = 0;
        const double v = verify_seconds(*public_key, signature, file, cpu);
        if (v < 0) return 2;
        best = std::min(best, v);
        best_cpu = std::min(best_cpu, cpu);
        reference = std::min(reference, hash_seconds(file));
    }
    std::printf(
        "verify 256 MiB (ED): %.3f s (processor %.3f s); BLAKE2b alone %.3f s; ratio %.2f; "
        "target < 1 s%s\n",
        best, best_cpu, reference, best / reference, best < 1.0 ? "" : " MISSED");
    return best < 1.0 ? 0 : 1;
}
