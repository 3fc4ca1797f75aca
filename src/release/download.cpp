/*
 * Downloads one or more HTTP(S) addresses into DownloadClient's destination folder with a small
 * pool of worker threads. Each worker takes the next unclaimed address and runs a HEAD and then a
 * GET through libcurl. Every address has a shared Transfer: workers update its byte counters
 * atomically and set its error under its mutex before done. The calling thread takes started
 * transfers from a channel, checks them on a fixed tick, logs progress and completion, and cancels
 * everything on the first error. The file name comes from Content-Disposition or the final address
 * and is reduced to a single path component.
 */
#include "release/download.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <thread>

#include "common/channel.h"
#include "config/config.h"
#include "release/http_client.h"

namespace release {

namespace fs = std::filesystem;

namespace {

// One request and its progress, shared by its worker and the polling caller.
struct Transfer {
    std::string url;
    std::string path;  // destination file, known once the name is
    std::atomic<long long> received{0};
    std::atomic<long long> total{0};
    // done is stored after error has been set under mu, so a poller that sees done and then locks
    // mu finds the final error.
    std::atomic<bool> done{false};
    std::mutex mu;
    std::optional<common::Error> error;  // set before done
};

// Headers of the last response seen (each redirect hop starts afresh).
struct ReplyHeaders {
    long status = 0;
    std::string reason;
    std::string contentDisposition;
};

size_t onHeader(char* data, size_t size, size_t n, void* user) {
    auto* h = static_cast<ReplyHeaders*>(user);
    std::string_view line(data, size * n);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    // Each status line clears the record, so after redirects only the final response's headers
    // remain. "HTTP/1.1 404 Not Found" gives status 404 and reason "Not Found", while "HTTP/2 200"
    // has no reason text.
    if (line.rfind("HTTP/", 0) == 0) {
        *h = ReplyHeaders{};
        auto sp = line.find(' ');
        if (sp != std::string_view::npos) {
            auto rest = line.substr(sp + 1);
            auto sp2 = rest.find(' ');
            h->status = std::atol(std::string(rest.substr(0, sp2)).c_str());
            if (sp2 != std::string_view::npos) h->reason = std::string(rest.substr(sp2 + 1));
        }
        return size * n;
    }
    auto colon = line.find(':');
    // Only a header whose name before the colon is exactly the 19 characters of
    // Content-Disposition matches, compared without regard to case. The value keeps everything
    // after its leading blanks.
    if (colon != std::string_view::npos && colon == 19 && ::strncasecmp(line.data(), "Content-Disposition", 19) == 0) {
        auto v = line.substr(colon + 1);
        while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
        h->contentDisposition = std::string(v);
    }
    return size * n;
}

size_t discardBody(char*, size_t size, size_t n, void*) { return size * n; }

std::string effectiveUrl(CURL* c) {
    char* u = nullptr;
    curl_easy_getinfo(c, CURLINFO_EFFECTIVE_URL, &u);
    return u ? u : "";
}

// The GET: opens the destination at the first body byte, once the final reply's
// headers are known.
struct GetState {
    Transfer* t;
    const std::string* dir;
    std::string headName;  // from a HEAD reply of 200, else empty
    ReplyHeaders headers;
    CURL* curl = nullptr;
    int fd = -1;
    std::optional<common::Error> error;
    std::atomic<bool>* cancel;

