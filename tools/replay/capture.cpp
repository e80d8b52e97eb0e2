// Reading a masked page capture and the page the stand-in makes of it.

#include "capture.h"

#include <algorithm>
#include <cctype>
#include <fstream>
#include <iterator>

namespace tarvish::replay {
namespace {

// The Bootstrap script takes a page carrying this element as signed in.
constexpr std::string_view kSignedInMarker = "<div data-testid=\"nav-user\" hidden></div>";
constexpr std::string_view kSignedInAttribute = "data-testid=\"nav-user\"";

std::string lower(std::string_view text) {
    std::string out(text);
    std::ranges::transform(out, out.begin(), [](unsigned char c) { return std::tolower(c); });
    return out;
}

// The value of attribute `name` inside one tag's text, quoted with " or '.
std::string attribute(std::string_view tag, std::string_view name) {
    const std::string folded = lower(tag);
    size_t at = 0;
    while ((at = folded.find(name, at)) != std::string::npos) {
        const size_t before = at;
        at += name.size();
        if (before > 0 && !std::isspace(static_cast<unsigned char>(folded[before - 1]))) {
            continue;
        }
        size_t p = at;
        while (p < tag.size() && std::isspace(static_cast<unsigned char>(tag[p]))) {
            ++p;
        }
        if (p >= tag.size() || tag[p] != '=') {
            continue;
        }
        ++p;
        while (p < tag.size() && std::isspace(static_cast<unsigned char>(tag[p]))) {
            ++p;
        }
        if (p >= tag.size() || (tag[p] != '"' && tag[p] != '\'')) {
            continue;
        }
        const char quote = tag[p];
        const size_t end = tag.find(quote, p + 1);
        if (end == std::string_view::npos) {
            return {};
        }
        return std::string(tag.substr(p + 1, end - p - 1));
    }
    return {};
}

// The first meta element named `name`, its content; empty when there is none.
std::string meta_content(std::string_view html, std::string_view name) {
    const std::string folded = lower(html);
    size_t at = 0;
    while ((at = folded.find("<meta", at)) != std::string::npos) {
        const size_t end = folded.find('>', at);
        if (end == std::string::npos) {
            break;
        }
        const std::string_view tag = html.substr(at, end - at);
        if (lower(attribute(tag, "name")) == name) {
            return attribute(tag, "content");
        }
        at = end;
    }
    return {};
}

std::string unescape_entities(std::string text) {
    static constexpr std::pair<std::string_view, std::string_view> kEntities[] = {
        {"&amp;", "&"}, {"&quot;", "\""}, {"&#39;", "'"}, {"&lt;", "<"}, {"&gt;", ">"}};
    for (const auto& [entity, plain] : kEntities) {
        size_t at = 0;
        while ((at = text.find(entity, at)) != std::string::npos) {
            text.replace(at, entity.size(), plain);
            at += plain.size();
        }
    }
    return text;
}

}  // namespace

Result<Capture> parse_capture(std::string file, std::string html) {
    std::string target = unescape_entities(meta_content(html, "tarvish-capture-path"));
    if (target.empty()) {
        return fail(file + ": not a page capture (no tarvish-capture-path meta element)");
    }
    const bool plain =
        std::ranges::all_of(target, [](unsigned char c) { return c > 0x20 && c < 0x7F; });
    if (!target.starts_with('/') || target.starts_with("//") || !plain) {
        return fail(file + ": the recorded path `" + target + "` is not a plain absolute path");
    }
    std::string path = target.substr(0, target.find_first_of("?#"));
    if (path.starts_with("/__replay/")) {
        return fail(file + ": the recorded path `" + path + "` is one the replay keeps for itself");
    }
    return Capture{std::move(file), std::move(target), std::move(path), std::move(html)};
}

Result<Capture> read_capture(const std::string& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) {
        return fail(file + ": cannot be read");
    }
    std::string html;
    html.resize(kCaptureLimit + 1);
    in.read(html.data(), static_cast<std::streamsize>(html.size()));
    html.resize(static_cast<size_t>(in.gcount()));
    if (html.size() > kCaptureLimit) {
        return fail(file + ": larger than 16 MiB, which no masked page is");
    }
    return parse_capture(file, std::move(html));
}

std::string served_page(const Capture& capture, Delivery delivery) {
    std::string page = capture.html;
    const std::string folded = lower(page);
    // After the opening head tag, or whatever opening comes first, so that a doctype
    // keeps its place and the page its mode.
    size_t insert_at = 0;
    for (std::string_view opening : {"<head>", "<head ", "<html>", "<html ", "<!doctype"}) {
        const size_t tag = folded.find(opening);
        const size_t end = tag == std::string::npos ? tag : folded.find('>', tag);
        if (end != std::string::npos) {
            insert_at = end + 1;
            break;
        }
    }
    page.insert(insert_at, stub_script(delivery));
    if (page.find(kSignedInAttribute) == std::string::npos) {
        page += "\n";
        page += kSignedInMarker;
        page += "\n";
    }
    return page;
}

}  // namespace tarvish::replay
