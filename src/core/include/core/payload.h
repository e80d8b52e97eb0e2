#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

namespace tarvish {

// Read-only bytes of one page call's argument: an owned buffer, or bytes that someone
// else holds (the bridge's mapping of a memory file) until the payload releases them.
// Move-only.
class Payload {
public:
    Payload() = default;
    explicit Payload(std::string owned);
    // Bytes that stay valid until `release` runs, once, when the payload is destroyed
    // or assigned to.
    static Payload held(const void* address, size_t length, std::function<void()> release);
    Payload(Payload&&) noexcept;
    Payload& operator=(Payload&&) noexcept;
    Payload(const Payload&) = delete;
    Payload& operator=(const Payload&) = delete;
    ~Payload();

    std::string_view view() const { return {m_data, m_size}; }

private:
    std::string m_owned;
    const char* m_data = nullptr;
    size_t m_size = 0;
    std::function<void()> m_release;
};

}  // namespace tarvish
