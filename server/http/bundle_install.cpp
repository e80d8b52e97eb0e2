// Unpacking a checked bundle beside the served one and switching to it in one rename.

#include "bundle_install.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <set>
#include <vector>

#include "core/random.h"
#include "core/try.h"
#include "core/unique_fd.h"
#include "folders.h"

namespace tarvish::server {
namespace {

// Unpacks a checked archive into a new folder under the bundle root, then points the link
// "current" at it with one rename. The install holds an exclusive lock from before the version
// comparison until the old trees are gone, so both decisions rest on a state no other install can
// change. Files are synced first, then their folders, then the root after the switch, so the link
// does not reach the disk ahead of what it names. The read side, shared with the code that serves
// assets, finds the installed index through the same link.
std::string errno_text() {
    return std::strerror(errno);
}

// A write may accept only part of the data, so the view shrinks by what was taken until nothing is
// left. A result of zero counts as failure, since retrying it could loop forever.
Result<void> write_all(int fd, std::string_view data, const std::string& path) {
    while (!data.empty()) {
        const ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return fail("cannot write " + path + ": " + errno_text());
        }
        data.remove_prefix(static_cast<size_t>(n));
    }
    return {};
}

// Syncing a file does not make its name durable; the folder that lists it needs its own sync.
Result<void> sync_folder(const std::string& path) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd || ::fsync(fd.get()) != 0) {
        return fail("cannot sync " + path + ": " + errno_text());
    }
    return {};
}

// O_EXCL and O_NOFOLLOW: a name the archive repeats, or a link planted in the fresh
// folder, is never written through.
Result<void> write_member(const std::string& tree, const TarMember& member) {
    const std::string path = tree + "/" + member.name;
    // Makes each parent folder in turn: for "providers/x/download.js" that is "providers", then
    // "providers/x". EEXIST is expected, because members of one provider share these folders.
    for (size_t slash = member.name.find('/'); slash != std::string::npos;
         slash = member.name.find('/', slash + 1)) {
        const std::string folder = tree + "/" + member.name.substr(0, slash);
        if (::mkdir(folder.c_str(), 0755) != 0 && errno != EEXIST) {
            return fail("cannot make " + folder + ": " + errno_text());
        }
    }
    UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (!fd) {
        return fail("cannot create " + path + ": " + errno_text());
    }
    TARVISH_TRY(write_all(fd.get(), member.data, path));
    // The contents must be on disk before the link is switched, or a crash could leave "current"
    // naming a tree with empty or short files.
    if (::fsync(fd.get()) != 0) {
        return fail("cannot sync " + path + ": " + errno_text());
    }
    return {};
}

// Holds the bundle folder's lock for as long as it lives.
class BundleLock {
public:
    static Result<BundleLock> take(const std::string& root) {
        BundleLock lock;
        // The lock sits in its own file because "current" is replaced by each install, and a lock
        // on it would not carry over. Each call opens the file anew, and flock belongs to that
        // opening, so two installs inside one process exclude each other as well. LOCK_EX waits
        // for the holder and does not fail.
        lock.m_fd = UniqueFd(::open((root + "/.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
        if (!lock.m_fd || ::flock(lock.m_fd.get(), LOCK_EX) != 0) {
            return fail("cannot lock " + root + ": " + errno_text());
        }
        return lock;
    }

private:
    UniqueFd m_fd;
};

// The installed trees but the current one and the one before it, which a request
// that began before the switch may still be reading.
void remove_old_trees(const std::string& root, const std::string& current,
                      const std::string& previous) {
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(root, error)) {
        const std::string name = entry.path().filename().string();
        // Only folders named "v..." qualify, which leaves ".lock", "current" and the temporary
        // links alone. With v1-a and v2-b on disk and v3-c just installed over v2-b, only v1-a
        // goes.
        if (name.starts_with("v") && name != current && name != previous &&
            entry.is_directory(error) && !entry.is_symlink(error)) {
            std::filesystem::remove_all(entry.path(), error);
        }
    }
}

std::string link_target(const std::string& link) {
    char target[256];
    // readlink adds no terminating zero, so the string is built from the returned length. A
    // missing link gives an empty string, which matches no tree name on a first install.
    const ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
    return n > 0 ? std::string(target, static_cast<size_t>(n)) : std::string();
}

}  // namespace

std::string bundle_root(const std::string& assets_dir) {
    return assets_dir + "/bundle";
}

Result<std::string> read_small_file(const std::string& path, size_t limit) {
    // O_NONBLOCK keeps the open from hanging on a named pipe; the fstat that follows then rejects
    // whatever is not a regular file.
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    if (!fd) {
        return fail("cannot open " + path + ": " + errno_text());
    }
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode)) {
        return fail(path + " is not a regular file");
    }
    // Turns an oversized file away before any of it is read. A file of exactly the limit passes.
    if (static_cast<uint64_t>(info.st_size) > limit) {
        return fail(path + " is larger than " + std::to_string(limit) + " bytes");
    }
    std::string data;
    char buffer[65536];
    for (;;) {
        const ssize_t got = ::read(fd.get(), buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got < 0) {
            return fail("cannot read " + path + ": " + errno_text());
        }
        if (got == 0) {
            return data;
        }
        data.append(buffer, static_cast<size_t>(got));
        // The limit is tested again while reading, because the file may grow after fstat. At most
        // one buffer beyond the limit is held in memory.
        if (data.size() > limit) {
            return fail(path + " is larger than " + std::to_string(limit) + " bytes");
        }
    }
}

