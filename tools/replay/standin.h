#pragma once

// The local servers of a replay, all on 127.0.0.1: a stand-in site for each run, the
// recorder that stands in for the Upload server, and the proxy that refuses every host
// that is not loopback.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "capture.h"
#include "core/result.h"

namespace httplib {
class Server;
}

namespace tarvish::replay {

// What the stub export heard of a click: the element as a selector and its words.
struct Clicked {
    std::string selector;
    std::vector<std::string> words;
};

// One capture served for one way of delivery, on a port of its own so that each run has
// its own origin (and storage).
class StandIn {
public:
    static Result<std::unique_ptr<StandIn>> start(const Capture& capture, Delivery delivery);
    ~StandIn();
    StandIn(const StandIn&) = delete;
    StandIn& operator=(const StandIn&) = delete;

    std::string origin() const;
    std::vector<Clicked> clicked() const;
    // Paths other than the page's that were answered with the export.
    std::vector<std::string> export_requests() const;
    void stop();

private:
    StandIn() = default;
    std::unique_ptr<httplib::Server> m_server;
    std::thread m_thread;
    int m_port = 0;
    mutable std::mutex m_mutex;
    std::vector<Clicked> m_clicked;
    std::vector<std::string> m_exports;
};

struct ReceivedFile {
    std::string name;
    std::string bytes;
};

// Stands in for the Upload server: run n sends to {base}/run/{n}-{secret}/upload, and each run's
// files are kept in arrival order. `on_report` runs on a server thread when a run's
// Diagnostics report has arrived, which is the last thing a run sends.
class Recorder {
public:
    static Result<std::unique_ptr<Recorder>> start(std::function<void(size_t run)> on_report);
    ~Recorder();
    Recorder(const Recorder&) = delete;
    Recorder& operator=(const Recorder&) = delete;

    std::string server_url(size_t run) const;
    std::vector<ReceivedFile> files(size_t run) const;

private:
    Recorder() = default;
    std::unique_ptr<httplib::Server> m_server;
    std::thread m_thread;
    int m_port = 0;
    std::string m_secret;
    std::function<void(size_t)> m_on_report;
    mutable std::mutex m_mutex;
    std::vector<std::vector<ReceivedFile>> m_files;
};

// A request a page tried to send to a host that is not loopback.
struct Refusal {
    std::string target;   // the host and port of a CONNECT, or the absolute URL asked for
    std::string referer;  // the Referer it carried, empty when none (always for CONNECT)
};

// The web context's proxy: it answers every request 403 and notes what was asked.
class RefusingProxy {
public:
    static Result<std::unique_ptr<RefusingProxy>> start();
    ~RefusingProxy();
    RefusingProxy(const RefusingProxy&) = delete;
    RefusingProxy& operator=(const RefusingProxy&) = delete;

    std::string url() const;
    std::vector<Refusal> refusals() const;

private:
    RefusingProxy() = default;
    void serve();
    int m_socket = -1;
    int m_port = 0;
    std::thread m_thread;
    std::atomic<bool> m_stop{false};
    mutable std::mutex m_mutex;
    std::vector<Refusal> m_refusals;
};

}  // namespace tarvish::replay
