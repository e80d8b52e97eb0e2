// The routes the application calls: signed provider assets and uploads.

#include "app_routes.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <vector>

#include "bundle_serve.h"
#include "core/unique_fd.h"
#include "core/utf8.h"
#include "http/listener.h"
#include "ledger/ingest_queue.h"
#include "request_log.h"

namespace tarvish::server {
namespace {

// Serves signed provider scripts and takes in uploads, through one AppRoutes object that both
// route handlers share. An asset request is answered from the publisher's bundle where a publisher
// key is set, and otherwise from a local file signed on the spot. An upload is streamed part by
// part into pending files, which are either all discarded or committed one by one. Each committed
// file goes on the ledger's queue, so reading it doesn't hold up the answer. JSON answers pass
// through a writer that replaces invalid UTF-8 rather than throwing.
std::string to_json(const nlohmann::json& value) {
    return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Reads a whole regular file; nullopt when it does not exist or is not a regular file.
Result<std::optional<std::string>> read_asset(const std::string& path) {
    // O_NONBLOCK keeps the open from hanging on a FIFO that has no writer, and O_NOCTTY keeps a
    // terminal from becoming the controlling one. Both matter because the file type is only
    // checked after the open.
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    if (!fd) {
        // ENOTDIR means some component of the path is a plain file, so the asset can't exist and
        // counts as missing. Other errors are failures, which serve_asset turns into a 500 instead
        // of a 404.
        if (errno == ENOENT || errno == ENOTDIR) {
            return std::optional<std::string>();
        }
        return fail("cannot open " + path + ": " + std::strerror(errno));
    }
    struct stat info {};
    // The check runs on the open descriptor, not the path, so the file examined is the very file
    // read below even if the path is replaced meanwhile.
    if (::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode)) {
        return std::optional<std::string>();
    }
    std::string body;
    char buffer[65536];
    for (;;) {
        const ssize_t got = ::read(fd.get(), buffer, sizeof buffer);
        if (got < 0) {
            // A signal that arrives before any data was read is not an error; the read is simply
            // repeated.
            if (errno == EINTR) {
                continue;
            }
            return fail("cannot read " + path + ": " + std::strerror(errno));
        }
        if (got == 0) {
            break;
        }
        body.append(buffer, static_cast<size_t>(got));
    }
    return std::optional<std::string>(std::move(body));
}

// Two cases are enough, since the route's pattern lets through only manifest.json and download.js.
const char* content_type(const std::string& file) {
    return file == "manifest.json" ? "application/json" : "text/javascript; charset=utf-8";
}

// Holds what both routes need. The options are a copy and the key, store and queue are owned, but
// the ledger is a reference and has to outlive this object.
struct AppRoutes {
    Options options;
    PkeyPtr key;
    UploadStore store;
    ledger::Ledger& ledger;
    // Stored uploads are read into the ledger after they are answered.
    std::unique_ptr<ledger::IngestQueue> queue;

    // Hands a stored file to the ledger's queue, to be read after the answer.
    void ingest(const StoredFile& file) {
        // Needs the result of a commit, since the record's path is built from the stored name. The
        // original name goes in as it was received, whereas the upload's JSON answer carries a
        // lossily decoded copy.
        ledger::UploadRecord record;
        record.stored_name = file.name;
        record.original_name = file.original_name;
        record.bytes = file.bytes;
        record.received_at = utc_now();
        record.path = std::filesystem::path(options.data_dir) / file.name;
        queue->add(std::move(record));
    }

    void serve_asset(const httplib::Request& req, httplib::Response& res) {
        const std::string id = req.matches[1];
        const std::string file = req.matches[2];
        // The pattern accepts any run of characters without a slash as the id, even an empty one
        // or "..". This check has to come before the id is put into a path.
        if (!is_valid_provider_id(id)) {
            answer_error(res, 404, "not found");
            return;
        }
        // With a publisher key there are three ways on: a served asset is sent with the signature
        // it came with, a refused one ends in a 404, and for any other result the local file is
        // tried, but only if a signing key is loaded.
        if (options.publisher_key) {
            const BundleAsset asset =
                bundle_asset(options.assets_dir, *options.publisher_key, id, file);
            if (asset.kind == BundleAsset::Kind::Served) {
                res.set_header("x-signature", asset.signature);
                res.set_content(asset.body, content_type(file));
                return;
            }
            // A 404 lets the application run its built-in script rather than fail closed.
            if (asset.kind == BundleAsset::Kind::Refused || !key) {
                if (asset.kind == BundleAsset::Kind::Refused) {
                    std::fprintf(stderr, "bundle error: %s\n", asset.reason.c_str());
                }
                answer_error(res, 404, "not found");
                return;
            }
        }
        // Read and signed on every request, so an edited asset is served with a fresh signature.
        auto body = read_asset(options.assets_dir + "/providers/" + id + "/" + file);
        // Two layers are tested in turn: an empty Result is a read failure and gives 500, while a
        // Result holding an empty optional is a missing file and gives 404.
        if (!body) {
            std::fprintf(stderr, "asset error: %s\n", body.error().c_str());
            answer_error(res, 500, "cannot read asset");
            return;
        }
        if (!*body) {
            answer_error(res, 404, "not found");
            return;
        }
        // The signature covers exactly the bytes sent, so it must be computed before the body is
        // moved into the response and nothing may alter the body in between.
        auto signature = sign_base64(key.get(), **body);
        if (!signature) {
            std::fprintf(stderr, "asset error: %s\n", signature.error().c_str());
            answer_error(res, 500, "cannot sign asset");
            return;
        }
        res.set_header("x-signature", *signature);
        res.set_content(std::move(**body), content_type(file));
    }

