#pragma once

// Certificate pinning by public-key hash on top of ordinary Web PKI validation.

#include <openssl/x509.h>

#include <expected>
#include <memory>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace velka::api {

// Pin texts compared as exact bytes; duplicates collapse.
using PinSet = std::set<std::string, std::less<>>;

// Standard base64 (with "=") of the SHA-256 of the certificate's DER SubjectPublicKeyInfo, or
// "x509 parse: ..." when the bytes are not a certificate.
std::expected<std::string, std::string> spki_pin(std::span<const unsigned char> certificate_der);

// True when any certificate's pin is in `pins`; certificates that do not parse are skipped.
bool chain_matches_pins(std::span<const std::vector<unsigned char>> certificates_der,
                        const PinSet& pins);

// Web PKI validation against a fixed root store, then the pin check.
//
// The pins are matched against the chain that validation built from the leaf to a trust anchor,
// never against the certificates as the server sent them: a server could otherwise append a
// pinned intermediate it does not chain to and pass with any valid certificate for the host.
class SpkiPinnedVerifier {
  public:
    // `roots_pem` holds the trust anchors as concatenated PEM certificates.
    static std::expected<std::shared_ptr<const SpkiPinnedVerifier>, std::string> create(
        std::string_view roots_pem, PinSet pins);

    ~SpkiPinnedVerifier();
    SpkiPinnedVerifier(const SpkiPinnedVerifier&) = delete;
    SpkiPinnedVerifier& operator=(const SpkiPinnedVerifier&) = delete;

    // The error is the validator's own text when the chain, validity or host name fail, and
    // "SPKI pin mismatch" when the valid chain carries no pinned key.
    std::expected<void, std::string> verify_server_cert(X509* end_entity,
                                                        STACK_OF(X509) * intermediates,
                                                        std::string_view server_name) const;

  private:
    SpkiPinnedVerifier(X509_STORE* roots, PinSet pins);

    X509_STORE* roots_;
    PinSet pins_;
};

// The verifier over the compiled-in trust anchors.
std::shared_ptr<const SpkiPinnedVerifier> build_pinned_verifier(PinSet pins);

inline constexpr std::string_view kPinMismatch = "SPKI pin mismatch";

}  // namespace velka::api
