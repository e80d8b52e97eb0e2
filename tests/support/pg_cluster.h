#pragma once

// A throwaway PostgreSQL cluster for tests: initdb in a temporary directory, a Unix
// socket there and no TCP listener, stopped and deleted again by the destructor.
// PostgreSQL refuses to run as root, so under root the cluster runs as "nobody".

#include <memory>
#include <string>

#include "core/result.h"

namespace tarvish::test {

class PgCluster {
public:
    // Fails with a reason when the PostgreSQL server binaries are missing or the
    // cluster does not come up.
    static Result<std::unique_ptr<PgCluster>> start();
    // The cluster a ctest run shares, started by its fixture and named by
    // TARVISH_PG_SOCKET_DIR; without that variable (a test program run by hand), a
    // cluster of this process's own.
    static Result<std::unique_ptr<PgCluster>> shared();
    ~PgCluster();
    PgCluster(const PgCluster&) = delete;
    PgCluster& operator=(const PgCluster&) = delete;

    // Creates an empty database, in place of any of the same name, and returns its
    // "postgresql://" connection string.
    Result<std::string> create_database(const std::string& name);
    // The connection string of an existing database.
    std::string connection_string(const std::string& database) const;
    const std::string& socket_dir() const { return m_dir; }

private:
    PgCluster(std::string bin, std::string dir) : m_bin(std::move(bin)), m_dir(std::move(dir)) {}
    std::string m_bin;
    std::string m_dir;
    bool m_running = false;
    bool m_owned = true;
};

// The directory holding the newest installed PostgreSQL server binaries, or "".
std::string postgres_bin_dir();

}  // namespace tarvish::test
