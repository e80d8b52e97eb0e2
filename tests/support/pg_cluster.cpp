#include "support/pg_cluster.h"

#include <fcntl.h>
#include <grp.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <vector>

namespace tarvish::test {
namespace {

constexpr uid_t kNobody = 65534;
constexpr gid_t kNogroup = 65534;

// Runs a program without a shell, as "nobody" when we are root; output goes to
// `log`. Returns the exit status, or -1 when it could not run.
int run(const std::vector<std::string>& argv, const std::string& log) {
    // Everything the child needs is made before fork: it only calls async-signal-safe
    // functions.
    std::vector<char*> args;
    for (const auto& arg : argv) {
        args.push_back(const_cast<char*>(arg.c_str()));
    }
    args.push_back(nullptr);
    const bool as_nobody = ::geteuid() == 0;
    const pid_t pid = ::fork();
    if (pid < 0) {
        return -1;
    }
    if (pid == 0) {
        const int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
        if (fd >= 0) {
            ::dup2(fd, STDOUT_FILENO);
            ::dup2(fd, STDERR_FILENO);
        }
        const int null = ::open("/dev/null", O_RDONLY);
        if (null >= 0) {
            ::dup2(null, STDIN_FILENO);
        }
        if (as_nobody) {
            if (::setgroups(0, nullptr) != 0 || ::setgid(kNogroup) != 0 || ::setuid(kNobody) != 0) {
                ::_exit(126);
            }
        }
        ::execv(args[0], args.data());
        ::_exit(127);
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) {
            return -1;
        }
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string read_log(const std::string& path) {
    std::string text;
    if (FILE* file = std::fopen(path.c_str(), "r")) {
        char buffer[4096];
        for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, file)) > 0;) {
            text.append(buffer, n);
        }
        std::fclose(file);
    }
    return text.size() > 2000 ? text.substr(text.size() - 2000) : text;
}

}  // namespace

std::string postgres_bin_dir() {
    std::string best;
    int best_version = 0;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator("/usr/lib/postgresql", error)) {
        const std::string version = entry.path().filename().string();
        const int number = std::atoi(version.c_str());
        if (number > best_version &&
            std::filesystem::exists(entry.path() / "bin" / "postgres", error)) {
            best_version = number;
            best = (entry.path() / "bin").string();
        }
    }
    return best;
}

Result<std::unique_ptr<PgCluster>> PgCluster::start() {
    const std::string bin = postgres_bin_dir();
    if (bin.empty()) {
        return fail("no PostgreSQL server under /usr/lib/postgresql (Debian package postgresql)");
    }
    char pattern[] = "/tmp/tarvish-pg-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) {
        return fail("mkdtemp failed");
    }
    std::unique_ptr<PgCluster> cluster(new PgCluster(bin, pattern));
    const std::string& dir = cluster->m_dir;
    if (::geteuid() == 0 && ::chown(dir.c_str(), kNobody, kNogroup) != 0) {
        return fail("cannot hand " + dir + " to nobody");
    }
    const std::string log = dir + "/setup.log";
    if (run({bin + "/initdb", "-D", dir + "/data", "-A", "trust", "-U", "postgres", "-E", "UTF8",
             "--locale=C", "--no-sync"},
            log) != 0) {
        return fail("initdb failed: " + read_log(log));
    }
    if (run({bin + "/pg_ctl", "-D", dir + "/data", "-l", dir + "/server.log", "-w", "-t", "60",
             "-o", "-k " + dir + " -c listen_addresses='' -c fsync=off -c max_connections=40",
             "start"},
            log) != 0) {
        return fail("pg_ctl start failed: " + read_log(log) + read_log(dir + "/server.log"));
    }
    cluster->m_running = true;
    return cluster;
}

Result<std::unique_ptr<PgCluster>> PgCluster::shared() {
    const char* dir = std::getenv("TARVISH_PG_SOCKET_DIR");
    if (dir == nullptr || *dir == '\0') {
        return start();
    }
    const std::string bin = postgres_bin_dir();
    if (bin.empty()) {
        return fail("no PostgreSQL server under /usr/lib/postgresql (Debian package postgresql)");
    }
    std::unique_ptr<PgCluster> cluster(new PgCluster(bin, dir));
    cluster->m_owned = false;
    return cluster;
}

PgCluster::~PgCluster() {
    if (!m_owned) {
        return;
    }
    if (m_running) {
        run({m_bin + "/pg_ctl", "-D", m_dir + "/data", "-m", "immediate", "-w", "stop"},
            "/dev/null");
    }
    std::error_code error;
    std::filesystem::remove_all(m_dir, error);
}

Result<std::string> PgCluster::create_database(const std::string& name) {
    // A shared cluster may hold the database of an earlier run of the same test.
    const std::string log = m_dir + "/setup-" + name + ".log";
    if (run({m_bin + "/dropdb", "-h", m_dir, "-U", "postgres", "--if-exists", name}, log) != 0 ||
        run({m_bin + "/createdb", "-h", m_dir, "-U", "postgres", name}, log) != 0) {
        return fail("createdb failed: " + read_log(log));
    }
    return connection_string(name);
}

std::string PgCluster::connection_string(const std::string& database) const {
    return "postgresql://postgres@/" + database + "?host=" + m_dir;
}

}  // namespace tarvish::test
