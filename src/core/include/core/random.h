#pragma once

#include <cstddef>
#include <string>

#include "core/result.h"

namespace tarvish {

// `bytes` bytes from the kernel's random source as lower-case hexadecimal digits: the one
// maker of session tokens, form secrets and unguessable file names. Fails, rather than
// handing out something guessable, when the source does.
Result<std::string> random_hex(size_t bytes);

}  // namespace tarvish
