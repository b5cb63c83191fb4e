/*
 * Seals byte strings with libsodium's secretbox under a random key kept in a file that only its
 * owner may access. Sealing goes through load_or_create_key, so the first call makes the key file;
 * unsealing only ever reads it. A sealed value is the 4-byte tag, a 24-byte nonce, then the
 * 16-byte authenticator with the ciphertext, and both directions must agree on that layout. Errors
 * while sealing carry a text, while every failure to unseal looks the same to the caller.
 */
#include "velka/platform/data_protection.hpp"

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>

#include "velka/platform/atomic_file.hpp"
#include "velka/platform/os_error.hpp"
#include "velka/platform/paths.hpp"
#include "velka/platform/unique_fd.hpp"

namespace velka::platform {
namespace {

constexpr std::string_view kMagic = "VPD1";
constexpr std::size_t kKeySize = crypto_secretbox_KEYBYTES;

std::expected<std::string, std::string> read_key(const std::filesystem::path& file) {
    // O_NOFOLLOW refuses a symbolic link as the last path component. The checks below use fstat on
    // this descriptor, so the file that is checked is the file that is read, even if the name is
    // replaced meanwhile.
    UniqueFd f(::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!f) return std::unexpected(os_error_text(errno));
    struct stat st {};
    if (::fstat(f.get(), &st) != 0) return std::unexpected(os_error_text(errno));
    if (!S_ISREG(st.st_mode)) return std::unexpected("data key is not a regular file");
    if (st.st_uid != ::geteuid()) return std::unexpected("data key is owned by another user");
    if ((st.st_mode & (S_IRWXG | S_IRWXO)) != 0)
        return std::unexpected("data key is open to other users");
    // One byte more than a key, so that an oversized file shows: a 33-byte file reads as 33, not
    // 32, and is refused like a short one.
    std::string key(kKeySize + 1, '\0');
    const ssize_t n = ::read(f.get(), key.data(), key.size());
    if (n != static_cast<ssize_t>(kKeySize)) return std::unexpected("data key has a wrong size");
    key.resize(kKeySize);
    return key;
}

// Writes a fresh key beside the target and links it into place, so that two processes racing to
// create the key both end up using the one that won.
std::expected<void, std::string> create_key(const std::filesystem::path& file) {
    const auto dir = file.parent_path();
    std::error_code ec;
    std::filesystem::create_directories(dir.parent_path(), ec);
    // Only the key's own folder is made with mode 0700; the folders above it get default
    // permissions. An error from creating those is not checked, as mkdir then fails and reports
    // it.
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
        return std::unexpected(os_error_text(errno));
    unsigned char key[kKeySize];
    randombytes_buf(key, sizeof key);
    // The temporary file must be in the same folder because a hard link cannot cross file systems.
    std::string tmp = (dir / (file.filename().string() + ".XXXXXX")).string();
    UniqueFd f(::mkostemp(tmp.data(), O_CLOEXEC));
    if (!f) return std::unexpected(os_error_text(errno));
    // The whole key is written and synced before the link gives it its final name, so a concurrent
    // read_key finds either no file or all 32 bytes.
    const bool written = ::fchmod(f.get(), 0600) == 0 &&
                         ::write(f.get(), key, sizeof key) == static_cast<ssize_t>(sizeof key) &&
                         ::fsync(f.get()) == 0;
    sodium_memzero(key, sizeof key);
    const int link_rc = written ? ::link(tmp.c_str(), file.c_str()) : -1;
    // Saved before unlink, which may overwrite errno.
    const int err = errno;
    ::unlink(tmp.c_str());
    if (!written) return std::unexpected(os_error_text(err));
    // EEXIST counts as success: another process linked its key first, this one's is dropped, and
    // the caller then reads the winner's from the file.
    if (link_rc != 0 && err != EEXIST) return std::unexpected(os_error_text(err));
    return {};
}

// Holds only the path. The key is read again for each call and wiped after use, so it does not
// stay in the object.
class SodiumDataProtector final : public DataProtector {
  public:
    explicit SodiumDataProtector(std::filesystem::path key_file);
    std::expected<std::string, std::string> protect(std::string_view plain) override;
    std::optional<std::string> unprotect(std::string_view sealed) override;

