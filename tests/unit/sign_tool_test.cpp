#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "core/base64.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;

const std::string kTool = std::string(TARVISH_BINARY_DIR) + "/tools/sign/tarvish-sign";

struct ToolRun {
    int status = -1;
    std::string out;
    std::string err;
};

std::string slurp(const fs::path& path) {
    std::string text;
    FILE* file = std::fopen(path.c_str(), "rb");
    if (file == nullptr) {
        return text;
    }
    char buffer[4096];
    for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, file)) > 0;) {
        text.append(buffer, n);
    }
    std::fclose(file);
    return text;
}

// Runs the built tool with its output sent to files, as a shell user would see it.
ToolRun run_tool(const std::vector<std::string>& args, const fs::path& dir) {
    const fs::path out = dir / "stdout.txt";
    const fs::path err = dir / "stderr.txt";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    std::vector<std::string> all = {kTool};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& arg : all) {
        argv.push_back(arg.data());
    }
    argv.push_back(nullptr);
    pid_t pid = 0;
    ToolRun run;
    if (posix_spawn(&pid, kTool.c_str(), &actions, nullptr, argv.data(), environ) == 0) {
        int status = 0;
        ::waitpid(pid, &status, 0);
        run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    posix_spawn_file_actions_destroy(&actions);
    run.out = slurp(out);
    run.err = slurp(err);
    return run;
}

class SignTool : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(fs::exists(kTool)) << kTool;
        char pattern[] = "/tmp/tarvish-sign-test-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        m_dir = pattern;
    }
    void TearDown() override { fs::remove_all(m_dir); }

    fs::path write(const std::string& name, std::string_view bytes) {
        const fs::path path = m_dir / name;
        std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<long>(bytes.size()));
        return path;
    }
    ToolRun run(const std::vector<std::string>& args) { return run_tool(args, m_dir); }

    fs::path m_dir;
};

