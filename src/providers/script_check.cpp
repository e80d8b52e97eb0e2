// Compiling a Download script, without running it, to report its syntax errors.

#include <glib.h>
#include <jsc/jsc.h>

#include <string>
#include <string_view>

#include "providers/providers.h"

namespace tarvish::providers {

// The page's own Function constructor would compile the text as a function body on its
// own, which a strict Content-Security-Policy forbids. A private JavaScriptCore context
// does the same compilation here instead: the text is only compiled, never called, and
// the engine refuses a body that closes its function early and goes on outside it.
Result<void> check_function_body(std::string_view text) {
    if (text.find('\0') != std::string_view::npos) {
        // The engine takes the filled script as a C string, which would end here.
        return fail("the Download script holds a NUL character");
    }
    g_autoptr(JSCContext) context = jsc_context_new();
    g_autoptr(GBytes) bytes = g_bytes_new(text.data(), text.size());
    g_autoptr(JSCValue) body = jsc_value_new_string_from_bytes(context, bytes);
    g_autoptr(JSCValue) constructor = jsc_context_get_value(context, "Function");
    g_autoptr(JSCValue) compiled =
        jsc_value_constructor_call(constructor, G_TYPE_STRING, "SERVER_URL", G_TYPE_STRING,
                                   "PROVIDER_ID", G_TYPE_STRING, "__diag", JSC_TYPE_VALUE, body,
                                   G_TYPE_NONE);
    if (JSCException* exception = jsc_context_get_exception(context)) {
        const char* name = jsc_exception_get_name(exception);
        const char* message = jsc_exception_get_message(exception);
        std::string text_out = name != nullptr ? name : "SyntaxError";
        if (message != nullptr && *message != '\0') {
            text_out += ": ";
            text_out += message;
        }
        return fail(std::move(text_out));
    }
    if (compiled == nullptr || !jsc_value_is_function(compiled)) {
        return fail("SyntaxError: the Download script did not compile");
    }
    return {};
}

}  // namespace tarvish::providers
