// The private URL scheme through which the web views load the compiled-in pages.

#include "builtin_scheme.h"

#include <string>

#include "shell/builtin_pages.h"

namespace tarvish::shell {
namespace {

void on_builtin_request(WebKitURISchemeRequest* request, gpointer) {
    auto answer = answer_builtin_request(webkit_uri_scheme_request_get_path(request));
    if (!answer) {
        // A page whose contents could not be produced ends here as well as an unmatched path; the
        // page gets the same error for both.
        g_autoptr(GError) error =
            g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found");
        webkit_uri_scheme_request_finish_error(request, error);
        return;
    }
    // The body moves to the heap because the stream may be read after this handler returns. The
    // GBytes then owns the string and deletes it with the last reference, so it must not be freed
    // here.
    auto* body = new std::string(std::move(answer->body));
    g_autoptr(GBytes) bytes = g_bytes_new_with_free_func(
        body->data(), body->size(), [](gpointer data) { delete static_cast<std::string*>(data); },
        body);
    g_autoptr(GInputStream) stream = g_memory_input_stream_new_from_bytes(bytes);
    g_autoptr(WebKitURISchemeResponse) response =
        webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
    webkit_uri_scheme_response_set_content_type(response, answer->content_type.c_str());
    webkit_uri_scheme_response_set_status(response, 200, nullptr);
    webkit_uri_scheme_request_finish_with_response(request, response);
}

}  // namespace

void register_builtin_scheme(WebKitWebContext* context) {
    // The scheme is a string_view, which promises no terminating null; the temporary string
    // supplies one and lives until the call returns.
    webkit_web_context_register_uri_scheme(context, std::string(kBuiltinScheme).c_str(),
                                           on_builtin_request, nullptr, nullptr);
}

}  // namespace tarvish::shell
