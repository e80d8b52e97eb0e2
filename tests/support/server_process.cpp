/*
 * Starts the server binary as a child process with its own temporary directory, learns its port
 * from the first line it prints, and ends it again. The constructor lays out the directory, spawns
 * the child and waits for that line; stop or kill_hard then ends and reaps the child, and the
 * destructor removes the directory. m_pid is positive only while there is a child to reap, which
 * lets the stopping calls follow one another in any order. run_server is separate: it runs the
 * binary through the shell to its end and collects the output.
 */
#include "support/server_process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>

extern char** environ;

namespace tarvish::test {

namespace fs = std::filesystem;

const std::string kServerBinary = std::string(TARVISH_BINARY_DIR) + "/server/tarvish-upload-server";

namespace {

// A file that can't be opened gives an empty string.
std::string read_whole(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

}  // namespace

ServerProcess::ServerProcess(std::vector<std::string> extra_args,
                             std::map<std::string, std::string> files) {
    char pattern[] = "/tmp/tarvish-upload-server-test-XXXXXX";
    // mkdtemp writes the chosen name into its argument, so the pattern has to be a writable array.
    m_root = ::mkdtemp(pattern);
    fs::create_directories(data_dir());
    fs::create_directories(assets_dir() / "providers");
    for (const auto& [name, content] : files) {
        fs::create_directories((m_root / name).parent_path());
        // The temporary stream is closed at the end of this statement, so the content is written
        // out before the server starts.
        std::ofstream(m_root / name, std::ios::binary) << content;
    }
    for (auto& arg : extra_args) {
        // The search restarts from the front after each replacement; it ends because the
        // directory's path doesn't contain the placeholder itself.
        for (size_t at = arg.find("{root}"); at != std::string::npos; at = arg.find("{root}")) {
            arg.replace(at, 6, m_root.string());
        }
    }

    std::vector<std::string> args = {
        kServerBinary,
        "--listen",
        "127.0.0.1:0",
        "--data-dir",
        data_dir().string(),
        "--assets-dir",
        assets_dir().string(),
        "--key",
        std::string(TARVISH_FIXTURES_DIR) + "/keys/test-asset-key.pem"};
    args.insert(args.end(), extra_args.begin(), extra_args.end());
    // These pointers lead into the strings of args, which must not change or go away before the
    // spawn.
    std::vector<char*> argv;
    for (auto& arg : args) {
        argv.push_back(arg.data());
    }
    argv.push_back(nullptr);

    int out_pipe[2];
    EXPECT_EQ(::pipe(out_pipe), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out_pipe[1], STDOUT_FILENO);
    // The child gets the write end as its standard output and has no use for the read end.
    posix_spawn_file_actions_addclose(&actions, out_pipe[0]);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, log_path().c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int spawned =
        ::posix_spawn(&m_pid, kServerBinary.c_str(), &actions, nullptr, argv.data(), environ);
    // Closing this process's copy of the write end lets the read below see an end of stream if the
    // server exits early.
    posix_spawn_file_actions_destroy(&actions);
    ::close(out_pipe[1]);
    EXPECT_EQ(spawned, 0) << kServerBinary;

    // The first line of standard output names the port the server picked.
    std::string line;
    pollfd readable{out_pipe[0], POLLIN, 0};
    // The limit of 20 seconds applies to each wait for output, not to the whole start.
    while (line.find('\n') == std::string::npos && ::poll(&readable, 1, 20000) > 0) {
        char buffer[256];
        const ssize_t got = ::read(out_pipe[0], buffer, sizeof buffer);
        if (got <= 0) {
            break;
        }
        line.append(buffer, static_cast<size_t>(got));
    }
    ::close(out_pipe[0]);
    const std::string prefix = "listening on http";
    const size_t colon = line.rfind(':');
    // On failure the server's log goes into the message, and m_port stays 0.
    EXPECT_TRUE(line.starts_with(prefix) && colon != std::string::npos)
        << line << read_whole(log_path());
    if (line.starts_with(prefix) && colon != std::string::npos) {
        m_port = static_cast<uint16_t>(std::stoi(line.substr(colon + 1)));
    }
}

ServerProcess::~ServerProcess() {
    // The server must be gone before its directory is removed; after an earlier stop or kill_hard
    // this does nothing.
    stop();
    std::error_code ignored;
    fs::remove_all(m_root, ignored);
}

void ServerProcess::stop() {
    // The check also keeps -1 away from kill, where it would signal every process the user may
    // signal.
    if (m_pid > 0) {
        ::kill(m_pid, SIGTERM);
        int status = 0;
        ::waitpid(m_pid, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        m_pid = -1;
    }
}

void ServerProcess::kill_hard() {
    if (m_pid > 0) {
        ::kill(m_pid, SIGKILL);
        int status = 0;
        ::waitpid(m_pid, &status, 0);
        // Clearing the pid keeps the destructor's stop from expecting a clean exit of a server
        // that was killed.
        m_pid = -1;
    }
}

std::set<std::string> ServerProcess::data_entries() const {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(data_dir())) {
        const std::string name = entry.path().filename().string();
        // Matching by prefix also leaves out files such as ".ledger.sqlite3-wal".
        if (!name.starts_with(".ledger.sqlite3")) {
            names.insert(name);
        }
    }
    return names;
}

std::pair<int, std::string> run_server(const std::string& arguments,
                                       const std::string& environment) {
    FILE* pipe =
        ::popen((environment + " " + kServerBinary + " " + arguments + " 2>&1").c_str(), "r");
    std::string output;
    char buffer[4096];
    size_t got = 0;
    // Reads up to the end of the output before pclose, so that a server that prints much can't
    // block on a full pipe.
    while ((got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) {
        output.append(buffer, got);
    }
    const int status = ::pclose(pipe);
    // A status of -1 means the command did not exit normally.
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, output};
}

}  // namespace tarvish::test