    // Called at the first body byte, or after the GET when the body is empty. A non-2xx reply
    // returns false without setting an error, so its body aborts the transfer and runTransfer
    // reports the status instead. A name from a HEAD that answered 200 takes precedence over this
    // reply's headers.
    bool openDest() {
        if (headers.status < 200 || headers.status > 299) return false;
        std::string name = headName.empty() ? fileNameFor(headers.contentDisposition, effectiveUrl(curl)) : headName;
        if (name.empty()) {
            error = common::Error{"no filename could be determined"};
            return false;
        }
        std::string path = *dir + "/" + name;
        // O_NOFOLLOW refuses a symbolic link as the last path component, and O_TRUNC replaces any
        // existing file of the same name.
        fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0666);
        if (fd < 0) {
            error = common::Error{fmt::format("open {}: {}", path, common::sysError(errno))};
            return false;
        }
        std::lock_guard lk(t->mu);
        t->path = path;
        return true;
    }
};

size_t writeBody(char* data, size_t size, size_t n, void* user) {
    auto* g = static_cast<GetState*>(user);
    size_t len = size * n;
    if (g->fd < 0 && !g->openDest()) return CURL_WRITEFUNC_ERROR;
    size_t off = 0;
    // write may store fewer bytes than asked, so the loop resumes from the offset until the whole
    // chunk is written. received grows only after that.
    while (off < len) {
        ssize_t w = ::write(g->fd, data + off, len - off);
        if (w < 0) {
            if (errno == EINTR) continue;
            std::lock_guard lk(g->t->mu);
            g->error = common::Error{fmt::format("write {}: {}", g->t->path, common::sysError(errno))};
            return CURL_WRITEFUNC_ERROR;
        }
        off += static_cast<size_t>(w);
    }
    g->t->received += static_cast<long long>(len);
    return len;
}

int onProgress(void* user, curl_off_t dltotal, curl_off_t, curl_off_t, curl_off_t) {
    auto* g = static_cast<GetState*>(user);
    // The first positive total wins, so a size already known from HEAD is not replaced. A nonzero
    // return aborts the transfer, which is how cancel reaches a GET in progress.
    if (dltotal > 0 && g->t->total.load() == 0) g->t->total = dltotal;
    return g->cancel->load() ? 1 : 0;
}

common::Status runTransfer(Transfer& t, const DownloadClient& client, std::atomic<bool>& cancel) {
    char errbuf[CURL_ERROR_SIZE];
    // HEAD: the file name and size when it answers 200; another status leaves it to the GET.
    std::string headName;
    {
        auto req = newRequest(t.url, errbuf);
        if (!req) return common::fail(req.error());
        CURL* c = req->get();
        ReplyHeaders h;
        curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
        curl_easy_setopt(c, CURLOPT_USERAGENT, client.userAgent.c_str());
        curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, onHeader);
        curl_easy_setopt(c, CURLOPT_HEADERDATA, &h);
        curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, discardBody);
        CURLcode rc = curl_easy_perform(c);
        // Only a transport failure of the HEAD ends the transfer; a non-200 status just leaves
        // naming and size to the GET.
        if (rc != CURLE_OK) return common::fail(fmt::format("Head \"{}\": {}", t.url, curlErrorText(rc, errbuf)));
        long status = 0;
        curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
        if (status == 200) {
            headName = fileNameFor(h.contentDisposition, effectiveUrl(c));
            if (headName.empty()) return common::fail("no filename could be determined");
            curl_off_t len = -1;
            curl_easy_getinfo(c, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &len);
            if (len > 0) t.total = len;
        }
    }
    if (cancel) return common::fail("download canceled");

    auto req = newRequest(t.url, errbuf);
    if (!req) return common::fail(req.error());
    CURL* c = req->get();
    GetState g{&t, &client.destDir, headName, {}, c, -1, std::nullopt, &cancel};
    curl_easy_setopt(c, CURLOPT_USERAGENT, client.userAgent.c_str());
    curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, onHeader);
    curl_easy_setopt(c, CURLOPT_HEADERDATA, &g.headers);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, writeBody);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &g);
    curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, onProgress);
    curl_easy_setopt(c, CURLOPT_XFERINFODATA, &g);
    curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(c, CURLOPT_BUFFERSIZE, 512L * 1024);
    CURLcode rc = curl_easy_perform(c);
    long status = g.headers.status;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
    common::Status result;
    // A local failure (naming, opening or writing) is reported first, because it is what caused
    // the write error that libcurl returns.
    if (g.error) {
        result = common::fail(*g.error);
    } else if (rc == CURLE_OK || rc == CURLE_WRITE_ERROR) {
        // Non-2xx replies, whose bodies writeBody refuses, end here. A 404 yields "server returned
        // 404 Not Found", with the server's own reason text used when reasonPhrase has none.
        if (status < 200 || status > 299) {
            std::string reason = reasonPhrase(status);
            if (reason.empty()) reason = g.headers.reason;
            result = common::fail(fmt::format("server returned {} {}", status, reason));
        } else if (rc != CURLE_OK) {
            result = common::fail(fmt::format("Get \"{}\": {}", t.url, curlErrorText(rc, errbuf)));
        } else if (g.fd < 0 && !g.openDest()) {  // an empty body still gives a file
            result = common::fail(g.error ? *g.error : common::Error{"no filename could be determined"});
        }
    } else {
        // Other libcurl errors, including the abort from onProgress after a cancel, are reported
        // together with the address.
        result = common::fail(fmt::format("Get \"{}\": {}", t.url, curlErrorText(rc, errbuf)));
    }
    // A close failure is reported only when nothing else failed.
    if (g.fd >= 0 && ::close(g.fd) != 0 && result)
        result = common::fail(fmt::format("close {}: {}", t.path, common::sysError(errno)));
    if (result) {
        curl_off_t len = -1;
        curl_easy_getinfo(c, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &len);
        if (t.total.load() == 0 && len > 0) t.total = len;
    }
    return result;
}

