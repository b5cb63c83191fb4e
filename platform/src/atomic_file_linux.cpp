#include "velka/platform/atomic_file.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <random>
#include <vector>

#include "velka/platform/os_error.hpp"

namespace velka::platform {
namespace {

// Closes on every path out of the writer, so an early return never leaks the descriptor.
class Fd {
  public:
    explicit Fd(int fd) : fd_(fd) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    int get() const { return fd_; }
    // Closing is where some file systems report a failed write, so the writer checks it.
    int close() {
        const int rc = ::close(fd_);
        fd_ = -1;
        return rc;
    }

  private:
    int fd_;
};

bool write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

// A fresh name beside the target; hidden so that listings of the folder do not pick it up.
std::filesystem::path temp_name_for(const std::filesystem::path& path) {
    thread_local std::mt19937_64 rng{std::random_device{}()};
    char hex[17];
    const auto end = std::to_chars(hex, hex + 16, rng(), 16).ptr;
    return path.parent_path() / ("." + path.filename().string() + ".tmp-" + std::string(hex, end));
}

// The names temp_name_for gives: "." + the target's name + ".tmp-" + 1 to 16 hex digits.
bool is_temp_name(std::string_view name) {
    constexpr std::string_view kMark = ".tmp-";
    const auto mark = name.rfind(kMark);
    if (!name.starts_with('.') || mark == std::string_view::npos || mark < 2) return false;
    const auto digits = name.substr(mark + kMark.size());
    return !digits.empty() && digits.size() <= 16 &&
           digits.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

std::vector<std::string> entry_names(int dfd) {
    std::vector<std::string> names;
    // fdopendir takes the descriptor it is given; it gets a copy so `dfd` stays the caller's.
    DIR* d = ::fdopendir(::dup(dfd));
    if (!d) return names;
    while (const dirent* e = ::readdir(d)) names.emplace_back(e->d_name);
    ::closedir(d);
    return names;
}

}  // namespace

std::expected<void, std::string> write_file_atomic(const std::filesystem::path& path,
                                                   std::string_view bytes, std::uint32_t mode,
                                                   Durability durability) {
    const bool synced = durability == Durability::Synced;
    if (path.filename().empty()) return std::unexpected(os_error_text(EISDIR));

    std::filesystem::path temp;
    int raw = -1;
    for (int attempt = 0; attempt < 16 && raw < 0; ++attempt) {
        temp = temp_name_for(path);
        raw = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
        if (raw < 0 && errno != EEXIST) return std::unexpected(os_error_text(errno));
    }
    if (raw < 0) return std::unexpected(os_error_text(EEXIST));
    Fd fd(raw);

    auto fail = [&temp](int code) -> std::expected<void, std::string> {
        ::unlink(temp.c_str());
        return std::unexpected(os_error_text(code));
    };
    // The umask may have narrowed the mode given to open; the caller's mode is the one wanted.
    if (::fchmod(fd.get(), mode) != 0) return fail(errno);
    if (!write_all(fd.get(), bytes)) return fail(errno);
    if (synced && ::fsync(fd.get()) != 0) return fail(errno);
    if (fd.close() != 0) return fail(errno);
    if (::rename(temp.c_str(), path.c_str()) != 0) return fail(errno);

    if (!synced) return {};
    // Make the rename itself durable; a folder that cannot be synced still holds the new file.
    const auto dir = path.parent_path().empty() ? std::filesystem::path(".") : path.parent_path();
    if (const int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dfd >= 0) {
        ::fsync(dfd);
        ::close(dfd);
    }
    return {};
}

std::optional<std::string> read_file(const std::filesystem::path& path, std::size_t max_bytes) {
    auto read = read_file_if_present(path, max_bytes);
    if (!read || !*read) return std::nullopt;
    return std::move(**read);
}

std::expected<std::optional<std::string>, std::string> read_file_if_present(
    const std::filesystem::path& path, std::size_t max_bytes) {
    const auto too_large = [max_bytes] {
        return std::unexpected(fmt::format("larger than {} bytes", max_bytes));
    };
    // Non-blocking so that a FIFO planted at the path cannot hang the reader before the type check.
    Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (fd.get() < 0) {
        if (errno == ENOENT) return std::nullopt;
        return std::unexpected(os_error_text(errno));
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return std::unexpected(os_error_text(errno));
    if (!S_ISREG(st.st_mode)) return std::unexpected(std::string("not a regular file"));
    if (static_cast<std::uintmax_t>(st.st_size) > max_bytes) return too_large();

    std::string out;
    out.reserve(static_cast<std::size_t>(st.st_size));
    char buf[16384];
    for (;;) {
        const ssize_t n = ::read(fd.get(), buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(os_error_text(errno));
        }
        if (n == 0) break;
        // The file may grow between fstat and read; the limit holds for what is actually read.
        if (out.size() + static_cast<std::size_t>(n) > max_bytes) return too_large();
        out.append(buf, static_cast<std::size_t>(n));
    }
    return out;
}

std::size_t remove_interrupted_writes(
    const std::filesystem::path& dir, std::chrono::seconds min_age,
    const std::function<bool(std::string_view name)>& also_leftover) {
    Fd dfd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (dfd.get() < 0) return 0;
    const auto names = entry_names(dfd.get());
    const auto now = std::chrono::system_clock::now();
    std::size_t removed = 0;
    for (const auto& name : names) {
        if (!is_temp_name(name) && !(also_leftover && also_leftover(name))) continue;
        struct stat st {};
        if (::fstatat(dfd.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
            !S_ISREG(st.st_mode))
            continue;
        const auto written =
            std::chrono::system_clock::time_point(std::chrono::seconds(st.st_mtim.tv_sec));
        if (now - written < min_age) continue;
        if (::unlinkat(dfd.get(), name.c_str(), 0) == 0) ++removed;
    }
    return removed;
}

}  // namespace velka::platform
