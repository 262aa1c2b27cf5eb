#include "replace_file.hpp"

#include "replace_file_testing.hpp"

#include <vantrel/result.hpp>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vantrel_gui {

namespace {

vantrel::failure os_error(int code) {
    return vantrel::failure(std::error_code(code, std::generic_category()).message() + " (os error " +
                            std::to_string(code) + ")");
}

// Writes all of `text`, going on after partial writes and retrying interrupted ones.
vantrel::result<void> write_all(int fd, std::string_view text) {
    while (!text.empty()) {
        const ssize_t n = ::write(fd, text.data(), text.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return os_error(errno);
        }
        if (n == 0) return vantrel::failure("failed to write whole buffer");
        text.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

// The file a chain of symbolic links at `path` leads to (`path` itself when it is none). A link
// may lead to a file that does not exist yet. A chain that goes on too long is left as it stands:
// opening it then reports the loop.
std::filesystem::path link_target(std::filesystem::path path) {
    for (int hops = 0; hops < 40; ++hops) {
        struct stat st {};
        if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return path;
        std::array<char, 4096> buffer{};
        const ssize_t n = ::readlink(path.c_str(), buffer.data(), buffer.size());
        if (n < 0 || static_cast<std::size_t>(n) == buffer.size()) return path;
        const std::filesystem::path next(std::string(buffer.data(), static_cast<std::size_t>(n)));
        path = next.is_absolute() ? next : path.parent_path() / next;
    }
    return path;
}

// The plain write: create or cut the file, write it whole, close it. Used where no temporary file
// can stand beside the file, and for what is not a regular file.
vantrel::result<void> write_in_place(const std::filesystem::path& path, std::string_view text, mode_t mode) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NONBLOCK, mode);
    if (fd < 0) return os_error(errno);
    struct stat st {};
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
        (void)::fchmod(fd, mode);  // where we may; a file of another owner keeps its rights
    }
    if (auto written = write_all(fd, text); !written) {
        ::close(fd);
        return written;
    }
    if (::close(fd) != 0) return os_error(errno);
    return {};
}

std::filesystem::path folder_of(const std::filesystem::path& file) {
    const std::filesystem::path parent = file.parent_path();
    return parent.empty() ? std::filesystem::path(".") : parent;
}

// The temporary file for `file` is named ".{file name}." and six letters or digits, the way
// mkostemp names it; the clean-up takes nothing else for one.
constexpr std::size_t temp_suffix_size = 6;
constexpr std::string_view temp_letters = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";

std::string temp_stem(const std::filesystem::path& file) {
    return "." + file.filename().string() + ".";
}

bool is_temp_name(std::string_view name, std::string_view stem) {
    if (name.size() != stem.size() + temp_suffix_size || !name.starts_with(stem)) return false;
    return std::all_of(name.begin() + static_cast<std::ptrdiff_t>(stem.size()), name.end(),
                       [](char c) { return temp_letters.find(c) != std::string_view::npos; });
}

std::string random_suffix() {
    std::array<unsigned char, temp_suffix_size> bytes{};
    if (::getrandom(bytes.data(), bytes.size(), GRND_NONBLOCK) != static_cast<ssize_t>(bytes.size())) {
        // Any value will do: a name already taken is only drawn again.
        auto x = static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()) ^
                 (static_cast<std::uint64_t>(::getpid()) << 40);
        for (auto& b : bytes) {
            b = static_cast<unsigned char>(x);
            x >>= 7;
        }
    }
    std::string suffix;
    for (const unsigned char b : bytes) suffix.push_back(temp_letters[b % temp_letters.size()]);
    return suffix;
}

// What the tests ask for (replace_file_testing.hpp); `usual` throughout in the program.
std::atomic<detail::temp_files> temp_files_made{detail::temp_files::usual};

// Every lock of a replacement or a clean-up is taken here, so that the tests can have them all
// fail.
int try_lock(int fd) {
    if (temp_files_made.load(std::memory_order_relaxed) == detail::temp_files::named_without_locks) {
        errno = ENOLCK;
        return -1;
    }
    return ::flock(fd, LOCK_EX | LOCK_NB);
}

