// The server's folders at start-up: made when they are missing, refused only when they
// cannot be made or are not folders.

#include "folders.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "core/try.h"

namespace tarvish::server {
namespace {

std::string reason(int error) {
    return std::strerror(error);
}

// Makes one folder whose parent exists; an existing folder counts as made.
Result<void> make_one(const std::string& path, mode_t mode, const std::string& what,
                      const std::string& whole) {
    if (::mkdir(path.c_str(), mode) != 0) {
        const int error = errno;
        struct stat info {};
        if (error == EEXIST && ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) {
            return {};
        }
        return fail("cannot create " + what + " " + whole + ": " + reason(error));
    }
    // The process's umask takes bits away from mkdir's mode; the folder gets the mode
    // asked for, no less.
    if (::chmod(path.c_str(), mode) != 0) {
        return fail("cannot set the mode of " + what + " " + whole + ": " + reason(errno));
    }
    return {};
}

}  // namespace

Result<bool> ensure_directory(const std::string& path, mode_t mode, const std::string& what) {
    struct stat info {};
    if (::stat(path.c_str(), &info) == 0) {
        if (!S_ISDIR(info.st_mode)) {
            return fail(what + " " + path + " is not a directory");
        }
        return false;
    }
    if (errno != ENOENT) {
        return fail("cannot open " + what + " " + path + ": " + reason(errno));
    }
    if (path.empty()) {
        return fail("cannot create " + what + " \"\": " + reason(ENOENT));
    }
    // Each missing folder on the way, from the top down.
    for (size_t slash = path.find('/', 1); slash != std::string::npos;
         slash = path.find('/', slash + 1)) {
        if (path[slash - 1] == '/') {
            continue;
        }
        if (::stat(path.substr(0, slash).c_str(), &info) == 0 && S_ISDIR(info.st_mode)) {
            continue;
        }
        TARVISH_TRY(make_one(path.substr(0, slash), mode, what, path));
    }
    TARVISH_TRY(make_one(path, mode, what, path));
    return true;
}

}  // namespace tarvish::server
