/*
 * Runs a throwaway nginx on loopback for the integration tests. The constructor writes a config
 * into a fresh temporary prefix, with the caller's directives inside the single server block. It
 * then starts nginx in the foreground and waits until the port accepts connections; the destructor
 * stops nginx and deletes the prefix. The static helpers return location blocks as strings, which
 * callers join to form those directives. accessLog reads back each request in the form "method uri
 * status agent".
 */
#include "integration/support/nginx.h"

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>

namespace testnginx {

namespace fs = std::filesystem;

namespace {

std::string nginxBinary() {
    // Returns the first of the two usual paths that is executable.
    for (const char* p : {"/usr/sbin/nginx", "/usr/bin/nginx"})
        if (::access(p, X_OK) == 0) return p;
    throw std::runtime_error("nginx is not installed (apt-get install nginx-light)");
}

// A single-quoted nginx string.
std::string quoted(const std::string& s) {
    // A quote or backslash gets a backslash before it, so it's becomes 'it\'s'.
    std::string out = "'";
    for (char c : s) {
        if (c == '\'' || c == '\\') out += '\\';
        out += c;
    }
    return out + "'";
}

}  // namespace

Nginx::Nginx(std::string root, std::string serverDirectives) : root_(std::move(root)) {
    // mkdtemp replaces the X's in place, so tmpl then holds the created directory's path.
    char tmpl[] = "/tmp/test-nginx-XXXXXX";
    if (!::mkdtemp(tmpl)) throw std::runtime_error("mkdtemp failed");
    prefix_ = tmpl;
    fs::create_directories(root_);
    fs::create_directories(prefix_ + "/logs");
    std::string bin = nginxBinary();
    // The port is free a moment before nginx binds it; retry a few times on a clash.
    for (int attempt = 0; attempt < 5; ++attempt) {
        port_ = proc::freePort();
        // The config is rewritten on every attempt, because the port inside it changes.
        std::ofstream conf(prefix_ + "/nginx.conf");
        // daemon off and master_process off keep nginx as the spawned child itself, so stopping
        // that child stops the server. The pid file, logs and temp paths all go under the prefix,
        // so no system directories are needed.
        conf << "daemon off;\nmaster_process off;\nworker_processes 1;\n"
             << "pid " << prefix_ << "/nginx.pid;\nerror_log " << prefix_ << "/logs/error.log warn;\n"
             << "events { worker_connections 256; }\n"
             << "http {\n"
             << "  default_type application/octet-stream;\n"
             << "  types { application/json json; }\n"
             << "  log_format rel '$request_method $request_uri $status $http_user_agent';\n"
             << "  access_log " << prefix_ << "/logs/access.log rel;\n"
             << "  client_body_temp_path " << prefix_ << "/body;\n"
             << "  proxy_temp_path " << prefix_ << "/proxy;\n"
             << "  fastcgi_temp_path " << prefix_ << "/fastcgi;\n"
             << "  uwsgi_temp_path " << prefix_ << "/uwsgi;\n"
             << "  scgi_temp_path " << prefix_ << "/scgi;\n"
             << "  sendfile on;\n"
             << "  server {\n"
             << "    listen 127.0.0.1:" << port_ << ";\n"
             << "    server_name _;\n"
             << "    root " << root_ << ";\n"
             << serverDirectives << "\n"
             << "  }\n}\n";
        conf.close();
        proc::SpawnOptions o;
        // -e sends errors from startup, before the config is read, to the prefix's log as well.
        o.argv = {bin, "-p", prefix_, "-c", prefix_ + "/nginx.conf", "-e", prefix_ + "/logs/error.log"};
        o.outputDir = prefix_;
        process_ = proc::Process::spawn(o);
        if (proc::waitPort(port_, std::chrono::seconds(10), &process_)) return;
        // The failed instance is stopped before the next port is tried.
        process_.stop(std::chrono::seconds(2));
    }
    std::string err;
    std::ifstream in(prefix_ + "/logs/error.log");
    // Reading up to a NUL character takes the whole log as one string.
    std::getline(in, err, '\0');
    throw std::runtime_error("nginx did not start: " + err);
}

Nginx::~Nginx() {
    // Stopped only if a process is held. Removal errors are ignored so the destructor never
    // throws.
    if (process_) process_.stop(std::chrono::seconds(5));
    std::error_code ec;
    fs::remove_all(prefix_, ec);
}

std::string Nginx::url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }

// The file is read afresh on each call, so the result holds only the lines nginx has written so
// far.
std::vector<std::string> Nginx::accessLog() const {
    std::vector<std::string> lines;
    std::ifstream in(prefix_ + "/logs/access.log");
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    return lines;
}

// An exact-match location answering with a fixed status and a quoted body as JSON, without reading
// any file.
std::string Nginx::jsonAt(const std::string& path, int status, const std::string& body) {
    return "location = " + path + " { default_type application/json; return " + std::to_string(status) + " " +
           quoted(body) + "; }\n";
}

// nginx sends the quoted target as the Location of a redirect with the given status.
std::string Nginx::redirectAt(const std::string& path, const std::string& to, int status) {
    return "location = " + path + " { return " + std::to_string(status) + " " + quoted(to) + "; }\n";
}

std::string Nginx::statusAt(const std::string& path, int status) {
    return "location = " + path + " { return " + std::to_string(status) + "; }\n";
}

// A prefix location that still serves files from root but adds an attachment filename. The name is
// double-quoted inside the single-quoted nginx string.
std::string Nginx::dispositionAt(const std::string& path, const std::string& filename) {
    return "location " + path + " { add_header Content-Disposition " +
           quoted("attachment; filename=\"" + filename + "\"") + "; }\n";
}

// The first after bytes go at full speed, then rate bytes a second; for example, 1024 and 1 make a
// stall after 1 KiB. sendfile is switched off for these locations.
std::string Nginx::slowAt(const std::string& path, int after, int rate) {
    return "location " + path + " { sendfile off; limit_rate_after " + std::to_string(after) + "; limit_rate " +
           std::to_string(rate) + "; }\n";
}

}  // namespace testnginx
