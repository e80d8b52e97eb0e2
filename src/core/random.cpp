// Random tokens from the kernel's random source.

#include "core/random.h"

#include <sys/random.h>

#include <cerrno>
#include <system_error>

#include "core/hex.h"

namespace tarvish {

Result<std::string> random_hex(size_t bytes) {
    std::string raw(bytes, '\0');
    size_t filled = 0;
    while (filled < bytes) {
        const ssize_t got = ::getrandom(raw.data() + filled, bytes - filled, 0);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got <= 0) {
            return fail("the system's random source failed: " +
                        std::system_category().message(got < 0 ? errno : EIO));
        }
        filled += static_cast<size_t>(got);
    }
    return hex_lower(raw);
}

}  // namespace tarvish
