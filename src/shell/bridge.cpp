// The shell's end of the page bridge: decoding a page call's message, settling its
// promise through the Responder, and loading its argument on a worker, from the
// message itself or from a sealed memory file.

#include "bridge.h"

#include <fcntl.h>
#include <gio/gunixfdlist.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <system_error>

#include "bridge_protocol.h"
#include "core/unique_fd.h"
#include "g_owned.h"
#include "opener.h"
#include "shell/builtin_pages.h"
#include "windows.h"

namespace tarvish::shell {

struct ArgsSource {
    CallArgs::Kind kind = CallArgs::Kind::Json;
    uint64_t json_length = 0;
    uint64_t length = 0;  // the JSON text and the bytes after it
    GOwned<GVariant, g_variant_unref> inline_bytes;
    UniqueFd fd;
};

struct Responder::State {
    GOwned<WebKitUserMessage, g_object_unref> message;
    std::atomic<bool> settled{false};

    State() = default;
    State(const State&) = delete;
    State& operator=(const State&) = delete;
    ~State() {
        if (message) {
            // The message is released on the main thread, whichever thread drops it.
            std::shared_ptr<WebKitUserMessage> owned(message.release(), g_object_unref);
            dispatch([owned] {});
        }
    }
};

namespace {

void settle(const std::shared_ptr<Responder::State>& state, bool ok, std::string text) {
    if (!state || state->settled.exchange(true)) {
        return;
    }
    // The reply is built and serialised on the settling thread around the text itself,
    // so the main loop only hands it over, whatever its size.
    auto* owned = new std::string(std::move(text));
    GVariant* bytes = g_variant_new_from_data(
        G_VARIANT_TYPE_BYTESTRING, owned->data(), owned->size(), TRUE,
        [](gpointer data) { delete static_cast<std::string*>(data); }, owned);
    std::shared_ptr<GVariant> parameters(
        g_variant_ref_sink(g_variant_new("(b@ay)", ok ? TRUE : FALSE, bytes)), g_variant_unref);
    g_variant_get_data(parameters.get());
    dispatch([state, parameters] {
        if (!state->message) {
            return;
        }
        // The new reply is floating; sending it takes it.
        WebKitUserMessage* reply = webkit_user_message_new(bridge::kReplyMessage, parameters.get());
        webkit_user_message_send_reply(state->message.get(), reply);
    });
}

void deliver(Call& call) {
    if (call.command == kOpenUrlOperation) {
        handle_open_url(call);
        return;
    }
    std::string name = call.command;
    if (g_shell->options.command_handler && g_shell->options.command_handler(call)) {
        return;
    }
    call.responder.reject("Command " + name + " not found");
}

}  // namespace

// The window is the one whose view received the message; the page URL is the one the
// engine reports for the top-level frame. Only the payload comes from the page, and
// it stays untouched here: a worker maps or copies it.
gboolean on_user_message(WebKitWebView*, WebKitUserMessage* message, gpointer data) {
    auto* window = static_cast<Window*>(data);
    if (g_strcmp0(webkit_user_message_get_name(message), bridge::kCallMessage) != 0) {
        return FALSE;
    }
    auto state = std::make_shared<Responder::State>();
    state->message.reset(WEBKIT_USER_MESSAGE(g_object_ref(message)));
    Responder responder(state);

    GVariant* parameters = webkit_user_message_get_parameters(message);
    if (parameters == nullptr ||
        !g_variant_is_of_type(parameters, G_VARIANT_TYPE(bridge::kCallSignature))) {
        responder.reject("malformed bridge message");
        return TRUE;
    }
    guint32 flags = 0;
    g_autoptr(GVariant) name_variant = nullptr;
    const char* frame_uri = nullptr;
    guint64 json_length = 0;
    guint64 bytes_length = 0;
    GVariant* inline_bytes = nullptr;
    g_variant_get(parameters, "(u@ay&stt@ay)", &flags, &name_variant, &frame_uri, &json_length,
                  &bytes_length, &inline_bytes);
    auto source = std::make_shared<ArgsSource>();
    source->inline_bytes.reset(inline_bytes);
    gsize name_length = 0;
    const auto* name = static_cast<const char*>(
        g_variant_get_fixed_array(name_variant, &name_length, sizeof(char)));
    std::string command(name != nullptr ? name : "", name != nullptr ? name_length : 0);
    if (command.size() > bridge::kMaxNameBytes || json_length > UINT64_MAX - bytes_length) {
        responder.reject("malformed bridge message");
        return TRUE;
    }
    source->kind = (flags & bridge::kFlagBytes) != 0       ? CallArgs::Kind::RawBytes
                   : (flags & bridge::kFlagDataBytes) != 0 ? CallArgs::Kind::JsonWithBytes
                                                           : CallArgs::Kind::Json;
    source->json_length = source->kind == CallArgs::Kind::RawBytes ? 0 : json_length;
    source->length = json_length + bytes_length;
    if ((flags & bridge::kFlagMemfd) != 0) {
        GUnixFDList* fds = webkit_user_message_get_fd_list(message);
        g_autoptr(GError) error = nullptr;
        source->fd.reset(fds != nullptr ? g_unix_fd_list_get(fds, 0, &error) : -1);
        if (!source->fd) {
            responder.reject("malformed bridge message");
            return TRUE;
        }
    }

    Call call;
    call.command = std::move(command);
    call.window_label = window->label;
    call.window_id = window->id;
    call.page_url = frame_uri;
    call.document = window->documents_committed;
    call.builtin_page = is_builtin_url(call.page_url);
    call.responder = std::move(responder);
    call.source = std::move(source);
    deliver(call);
    return TRUE;
}

Responder::Responder(std::shared_ptr<State> state) : m_state(std::move(state)) {}
Responder::~Responder() = default;
void Responder::resolve(std::string text) {
    settle(m_state, true, std::move(text));
}
void Responder::reject(std::string text) {
    settle(m_state, false, std::move(text));
}

uint64_t args_size(const Call& call) {
    return call.source ? call.source->length : call.args.payload.view().size();
}

Result<void> load_args(Call& call) {
    std::shared_ptr<ArgsSource> source = std::move(call.source);
    call.source.reset();
    if (!source) {
        return {};
    }
    call.args.kind = source->kind;
    call.args.json_length = static_cast<size_t>(source->json_length);
    if (!source->fd) {
        gsize size = 0;
        const void* data =
            g_variant_get_fixed_array(source->inline_bytes.get(), &size, sizeof(char));
        if (size != source->length) {
            return fail("malformed bridge message");
        }
        call.args.payload =
            Payload(size == 0 ? std::string() : std::string(static_cast<const char*>(data), size));
        return {};
    }
    // The sender could otherwise shrink or rewrite the file while it is being read.
    constexpr int kRequiredSeals = F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL;
    int seals = ::fcntl(source->fd.get(), F_GET_SEALS);
    if (seals < 0 || (seals & kRequiredSeals) != kRequiredSeals) {
        return fail("malformed bridge message: the payload is not sealed");
    }
    struct stat info {};
    if (::fstat(source->fd.get(), &info) != 0 || info.st_size < 0 ||
        static_cast<uint64_t>(info.st_size) != source->length) {
        return fail("malformed bridge message: the payload has the wrong size");
    }
    if (source->length == 0) {
        call.args.payload = Payload(std::string());
        return {};
    }
    auto size = static_cast<size_t>(source->length);
    // The pages are mapped at once rather than one fault at a time as binding or
    // sending reads them.
    void* address = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE | MAP_POPULATE, source->fd.get(), 0);
    if (address == MAP_FAILED) {
        return fail(std::string("unable to map the call's arguments: ") +
                    std::system_category().message(errno));
    }
    call.args.payload = Payload::held(address, size, [address, size] { ::munmap(address, size); });
    return {};
}

}  // namespace tarvish::shell
