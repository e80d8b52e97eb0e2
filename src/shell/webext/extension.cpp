// The web-process side of the page bridge. It installs window.__BRIDGE__ in the
// top-level frame of every page before the page's own scripts run, and carries each
// call to the UI process as a user message. Frames inside a page get nothing: the
// entry exists only in the top document's realm, which a cross-origin frame cannot
// reach.

#include <fcntl.h>
#include <gio/gunixfdlist.h>
#include <sys/mman.h>
#include <unistd.h>
#include <webkit2/webkit-web-extension.h>

#include <cerrno>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <set>
#include <string>

#include "../bridge_protocol.h"
#include "../g_owned.h"
#include "core/embedded.h"
#include "core/unique_fd.h"

namespace {

WebKitWebExtension* g_extension = nullptr;

// Pages that a window.open made, as the UI process names them to their opener. Their
// bridge tells the Bootstrap, which the engine injects into them too, not to run.
std::set<guint64> g_popup_pages;

template <class T>
using GObjectPtr = tarvish::shell::GOwned<T, g_object_unref>;
using GChars = tarvish::shell::GOwned<char, g_free>;
using GBytesPtr = tarvish::shell::GOwned<GBytes, g_bytes_unref>;

// The promise functions of one call, kept alive until the reply arrives.
struct PendingCall {
    GObjectPtr<JSCValue> resolve;
    GObjectPtr<JSCValue> reject;
};

void settle(JSCValue* function, const char* text, gsize length) {
    JSCContext* context = jsc_value_get_context(function);
    GBytes* bytes = g_bytes_new(text, length);
    GObjectPtr<JSCValue> value(jsc_value_new_string_from_bytes(context, bytes));
    g_bytes_unref(bytes);
    GObjectPtr<JSCValue> ignored(
        jsc_value_function_call(function, JSC_TYPE_VALUE, value.get(), G_TYPE_NONE));
    jsc_context_clear_exception(context);
}

void reject_now(JSCValue* reject, const std::string& text) {
    settle(reject, text.data(), text.size());
}

void on_reply(GObject* source, GAsyncResult* result, gpointer data) {
    std::unique_ptr<PendingCall> pending(static_cast<PendingCall*>(data));
    GError* error = nullptr;
    GObjectPtr<WebKitUserMessage> reply(
        webkit_web_page_send_message_to_view_finish(WEBKIT_WEB_PAGE(source), result, &error));
    if (!reply) {
        // The UI dropped the call without an answer (an aborted task or a closed
        // window): the promise stays pending, as for any call that never settles.
        g_clear_error(&error);
        return;
    }
    GVariant* parameters = webkit_user_message_get_parameters(reply.get());
    if (parameters == nullptr ||
        !g_variant_is_of_type(parameters, G_VARIANT_TYPE(tarvish::bridge::kReplySignature))) {
        return;
    }
    gboolean ok = FALSE;
    GVariant* text_variant = nullptr;
    g_variant_get(parameters, "(b@ay)", &ok, &text_variant);
    gsize length = 0;
    const auto* text =
        static_cast<const char*>(g_variant_get_fixed_array(text_variant, &length, sizeof(char)));
    settle(ok ? pending->resolve.get() : pending->reject.get(), text != nullptr ? text : "",
           length);
    g_variant_unref(text_variant);
}

// A sealed memory file holding the pieces one after the other, so the receiver can map
// it without a copy and without the sender being able to change it afterwards.
struct Piece {
    const char* data;
    size_t length;
};

int sealed_memfd(std::initializer_list<Piece> pieces, std::string& error_text) {
    tarvish::UniqueFd fd(memfd_create("tarvish-call", MFD_CLOEXEC | MFD_ALLOW_SEALING));
    if (!fd) {
        error_text = std::string("memfd_create: ") + std::strerror(errno);
        return -1;
    }
    for (const Piece& piece : pieces) {
        size_t written = 0;
        while (written < piece.length) {
            ssize_t n = write(fd.get(), piece.data + written, piece.length - written);
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n <= 0) {
                error_text = std::string("write: ") + std::strerror(errno);
                return -1;
            }
            written += static_cast<size_t>(n);
        }
    }
    if (fcntl(fd.get(), F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL) !=
        0) {
        error_text = std::string("F_ADD_SEALS: ") + std::strerror(errno);
        return -1;
    }
    return fd.release();
}