// Integer percentage: 512 of 2048 bytes gives 25, and an unknown total gives 0.
long long percent(long long got, long long total) { return total > 0 ? got * 100 / total : 0; }

}  // namespace

std::string fileNameFor(const std::string& contentDisposition, const std::string& finalUrl) {
    std::string name;
    // filename="x" or filename=x among the header's parameters.
    std::string_view cd(contentDisposition);
    std::size_t pos = 0;
    while ((pos = cd.find(';', pos)) != std::string_view::npos) {
        ++pos;
        std::string_view param = cd.substr(pos);
        while (!param.empty() && (param.front() == ' ' || param.front() == '\t')) param.remove_prefix(1);
        // The search starts after each semicolon, so a filename parameter placed before the first
        // ';' is not seen.
        if (param.size() < 9 || ::strncasecmp(param.data(), "filename=", 9) != 0) continue;
        param.remove_prefix(9);
        if (!param.empty() && param.front() == '"') {
            param.remove_prefix(1);
            for (std::size_t i = 0; i < param.size() && param[i] != '"'; ++i) {
                if (param[i] == '\\' && i + 1 < param.size()) ++i;
                name += param[i];
            }
        } else {
            name = std::string(param.substr(0, param.find(';')));
            while (!name.empty() && (name.back() == ' ' || name.back() == '\t')) name.pop_back();
        }
        break;
    }
    if (name.empty()) {
        // The path of the final address, without query or fragment.
        std::string_view u(finalUrl);
        auto scheme = u.find("://");
        if (scheme != std::string_view::npos) u.remove_prefix(scheme + 3);
        auto cut = u.find_first_of("?#");
        if (cut != std::string_view::npos) u = u.substr(0, cut);
        auto slash = u.find('/');
        std::string_view path = slash == std::string_view::npos ? std::string_view() : u.substr(slash);
        // An address with no path, or with a path ending in '/', names no file.
        if (path.empty() || path.back() == '/') return {};
        char* dec = curl_easy_unescape(nullptr, path.data(), static_cast<int>(path.size()), nullptr);
        name = dec ? dec : "";
        curl_free(dec);
    }
    // Reduce to a plain name: nothing of a folder may come along.
    if (name.find('\0') != std::string::npos || name.empty() || name.back() == '/') return {};
    name = name.substr(name.rfind('/') == std::string::npos ? 0 : name.rfind('/') + 1);
    if (name.empty() || name == "." || name == "..") return {};
    return name;
}

Status Download(const HostLatest& latest) {
    DownloadClient client;
    std::error_code ec;
    // Emptying the folder first means relocate later finds only this download's file. remove_all's
    // error is overwritten by create_directories, which reports a folder that cannot be made.
    fs::remove_all(client.destDir, ec);  // a failure shows when the folder is made
    fs::create_directories(client.destDir, ec);
    if (ec) return common::fail(fmt::format("mkdir {}: {}", client.destDir, ec.message()));
    config::Log().infof("下载地址:{}", latest.DownloadUrl);
    return doDownload(client, {latest.DownloadUrl});
}

