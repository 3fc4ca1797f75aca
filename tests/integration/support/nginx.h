// Debian's nginx as a test web server: a child process on a free loopback port with a
// private prefix, serving a folder plus whatever locations a test adds (JSON bodies,
// redirects, Content-Disposition, error statuses, slow or stalling replies).
#pragma once

#include <string>
#include <vector>

#include "integration/support/proc.h"

namespace testnginx {

class Nginx {
public:
    // Starts nginx serving root (a folder; made when missing) on 127.0.0.1 with the
    // given extra directives inside its server block. Throws when it does not come up.
    explicit Nginx(std::string root, std::string serverDirectives = {});
    ~Nginx();
    Nginx(const Nginx&) = delete;
    Nginx& operator=(const Nginx&) = delete;

    int port() const { return port_; }
    const std::string& root() const { return root_; }
    // "http://127.0.0.1:<port>" + path
    std::string url(const std::string& path = "") const;
    // Lines of the access log: "<method> <uri> <status> <user agent>".
    std::vector<std::string> accessLog() const;

    // Directive helpers.
    static std::string jsonAt(const std::string& path, int status, const std::string& body);
    static std::string redirectAt(const std::string& path, const std::string& to, int status = 302);
    static std::string statusAt(const std::string& path, int status);
    // Serves the files below path with a Content-Disposition naming filename.
    static std::string dispositionAt(const std::string& path, const std::string& filename);
    // Sends the first `after` bytes of the files below path, then `rate` bytes per second.
    static std::string slowAt(const std::string& path, int after, int rate);

private:
    std::string prefix_, root_;
    int port_ = 0;
    proc::Process process_;
};

}  // namespace testnginx
