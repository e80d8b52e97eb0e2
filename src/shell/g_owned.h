#pragma once

// The one owning wrapper for GLib references kept beyond a scope (in a struct or a
// shared capture); within a scope, g_autoptr and g_autofree own them.

#include "core/owned_ptr.h"

namespace tarvish::shell {

// For example GOwned<GVariant, g_variant_unref> or GOwned<WebKitUserMessage, g_object_unref>.
template <class T, auto Release>
using GOwned = OwnedPtr<T, Release>;

}  // namespace tarvish::shell
