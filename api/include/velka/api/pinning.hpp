#pragma once

// How a server certificate is trusted: ordinary Web PKI validation against a fixed root store
// (never the machine's), alone or followed by a check of public-key pins. The two are separate
// modes with separate types, so that an empty pin set can never stand for "no pinning": a pinned
// verifier without pins accepts nothing.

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

// The check the transport runs on every server certificate: the chain from the leaf to one of
// the verifier's own trust anchors, validity, server purpose and host name, then what the mode
// adds on the chain that validation built.
class CertVerifier {
  public:
    virtual ~CertVerifier();
    CertVerifier(const CertVerifier&) = delete;
    CertVerifier& operator=(const CertVerifier&) = delete;

    // The error is the validator's own text when the chain, validity or host name fail, else the
    // mode's text.
    std::expected<void, std::string> verify_server_cert(X509* end_entity,
                                                        STACK_OF(X509) * intermediates,
                                                        std::string_view server_name) const;

  protected:
    explicit CertVerifier(X509_STORE* roots);

    // Runs on the validated chain, leaf first and ending at the trust anchor.
    virtual std::expected<void, std::string> check_chain(STACK_OF(X509) * chain) const = 0;

  private:
    X509_STORE* roots_;
};

// Web PKI only: a certificate that validates is trusted; there are no pins. For hosts that are not
// the backend (public lists and pages, update packages, probes through a local proxy).
class WebPkiVerifier final : public CertVerifier {
  public:
    // `roots_pem` holds the trust anchors as concatenated PEM certificates.
    static std::expected<std::shared_ptr<const WebPkiVerifier>, std::string> create(
        std::string_view roots_pem);

  private:
    using CertVerifier::CertVerifier;
    std::expected<void, std::string> check_chain(STACK_OF(X509) * chain) const override;
};

// Web PKI validation, then the pin check.
//
// The pins are matched against the chain that validation built from the leaf to a trust anchor,
// never against the certificates as the server sent them: a server could otherwise append a
// pinned intermediate it does not chain to and pass with any valid certificate for the host.
class SpkiPinnedVerifier final : public CertVerifier {
  public:
    // `roots_pem` holds the trust anchors as concatenated PEM certificates.
    static std::expected<std::shared_ptr<const SpkiPinnedVerifier>, std::string> create(
        std::string_view roots_pem, PinSet pins);

  private:
    SpkiPinnedVerifier(X509_STORE* roots, PinSet pins);
    // "SPKI pin mismatch" when the valid chain carries no pinned key (always, for no pins).
    std::expected<void, std::string> check_chain(STACK_OF(X509) * chain) const override;

    PinSet pins_;
};

// The pinned verifier over the compiled-in trust anchors.
std::shared_ptr<const SpkiPinnedVerifier> build_pinned_verifier(PinSet pins);

// The Web-PKI-only verifier over the compiled-in trust anchors plus `extra_anchors_pem`
// (concatenated PEM certificates; tests add their test root here). Fails only when the extra text
// is not empty and holds no certificate.
std::expected<std::shared_ptr<const WebPkiVerifier>, std::string> build_web_pki_verifier(
    std::string_view extra_anchors_pem = {});

inline constexpr std::string_view kPinMismatch = "SPKI pin mismatch";

}  // namespace velka::api
