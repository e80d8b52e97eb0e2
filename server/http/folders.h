#pragma once

// The server's folders at start-up: made when they are missing, refused only when they
// cannot be made or are not folders.

#include <sys/types.h>

#include <string>

#include "core/result.h"

namespace tarvish::server {

// Makes sure `path` is a directory. A missing one is made, missing parents included,
// each with exactly `mode`, and the answer is true; an existing directory is left as it
// is and the answer is false. `what` names the folder in error texts ("data directory").
Result<bool> ensure_directory(const std::string& path, mode_t mode, const std::string& what);

}  // namespace tarvish::server