GBytes* string_bytes(JSCValue* value) {
    return jsc_value_is_string(value) ? jsc_value_to_string_as_bytes(value) : nullptr;
}

// native(): whether this page is a pop-up that a window.open made.
// native(value): whether the value is a real array, which a Proxy never is, although a
// page cannot tell one from the other.
// native(name, kind, JSON text, bytes, resolve, reject, document URL): one call; kind 0
// is JSON text, 1 a Uint8Array alone, 2 JSON text with `data` as a Uint8Array.
gboolean on_native_call(GPtrArray* arguments, gpointer data) {
    auto* values = reinterpret_cast<JSCValue**>(arguments->pdata);
    if (arguments->len == 0) {
        // Asked when read rather than fixed when the document began: the document of a
        // pop-up's first moments is set up before the UI process has named the pop-up.
        return g_popup_pages.contains(*static_cast<guint64*>(data)) ? TRUE : FALSE;
    }
    if (arguments->len == 1) {
        return jsc_value_is_array(values[0]) ? TRUE : FALSE;
    }
    if (arguments->len != 7) {
        return FALSE;
    }
    JSCValue* reject = values[5];
    WebKitWebPage* page = webkit_web_extension_get_page(g_extension, *static_cast<guint64*>(data));
    if (page == nullptr) {
        reject_now(reject, "the page is gone");
        return TRUE;
    }
    const int kind = jsc_value_to_int32(values[1]);
    GBytesPtr name(string_bytes(values[0]));
    GBytesPtr text(kind == 1 ? nullptr : string_bytes(values[2]));
    // The page URL is the calling document's own, read by the bridge with the engine's
    // getter. The frame's and the page's URI already name the target of a navigation
    // that has only started, while the old document can still call.
    GChars document_url(jsc_value_to_string(values[6]));
    JSCValue* byte_array = values[3];
    if (name == nullptr || g_bytes_get_size(name.get()) > tarvish::bridge::kMaxNameBytes ||
        (kind != 1 && text == nullptr) || (kind != 0 && !jsc_value_is_typed_array(byte_array))) {
        reject_now(reject, "invalid bridge call");
        return TRUE;
    }
    gsize text_length = 0;
    const char* text_data =
        text != nullptr ? static_cast<const char*>(g_bytes_get_data(text.get(), &text_length))
                        : nullptr;
    // The typed array's storage is read last, after every other engine call, and copied
    // before the engine runs again.
    gsize bytes_length = 0;
    const char* bytes_data =
        kind != 0 ? static_cast<const char*>(jsc_value_typed_array_get_data(byte_array, &bytes_length))
                  : nullptr;

    unsigned flags = kind == 1 ? tarvish::bridge::kFlagBytes
                     : kind == 2 ? tarvish::bridge::kFlagDataBytes
                                 : 0;
    GVariant* inline_bytes = nullptr;
    GUnixFDList* fd_list = nullptr;
    if (text_length + bytes_length > tarvish::bridge::kInlineLimit) {
        std::string error_text;
        int fd = sealed_memfd({{text_data, text_length}, {bytes_data, bytes_length}}, error_text);
        if (fd < 0) {
            reject_now(reject, "unable to pass the call's arguments: " + error_text);
            return TRUE;
        }
        fd_list = g_unix_fd_list_new_from_array(&fd, 1);
        flags |= tarvish::bridge::kFlagMemfd;
        inline_bytes = g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, nullptr, 0, sizeof(char));
    } else {
        std::string joined;
        joined.reserve(text_length + bytes_length);
        joined.append(text_data != nullptr ? text_data : "", text_length);
        joined.append(bytes_data != nullptr ? bytes_data : "", bytes_length);
        inline_bytes = g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, joined.data(), joined.size(),
                                                 sizeof(char));
    }

    gsize name_length = 0;
    const void* name_data = g_bytes_get_data(name.get(), &name_length);
    GVariant* name_variant =
        g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, name_data, name_length, sizeof(char));
    const char* url = document_url.get();
    GVariant* parameters =
        g_variant_new("(u@aystt@ay)", flags, name_variant, url != nullptr ? url : "",
                      static_cast<guint64>(text_length), static_cast<guint64>(bytes_length),
                      inline_bytes);
    WebKitUserMessage* message =
        webkit_user_message_new_with_fd_list(tarvish::bridge::kCallMessage, parameters, fd_list);
    if (fd_list != nullptr) {
        g_object_unref(fd_list);
    }
    auto* pending = new PendingCall{GObjectPtr<JSCValue>(JSC_VALUE(g_object_ref(values[4]))),
                                    GObjectPtr<JSCValue>(JSC_VALUE(g_object_ref(reject)))};
    webkit_web_page_send_message_to_view(page, message, nullptr, on_reply, pending);
    return TRUE;
}

