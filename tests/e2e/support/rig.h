// The end-to-end rig: a real installation of the product's containers on the local
// Docker daemon, built without any registry, shared by all cases of one test program.
//
// What it brings up (tests/fixtures/rig/*.sh do the work):
//   service   container name     image (module name = text after the last "_")
//   postgres  <project>_postgres <project>_tidepool_community_postgres:rig  PostgreSQL 15, user/db postgres,
//                                trust auth, listening on 127.0.0.1:5432 inside the container
//   fortress  <project>_fortress <project>_tidepool_community_fortress:rig  OpenLDAP slapd on 10389 (and ldapi),
//                                admin uid=admin,ou=system / k4rvex, base dc=tidepool,dc=com, perl inside,
//                                ldapsearch/ldapadd wrappers that accept -h/-p
//   web       <project>_web      <project>_tidepool_web:rig   busybox; content in /usr/share/nginx/html
//   api       <project>_api      <project>_tidepool_api:rig   busybox; content in /opt/tidepool
// Initial content: web has VERSION (1.0.0), index.html, static/app.js; api has VERSION
// (1.0.0), lib/core.jar, conf/app.conf; the directory holds dc=tidepool,dc=com with
// ou=people (uid=alice) and ou=groups; the database is empty.
//
// The rig's folder root() is a fake installation root (set Config::InstallRoot to it):
//   root()/tidepool/tidepool-compose.yml   services web, api         (compose project <project>-tidepool)
//   root()/resource/tidepool-resources.yml services postgres, fortress (compose project <project>-resource)
// Each folder holds an .env naming its project, so `docker-compose -f FILE up -d SVC`
// run by the agent from any directory works on the rig's own project. Containers have
// network_mode none; every container and image carries the label tprig.project=<project>.
//
// Notes for tests:
// - psql run through an exec with a terminal (as the agent does) pages any table it
//   prints and then waits for a key, like the product's image: SQL files run that way
//   should hold only DDL/DML. The helpers below run without a terminal.
// - The application containers stop at once on SIGTERM; a restart takes well under 1 s.
// - candidateContainers() sees every running container whose image contains "tidepool"
//   on this daemon; in CI e2e programs never run at the same time (RESOURCE_LOCK docker).
//
// Use:
//   rig::Rig* r = rig::Rig::Get();            // brings the rig up on the first call
//   if (!r) GTEST_SKIP() or FAIL() << rig::Rig::lastError();
//   r->containerId("api"); r->exec("api", {"cat", "/opt/tidepool/VERSION"});
//   r->psql("select count(*) from t");
// The rig is removed when the test program ends (a GoogleTest environment that rig.cpp
// registers), or by rig::Rig::Teardown(). Rigs left by a test program that crashed are
// removed by the next bring-up (their owner process no longer exists).
#pragma once

#include <string>
#include <vector>

#include "common/error.h"

namespace rig {

struct CmdResult {
    int status = -1;     // exit status; -1 when it could not run or was killed
    std::string output;  // standard output and standard error, interleaved
    bool ok() const { return status == 0; }
};

// Runs argv on the host without a shell, feeding `input` on standard input.
CmdResult run(const std::vector<std::string>& argv, const std::string& input = {});

class Rig {
public:
    // The rig of this process, brought up on the first call (about 15 s); nullptr
    // when it cannot come up (lastError() says why). Thread-safe.
    static Rig* Get();
    static const std::string& lastError();
    // Removes everything this rig made (containers, images, compose projects, its
    // folder). Runs by itself at the end of the test program.
    static void Teardown();

    // The rig's unique name: container and image names start with it.
    const std::string& project() const { return project_; }
    // The fake installation root holding the two compose files.
    const std::string& root() const { return root_; }
    std::string composeFile() const { return root_ + "/tidepool/tidepool-compose.yml"; }
    std::string resourcesFile() const { return root_ + "/resource/tidepool-resources.yml"; }
    // "<project>_<service>"
    std::string containerName(const std::string& service) const { return project_ + "_" + service; }
    // The image of a service ("postgres", "fortress", "web", "api").
    std::string image(const std::string& service) const;
    // The full Id of the service's container as it is now (empty when missing).
    std::string containerId(const std::string& service) const;
    // Whether the service's container is running.
    bool running(const std::string& service) const;

    // docker exec -i (no terminal) in the service's container.
    CmdResult exec(const std::string& service, const std::vector<std::string>& argv,
                   const std::string& input = {}) const;
    // psql -U postgres -d db -At -v ON_ERROR_STOP=1 -c sql in the database container.
    CmdResult psql(const std::string& sql, const std::string& db = "postgres") const;
    // ldapsearch as the administrator over ldap://127.0.0.1:10389 (LDIF, no comments).
    CmdResult ldapsearch(const std::string& base, const std::string& filter = "(objectClass=*)",
                         const std::vector<std::string>& attrs = {}) const;
    // ldapadd -c as the administrator with the LDIF text on standard input.
    CmdResult ldapadd(const std::string& ldif) const;
    // Content of a file inside a service's container ("" when missing; see status).
    CmdResult readFile(const std::string& service, const std::string& path) const;
    // Writes a file inside a service's container (parents made).
    common::Status writeFile(const std::string& service, const std::string& path, const std::string& content) const;

    // Stops or starts a service's container (docker stop -t 5 / docker start).
    common::Status stop(const std::string& service) const;
    common::Status start(const std::string& service) const;
    // Brings a service back to its image's state: a new container from its compose file.
    common::Status recreate(const std::string& service) const;
    // Starts an extra container from a service's image (or from an image reference
    // "repo:tag", e.g. a `docker tag` of a rig image whose name starts with project()),
    // named <project>_<name>, with the rig's labels; returns its Id. Removed at teardown
    // (or by removeExtra); tags of rig images go with the rig's images.
    common::Result<std::string> runExtra(const std::string& name, const std::string& service) const;
    common::Status removeExtra(const std::string& name) const;

    static constexpr const char* kAdminDn = "uid=admin,ou=system";
    static constexpr const char* kAdminPassword = "k4rvex";
    static constexpr const char* kBaseSuffix = "dc=tidepool,dc=com";

private:
    Rig(std::string project, std::string root) : project_(std::move(project)), root_(std::move(root)) {}
    std::string project_;
    std::string root_;
};

}  // namespace rig
