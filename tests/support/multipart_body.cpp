#include "support/multipart_body.h"

#include <string>

#include "core/multipart.h"

namespace tarvish::multipart {

std::vector<uint8_t> build_body(std::string_view filename, std::span<const uint8_t> data) {
    const std::string prefix = body_prefix(filename);
    const std::string_view suffix = body_suffix();
    std::vector<uint8_t> body;
    body.reserve(prefix.size() + data.size() + suffix.size());
    body.insert(body.end(), prefix.begin(), prefix.end());
    body.insert(body.end(), data.begin(), data.end());
    body.insert(body.end(), suffix.begin(), suffix.end());
    return body;
}

}  // namespace tarvish::multipart