  private:
    std::expected<std::string, std::string> load_or_create_key();
    std::filesystem::path key_file_;
};

SodiumDataProtector::SodiumDataProtector(std::filesystem::path key_file)
    : key_file_(std::move(key_file)) {
    // Safe to call repeatedly and from several threads.
    [[maybe_unused]] static const int sodium_ready = sodium_init();
}

std::expected<std::string, std::string> SodiumDataProtector::load_or_create_key() {
    struct stat st {};
    // lstat sees a dangling symbolic link as present, so no key is created for it and read_key
    // refuses it. Errors other than ENOENT also go on to read_key, which reports them.
    if (::lstat(key_file_.c_str(), &st) != 0 && errno == ENOENT) {
        if (auto created = create_key(key_file_); !created) return std::unexpected(created.error());
    }
    return read_key(key_file_);
}

std::expected<std::string, std::string> SodiumDataProtector::protect(std::string_view plain) {
    auto key = load_or_create_key();
    if (!key) return std::unexpected(key.error());
    std::string out(
        kMagic.size() + crypto_secretbox_NONCEBYTES + crypto_secretbox_MACBYTES + plain.size(),
        '\0');
    auto* base = reinterpret_cast<unsigned char*>(out.data());
    std::memcpy(base, kMagic.data(), kMagic.size());
    unsigned char* nonce = base + kMagic.size();
    // A nonce must not repeat under one key; 24 random bytes make that practically impossible
    // without a stored counter. Equal plaintexts therefore seal to different outputs.
    randombytes_buf(nonce, crypto_secretbox_NONCEBYTES);
    crypto_secretbox_easy(nonce + crypto_secretbox_NONCEBYTES,
                          reinterpret_cast<const unsigned char*>(plain.data()), plain.size(), nonce,
                          reinterpret_cast<const unsigned char*>(key->data()));
    sodium_memzero(key->data(), key->size());
    return out;
}

std::optional<std::string> SodiumDataProtector::unprotect(std::string_view sealed) {
    constexpr std::size_t header = kMagic.size() + crypto_secretbox_NONCEBYTES;
    // The length check also keeps the subtraction below from wrapping. The shortest valid input is
    // 4 + 24 + 16 = 44 bytes, which opens to an empty string.
    if (sealed.size() < header + crypto_secretbox_MACBYTES || !sealed.starts_with(kMagic))
        return std::nullopt;
    // Calls read_key directly because a newly made key could not open anything sealed earlier.
    auto key = read_key(key_file_);
    if (!key) return std::nullopt;
    const auto* base = reinterpret_cast<const unsigned char*>(sealed.data());
    const unsigned char* nonce = base + kMagic.size();
    std::string plain(sealed.size() - header - crypto_secretbox_MACBYTES, '\0');
    const int rc = crypto_secretbox_open_easy(reinterpret_cast<unsigned char*>(plain.data()),
                                              base + header, sealed.size() - header, nonce,
                                              reinterpret_cast<const unsigned char*>(key->data()));
    sodium_memzero(key->data(), key->size());
    // Nonzero means the authenticator did not match: another key, or changed bytes.
    if (rc != 0) return std::nullopt;
    return plain;
}

}  // namespace

std::filesystem::path default_data_key_file() {
    return product_dir() / "keys" / "data.key";
}

std::shared_ptr<DataProtector> make_data_protector(std::filesystem::path key_file) {
    return std::make_shared<SodiumDataProtector>(std::move(key_file));
}

std::shared_ptr<DataProtector> make_data_protector() {
    return make_data_protector(default_data_key_file());
}

void remove_interrupted_key_writes(const std::filesystem::path& key_file,
                                   std::chrono::seconds min_age) {
    // mkostemp's names: the key's name, a dot and six letters or digits.
    const std::string prefix = key_file.filename().string() + ".";
    // For "data.key" the prefix is "data.key.": "data.key.a1B2c3" leaves six characters and
    // matches, while the key file itself leaves none and is kept. The std::min matters because
    // substr throws when the start lies past the end of a short name.
    remove_interrupted_writes(key_file.parent_path(), min_age, [&prefix](std::string_view name) {
        const auto rest = name.substr(std::min(name.size(), prefix.size()));
        return name.starts_with(prefix) && rest.size() == 6 &&
               std::ranges::all_of(
                   rest, [](char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; });
    });
}

}  // namespace velka::platform