Result<std::optional<BundleIndex>> installed_bundle(const std::string& assets_dir) {
    const std::string current = bundle_root(assets_dir) + "/current";
    struct stat info {};
    // lstat looks at the link itself, so a link whose tree is gone counts as an unreadable bundle
    // and not as none installed. Otherwise the version check would be skipped for it.
    if (::lstat(current.c_str(), &info) != 0) {
        if (errno == ENOENT) {
            return std::optional<BundleIndex>();
        }
        return fail("cannot look at " + current + ": " + errno_text());
    }
    const auto text = read_small_file(current + "/index.json", kMaxBundleMemberBytes);
    if (!text) {
        return fail("the installed bundle is unreadable: " + text.error());
    }
    auto index = parse_bundle_index(*text);
    if (!index) {
        return fail("the installed bundle is unreadable: " + index.error());
    }
    return std::optional<BundleIndex>(std::move(*index));
}

Result<BundleIndex> install_bundle(const std::string& assets_dir, std::string_view archive,
                                   const PublisherKey& key) {
    const std::string root = bundle_root(assets_dir);
    TARVISH_TRY(ensure_directory(root, 0755, "bundle folder"));
    // Taken before the installed version is read; otherwise two installs could both compare
    // against the same old version and the lower one could win the switch.
    const BundleLock lock = TARVISH_TRY(BundleLock::take(root));

    const auto members = TARVISH_TRY(read_ustar(archive));
    BundleIndex index = TARVISH_TRY(check_bundle(members, key, utc_today()));
    const auto installed = TARVISH_TRY(installed_bundle(assets_dir));
    // An equal version is refused too: with 3 installed, 3 fails and 4 goes on. Nothing has been
    // unpacked by this point.
    if (installed && index.version <= installed->version) {
        return fail("version " + std::to_string(index.version) +
                    " is not above the installed version " + std::to_string(installed->version));
    }

    // The suffix keeps the name free even when a tree of the same version is left over from an
    // interrupted install, which would make the mkdir below fail.
    const std::string suffix = TARVISH_TRY(random_hex(6));
    const std::string tree_name = "v" + std::to_string(index.version) + "-" + suffix;
    const std::string tree = root + "/" + tree_name;
    if (::mkdir(tree.c_str(), 0755) != 0) {
        return fail("cannot make " + tree + ": " + errno_text());
    }
    std::set<std::string> folders;
    for (const auto& member : members) {
        // On failure the partial tree is removed and the first cause is reported; "current" has
        // not been touched, so the old bundle stays served.
        auto written = write_member(tree, member);
        if (!written) {
            std::error_code ignored;
            std::filesystem::remove_all(tree, ignored);
            return fail(written.error());
        }
        // Keeps the member's immediate folder, once each: "providers/x/download.js" gives
        // "providers/x/". For "index.json" rfind finds nothing, and npos + 1 is 0, so the tree
        // itself is recorded.
        folders.insert(tree + "/" + member.name.substr(0, member.name.rfind('/') + 1));
    }
    for (const auto& folder : folders) {
        TARVISH_TRY(sync_folder(folder));
    }
    // The set holds only folders that directly contain a member, so the level above the provider
    // folders needs a sync of its own.
    if (!index.providers.empty()) {
        TARVISH_TRY(sync_folder(tree + "/providers"));
    }
    TARVISH_TRY(sync_folder(tree));

    const std::string current = root + "/current";
    // Read before the rename, since afterwards the link names the new tree and the previous one
    // would be deleted under its readers.
    const std::string previous = link_target(current);
    const std::string fresh_link = root + "/current." + suffix;
    // The target is the bare folder name, not a path. It resolves beside the link, and both the
    // clean-up here and the serving code treat it as a name within the root. symlink cannot
    // replace an existing link, hence the temporary name and the rename.
    if (::symlink(tree_name.c_str(), fresh_link.c_str()) != 0) {
        return fail("cannot link " + fresh_link + ": " + errno_text());
    }
    if (::rename(fresh_link.c_str(), current.c_str()) != 0) {
        // Saved at once, because the unlink below may change errno.
        const std::string cause = errno_text();
        ::unlink(fresh_link.c_str());
        return fail("cannot switch " + current + ": " + cause);
    }
    TARVISH_TRY(sync_folder(root));
    remove_old_trees(root, tree_name, previous);
    return index;
}

}  // namespace tarvish::server
