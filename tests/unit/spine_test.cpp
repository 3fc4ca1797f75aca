// Logger line format and rotation, settings files, default filling, reply envelope
// and the cross-origin layer.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "api/cors.h"
#include "api/result.h"
#include "common/defaults.h"
#include "common/lazy_lib.h"
#include "common/logger.h"
#include "config/config.h"

namespace fs = std::filesystem;

namespace {

std::string slurp(const fs::path& p) {
    std::ifstream in(p);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// A temporary folder that the test runs in (settings paths are relative).
class InTempDir : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/spine-XXXXXX";
        // mkdtemp creates a unique folder; the test then runs inside it so relative paths such as
        // conf/ and log/ land there.
        dir_ = mkdtemp(tmpl);
        old_ = fs::current_path();
        fs::current_path(dir_);
    }
    void TearDown() override {
        // The old working folder is restored before removal, so later tests do not run in a
        // deleted folder.
        fs::current_path(old_);
        fs::remove_all(dir_);
    }
    void write(const std::string& rel, const std::string& text) {
        fs::create_directories(fs::path(rel).parent_path());
        std::ofstream(rel) << text;
    }
    fs::path dir_, old_;
};

std::time_t localTime(int y, int mo, int d, int h, int mi) {
    struct tm tm {};
    tm.tm_year = y - 1900;
    tm.tm_mon = mo - 1;
    tm.tm_mday = d;
    tm.tm_hour = h;
    tm.tm_min = mi;
    tm.tm_isdst = -1;
    return mktime(&tm);
}

TEST(LogQuote, Table) {
    struct Case {
        const char* in;
        const char* want;
    } cases[] = {
        {"", ""},
        {"1.2.3", "1.2.3"},
        {"a-b_c/d@e^f+g", "a-b_c/d@e^f+g"},
        {"Current server status: serving", "\"Current server status: serving\""},
        {"say \"hi\"", "\"say \\\"hi\\\"\""},
        {"back\\slash", "\"back\\\\slash\""},
        {"line\nbreak\ttab", "\"line\\nbreak\\ttab\""},
        {"bell\x07", "\"bell\\a\""},
        {"nul\x01", "\"nul\\x01\""},
        {"更新agent开始--", "\"更新agent开始--\""},
        {"bad\xff", "\"bad\\xff\""},
        {"nbsp\u00a0", "\"nbsp\\u00a0\""},
    };
    for (const auto& c : cases) EXPECT_EQ(common::logQuote(c.in), c.want) << c.in;
}

