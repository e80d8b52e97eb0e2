// The bytes of a page call's argument, owned or held elsewhere until released.

#include "core/payload.h"

#include <utility>

namespace tarvish {

Payload::Payload(std::string owned) : m_owned(std::move(owned)) {
    m_data = m_owned.data();
    m_size = m_owned.size();
}

Payload Payload::held(const void* address, size_t length, std::function<void()> release) {
    Payload payload;
    payload.m_data = static_cast<const char*>(address);
    payload.m_size = length;
    payload.m_release = std::move(release);
    return payload;
}

Payload::Payload(Payload&& other) noexcept {
    *this = std::move(other);
}

Payload& Payload::operator=(Payload&& other) noexcept {
    if (this != &other) {
        if (m_release) {
            m_release();
        }
        m_release = std::exchange(other.m_release, nullptr);
        m_owned = std::move(other.m_owned);
        m_data = m_release ? other.m_data : m_owned.data();
        m_size = other.m_size;
        other.m_data = nullptr;
        other.m_size = 0;
    }
    return *this;
}

Payload::~Payload() {
    if (m_release) {
        m_release();
    }
}

}  // namespace tarvish