void on_window_object_cleared(WebKitScriptWorld* world, WebKitWebPage* page, WebKitFrame* frame,
                              gpointer) {
    if (!webkit_frame_is_main_frame(frame)) {
        return;
    }
    GObjectPtr<JSCContext> context(webkit_frame_get_js_context_for_script_world(frame, world));
    const auto& script = tarvish::embedded::bridge_scripts().front();
    GObjectPtr<JSCValue> installer(jsc_context_evaluate_with_source_uri(
        context.get(), reinterpret_cast<const char*>(script.stored.data()),
        static_cast<gssize>(script.stored.size()), "tarvish-bridge.js", 1));
    auto* page_id = new guint64(webkit_web_page_get_id(page));
    GObjectPtr<JSCValue> native(jsc_value_new_function_variadic(
        context.get(), nullptr, reinterpret_cast<GCallback>(on_native_call), page_id,
        [](gpointer data) { delete static_cast<guint64*>(data); }, G_TYPE_BOOLEAN));
    GObjectPtr<JSCValue> ignored(
        jsc_value_function_call(installer.get(), JSC_TYPE_VALUE, native.get(), G_TYPE_NONE));
    if (JSCException* exception = jsc_context_get_exception(context.get())) {
        g_warning("tarvish bridge: %s", jsc_exception_get_message(exception));
        jsc_context_clear_exception(context.get());
    }
}

gboolean on_page_message(WebKitWebPage*, WebKitUserMessage* message, gpointer) {
    if (g_strcmp0(webkit_user_message_get_name(message), tarvish::bridge::kPopupMessage) != 0) {
        return FALSE;
    }
    GVariant* parameters = webkit_user_message_get_parameters(message);
    if (parameters != nullptr &&
        g_variant_is_of_type(parameters, G_VARIANT_TYPE(tarvish::bridge::kPopupSignature))) {
        guint64 id = 0;
        g_variant_get(parameters, "(t)", &id);
        g_popup_pages.insert(id);
        if (WebKitWebPage* popup = webkit_web_extension_get_page(g_extension, id)) {
            g_object_weak_ref(
                G_OBJECT(popup),
                [](gpointer data, GObject*) {
                    g_popup_pages.erase(static_cast<guint64>(reinterpret_cast<guintptr>(data)));
                },
                reinterpret_cast<gpointer>(static_cast<guintptr>(id)));
        }
    }
    return TRUE;
}

void on_page_created(WebKitWebExtension*, WebKitWebPage* page, gpointer) {
    g_signal_connect(page, "user-message-received", G_CALLBACK(on_page_message), nullptr);
}

}  // namespace

extern "C" G_MODULE_EXPORT void webkit_web_extension_initialize(WebKitWebExtension* extension) {
    g_extension = extension;
    g_signal_connect(extension, "page-created", G_CALLBACK(on_page_created), nullptr);
    g_signal_connect(webkit_script_world_get_default(), "window-object-cleared",
                     reinterpret_cast<GCallback>(on_window_object_cleared), nullptr);
}
