#include "velka/api/pinning.hpp"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/sha.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <cstdlib>
#include <mutex>

#include "compiled_keys.hpp"

namespace velka::api {

namespace {

struct X509Free {
    void operator()(X509* x) const { X509_free(x); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;

std::string openssl_error_text() {
    unsigned long code = ERR_get_error();
    ERR_clear_error();
    if (code == 0) return "unknown error";
    char buf[256];
    ERR_error_string_n(code, buf, sizeof buf);
    return buf;
}

std::string base64(const unsigned char* data, std::size_t size) {
    std::string out(4 * ((size + 2) / 3), '\0');
    int n =
        EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data, static_cast<int>(size));
    out.resize(static_cast<std::size_t>(n));
    return out;
}

std::expected<std::string, std::string> pin_of(X509* cert) {
    unsigned char* der = nullptr;
    int len = i2d_X509_PUBKEY(X509_get_X509_PUBKEY(cert), &der);
    if (len <= 0) return std::unexpected("x509 parse: " + openssl_error_text());
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(der, static_cast<std::size_t>(len), digest);
    OPENSSL_free(der);
    return base64(digest, sizeof digest);
}

X509Ptr parse_der(std::span<const unsigned char> der) {
    const unsigned char* p = der.data();
    X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
    if (cert && p != der.data() + der.size()) cert.reset();
    return cert;
}

// Loads every PEM certificate of `pem` into `store`. A text that holds no certificate, or one that
// stops parsing before its end, fails: a trust anchor silently dropped would be a hidden change
// of policy.
std::expected<X509_STORE*, std::string> load_anchors(std::string_view pem) {
    X509_STORE* store = X509_STORE_new();
    if (store == nullptr) return std::unexpected(openssl_error_text());
    BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    int loaded = 0;
    ERR_clear_error();
    while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
        if (X509_STORE_add_cert(store, cert) == 1) ++loaded;
        X509_free(cert);
    }
    BIO_free(bio);
    // The reader ends every bundle with a "no start line" entry; anything else is a broken one.
    const unsigned long last = ERR_peek_last_error();
    const bool clean_end = last == 0 || (ERR_GET_LIB(last) == ERR_LIB_PEM &&
                                         ERR_GET_REASON(last) == PEM_R_NO_START_LINE);
    std::string broken = clean_end ? std::string() : openssl_error_text();
    ERR_clear_error();
    if (!clean_end || loaded == 0) {
        X509_STORE_free(store);
        return std::unexpected(clean_end ? std::string("no trust anchors")
                                         : "trust anchors: " + broken);
    }
    return store;
}

}  // namespace

std::expected<std::string, std::string> spki_pin(std::span<const unsigned char> certificate_der) {
    X509Ptr cert = parse_der(certificate_der);
    if (!cert) return std::unexpected("x509 parse: " + openssl_error_text());
    return pin_of(cert.get());
}

bool chain_matches_pins(std::span<const std::vector<unsigned char>> certificates_der,
                        const PinSet& pins) {
    for (const auto& der : certificates_der) {
        auto pin = spki_pin(der);
        if (pin && pins.contains(*pin)) return true;
    }
    return false;
}

CertVerifier::CertVerifier(X509_STORE* roots) : roots_(roots) {}

CertVerifier::~CertVerifier() {
    X509_STORE_free(roots_);
}

std::expected<void, std::string> CertVerifier::verify_server_cert(
    X509* end_entity, STACK_OF(X509) * intermediates, std::string_view server_name) const {
    // Without a name nothing would be checked against the certificate's names.
    if (server_name.empty()) return std::unexpected(std::string("no server name"));
    X509_STORE_CTX* ctx = X509_STORE_CTX_new();
    if (ctx == nullptr || X509_STORE_CTX_init(ctx, roots_, end_entity, intermediates) != 1) {
        X509_STORE_CTX_free(ctx);
        return std::unexpected(openssl_error_text());
    }
    X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(ctx);
    X509_VERIFY_PARAM_set_purpose(param, X509_PURPOSE_SSL_SERVER);
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    X509_VERIFY_PARAM_set1_host(param, server_name.data(), server_name.size());

    std::expected<void, std::string> result;
    if (X509_verify_cert(ctx) != 1) {
        result = std::unexpected(
            std::string(X509_verify_cert_error_string(X509_STORE_CTX_get_error(ctx))));
    } else {
        result = check_chain(X509_STORE_CTX_get0_chain(ctx));
    }
    X509_STORE_CTX_free(ctx);
    ERR_clear_error();
    return result;
}

std::expected<std::shared_ptr<const WebPkiVerifier>, std::string> WebPkiVerifier::create(
    std::string_view roots_pem) {
    auto store = load_anchors(roots_pem);
    if (!store) return std::unexpected(std::move(store.error()));
    return std::shared_ptr<const WebPkiVerifier>(new WebPkiVerifier(*store));
}

std::expected<void, std::string> WebPkiVerifier::check_chain(STACK_OF(X509) *) const {
    return {};
}

std::expected<std::shared_ptr<const SpkiPinnedVerifier>, std::string> SpkiPinnedVerifier::create(
    std::string_view roots_pem, PinSet pins) {
    auto store = load_anchors(roots_pem);
    if (!store) return std::unexpected(std::move(store.error()));
    return std::shared_ptr<const SpkiPinnedVerifier>(
        new SpkiPinnedVerifier(*store, std::move(pins)));
}

SpkiPinnedVerifier::SpkiPinnedVerifier(X509_STORE* roots, PinSet pins)
    : CertVerifier(roots), pins_(std::move(pins)) {}

std::expected<void, std::string> SpkiPinnedVerifier::check_chain(STACK_OF(X509) * chain) const {
    for (int i = 0; i < sk_X509_num(chain); ++i) {
        auto pin = pin_of(sk_X509_value(chain, i));
        if (pin && pins_.contains(*pin)) return {};
    }
    return std::unexpected(std::string(kPinMismatch));
}

std::shared_ptr<const SpkiPinnedVerifier> build_pinned_verifier(PinSet pins) {
    auto verifier =
        SpkiPinnedVerifier::create(detail::compiled_trust_anchors_pem(), std::move(pins));
    // The compiled-in roots are part of the program; without them no backend can be trusted.
    if (!verifier) std::abort();
    return *verifier;
}

std::expected<std::shared_ptr<const WebPkiVerifier>, std::string> build_web_pki_verifier(
    std::string_view extra_anchors_pem) {
    if (extra_anchors_pem.empty()) {
        // Parsing the compiled-in roots costs milliseconds; one verifier serves every client.
        static const std::shared_ptr<const WebPkiVerifier> compiled = [] {
            auto verifier = WebPkiVerifier::create(detail::compiled_trust_anchors_pem());
            if (!verifier) std::abort();
            return *verifier;
        }();
        return compiled;
    }
    // The same extra anchors come again for every client of a run (one per probed pool): the
    // last verifier built is kept for them. It is built under the lock, so that clients made at
    // once wait for one build rather than each parsing every root.
    static std::mutex last_mutex;
    static std::string last_pem;
    static std::shared_ptr<const WebPkiVerifier> last;
    std::lock_guard lock(last_mutex);
    if (last && last_pem == extra_anchors_pem) return last;
    // The extra anchors are checked on their own first, so that a broken test root is reported
    // rather than hidden behind the compiled-in ones.
    if (auto extra = load_anchors(extra_anchors_pem); !extra) {
        return std::unexpected(std::move(extra.error()));
    } else {
        X509_STORE_free(*extra);
    }
    std::string all(detail::compiled_trust_anchors_pem());
    all.append("\n").append(extra_anchors_pem);
    auto built = WebPkiVerifier::create(all);
    if (!built) return built;
    last_pem = std::string(extra_anchors_pem);
    last = *built;
    return built;
}

}  // namespace velka::api
