#include "velka/platform/user_files.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <thread>

#include "velka/platform/os_error.hpp"
#include "velka/platform/unique_fd.hpp"

namespace velka::platform {
namespace {

constexpr GroupId kNoGroup = 65534;

std::string in_quotes(const std::string& name) {
    return fmt::format("\"{}\"", name);
}

// Sets this thread's (and only this thread's) file-system identity: the kernel keeps credentials
// per thread, and the raw calls, unlike the C library's, do not hand the change to every thread.
std::expected<void, std::string> act_as(const FileReader& reader) {
    const auto failed = [&](int error) {
        return std::unexpected(fmt::format("cannot read with the rights of uid {}: {}", reader.uid,
                                           os_error_text(error)));
    };
    std::vector<gid_t> groups(reader.groups.begin(), reader.groups.end());
    if (::syscall(SYS_setgroups, groups.size(), groups.data()) != 0) return failed(errno);
    ::syscall(SYS_setfsgid, reader.gid);
    ::syscall(SYS_setfsuid, reader.uid);
    // Both calls answer the previous value, success or not; asking again with an invalid id
    // answers the current one.
    if (static_cast<UserId>(::syscall(SYS_setfsuid, -1)) != reader.uid ||
        static_cast<GroupId>(::syscall(SYS_setfsgid, -1)) != reader.gid)
        return failed(EPERM);
    return {};
}

// Opens the file step by step, refusing any symbolic link on the way, and checks what it found.
std::expected<UniqueFd, std::string> open_without_links(const std::filesystem::path& source,
                                                        UserId owner, std::size_t max_bytes) {
    UniqueFd dir(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!dir) return std::unexpected(os_error_text(errno));
    std::vector<std::string> steps;
    for (const auto& part : source.relative_path())
        if (!part.empty() && part != ".") steps.push_back(part.string());
    if (steps.empty()) return std::unexpected(std::string("not a regular file"));
    for (std::size_t i = 0; i + 1 < steps.size(); ++i) {
        UniqueFd next(::openat(dir.get(), steps[i].c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
        if (!next)
            return std::unexpected(
                fmt::format("{}: {}", in_quotes(steps[i]), os_error_text(errno)));
        struct stat st {};
        if (::fstat(next.get(), &st) != 0) return std::unexpected(os_error_text(errno));
        if (S_ISLNK(st.st_mode))
            return std::unexpected(
                fmt::format("a symbolic link on the way ({})", in_quotes(steps[i])));
        if (!S_ISDIR(st.st_mode))
            return std::unexpected(fmt::format("{} is not a folder", in_quotes(steps[i])));
        dir = std::move(next);
    }
    // Non-blocking, so that a FIFO cannot hold the open; it is refused just below.
    UniqueFd file(::openat(dir.get(), steps.back().c_str(),
                           O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!file) {
        if (errno == ELOOP) return std::unexpected(std::string("a symbolic link"));
        return std::unexpected(os_error_text(errno));
    }
    struct stat st {};
    if (::fstat(file.get(), &st) != 0) return std::unexpected(os_error_text(errno));
    if (!S_ISREG(st.st_mode)) return std::unexpected(std::string("not a regular file"));
    if (st.st_uid != owner && st.st_uid != 0)
        return std::unexpected(fmt::format("owned by another user (uid {})", st.st_uid));
    if (static_cast<std::uintmax_t>(st.st_size) > max_bytes)
        return std::unexpected(fmt::format("larger than {} bytes", max_bytes));
    return file;
}

// Opens the file with the reader's rights, on a thread of its own whose identity ends with it.
std::expected<UniqueFd, std::string> open_as(const std::filesystem::path& source,
                                             const std::optional<FileReader>& reader,
                                             std::size_t max_bytes) {
    if (!reader || reader->uid == ::geteuid())
        return open_without_links(source, ::geteuid(), max_bytes);
    std::expected<UniqueFd, std::string> result = std::unexpected(std::string());
    try {
        std::thread([&] {
            if (auto as = act_as(*reader); !as)
                result = std::unexpected(as.error());
            else
                result = open_without_links(source, reader->uid, max_bytes);
        }).join();
    } catch (const std::system_error& e) {
        return std::unexpected(fmt::format("cannot start a thread: {}", e.what()));
    }
    return result;
}

bool write_all(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

}  // namespace

FileReader file_reader_for(UserId uid) {
    FileReader reader{uid, kNoGroup, {}};
    std::vector<char> buf(16384);
    passwd pw{};
    passwd* found = nullptr;
    if (::getpwuid_r(uid, &pw, buf.data(), buf.size(), &found) != 0 || !found) return reader;
    reader.gid = pw.pw_gid;
    int count = 64;
    std::vector<gid_t> groups(static_cast<std::size_t>(count));
    if (::getgrouplist(pw.pw_name, pw.pw_gid, groups.data(), &count) < 0) {
        groups.resize(static_cast<std::size_t>(count));
        if (::getgrouplist(pw.pw_name, pw.pw_gid, groups.data(), &count) < 0) count = 0;
    }
    reader.groups.assign(groups.begin(), groups.begin() + count);
    return reader;
}

std::expected<UniqueFd, std::string> open_user_file(const std::filesystem::path& source,
                                                    const std::optional<FileReader>& reader,
                                                    std::size_t max_bytes) {
    if (!source.is_absolute()) return std::unexpected(std::string("not an absolute path"));
    for (const auto& part : source)
        if (part == "..") return std::unexpected(std::string("\"..\" on the way"));
    return open_as(source, reader, max_bytes);
}

std::expected<std::size_t, std::string> copy_user_file(const std::filesystem::path& source,
                                                       const std::optional<FileReader>& reader,
                                                       const std::filesystem::path& target,
                                                       std::size_t max_bytes) {
    auto in = open_user_file(source, reader, max_bytes);
    if (!in) return std::unexpected(in.error());

    UniqueFd out(
        ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!out) return std::unexpected(fmt::format("cannot copy: {}", os_error_text(errno)));
    const auto fail = [&](std::string reason) {
        ::unlink(target.c_str());
        return std::unexpected(std::move(reason));
    };
    std::size_t copied = 0;
    char buf[65536];
    for (;;) {
        const ssize_t n = ::read(in->get(), buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return fail(os_error_text(errno));
        if (n == 0) break;
        // The file may grow after it was measured; the limit holds for what is read.
        copied += static_cast<std::size_t>(n);
        if (copied > max_bytes) return fail(fmt::format("larger than {} bytes", max_bytes));
        if (!write_all(out.get(), buf, static_cast<std::size_t>(n)))
            return fail(fmt::format("cannot copy: {}", os_error_text(errno)));
    }
    return copied;
}

}  // namespace velka::platform
