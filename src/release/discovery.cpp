/*
 * Finds the newest release: first a release description already lying in the unpack folder, then
 * the update server's description fetched with libcurl. ChooseModel ties these together. A newer
 * online release is downloaded into the packet folder, its first regular file is passed through
 * acceptPacket and then unpacked into the unpack folder, so the caller finds the chosen release
 * there either way. Descriptions are read whole into memory, with both the file read and the
 * network read capped at kMaxDescriptionBytes.
 */
#include "release/discovery.h"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "common/version.h"
#include "release/download.h"
#include "release/http_client.h"
#include "release/packet.h"

namespace release {

namespace fs = std::filesystem;

namespace {

constexpr const char* kNoConnection = "无法检查是否有更新。请检查您的互联网连接";

// Entry names of a folder in the order the file system yields them.
Result<std::vector<std::string>> listDir(const std::string& dir) {
    DIR* d = ::opendir(dir.c_str());
    if (!d) return common::fail(fmt::format("open {}: {}", dir, common::sysError(errno)));
    std::vector<std::string> names;
    // readdir returns null both at the end and on failure; clearing errno before every call is how
    // the two cases are told apart.
    errno = 0;
    while (dirent* e = ::readdir(d)) {
        std::string n = e->d_name;
        if (n != "." && n != "..") names.push_back(std::move(n));
        errno = 0;
    }
    int err = errno;
    ::closedir(d);
    if (err) return common::fail(fmt::format("readdirent {}: {}", dir, common::sysError(err)));
    return names;
}

struct Body {
    std::string data;
    bool tooLarge = false;
};

size_t collectBody(char* p, size_t size, size_t n, void* user) {
    auto* b = static_cast<Body*>(user);
    // The size is checked before appending, so the kept body never exceeds kMaxDescriptionBytes.
    // Returning the write error makes libcurl abort the transfer.
    if (b->data.size() + size * n > kMaxDescriptionBytes) {
        b->tooLarge = true;
        return CURL_WRITEFUNC_ERROR;
    }
    b->data.append(p, size * n);
    return size * n;
}

// Only a 200 reply's body is kept.
size_t collectIf200(char* p, size_t size, size_t n, void* user) {
    // The pair carries the handle so the status can be queried while the body arrives. A non-200
    // reply aborts with CURLE_WRITE_ERROR, which AvailableVersion still counts as a reply.
    auto* pair = static_cast<std::pair<CURL*, Body*>*>(user);
    long status = 0;
    curl_easy_getinfo(pair->first, CURLINFO_RESPONSE_CODE, &status);
    if (status != 200) return CURL_WRITEFUNC_ERROR;  // the body is not read
    return collectBody(p, size, n, pair->second);
}

}  // namespace

std::unique_ptr<offline> newOffline() { return std::make_unique<offline>(); }

Result<std::optional<HostLatest>> offlineVersion(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return common::fail(fmt::format("open {}: {}", path, common::sysError(errno)));
    std::string data;
    char buf[16384];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            int e = errno;
            ::close(fd);
            return common::fail(fmt::format("read {}: {}", path, common::sysError(e)));
        }
        if (n == 0) break;
        data.append(buf, static_cast<std::size_t>(n));
        // The cap is checked after each chunk of up to 16384 bytes, so an oversized file is
        // refused as soon as it passes the limit rather than after it has been read whole.
        if (data.size() > kMaxDescriptionBytes) {
            ::close(fd);
            return common::fail(fmt::format("release description larger than {} bytes", kMaxDescriptionBytes));
        }
    }
    ::close(fd);
    auto h = MakeHostLatest(data);
    if (!h) return common::fail(h.error());
    // A file that parses always gives an engaged optional; nullopt comes only from validatePath
    // when no entry matches.
    return std::optional<HostLatest>(std::move(*h));
}

Result<std::optional<HostLatest>> offline::AvailableVersion(const config::Setting&) {
    config::Log().info("开始离线模式检测可用新版本");
    return validatePath();
}

Result<std::optional<HostLatest>> offline::validatePath() {
    std::string dir = WorkDecomp;
    std::error_code ec;
    // Failures of exists or create_directories stay in ec and surface through listDir's open
    // error.
    if (!fs::exists(dir, ec)) fs::create_directories(dir, ec);  // 0777 before the mask
    auto names = listDir(dir);
    if (!names) return common::fail(names.error());
    for (const auto& n : *names) {
        // Any entry whose name merely contains "version", such as "version.json" or "old-version",
        // counts. The first in readdir order wins.
        if (n.find("version") == std::string::npos) continue;
        config::Log().infof("validate version file {} exist decompress dir", n);
        return offlineVersion(dir + "/" + n);
    }
    return std::optional<HostLatest>();
}