TEST_F(SignTool, KeygenSignVerifyRoundTrip) {
    const fs::path key = m_dir / "asset.pem";
    const ToolRun keygen = run({"keygen", "--out", key.string()});
    ASSERT_EQ(keygen.status, 0) << keygen.err;
    ASSERT_EQ(keygen.out.size(), 65u) << keygen.out;
    const std::string public_hex = keygen.out.substr(0, 64);
    EXPECT_EQ(public_hex.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_EQ(fs::status(key).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
    const std::string pem = slurp(key);
    EXPECT_TRUE(pem.starts_with("-----BEGIN PRIVATE KEY-----\n")) << pem;

    // A second keygen never replaces the key.
    const ToolRun again = run({"keygen", "--out", key.string()});
    EXPECT_EQ(again.status, 2);
    EXPECT_NE(again.err.find("already exists"), std::string::npos) << again.err;
    EXPECT_EQ(slurp(key), pem);

    // Exact bytes, including a trailing newline and a NUL, and the empty file.
    for (const std::string_view body : {std::string_view("{\"id\":\"wise\"}\n"),
                                        std::string_view("a\0b", 3), std::string_view()}) {
        const fs::path asset = write("asset.bin", body);
        const ToolRun sign = run({"sign", "--key", key.string(), asset.string()});
        ASSERT_EQ(sign.status, 0) << sign.err;
        ASSERT_EQ(sign.out.size(), 89u) << sign.out;
        ASSERT_TRUE(sign.out.ends_with("==\n"));
        const std::string signature = sign.out.substr(0, 88);
        // The same options written after the file or with "=" say the same.
        EXPECT_EQ(run({"sign", asset.string(), "--key", key.string()}).out, sign.out);
        EXPECT_EQ(run({"sign", "--key=" + key.string(), asset.string()}).out, sign.out);

        const ToolRun good =
            run({"verify", "--public-key", public_hex, "--signature", signature, asset.string()});
        EXPECT_EQ(good.status, 0) << good.err;
        EXPECT_EQ(good.out, "OK\n");

        const fs::path changed = write("changed.bin", std::string(body) + "\n");
        const ToolRun bad =
            run({"verify", "--public-key", public_hex, "--signature", signature, changed.string()});
        EXPECT_EQ(bad.status, 1);
        EXPECT_EQ(bad.out, "");
        EXPECT_EQ(bad.err,
                  "Signature verification failed \u2014 asset may have been tampered with\n");
    }
}

TEST_F(SignTool, VerifiesRfc8032Vectors) {
    std::ifstream in(std::string(TARVISH_FIXTURES_DIR) + "/providers/rfc8032-ed25519.json");
    const auto fixture = nlohmann::json::parse(in);
    for (const auto& vector : fixture["vectors"]) {
        SCOPED_TRACE(vector["name"].get<std::string>());
        std::string message;
        const std::string hex = vector["message"];
        for (size_t i = 0; i + 1 < hex.size(); i += 2) {
            message.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
        }
        std::string signature_bytes;
        const std::string signature_hex = vector["signature"];
        for (size_t i = 0; i + 1 < signature_hex.size(); i += 2) {
            signature_bytes.push_back(
                static_cast<char>(std::stoi(signature_hex.substr(i, 2), nullptr, 16)));
        }
        const std::string signature = tarvish::base64_encode(
            reinterpret_cast<const uint8_t*>(signature_bytes.data()), signature_bytes.size());
        const fs::path asset = write("message.bin", message);
        const ToolRun good = run({"verify", "--public-key", vector["public_key"], "--signature",
                                  signature, asset.string()});
        EXPECT_EQ(good.status, 0) << good.err;
        EXPECT_EQ(good.out, "OK\n");

        const fs::path other = write("other.bin", message + "x");
        const ToolRun bad = run({"verify", "--public-key", vector["public_key"], "--signature",
                                 signature, other.string()});
        EXPECT_EQ(bad.status, 1);
    }
}

TEST_F(SignTool, BadInputsGiveClearMessagesAndNonZeroStatus) {
    const fs::path asset = write("asset.txt", "body");
    const fs::path not_a_key = write("not-a-key.pem", "hello");
    const std::string key = std::string(TARVISH_FIXTURES_DIR) + "/keys/test-asset-key.pem";
    const std::string public_hex =
        "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a";
    const std::string signature(86, 'A');
    const struct {
        std::vector<std::string> args;
        int status;
        std::string err;  // a part of standard error
    } cases[] = {
        {{}, 2, "Usage:"},
        {{"frobnicate"}, 2, "unknown command frobnicate"},
        {{"keygen"}, 2, "missing option --out"},
        {{"keygen", "--out"}, 2, "option --out needs a value"},
        {{"keygen", "--out", (m_dir / "no-such-dir" / "k.pem").string()}, 2, "cannot create"},
        {{"sign", "--key", key}, 2, "exactly one ASSET"},
        {{"sign", "--key", (m_dir / "missing.pem").string(), asset.string()}, 2, "cannot open"},
        {{"sign", "--key", not_a_key.string(), asset.string()}, 2, "is not a PEM private key"},
        {{"sign", "--key", key, (m_dir / "missing.txt").string()}, 2, "cannot open"},
        {{"sign", "--key", key, m_dir.string()}, 2, "is a directory"},
        {{"sign", "--key", key, "--key", key, asset.string()}, 2, "given twice"},
        {{"sign", "--bogus", "1", asset.string()}, 2, "unknown option --bogus"},
        {{"sign", "--bogus=1", "--key", key, asset.string()}, 2, "unknown option --bogus"},
        {{"sign", asset.string(), "--key"}, 2, "option --key needs a value"},
        {{"verify", "--public-key", public_hex, asset.string()}, 2, "missing option --signature"},
        {{"verify", "--public-key", "xyz", "--signature", signature + "==", asset.string()},
         2,
         "invalid public key: invalid public key hex"},
        {{"verify", "--public-key", public_hex.substr(0, 62), "--signature",
          signature + "==", asset.string()},
         2,
         "invalid public key: public key must be 32 bytes"},
        {{"verify", "--public-key", "02" + std::string(62, '0'), "--signature",
          signature + "==", asset.string()},
         2,
         "invalid public key: invalid Ed25519 public key"},
        {{"verify", "--public-key", public_hex, "--signature", signature, asset.string()},
         1,
         "Invalid signature encoding: Invalid padding\n"},
        {{"verify", "--public-key", public_hex, "--signature", "", asset.string()},
         1,
         "Invalid signature: signature error\n"},
        {{"verify", "--public-key", public_hex, "--signature",
          signature + "==", (m_dir / "missing.txt").string()},
         2,
         "cannot open"},
    };
    for (const auto& c : cases) {
        std::string joined;
        for (const auto& arg : c.args) {
            joined += arg + " ";
        }
        SCOPED_TRACE(joined);
        const ToolRun result = run(c.args);
        EXPECT_EQ(result.status, c.status);
        EXPECT_NE(result.err.find(c.err), std::string::npos) << result.err;
        // The task-abort report of the application never shows up in the tool.
        EXPECT_EQ(result.err.find("failed at"), std::string::npos) << result.err;
    }

    const ToolRun version = run({"--version"});
    EXPECT_EQ(version.status, 0);
    EXPECT_EQ(version.out, std::string("tarvish-sign ") + TARVISH_VERSION + "\n");

    const ToolRun help = run({"--help"});
    EXPECT_EQ(help.status, 0);
    for (const char* command : {"keygen --out FILE", "sign --key FILE ASSET",
                                "verify --public-key HEX --signature B64 ASSET"}) {
        EXPECT_NE(help.out.find(command), std::string::npos) << command;
    }
}

}  // namespace
