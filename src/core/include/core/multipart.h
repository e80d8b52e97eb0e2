#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tarvish::multipart {

// The upload body: one part named "files", always with this boundary.
inline constexpr std::string_view kBoundary = "----tarvish-upload-boundary";
inline constexpr std::string_view kContentType =
    "multipart/form-data; boundary=----tarvish-upload-boundary";

// The file name as a browser's form encoding writes it between the quotes: `"` as
// %22, CR as %0D, LF as %0A, every other byte unchanged.
std::string encode_filename(std::string_view filename);

// Everything before the file's bytes: the opening boundary and the part's two header
// lines and blank line, with the file name encoded.
std::string body_prefix(std::string_view filename);

// Everything after the file's bytes: the closing boundary.
std::string_view body_suffix();

// Whether the file's bytes, placed after the prefix, would hold the delimiter (CRLF,
// "--" and the boundary) and so end the part early. The prefix ends in CRLF, so data
// that begins with "--" and the boundary counts too.
bool holds_delimiter(std::span<const uint8_t> data);

// 167 + F + N, F being the length of the encoded file name.
size_t body_length(size_t filename_length, size_t data_length);

}  // namespace tarvish::multipart
