#pragma once

// Writing a POSIX ustar archive of regular files, byte for byte the same for the same
// input: fixed owner, mode and time, so that a bundle's bytes depend on its files only.

#include <string>
#include <string_view>

#include "core/result.h"

namespace tarvish::sign {

// Appends one regular file. Names longer than the header's 100 bytes are refused
// rather than split into the prefix field.
Result<void> append_ustar_file(std::string& archive, std::string_view name, std::string_view data);

// Appends the two zero blocks that end an archive.
void finish_ustar(std::string& archive);

}  // namespace tarvish::sign