Status doDownload(const DownloadClient& client, const std::vector<std::string>& urls) {
    auto& log = config::Log();
    for (const auto& u : urls) {
        auto scheme = u.substr(0, u.find("://"));
        if (u.find("://") == std::string::npos || (scheme != "http" && scheme != "https"))
            return common::fail(
                common::wrap("download error", common::Error{fmt::format("unsupported protocol scheme \"{}\"", u)}));
    }
    log.infof("Downloading {} files...\n", urls.size());

    std::vector<std::shared_ptr<Transfer>> all;
    for (const auto& u : urls) {
        auto t = std::make_shared<Transfer>();
        t->url = u;
        all.push_back(t);
    }
    std::atomic<bool> cancel{false};
    std::atomic<std::size_t> nextIndex{0};
    // One slot per address plus one, and each transfer is put only once, so the channel always has
    // room for every put.
    common::Channel<std::shared_ptr<Transfer>> started(urls.size() + 1);
    // Starts between 1 and the number of addresses workers, so 4 workers with 2 addresses starts
    // 2. With no addresses, one worker starts, finds nothing and closes the channel.
    std::atomic<int> workersLeft{std::max(1, std::min<int>(client.workers, static_cast<int>(urls.size())))};
    std::vector<std::thread> workers;
    for (int w = 0, n = workersLeft.load(); w < n; ++w) {
        workers.emplace_back([&] {
            for (;;) {
                // The atomic increment hands each index to exactly one worker. A set cancel stops
                // workers before they claim another address.
                std::size_t i = nextIndex++;
                if (i >= all.size() || cancel) break;
                Transfer& t = *all[i];
                started.put(all[i]);
                auto r = runTransfer(t, client, cancel);
                {
                    std::lock_guard lk(t.mu);
                    if (!r) t.error = r.error();
                }
                t.done = true;
            }
            // Only the last worker to exit closes the channel, so no put can follow the close.
            if (--workersLeft == 0) started.close();
        });
    }
    // Used on success and on the first error. cancel makes running GETs abort through onProgress
    // and keeps idle workers from claiming more. The join waits for every worker before the locals
    // they capture by reference go out of scope.
    auto finish = [&](common::Status s) {
        cancel = true;
        started.close();
        for (auto& w : workers) w.join();
        return s;
    };

    std::vector<std::shared_ptr<Transfer>> tracked;
    std::size_t completed = 0;
    int counter = 0;
    auto nextTick = std::chrono::steady_clock::now() + client.pollInterval;
    while (completed < urls.size()) {
        auto now = std::chrono::steady_clock::now();
        if (now < nextTick) {
            // Between ticks, the loop collects newly started transfers. The sleep keeps the loop
            // from spinning when takeFor returns early with nothing.
            if (auto t = started.takeFor(nextTick - now)) {
                tracked.push_back(*t);
                continue;
            }
            now = std::chrono::steady_clock::now();
            if (now < nextTick) std::this_thread::sleep_until(nextTick);
        }
        // Adding the interval to the previous deadline on the steady clock keeps a fixed cadence
        // that does not drift with processing time or wall-clock changes.
        nextTick += client.pollInterval;
        for (auto it = tracked.begin(); it != tracked.end();) {
            Transfer& t = **it;
            if (!t.done) {
                ++it;
                continue;
            }
            std::lock_guard lk(t.mu);
            // The first failed transfer ends the whole download; finish cancels the transfers that
            // are still running.
            if (t.error) return finish(common::failWrap(fmt::format("Error downloading {}\n", t.url), *t.error));
            long long got = t.received, total = t.total;
            log.infof("Finished {} {} / {} bytes ({}%)\n", t.path, got, total, percent(got, total));
            it = tracked.erase(it);
            ++completed;
        }
        for (auto& tp : tracked) {
            // counter is shared across all tracked transfers. With ticksPerProgressLine of 5 and
            // one transfer, a line is logged every fifth tick; with several transfers, the lines
            // rotate among them.
            if (++counter < client.ticksPerProgressLine) continue;
            counter = 0;
            std::string path;
            {
                std::lock_guard lk(tp->mu);
                path = tp->path;
            }
            long long got = tp->received, total = tp->total;
            // \33[K clears the rest of the terminal line after the text.
            log.infof("Downloading {} {} / {} bytes ({}%)\33[K\n", path, got, total, percent(got, total));
        }
    }
    log.infof("{} files successfully downloaded.\n", urls.size());
    return finish({});
}

}  // namespace release
