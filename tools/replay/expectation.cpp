// Reading what the captures of a folder must come to.

#include "expectation.h"

#include <filesystem>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>

namespace tarvish::replay {
namespace {

// A list of outcomes for a folder of captures; anything larger is not one.
constexpr size_t kFileLimit = 1u << 20;

}  // namespace

// An empty object is accepted and gives an empty map, which leaves each capture to the fallback of
// expectation_for(). One bad entry fails the whole file.
Result<Expectations> read_expectations(const std::string& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) {
        return fail(file + ": cannot be read");
    }
    // One byte more than the limit is asked for, so that a file of exactly 1,048,576 bytes passes
    // and one of 1,048,577 is told apart without asking for its size.
    std::string text(kFileLimit + 1, '\0');
    in.read(text.data(), static_cast<std::streamsize>(text.size()));
    text.resize(static_cast<size_t>(in.gcount()));
    if (text.size() > kFileLimit) {
        return fail(file + ": larger than 1 MiB, which no list of expected outcomes is");
    }
    // With exceptions off, malformed text gives a discarded value, which is not an object either,
    // so the next test covers both cases.
    const auto json = nlohmann::json::parse(text, nullptr, false);
    if (!json.is_object()) {
        return fail(file + ": not a JSON object of capture names and their expected outcomes");
    }
    Expectations named;
    for (const auto& [name, outcome] : json.items()) {
        if (!outcome.is_string() || outcome.get_ref<const std::string&>().empty()) {
            return fail(file + ": the outcome of `" + name +
                        "` is not a text: csv, or the name of an error");
        }
        named.emplace(name, outcome.get<std::string>());
    }
    return named;
}

std::string expectation_for(const Expectations& named, const std::string& capture_file,
                            const std::string& fallback) {
    // Only the last part of the path counts: `a/shadow.html` and `b/shadow.html` share the entry
    // `shadow.html`.
    const std::string name = std::filesystem::path(capture_file).filename().string();
    const auto it = named.find(name);
    return it == named.end() ? fallback : it->second;
}

bool meets(const Verdict& verdict, std::string_view expect) {
    // A run that delivered the CSV never meets an expected error, whatever its first error was.
    return expect == kExpectCsv ? verdict.csv : !verdict.csv && verdict.first_error == expect;
}

std::string expectation_words(std::string_view expect) {
    return expect == kExpectCsv ? "the CSV in every mode"
                                : "the error " + std::string(expect) + " in every mode";
}

}  // namespace tarvish::replay
