#pragma once

// The whole upload body in one buffer, for tests that compare the body the client
// streams, or hand a server the body the client would send.

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace tarvish::multipart {

std::vector<uint8_t> build_body(std::string_view filename, std::span<const uint8_t> data);

}  // namespace tarvish::multipart
