#pragma once

// Checks of minisign signatures (Ed25519 keys; the "ED" form signs the file's BLAKE2b-512, the
// legacy "Ed" form the whole file), for update packages. Linked by the client and by the root
// installer, each with its own compiled-in key.
//
// Contract: a file is accepted only when the signature names the key's id, its algorithm is one
// of the two above, the global signature over the file signature and the trusted comment holds
// under the key, and the file signature holds over the bytes handed to `Verifier::update`.
// Failure policy: every refusal is a `SignatureFailure`; nothing is thrown or logged.

#include <array>
#include <cstddef>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace velka::minisign {

using KeyId = std::array<unsigned char, 8>;

struct PublicKey {
    KeyId key_id{};
    std::array<unsigned char, 32> key{};
};

enum class SignatureFailure {
    KeyMismatch,  // made with another key
    Mismatch,     // the file or the trusted comment differs from what was signed
    Malformed,    // not a signature file of a known algorithm
};

// The short Russian reason: "ключ не совпадает", "подпись не сходится", "повреждённая подпись".
std::string_view failure_text(SignatureFailure failure);

// A public-key file: an "untrusted comment:" line, then the base64 of "Ed", the key id and the
// key. The error says what is wrong.
std::expected<PublicKey, std::string> parse_public_key(std::string_view file_text);

// The same file given as one base64 text (as build settings and manifests carry it).
std::expected<PublicKey, std::string> parse_public_key_base64(std::string_view encoded_file);

// The text of a file given as one base64 text; nothing when it is not strict base64.
std::expected<std::string, SignatureFailure> decode_base64_file(std::string_view encoded_file);

// A signature in progress over one file, fed piece by piece.
class Verifier {
  public:
    // Parses the signature file and checks what does not need the file: its algorithm, its key
    // id and its global signature.
    static std::expected<Verifier, SignatureFailure> start(const PublicKey& key,
                                                           std::string_view signature_file);

    Verifier(Verifier&&) noexcept;
    Verifier& operator=(Verifier&&) noexcept;
    ~Verifier();

    // The next bytes of the file. The legacy form signs the whole file, so it keeps them.
    void update(std::span<const std::byte> piece);
    // Whether the file signature holds over everything fed so far. Ends the verifier.
    std::expected<void, SignatureFailure> finish();

    // The trusted comment, as signed.
    const std::string& trusted_comment() const;

  private:
    struct State;
    explicit Verifier(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};

}  // namespace velka::minisign
