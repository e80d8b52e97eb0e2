// The upload body's framing: the part's head with the encoded file name, its tail, its
// length, and the check that the file's bytes cannot end the part early.

#include "core/multipart.h"

#include <algorithm>

namespace tarvish::multipart {

namespace {

constexpr std::string_view kSuffix = "\r\n------tarvish-upload-boundary--\r\n";

constexpr std::string_view kDelimiter = "\r\n------tarvish-upload-boundary";

}  // namespace

std::string encode_filename(std::string_view filename) {
    std::string encoded;
    encoded.reserve(filename.size());
    for (char c : filename) {
        switch (c) {
            case '"':
                encoded += "%22";
                break;
            case '\r':
                encoded += "%0D";
                break;
            case '\n':
                encoded += "%0A";
                break;
            default:
                encoded += c;
        }
    }
    return encoded;
}

bool holds_delimiter(std::span<const uint8_t> data) {
    const auto as_bytes = [](std::string_view text) {
        return std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size());
    };
    const auto delimiter = as_bytes(kDelimiter);
    const auto opening = delimiter.subspan(2);
    if (data.size() >= opening.size() && std::ranges::equal(data.first(opening.size()), opening)) {
        return true;
    }
    return !std::ranges::search(data, delimiter).empty();
}

std::string body_prefix(std::string_view raw_filename) {
    const std::string filename = encode_filename(raw_filename);
    std::string prefix;
    prefix.reserve(body_length(filename.size(), 0) - kSuffix.size());
    prefix.append("--").append(kBoundary).append("\r\n");
    prefix.append("Content-Disposition: form-data; name=\"files\"; filename=\"")
        .append(filename)
        .append("\"\r\n");
    prefix.append("Content-Type: application/octet-stream\r\n\r\n");
    return prefix;
}

std::string_view body_suffix() {
    return kSuffix;
}

size_t body_length(size_t filename_length, size_t data_length) {
    return 167 + filename_length + data_length;
}

}  // namespace tarvish::multipart
