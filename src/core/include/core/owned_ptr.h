#pragma once

// The one form of an owning pointer to a C library's object: a unique_ptr that frees
// the object with the library's own function. Each library's header names its types
// with it.

#include <memory>

namespace tarvish {

template <auto Free>
struct FreeWith {
    template <class T>
    void operator()(T* object) const {
        Free(object);
    }
};

// For example OwnedPtr<sqlite3_stmt, sqlite3_finalize>.
template <class T, auto Free>
using OwnedPtr = std::unique_ptr<T, FreeWith<Free>>;

}  // namespace tarvish
