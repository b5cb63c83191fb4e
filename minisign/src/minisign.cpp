/*
 * Reads minisign key and signature files and checks Ed25519 signatures over a file that arrives in
 * pieces, with libsodium doing the cryptography. Both formats are split into lines and
 * base64-decoded, their lengths are checked, and only then are fields cut out at fixed offsets.
 * Verifier::start settles what needs no file content, update feeds either a running hash or a kept
 * copy, and finish checks the file signature. The state sits behind a unique_ptr, so a moved-from
 * Verifier has none and must not be used.
 */
#include "velka/minisign/minisign.hpp"

#include <sodium.h>

#include <algorithm>
#include <cstring>
#include <optional>

namespace velka::minisign {
namespace {

constexpr std::string_view kUntrusted = "untrusted comment: ";
constexpr std::string_view kTrusted = "trusted comment: ";
constexpr std::size_t kSignatureBytes = crypto_sign_BYTES;          // 64
constexpr std::size_t kDigestBytes = crypto_generichash_BYTES_MAX;  // 64: BLAKE2b-512

// libsodium's primitives are safe to use once it is initialised; the call is idempotent.
bool sodium_ready() {
    // The local static makes the first call run sodium_init once, even with several threads. It
    // returns 1 when the library was already initialised, so only a negative result is a failure.
    static const bool ready = sodium_init() >= 0;
    return ready;
}

std::optional<std::string> base64_decode(std::string_view text) {
    // Three bytes for each full group of four characters, and three spare. A key line of 56
    // characters gets 45 bytes of room for its 42.
    std::string out(text.size() / 4 * 3 + 3, '\0');
    std::size_t length = 0;
    const char* end = nullptr;
    // Given an end pointer, libsodium can stop at a foreign character and still report success.
    // Comparing the end with the text's own end is what refuses trailing characters, a line end
    // included.
    if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(),
                          text.size(), nullptr, &length, &end,
                          sodium_base64_VARIANT_ORIGINAL) != 0 ||
        end != text.data() + text.size())
        return std::nullopt;
    out.resize(length);
    return out;
}

// The file's lines without their line ends; a final line end adds no empty line.
std::vector<std::string_view> lines_of(std::string_view text) {
    // The views point into the caller's text, which must outlive them.
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        const auto end = text.find('\n');
        std::string_view line = text.substr(0, end);
        if (line.ends_with('\r')) line.remove_suffix(1);
        lines.push_back(line);
        // This has to come before the remove_prefix: npos + 1 wraps to 0, so nothing would be
        // removed and the loop would not end.
        if (end == std::string_view::npos) break;
        text.remove_prefix(end + 1);
    }
    return lines;
}

// Copies N bytes without looking at the length of the source, so callers check the decoded size
// first.
template <std::size_t N>
void copy_to(std::array<unsigned char, N>& to, std::string_view from) {
    std::memcpy(to.data(), from.data(), N);
}

}  // namespace

std::string_view failure_text(SignatureFailure failure) {
    switch (failure) {
        case SignatureFailure::KeyMismatch:
            return "ключ не совпадает";
        case SignatureFailure::Mismatch:
            return "подпись не сходится";
        case SignatureFailure::Malformed:
            break;
    }
    return "повреждённая подпись";
}

std::expected<PublicKey, std::string> parse_public_key(std::string_view file_text) {
    const auto lines = lines_of(file_text);
    if (lines.size() != 2 || !lines[0].starts_with(kUntrusted))
        return std::unexpected("a public-key file is a comment line and a key line");
    const auto raw = base64_decode(lines[1]);
    // 42 bytes are 2 of algorithm, 8 of key id and 32 of key, which keeps the offsets 2 and 10
    // below in range.
    if (!raw || raw->size() != 42) return std::unexpected("the key line is not a minisign key");
    if (raw->substr(0, 2) != "Ed") return std::unexpected("the key is not an Ed25519 key");
    PublicKey key;
    // substr makes a temporary string here, which lives until the end of the statement, long
    // enough for the copy.
    copy_to(key.key_id, raw->substr(2, 8));
    copy_to(key.key, raw->substr(10, 32));
    return key;
}

std::expected<std::string, SignatureFailure> decode_base64_file(std::string_view encoded_file) {
    auto text = base64_decode(encoded_file);
    if (!text) return std::unexpected(SignatureFailure::Malformed);
    return std::move(*text);
}

std::expected<PublicKey, std::string> parse_public_key_base64(std::string_view encoded_file) {
    const auto text = base64_decode(encoded_file);
    if (!text) return std::unexpected("the public key is not base64");
    return parse_public_key(*text);
}