// Slots start at even hours: 13:59 falls in the 12:00 slot, 14:00 starts a new one and 23:59 is in
// 22:00; the suffix is the slot start as .YYYYMMDDHHMM.
TEST(LogSlots, TwoHourSlotsInLocalTime) {
    struct Case {
        int h, m;
        const char* want;
    } cases[] = {
        {13, 59, ".202012141200"}, {14, 0, ".202012141400"}, {0, 0, ".202012140000"},
        {0, 1, ".202012140000"},   {1, 59, ".202012140000"}, {23, 59, ".202012142200"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(common::slotSuffix(localTime(2020, 12, 14, c.h, c.m)), c.want) << c.h << ":" << c.m;
}

// 1607954340 is 13:59:00 UTC on 2020-12-14; UTC is written with Z and Shanghai as +08:00. tzset
// makes each TZ change take effect, and TZ is unset at the end so later tests use the system zone.
TEST(LogTime, Rfc3339) {
    setenv("TZ", "UTC", 1);
    tzset();
    EXPECT_EQ(common::rfc3339Local(1607954340), "2020-12-14T13:59:00Z");
    setenv("TZ", "Asia/Shanghai", 1);
    tzset();
    EXPECT_EQ(common::rfc3339Local(1607954340), "2020-12-14T21:59:00+08:00");
    unsetenv("TZ");
    tzset();
}

class LogRotation : public InTempDir {};

// The logger writes to a file named after the current slot and points the log/update.log symlink
// at it; writing also deletes this log's slot files older than 48 hours, while another log's files
// stay.
TEST_F(LogRotation, RotatesLinksAndRemovesAgedFilesOfTheSameLogOnly) {
    fs::create_directories("log");
    // Aged files: one of this log, one of another log.
    std::time_t t1359 = localTime(2020, 12, 14, 13, 59);
    for (auto name : {"log/update.log.202012100000", "log/cron.log.202012100000"}) {
        std::ofstream(name) << "old\n";
        // utimensat sets access and modification times to three days before 13:59; the nanosecond
        // field stays 0.
        struct timespec ts[2] = {{t1359 - 3 * 86400, 0}, {t1359 - 3 * 86400, 0}};
        utimensat(AT_FDCWD, name, ts, 0);
    }
    std::ofstream("log/update.log.202012131400") << "recent\n";  // within 48 h: kept
    struct timespec recent[2] = {{t1359 - 86400, 0}, {t1359 - 86400, 0}};
    utimensat(AT_FDCWD, "log/update.log.202012131400", recent, 0);

    common::Logger log("log/update.log");
    std::time_t now = t1359;
    // The injected clock lets the test move time by assigning now, which the lambda captures by
    // reference.
    log.setClock([&] { return now; });
    log.info("first entry");
    EXPECT_EQ(fs::read_symlink("log/update.log"), "update.log.202012141200");
    EXPECT_FALSE(fs::exists("log/update.log.202012100000"));
    EXPECT_TRUE(fs::exists("log/cron.log.202012100000"));
    EXPECT_TRUE(fs::exists("log/update.log.202012131400"));

    // 14:00 begins a new two-hour slot, so the next entry goes to a new file and the link moves to
    // it.
    now = localTime(2020, 12, 14, 14, 0);
    log.errorf("Current server status: {}", "serving");
    EXPECT_EQ(fs::read_symlink("log/update.log"), "update.log.202012141400");
    std::string first = slurp("log/update.log.202012141200");
    std::string second = slurp("log/update.log.202012141400");
    EXPECT_NE(first.find("level=info msg=\"first entry\"\n"), std::string::npos) << first;
    // Each line starts with time= in local RFC 3339 form, followed by level= and a quoted msg=.
    EXPECT_EQ(first.rfind("time=\"2020-12-14T13:59:00", 0), 0u) << first;
    EXPECT_NE(second.find("level=error msg=\"Current server status: serving\"\n"), std::string::npos) << second;
    // The slot file must be owner read-write and read-only for group and others, 0644.
    EXPECT_EQ(fs::status("log/update.log.202012141400").permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
}

// Four threads write 500 entries each through one logger; exactly 2000 lines, each opening with
// time=" and closing with the msg quote, show no entry was split or merged with another.
TEST_F(LogRotation, ConcurrentEntriesNeverInterleave) {
    common::Logger log("log/update.log");
    std::vector<std::thread> ts;
    for (int t = 0; t < 4; ++t)
        ts.emplace_back([&, t] {
            for (int i = 0; i < 500; ++i) log.infof("thread {} entry {} {}", t, i, std::string(200, 'x'));
        });
    for (auto& t : ts) t.join();
    std::istringstream in(slurp("log/update.log"));
    std::string line;
    int n = 0;
    while (std::getline(in, line)) {
        ++n;
        ASSERT_EQ(line.rfind("time=\"", 0), 0u) << line;
        ASSERT_EQ(line.back(), '"') << line;
    }
    EXPECT_EQ(n, 2000);
}

class Settings : public InTempDir {};

// InitSetting reads conf/conf.yml and conf/property.yml from the working folder: missing files or
// keys give empty values, unknown keys are ignored, 1.10 stays text rather than becoming 1.1, and
// malformed YAML, a list document or a map where text is expected fails.
TEST_F(Settings, ReadingTable) {
    struct Case {
        const char* name;
        const char* conf;      // nullptr: no file
        const char* property;  // nullptr: no file
        bool ok;
        const char* servurl;
        const char* local;
        const char* agent;
    } cases[] = {
        {"both", "servurl: http://u\ncheckuri: c\nother: 1\n", "localVersion: 2.1.0\nagentVersion: 1.0.3\n", true,
         "http://u", "2.1.0", "1.0.3"},
        {"missing files", nullptr, nullptr, true, "", "", ""},
        {"only localVersion", "", "localVersion: 1.0.0\n", true, "", "1.0.0", ""},
        {"number-like version", "", "localVersion: 1.10\n", true, "", "1.10", ""},
        {"null value", "", "localVersion:\n", true, "", "", ""},
        {"unknown nested key", "extra: [1, 2]\nservurl: s\n", "", true, "s", "", ""},
        {"malformed property", "", "localVersion: [1\n", false, "", "", ""},
        {"property is a list", "", "- a\n- b\n", false, "", "", ""},
        {"conf value is a map", "servurl: {a: b}\n", "", false, "", "", ""},
        {"malformed conf", "servurl: [x\n", "", false, "", "", ""},
    };
    for (const auto& c : cases) {
        // Removing conf before each case keeps a file from an earlier case from leaking in.
        fs::remove_all("conf");
        if (c.conf) write("conf/conf.yml", c.conf);
        if (c.property) write("conf/property.yml", c.property);
        auto s = config::InitSetting();
        ASSERT_EQ(s.has_value(), c.ok) << c.name;
        if (!c.ok) continue;
        EXPECT_EQ((*s)->config().Servurl, c.servurl) << c.name;
        EXPECT_EQ((*s)->localVersion(), c.local) << c.name;
        EXPECT_EQ((*s)->property().AgentVersion, c.agent) << c.name;
        EXPECT_EQ((*s)->config().InstallRoot, "/opt/tidepool") << c.name;
        EXPECT_EQ((*s)->config().LdapPassword, "k4rvex") << c.name;
    }
}

// Values that would read back as another type or break YAML are quoted: 1.10 and 3 as numbers,
// true as a boolean, a: b as a map, #x as a comment, and empty as ""; 2.1.0 and 1.0.0 stay bare.
// Each write is read back through GetProperty to match.
TEST_F(Settings, PersistPropWritesTwoLinesAtomicallyKeepingMode) {
    struct Case {
        config::Property p;
        const char* want;
    } cases[] = {
        {{"2.1.0", ""}, "localVersion: 2.1.0\nagentVersion: \"\"\n"},
        {{"1.10", "true"}, "localVersion: \"1.10\"\nagentVersion: \"true\"\n"},
        {{"3", "1.0.0"}, "localVersion: \"3\"\nagentVersion: 1.0.0\n"},
        {{"a: b", "#x"}, "localVersion: \"a: b\"\nagentVersion: \"#x\"\n"},
    };
    fs::create_directories("conf");
    for (const auto& c : cases) {
        ASSERT_TRUE(config::PersistProp(c.p));
        EXPECT_EQ(slurp("conf/property.yml"), c.want);
        auto back = config::GetProperty();
        ASSERT_TRUE(back);
        EXPECT_EQ(back->LocalVersion, c.p.LocalVersion);
        EXPECT_EQ(back->AgentVersion, c.p.AgentVersion);
    }
    // A new file gets 0777 reduced by the mask; an existing one keeps its bits.
    mode_t mask = umask(022);
    // With mask 022 a new file gets 0777 & ~022 = 0755; after chmod 0600 the rewrite keeps 0600.
    fs::remove("conf/property.yml");
    ASSERT_TRUE(config::PersistProp({"1.0.0", "1.0.0"}));
    struct stat st;
    ASSERT_EQ(stat("conf/property.yml", &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0755u);
    chmod("conf/property.yml", 0600);
    ASSERT_TRUE(config::PersistProp({"1.0.1", "1.0.0"}));
    ASSERT_EQ(stat("conf/property.yml", &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    umask(mask);
    // No temporary file is left beside it.
    int files = 0;
    for (auto& e : fs::directory_iterator("conf")) files += e.is_regular_file();
    EXPECT_EQ(files, 1);
}

TEST_F(Settings, PersistPropReportsFailure) {
    // No conf folder: the write fails and the error comes back to the caller.
    auto st = config::PersistProp({"2.0.0", ""});
    ASSERT_FALSE(st);
    EXPECT_NE(st.error().msg.find("No such file or directory"), std::string::npos) << st.error().msg;
    EXPECT_FALSE(fs::exists("conf/property.yml"));
}

TEST(Defaults, ApplyDefaultValuesTable) {
    struct Rec {
        bool b = false;
        std::int64_t i = 7;
        std::string s = "keep";
        double other = 1.5;
        std::string hidden = "h";
    };
    using K = common::FieldDesc::Kind;
    struct Case {
        const char* name;
        const char* b;
        const char* i;
        const char* s;
        const char* err;  // nullptr: success
        bool wantB;
        std::int64_t wantI;
        const char* wantS;
    } cases[] = {
        {"all set", "true", "-42", "x", nullptr, true, -42, "x"},
        {"empty defaults keep values", "", nullptr, "", nullptr, false, 7, "keep"},
        {"bad bool stops first", "True", "1", "x", "invalid bool expression: True, use true/false", false, 7, "keep"},
        {"bad int keeps earlier", "true", "12a", "x", "strconv.ParseInt: parsing \"12a\": invalid syntax", true, 7,
         "keep"},
        {"int out of range", "false", "9223372036854775808", "x",
         "strconv.ParseInt: parsing \"9223372036854775808\": value out of range", false, 7, "keep"},
        {"int min", "false", "-9223372036854775808", "y", nullptr, false, INT64_MIN, "y"},
    };
    for (const auto& c : cases) {
        Rec r;
        // Each FieldDesc pairs a name, default text, kind and target; the Other kind and the entry
        // ending in false are skipped, so other and hidden keep 1.5 and h.
        common::FieldDesc fields[] = {
            {"b", c.b, K::Bool, &r.b},
            {"i", c.i, K::Int64, &r.i},
            {"s", c.s, K::Text, &r.s},
            {"other", "3.5", K::Other, &r.other},
            {"hidden", "z", K::Text, &r.hidden, false},
        };
        // Fields apply in order and the first parse error stops the run: in the bad int case b is
        // already true while s keeps "keep". Empty or null default text leaves the value, only
        // lowercase true/false is a bool, and Int64 accepts -9223372036854775808 but not
        // 9223372036854775808.
        auto st = common::ApplyDefaultValues(fields);
        if (c.err) {
            ASSERT_FALSE(st) << c.name;
            EXPECT_EQ(st.error().msg, c.err) << c.name;
        } else {
            EXPECT_TRUE(st) << c.name;
        }
        EXPECT_EQ(r.b, c.wantB) << c.name;
        EXPECT_EQ(r.i, c.wantI) << c.name;
        EXPECT_EQ(r.s, c.wantS) << c.name;
        EXPECT_EQ(r.other, 1.5) << c.name;
        EXPECT_EQ(r.hidden, "h") << c.name;
    }
    common::Options o;
    // optionFields describes the Options fields, so applying them fills the listen address and
    // port.
    auto f = common::optionFields(o);
    ASSERT_TRUE(common::ApplyDefaultValues(f));
    EXPECT_EQ(o.Address, "0.0.0.0");
    EXPECT_EQ(o.Port, "9900");
}

// Envelope keys come as resCode, resMsg, success, data, with failures putting the reason in data;
// data object keys are sorted at every depth, so z then a with nested y, b is written a{b,y} then
// z, and an array passes through.
TEST(Envelope, ShapesAndKeyOrder) {
    namespace json = boost::json;
    EXPECT_EQ(api::serialize(api::SuccessResult(json::object{{"currentVersion", "1.0"}})),
              R"({"resCode":10000,"resMsg":"success","success":true,"data":{"currentVersion":"1.0"}})");
    EXPECT_EQ(api::serialize(api::FailedResult("x")),
              R"({"resCode":10001,"resMsg":"failed","success":false,"data":{"reason":"x"}})");
    EXPECT_EQ(api::serialize(api::IsUpgradingFailedResult("Server is upgrading")),
              R"({"resCode":10001,"resMsg":"正在更新","success":false,"data":{"reason":"Server is upgrading"}})");
    // data members are written in alphabetical order, whatever order they were added in.
    EXPECT_EQ(
        api::serialize(api::FailedWsResult("upgrading", "boom")),
        R"({"resCode":10001,"resMsg":"failed","success":false,"data":{"appStatus":"upgrading","reason":"boom"}})");
    EXPECT_EQ(api::serialize(api::SuccessResult(json::object{{"z", 1}, {"a", json::object{{"y", 1}, {"b", 2}}}})),
              R"({"resCode":10000,"resMsg":"success","success":true,"data":{"a":{"b":2,"y":1},"z":1}})");
    EXPECT_EQ(api::serialize(api::SuccessResult(json::array{})),
              R"({"resCode":10000,"resMsg":"success","success":true,"data":[]})");
}

// A preflight is an OPTIONS request carrying Access-Control-Request-Method: the method is matched
// without case and echoed upper-case, headers are echoed in canonical case, and an unlisted method
// or header still gets 200 but no allow headers.
TEST(Cors, PreflightAndActual) {
    namespace http = boost::beast::http;
    struct Case {
        const char* name;
        const char* method;
        const char* headers;
        bool allowed;
        const char* wantMethods;
        const char* wantHeaders;
    } cases[] = {
        {"post with content-type", "post", "content-type", true, "POST", "Content-Type"},
        {"get with two headers", "GET", "Accept, x-requested-with", true, "GET", "Accept, X-Requested-With"},
        {"put refused", "PUT", "", false, "", ""},
        {"unknown header refused", "POST", "Authorization", false, "", ""},
    };
    for (const auto& c : cases) {
        http::request<http::string_body> req{http::verb::options, "/tpupgrade/start_upgrade", 11};
        req.set(http::field::origin, "http://console");
        req.set("Access-Control-Request-Method", c.method);
        if (*c.headers) req.set("Access-Control-Request-Headers", c.headers);
        http::response<http::string_body> res;
        ASSERT_TRUE(api::corsPreflight(req, res)) << c.name;
        EXPECT_EQ(res.result_int(), 200) << c.name;
        // Vary names all three request headers the answer depends on, whether allowed or not.
        EXPECT_EQ(res[http::field::vary], "Origin, Access-Control-Request-Method, Access-Control-Request-Headers");
        EXPECT_EQ(res[http::field::access_control_allow_origin], c.allowed ? "*" : "") << c.name;
        EXPECT_EQ(res[http::field::access_control_allow_methods], c.wantMethods) << c.name;
        EXPECT_EQ(res[http::field::access_control_allow_headers], c.wantHeaders) << c.name;
    }
    // OPTIONS without the request-method header is an ordinary request.
    http::request<http::string_body> plain{http::verb::options, "/x", 11};
    http::response<http::string_body> res;
    // Without that header corsPreflight returns false and the request is not treated as a
    // preflight.
    EXPECT_FALSE(api::corsPreflight(plain, res));
    // For actual requests GET gets the wildcard origin and PUT none, and Vary is just Origin.
    for (auto [verb, allow] : {std::pair{http::verb::get, true}, {http::verb::put, false}}) {
        http::request<http::string_body> req{verb, "/x", 11};
        req.set(http::field::origin, "http://console");
        http::response<http::string_body> r;
        api::corsActual(req, r);
        EXPECT_EQ(r[http::field::vary], "Origin");
        EXPECT_EQ(r[http::field::access_control_allow_origin], allow ? "*" : "");
    }
}

}  // namespace

// Libraries opened on first use: a library that cannot be opened or a missing function
// gives a null address and a reason, never a crash at the call site.
TEST(LazyLibrary, OpensOnFirstUseAndExplainsFailures) {
    // Constructing a LazyLib opens nothing; the first symbol call tries to open the library.
    common::LazyLib missing("libno-such-library.so.0");
    EXPECT_FALSE(missing.loaded());
    EXPECT_EQ(missing.symbol("anything"), nullptr);
    EXPECT_EQ(missing.error().rfind("cannot load libno-such-library.so.0: ", 0), 0u) << missing.error();
    // The failed open is remembered: a second lookup does not retry and keeps the same reason.
    EXPECT_EQ(missing.symbol("anything"), nullptr);  // not retried, same reason

    common::LazyLib math("libm.so.6");
    EXPECT_FALSE(math.loaded());
    // cos is looked up by name and called through a cast function pointer; cos(0.0) is exactly
    // 1.0.
    auto cosine = reinterpret_cast<double (*)(double)>(math.symbol("cos"));
    ASSERT_NE(cosine, nullptr) << math.error();
    EXPECT_TRUE(math.loaded());
    EXPECT_EQ(cosine(0.0), 1.0);
    EXPECT_EQ(math.symbol("no_such_function"), nullptr);
    // A missing function in a loaded library is reported as the library name, then lacks, then the
    // function name.
    EXPECT_EQ(math.error(), "libm.so.6 lacks no_such_function");
}
