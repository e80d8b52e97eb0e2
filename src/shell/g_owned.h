#pragma once

// The one owning wrapper for GLib references kept beyond a scope (in a struct or a
// shared capture); within a scope, g_autoptr and g_autofree own them.

#include <memory>

namespace tarvish::shell {

template <auto Release>
struct GRelease {
    template <class T>
    void operator()(T* object) const {
        Release(object);
    }
};

// For example GOwned<GVariant, g_variant_unref> or GOwned<WebKitUserMessage, g_object_unref>.
template <class T, auto Release>
using GOwned = std::unique_ptr<T, GRelease<Release>>;

}  // namespace tarvish::shell