struct Verifier::State {
    // A copy, so the caller's key need not outlive the verifier.
    PublicKey key;
    bool prehashed = true;
    std::array<unsigned char, kSignatureBytes> signature{};
    std::string trusted_comment;
    // Used by the prehashed form only.
    crypto_generichash_state hash{};
    std::string whole;  // the legacy form's file
};

Verifier::Verifier(std::unique_ptr<State> state) : state_(std::move(state)) {}
Verifier::Verifier(Verifier&&) noexcept = default;
Verifier& Verifier::operator=(Verifier&&) noexcept = default;
// The moves and the destructor are defined here because unique_ptr can delete a State only where
// the type is complete.
Verifier::~Verifier() = default;

std::expected<Verifier, SignatureFailure> Verifier::start(const PublicKey& key,
                                                          std::string_view signature_file) {
    if (!sodium_ready()) return std::unexpected(SignatureFailure::Malformed);
    const auto lines = lines_of(signature_file);
    if (lines.size() != 4 || !lines[0].starts_with(kUntrusted) || !lines[2].starts_with(kTrusted))
        return std::unexpected(SignatureFailure::Malformed);
    const auto head = base64_decode(lines[1]);
    const auto global = base64_decode(lines[3]);
    // The first blob is 74 bytes: algorithm, key id and a 64-byte signature. The second is a bare
    // signature.
    if (!head || head->size() != 2 + 8 + kSignatureBytes || !global ||
        global->size() != kSignatureBytes)
        return std::unexpected(SignatureFailure::Malformed);

    auto state = std::make_unique<State>();
    state->key = key;
    const std::string_view algorithm = std::string_view(*head).substr(0, 2);
    if (algorithm == "ED")
        state->prehashed = true;
    else if (algorithm == "Ed")
        state->prehashed = false;
    else
        return std::unexpected(SignatureFailure::Malformed);
    // Compared before any signature is checked, so a file signed with another key is reported as
    // KeyMismatch and not as Mismatch.
    if (std::string_view(*head).substr(2, 8) !=
        std::string_view(reinterpret_cast<const char*>(key.key_id.data()), key.key_id.size()))
        return std::unexpected(SignatureFailure::KeyMismatch);
    copy_to(state->signature, std::string_view(*head).substr(10));
    // The prefix is dropped because the global signature covers only the comment's text after it.
    state->trusted_comment = std::string(lines[2].substr(kTrusted.size()));

    // The global signature binds the trusted comment to this file signature.
    std::string signed_text(reinterpret_cast<const char*>(state->signature.data()),
                            state->signature.size());
    signed_text += state->trusted_comment;
    if (crypto_sign_verify_detached(reinterpret_cast<const unsigned char*>(global->data()),
                                    reinterpret_cast<const unsigned char*>(signed_text.data()),
                                    signed_text.size(), key.key.data()) != 0)
        return std::unexpected(SignatureFailure::Mismatch);

    // No key and a 64-byte output make this plain BLAKE2b-512. The length must match the one
    // finish asks for.
    crypto_generichash_init(&state->hash, nullptr, 0, kDigestBytes);
    return Verifier(std::move(state));
}

void Verifier::update(std::span<const std::byte> piece) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(piece.data());
    // Hashing takes constant memory, whereas the legacy form's memory grows with the file.
    if (state_->prehashed)
        crypto_generichash_update(&state_->hash, bytes, piece.size());
    else
        state_->whole.append(reinterpret_cast<const char*>(bytes), piece.size());
}

std::expected<void, SignatureFailure> Verifier::finish() {
    State& s = *state_;
    int verified = -1;
    if (s.prehashed) {
        std::array<unsigned char, kDigestBytes> digest{};
        // Finalising uses up the hash state, so no update or second finish may follow.
        crypto_generichash_final(&s.hash, digest.data(), digest.size());
        verified = crypto_sign_verify_detached(s.signature.data(), digest.data(), digest.size(),
                                               s.key.key.data());
    } else {
        verified = crypto_sign_verify_detached(
            s.signature.data(), reinterpret_cast<const unsigned char*>(s.whole.data()),
            s.whole.size(), s.key.key.data());
        // Swapping with a temporary releases the file's buffer at once, where clear() would
        // usually keep its capacity.
        std::string().swap(s.whole);
    }
    if (verified != 0) return std::unexpected(SignatureFailure::Mismatch);
    return {};
}

// The reference points into the heap state, so it stays valid after finish and when the Verifier
// is moved, until that state is destroyed.
const std::string& Verifier::trusted_comment() const {
    return state_->trusted_comment;
}

}  // namespace velka::minisign