    void receive_upload(const httplib::Request& req, httplib::Response& res,
                        const httplib::ContentReader& reader) {
        const uint64_t limit = options.max_upload_bytes;
        uint64_t received = 0;
        // The library refuses to read a body whose Content-Length exceeds the limit.
        const auto announced = content_length(req);
        // Starts out true when the announced length is already over the limit, so the answer is
        // 413 even if no byte reaches the callbacks.
        bool too_large = announced && *announced > limit;
        // Returning false tells the reader to stop. With a limit of 10, chunks of 6 and 5 bytes
        // give totals of 6 and 11, and the second one stops the reading. Once set, too_large stays
        // set.
        const auto count = [&](size_t size) {
            received += size;
            too_large = too_large || received > limit;
            return !too_large;
        };
        if (!req.is_multipart_form_data()) {
            // The body is read and counted but not kept, so that the size can decide between 413
            // and 400.
            reader([&](const char*, size_t size) { return count(size); });
            note_body_bytes(received);
            if (too_large) {
                answer_error(res, 413, "upload larger than " + std::to_string(limit) + " bytes");
            } else {
                answer_error(res, 400, "expected a multipart/form-data body");
            }
            return;
        }

        std::vector<PendingFile> files;
        bool in_file_part = false;
        std::string io_error;
        unsigned parts = 0;
        bool too_many_parts = false;
        const bool parsed = reader(
            [&](const httplib::MultipartFormData& part) {
                // Reset before anything else, so the data of a part with another name is never
                // appended to the file before it.
                in_file_part = false;
                // Each part costs a file and its sidecar; past the cap nothing more is read.
                if (++parts > options.max_parts) {
                    too_many_parts = true;
                    return false;
                }
                if (part.name != "files") {
                    return true;
                }
                // The pending file joins the list at once, which makes files.back() the target of
                // the data callback and lets the clean-up below find it after a failure.
                auto pending = store.begin(part.filename, part.content_type);
                if (!pending) {
                    io_error = pending.error();
                    return false;
                }
                files.push_back(std::move(*pending));
                in_file_part = true;
                return true;
            },
            [&](const char* data, size_t size) {
                // Bytes of parts with other names count towards the limit too, although they are
                // not written anywhere.
                if (!count(size)) {
                    return false;
                }
                if (in_file_part) {
                    if (auto written = store.write(files.back(), data, size); !written) {
                        io_error = written.error();
                        return false;
                    }
                }
                return true;
            });
        note_body_bytes(received);

        // A callback that returns false also makes the reader report failure. The specific causes
        // are therefore tested before !parsed below; otherwise an oversized upload would be
        // reported as malformed.
        if (too_large || too_many_parts || !io_error.empty() || !parsed || files.empty()) {
            for (auto& file : files) {
                store.discard(file);
            }
            // Reading may have stopped in the middle of the body, and on a kept-alive connection
            // the unread rest would be taken for the next request.
            close_connection_after_answer();
            if (too_large) {
                answer_error(res, 413, "upload larger than " + std::to_string(limit) + " bytes");
            } else if (too_many_parts) {
                answer_error(
                    res, 413,
                    "upload has more than " + std::to_string(options.max_parts) + " parts");
            } else if (!io_error.empty()) {
                std::fprintf(stderr, "upload error: %s\n", io_error.c_str());
                answer_error(res, 500, "cannot store upload");
            } else if (!parsed) {
                answer_error(res, 400, "malformed multipart/form-data body");
            } else {
                answer_error(res, 400, "no \"files\" part in the upload");
            }
            return;
        }

        nlohmann::json stored = nlohmann::json::array();
        for (size_t i = 0; i < files.size(); ++i) {
            // Commits are not undone as a group. If the second of three files fails, the second
            // and third are discarded, while the first stays stored and queued and is listed under
            // "stored" in the 500 answer.
            auto committed = store.commit(files[i], req.remote_addr);
            if (!committed) {
                std::fprintf(stderr, "upload error: %s\n", committed.error().c_str());
                for (size_t j = i; j < files.size(); ++j) {
                    store.discard(files[j]);
                }
                res.status = 500;
                res.set_content(to_json({{"error", "cannot store upload"}, {"stored", stored}}),
                                "application/json");
                return;
            }
            ingest(*committed);
            // The name comes from the client and may hold any bytes, so it is decoded to valid
            // UTF-8 for JSON.
            stored.push_back({{"field", "files"},
                              {"original", decode_utf8_lossy(committed->original_name)},
                              {"name", committed->name},
                              {"bytes", committed->bytes}});
        }
        res.set_content(to_json({{"stored", stored}}), "application/json");
    }
};

}  // namespace

void install_app_routes(RouteTable& table, const Options& options, PkeyPtr key, UploadStore store,
                        ledger::Ledger& ledger) {
    // Each handler captures a copy of this shared pointer, so the object lives until the last
    // handler is destroyed.
    auto routes = std::make_shared<AppRoutes>(
        AppRoutes{options, std::move(key), std::move(store), ledger,
                  std::make_unique<ledger::IngestQueue>(ledger, options.data_dir)});
    table.add({Method::get, R"(/providers/([^/]*)/(manifest\.json|download\.js))",
               Reach::public_asset,
               Route::Handler([routes](const httplib::Request& req, httplib::Response& res) {
                   routes->serve_asset(req, res);
               })});
    // A body handler gets a reader instead of a finished body, which is what lets receive_upload
    // enforce its limits while data is still arriving.
    table.add({Method::post, "/upload", Reach::upload,
               Route::BodyHandler([routes](const httplib::Request& req, httplib::Response& res,
                                           const httplib::ContentReader& reader) {
                   routes->receive_upload(req, res, reader);
               })});
}

}  // namespace tarvish::server