bool same_file(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Two processes may replace the same file at the same moment, and each replacement clears what
// killed ones left. A replacement holds an exclusive flock on its temporary file from before the
// file has a name until after the rename, and the clean-up removes only files it can lock: a
// killed replacement's lock died with it, a running one's never gives way. The new content is
// written to a file with no name at all (O_TMPFILE), named only right before the rename, so a kill
// while writing leaves nothing.

// The temporary file, open for writing and locked where locks work; `name` is empty while it has
// none.
struct temp_file {
    int fd = -1;
    std::string name;
};

void discard(const temp_file& temp) {
    if (!temp.name.empty()) ::unlink(temp.name.c_str());
    ::close(temp.fd);
}

// None where the file system has no unnamed files (NFS, older kernels) or the folder takes no new
// file; the named temporary then says which it is.
std::optional<temp_file> open_unnamed(const std::filesystem::path& folder, mode_t mode) {
    const int fd = ::open(folder.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, mode);
    if (fd < 0) return std::nullopt;
    if (try_lock(fd) != 0) {
        ::close(fd);
        return std::nullopt;
    }
    return temp_file{fd, {}};
}

// Links the unnamed file in at `stem_path` and six random characters. False where it cannot be
// linked at all: /proc is missing and linking a descriptor itself needs a privilege we lack.
bool give_name(temp_file& temp, const std::string& stem_path) {
    const std::string by_descriptor = "/proc/self/fd/" + std::to_string(temp.fd);
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::string name = stem_path + random_suffix();
        int rc = ::linkat(AT_FDCWD, by_descriptor.c_str(), AT_FDCWD, name.c_str(), AT_SYMLINK_FOLLOW);
        if (rc != 0 && errno == ENOENT) rc = ::linkat(temp.fd, "", AT_FDCWD, name.c_str(), AT_EMPTY_PATH);
        if (rc == 0) {
            temp.name = std::move(name);
            return true;
        }
        if (errno != EEXIST) return false;
    }
    return false;
}

// Whether a clean-up took the named temporary `fd` is open on before we locked it: it has removed
// the name then, and another file may have it now. When our own file cannot be looked at, it is
// taken for ours: a later failure of the replacement removes its name all the same.
bool taken_by_clean_up(int fd, const std::string& name) {
    struct stat held {
    }, named{};
    if (::fstat(fd, &held) != 0) return false;
    if (::lstat(name.c_str(), &named) != 0) return errno == ENOENT;
    return !same_file(held, named);
}

// The named temporary, for where there are no unnamed files. It has a name before it can be
// locked, so a clean-up may take it first for a killed replacement's file; it is then not ours to
// use (its name is gone, or about to be) and another is made. Where locks fail for any other
// reason (ENOLCK, a file system without them) no clean-up can lock it either, so it is used
// unlocked: the rename is as whole as ever. None when the folder takes no new file.
std::optional<temp_file> create_named(const std::string& stem_path) {
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::string name = stem_path + std::string(temp_suffix_size, 'X');
        const int fd = ::mkostemp(name.data(), O_CLOEXEC);
        if (fd < 0) return std::nullopt;
        if (try_lock(fd) == 0) {
            if (!taken_by_clean_up(fd, name)) return temp_file{fd, std::move(name)};
        } else if (errno != EWOULDBLOCK) {
            return temp_file{fd, std::move(name)};
        }
        ::close(fd);  // the clean-up that holds it, or held it, removes the name
    }
    return std::nullopt;
}

// The rights asked for, whatever the umask or the older file's rights.
vantrel::result<void> fill(int fd, std::string_view text, mode_t mode) {
    if (::fchmod(fd, mode) != 0) return os_error(errno);
    if (auto written = write_all(fd, text); !written) return written;
    while (::fsync(fd) != 0) {
        if (errno != EINTR) return os_error(errno);
    }
    return {};
}

// The lock is let go only once the rename is done, or a clean-up could take the file in between.
// It belongs to the open file description, so a duplicate descriptor keeps it while the first is
// closed before the rename: on NFS close can report EIO or EDQUOT, and the replacement must fail
// then.
vantrel::result<void> rename_into_place(const temp_file& temp, const std::filesystem::path& target) {
    const int keep = ::fcntl(temp.fd, F_DUPFD_CLOEXEC, 0);
    if (keep < 0) {
        const int code = errno;
        discard(temp);
        return os_error(code);
    }
    const temp_file kept{keep, temp.name};
    if (::close(temp.fd) != 0 || ::rename(temp.name.c_str(), target.c_str()) != 0) {
        const int code = errno;
        discard(kept);
        return os_error(code);
    }
    ::close(keep);

    // Make the rename itself durable; the new content is already in place either way.
    const int dir = ::open(folder_of(target).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
        ::fsync(dir);
        ::close(dir);
    }
    return {};
}