Result<std::optional<HostLatest>> online::AvailableVersion(const config::Setting& setting) {
    auto& log = config::Log();
    log.info("开始在线模式检测可用新版本");
    std::string url = fmt::format("{}/{}", setting.config().Servurl, setting.config().Checkuri);
    char errbuf[CURL_ERROR_SIZE];
    auto req = newRequest(url, errbuf);
    // Starts as a failure code so that a request that could not be built counts as no reply.
    CURLcode rc = CURLE_URL_MALFORMAT;
    Body body;
    long status = 0;
    if (req) {
        CURL* c = req->get();
        std::pair<CURL*, Body*> ud{c, &body};
        curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, collectIf200);
        curl_easy_setopt(c, CURLOPT_WRITEDATA, &ud);
        rc = curl_easy_perform(c);
        curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
    }
    if (body.tooLarge)
        return common::fail(fmt::format("release description larger than {} bytes", kMaxDescriptionBytes));
    // status > 0 means some HTTP response arrived. A 404 with a body aborts in collectIf200 and
    // gives CURLE_WRITE_ERROR with status 404, which counts as a reply and becomes "target not
    // found". A refused connection leaves status 0 and gives the no-connection error, whose cause
    // comes from libcurl or from the request builder.
    bool replied = status > 0 && (rc == CURLE_OK || (rc == CURLE_WRITE_ERROR && status != 200));
    if (!replied) {
        log.error(kNoConnection);
        log.errorf("target {} not found", url);
        std::string cause = req ? curlErrorText(rc, errbuf) : req.error().msg;
        return common::failWrap(kNoConnection, common::Error{fmt::format("Get \"{}\": {}", url, cause)});
    }
    if (status != 200) {
        log.errorf("目录资源不存在{}", url);
        return common::fail(fmt::format("target {} not found", url));
    }
    auto h = MakeHostLatest(body.data);
    if (!h) return common::fail(h.error());
    log.infof("检测到当前可用在线版本号{}", h->LatestVersion);
    return std::optional<HostLatest>(std::move(*h));
}

Status online::onlineDoing(const HostLatest& latest) {
    if (auto s = Download(latest); !s) return s;
    return relocate();
}

Status online::relocate() {
    auto names = listDir(workPacket);
    if (!names) return common::fail(names.error());
    for (const auto& n : *names) {
        std::string path = std::string(workPacket) + "/" + n;
        struct stat st;
        // lstat skips symbolic links, folders and empty files. Only the first regular non-empty
        // file in readdir order is checked and unpacked, and a folder with no such file is a
        // success with nothing unpacked.
        if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size <= 0) continue;
        if (auto s = acceptPacket(path); !s) return s;
        return decompress(path, WorkDecomp);
    }
    return {};
}

Result<Available> startOnline(const config::Setting& setting) {
    auto o = std::make_unique<online>();
    auto h = o->AvailableVersion(setting);
    if (!h) return common::fail(h.error());
    return Available{std::move(o), std::move(*h)};
}

Result<Available> AvailableVersion(const config::Setting& setting) {
    auto& log = config::Log();
    std::string local = setting.localVersion();
    log.info("====开始检测新版本====");
    log.infof("当前版本号{}", local);
    auto off = newOffline();
    auto found = off->AvailableVersion(setting);
    if (!found) return common::fail(found.error());
    if (*found) {
        log.infof("检测到当前可用离线版本号{}", (*found)->LatestVersion);
        // A Compare result below zero means the installed version is older. An offline release
        // that is not newer falls through to the online check.
        if (common::Compare(local, (*found)->LatestVersion) < 0) return Available{std::move(off), std::move(*found)};
        log.info("当前离线版不是新版本");
    } else {
        log.info("离线模式未找到可用版本");
    }
    return startOnline(setting);
}

Result<std::optional<HostLatest>> ChooseModel(const config::Setting& setting) {
    auto a = AvailableVersion(setting);
    if (!a) return common::fail(a.error());
    if (!a->latest) return std::optional<HostLatest>();
    // Only an online release needs downloading; an offline one already lies unpacked and is
    // returned as it is.
    if (a->source->kind() == SourceKind::Online) {
        if (common::Compare(setting.localVersion(), a->latest->LatestVersion) >= 0)
            return common::fail("Current local server is latest version");
        config::Log().info("在线下载更新包----");
        // Only online reports kind() as Online, so the downcast matches the object that
        // startOnline made.
        auto* on = static_cast<online*>(a->source.get());
        if (auto s = on->onlineDoing(*a->latest); !s) return common::fail(s.error());
    }
    return a->latest;
}

Status acceptPacket(const std::string& packetPath) {
    // Every packet is accepted as it is for now; a check of its origin (a signature)
    // goes here, before anything of it is unpacked.
    (void)packetPath;
    return {};
}

}  // namespace release
