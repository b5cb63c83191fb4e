/*
 * Checks a compact signed token and returns the endpoint list it carries. The gates run in a fixed
 * order: split at the dots, decode, algorithm, signature, then claims, so the payload is not
 * parsed as JSON until the signature over it holds. No state is kept between calls; the caller
 * supplies both the key and the current time.
 */
#include "endpoint_list_token.hpp"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <algorithm>
#include <cmath>
#include <memory>

namespace velka::api::detail {

namespace json = common::json;

namespace {

int base64url_value(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '-') return 62;
    if (c == '_') return 63;
    return -1;
}

// Unpadded base64url, strictly: no padding, no other characters, no stray bits.
std::optional<std::string> base64url_decode(std::string_view text) {
    // Four characters carry three bytes, and a tail of two or three carries one or two. A tail of
    // one holds just 6 bits, too few for a byte.
    if (text.size() % 4 == 1) return std::nullopt;
    std::string out;
    out.reserve(text.size() * 3 / 4);
    std::uint32_t acc = 0;
    int bits = 0;
    for (char c : text) {
        int v = base64url_value(c);
        if (v < 0) return std::nullopt;
        // Old bits are never cleared; they shift out at the top, which is well defined for an
        // unsigned type. Only the low `bits` bits are still waiting to be written.
        acc = (acc << 6) | static_cast<std::uint32_t>(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<char>((acc >> bits) & 0xff));
        }
    }
    // Leftover bits must be zero, so that each byte string has one accepted spelling. "TQ" gives
    // 19 * 64 + 16 = 1232, whose top 8 bits are 77 ('M') and whose low 4 are 0. "TR" gives 1233,
    // leaves a 1 and is refused.
    if ((acc & ((1u << bits) - 1)) != 0) return std::nullopt;
    return out;
}

struct PkeyFree {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};

bool rs256_signature_valid(std::string_view signed_part, std::string_view signature,
                           std::string_view public_key_pem) {
    BIO* bio = BIO_new_mem_buf(public_key_pem.data(), static_cast<int>(public_key_pem.size()));
    std::unique_ptr<EVP_PKEY, PkeyFree> key(PEM_read_bio_PUBKEY(bio, nullptr, nullptr, nullptr));
    BIO_free(bio);
    bool valid = false;
    // A key text that does not parse leaves `key` null and the answer false. The type is tested
    // because the padding set below applies to RSA keys.
    if (key && EVP_PKEY_get_base_id(key.get()) == EVP_PKEY_RSA) {
        EVP_MD_CTX* ctx = EVP_MD_CTX_new();
        EVP_PKEY_CTX* pctx = nullptr;
        // The chain stops at the first call that fails. `pctx` belongs to `ctx` and must not be
        // freed on its own. The results are compared with 1 because EVP_DigestVerify can also
        // return a negative number on error, which would count as true.
        valid = ctx != nullptr &&
                EVP_DigestVerifyInit(ctx, &pctx, EVP_sha256(), nullptr, key.get()) == 1 &&
                EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PADDING) == 1 &&
                EVP_DigestVerify(ctx, reinterpret_cast<const unsigned char*>(signature.data()),
                                 signature.size(),
                                 reinterpret_cast<const unsigned char*>(signed_part.data()),
                                 signed_part.size()) == 1;
        EVP_MD_CTX_free(ctx);
    }
    // OpenSSL queues errors per thread; entries left by a failed check could be taken for the
    // failure of a later, unrelated call.
    ERR_clear_error();
    return valid;
}

bool header_is_rs256(std::string_view header_json) {
    auto header = json::parse_value(header_json);
    if (!header || !header->as_object()) return false;
    const json::Value* alg = header->find("alg");
    return alg != nullptr && alg->as_string() != nullptr && *alg->as_string() == "RS256";
}

// "exp" must be a non-negative number of seconds not before the current second; a string "aud"
// (or a list of strings) is refused because no audience is configured.
bool registered_claims_valid(const json::Value& claims, std::chrono::system_clock::time_point now) {
    const json::Value* exp = claims.find("exp");
    double seconds = 0;
    // Written as a negated >= so that NaN is refused too; `seconds < 0` would let it through.
    if (exp == nullptr || !exp->to_f64(seconds) || !(seconds >= 0)) return false;
    const auto now_s = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch());
    // A fraction is rounded to the nearest second, halves upwards: 1000.5 counts as 1001 and still
    // passes during second 1001, while 1000.4 counts as 1000 and does not.
    if (std::round(seconds) < static_cast<double>(now_s.count())) return false;

    if (const json::Value* aud = claims.find("aud")) {
        if (aud->as_string() != nullptr) return false;
        if (const auto* list = aud->as_array()) {
            // all_of is true for an empty list, so an empty "aud" list is refused as well.
            bool all_strings = std::ranges::all_of(
                *list, [](const json::Value& v) { return v.as_string() != nullptr; });
            if (all_strings) return false;
        }
    }
    return true;
}

}  // namespace

std::optional<EndpointsPayload> verify_rs256_token(std::string_view token,
                                                   std::string_view public_key_pem,
                                                   std::chrono::system_clock::time_point now) {
    const auto first = token.find('.');
    if (first == std::string_view::npos) return std::nullopt;
    const auto second = token.find('.', first + 1);
    // Exactly two dots are allowed; a third means a fourth part.
    if (second == std::string_view::npos || token.find('.', second + 1) != std::string_view::npos) {
        return std::nullopt;
    }
    auto header = base64url_decode(token.substr(0, first));
    auto payload = base64url_decode(token.substr(first + 1, second - first - 1));
    auto signature = base64url_decode(token.substr(second + 1));
    if (!header || !payload || !signature) return std::nullopt;

    // Whatever the header claims, only RS256 under the configured key is accepted.
    if (!header_is_rs256(*header)) return std::nullopt;
    // The signature covers the encoded header and payload with the dot between them, not the
    // decoded bytes.
    if (!rs256_signature_valid(token.substr(0, second), *signature, public_key_pem)) {
        return std::nullopt;
    }
    auto claims = json::parse_value(*payload);
    if (!claims || !claims->as_object() || !registered_claims_valid(*claims, now)) {
        return std::nullopt;
    }
    auto decoded = json::decode<EndpointsPayload>(*payload);
    if (!decoded) return std::nullopt;
    return std::move(*decoded);
}

}  // namespace velka::api::detail