// Replaces a regular file (or makes a missing one) through a temporary file beside it, so a
// failure part-way leaves the previous file as it was.
vantrel::result<void> replace_through_temporary(const std::filesystem::path& target, std::string_view text,
                                                mode_t mode) {
    const std::string stem_path = (folder_of(target) / temp_stem(target)).string();
    const bool unnamed_files = temp_files_made.load(std::memory_order_relaxed) == detail::temp_files::usual;
    if (auto temp = unnamed_files ? open_unnamed(folder_of(target), mode) : std::nullopt) {
        if (auto filled = fill(temp->fd, text, mode); !filled) {
            discard(*temp);
            return filled;
        }
        if (give_name(*temp, stem_path)) return rename_into_place(*temp, target);
        discard(*temp);  // it cannot be named here; the named temporary below does it all again
    }
    auto temp = create_named(stem_path);
    // A folder that takes no new file may still hold a writable file: the plain write then works,
    // and it gives the right error when it does not.
    if (!temp) return write_in_place(target, text, mode);
    if (auto filled = fill(temp->fd, text, mode); !filled) {
        discard(*temp);
        return filled;
    }
    return rename_into_place(*temp, target);
}

// Removes from `file`'s folder the temporary files of killed replacements of `file`. A file is
// checked by its name before it is opened (never a link, a FIFO or a device), and again, once
// locked, so that what is removed is the file that was locked. It is opened for writing: NFS
// emulates flock with fcntl locks, where an exclusive lock needs that, and a read-only descriptor
// would never get one.
void remove_temporaries_beside(const std::filesystem::path& file) {
    const std::string stem = temp_stem(file);
    DIR* dir = ::opendir(folder_of(file).c_str());
    if (dir == nullptr) return;
    const int dir_fd = ::dirfd(dir);
    while (const dirent* entry = ::readdir(dir)) {
        if (!is_temp_name(entry->d_name, stem)) continue;
        struct stat before {};
        if (::fstatat(dir_fd, entry->d_name, &before, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(before.st_mode)) {
            continue;
        }
        const int fd = ::openat(dir_fd, entry->d_name, O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
        if (fd < 0) continue;
        struct stat held {
        }, after{};
        if (::fstat(fd, &held) == 0 && same_file(before, held) && try_lock(fd) == 0 &&
            ::fstatat(dir_fd, entry->d_name, &after, AT_SYMLINK_NOFOLLOW) == 0 && same_file(held, after)) {
            ::unlinkat(dir_fd, entry->d_name, 0);
        }
        ::close(fd);
    }
    ::closedir(dir);
}

// What the plain write (open for writing, cut, write) would refuse is refused here too, before
// anything is replaced: a read-only file, a folder. Anything but a regular file (a FIFO, a device)
// is written in place, as the plain write would: a rename would put a file there.
vantrel::result<void> write_target(const std::filesystem::path& target, std::string_view text, mode_t mode) {
    const int probe = ::open(target.c_str(), O_WRONLY | O_CLOEXEC | O_NONBLOCK);
    if (probe < 0 && errno != ENOENT) return os_error(errno);
    if (probe >= 0) {
        struct stat st {};
        const bool regular = ::fstat(probe, &st) == 0 && S_ISREG(st.st_mode);
        ::close(probe);
        if (!regular) return write_in_place(target, text, mode);
    }
    return replace_through_temporary(target, text, mode);
}

}  // namespace

void detail::make_temp_files(temp_files how) {
    temp_files_made.store(how, std::memory_order_relaxed);
}

vantrel::result<void> replace_file(const std::filesystem::path& path, std::string_view bytes,
                                   std::filesystem::perms mode) {
    const std::filesystem::path parent = path.parent_path();
    if (!parent.empty()) {
        std::error_code ec;
        std::filesystem::create_directories(parent, ec);
        if (ec) return os_error(ec.value());
    }
    // A link stays a link: the file it leads to is the one replaced, beside itself.
    auto outcome = write_target(link_target(path), bytes, static_cast<mode_t>(mode));
    remove_leftover_temporaries(path);
    return outcome;
}

void remove_leftover_temporaries(const std::filesystem::path& path) {
    // Replacements through a link write beside the file it leads to; beside the link itself are
    // what they left while it was still a plain file.
    remove_temporaries_beside(path);
    if (const auto target = link_target(path); target != path) remove_temporaries_beside(target);
}

}  // namespace vantrel_gui
