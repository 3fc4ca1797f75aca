// Docker Engine API client. Speaks HTTP/1.1 itself over the unix socket or TCP
// (TLS when DOCKER_CERT_PATH is set). Archive bodies stream both ways; nothing
// holds a whole archive in memory.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/error.h"

namespace engine {

using common::Result;
using common::Status;

struct ContainerEntry {
    std::string Id;
    std::string Image;
    std::vector<std::string> Names;  // as the engine gives them ("/name")
    std::string State;
};

struct ImageEntry {
    std::string Id;
    std::vector<std::string> RepoTags;
};

// Pull-based byte source: fills buf with up to cap bytes; 0 means the end.
using Source = std::function<Result<std::size_t>(char* buf, std::size_t cap)>;
// Push-based byte sink: takes the next n bytes of a body.
using Sink = std::function<Status(const char* data, std::size_t n)>;

// One frame of an attached exec's output: stream 1 stdout, 2 stderr (0 stdin).
struct Frame {
    int stream = 1;
    std::string data;
};

// The output of an attached exec, read as the engine sends it; ends when the command ends.
class ExecStream {
public:
    virtual ~ExecStream() = default;
    // The next frame, or nullopt at the end of the stream.
    virtual Result<std::optional<Frame>> next() = 0;
    virtual void close() = 0;
};

// How to reach the engine. Empty fields take the defaults described at FromEnv.
struct Options {
    std::string host;        // DOCKER_HOST: unix:///path or tcp://host:port
    std::string apiVersion;  // DOCKER_API_VERSION: used as given when set
    std::string certPath;    // DOCKER_CERT_PATH: TLS with ca.pem, cert.pem, key.pem
    bool tlsVerify = false;  // DOCKER_TLS_VERIFY non-empty: verify the daemon
};

class Client {
public:
    virtual ~Client() = default;

    // Opens a client from DOCKER_HOST (default unix:///var/run/docker.sock),
    // DOCKER_API_VERSION, DOCKER_CERT_PATH and DOCKER_TLS_VERIFY. Opening does not
    // contact the daemon; a malformed setting or unreadable certificate fails here.
    // Without DOCKER_API_VERSION the first request asks the daemon (GET /_ping,
    // GET /version) and speaks 1.25 where the daemon accepts it, else the nearest
    // version it supports; the choice is logged once.
    static Result<std::unique_ptr<Client>> FromEnv();
    static Result<std::unique_ptr<Client>> Open(const Options& opts);

    // GET /containers/json: running only (filter status=running) or all=1.
    virtual Result<std::vector<ContainerEntry>> ContainerList(bool runningOnly) = 0;
    // PUT /containers/{id}/archive?path=folder with a tar stream body.
    virtual Status CopyToContainer(const std::string& id, const std::string& folder, Source body) = 0;
    // The same with a file's bytes as body.
    virtual Status CopyFileToContainer(const std::string& id, const std::string& folder, const std::string& file) = 0;
    // GET /containers/{id}/archive?path=path; the tar stream goes to out.
    virtual Status CopyFromContainer(const std::string& id, const std::string& path, Sink out) = 0;
    // The same, but a path the engine reports as missing (404 for the path, the
    // container itself being there) answers false instead of an error; out is then
    // never called. The default implementation cannot tell and reports every failure.
    virtual Result<bool> CopyFromContainerIfExists(const std::string& id, const std::string& path, Sink out) {
        auto st = CopyFromContainer(id, path, std::move(out));
        if (!st) return std::unexpected(st.error());
        return true;
    }
    // POST /containers/{id}/exec: Tty, AttachStdin, AttachStdout on; returns the exec Id.
    virtual Result<std::string> ExecCreate(const std::string& id, const std::vector<std::string>& cmd) = 0;
    // POST /exec/{id}/start attached (Detach off, Tty off). The stream has its own
    // connection; it must not outlive the client.
    virtual Result<std::unique_ptr<ExecStream>> ExecAttach(const std::string& execId) = 0;
    // POST /containers/{id}/restart?t=seconds
    virtual Status ContainerRestart(const std::string& id, int seconds) = 0;
    // POST /images/load?quiet=1 with the image archive file; a JSON error line in the body is a failure.
    virtual Status ImageLoad(const std::string& file) = 0;
    // GET /images/json?all=1
    virtual Result<std::vector<ImageEntry>> ImageList() = 0;
    // DELETE /images/{id}?force=1&noprune=1
    virtual Status ImageRemove(const std::string& id) = 0;
    // DELETE /containers/{id}?v=1&force=1
    virtual Status ContainerRemove(const std::string& id) = 0;
    // Drops idle connections.
    virtual void Close() = 0;
};

}  // namespace engine
