/*
 * Loads conf/conf.yml and conf/property.yml into Config and Property, and writes Property back.
 * readYaml parses a file as a top-level map and hands each entry to a per-struct lambda that maps
 * known keys to fields. InitSetting places both results in one Setting. yamlScalar quotes a value
 * only when YAML would read it back as something other than that text.
 */
#include "config/config.h"

#include <sys/stat.h>
#include <yaml-cpp/yaml.h>

#include <fstream>
#include <regex>
#include <sstream>

#include "common/files.h"

namespace config {

namespace {

// Tag names for error messages; undefined and null nodes both read as !!null.
std::string kindName(const YAML::Node& n) {
    switch (n.Type()) {
        case YAML::NodeType::Sequence:
            return "!!seq";
        case YAML::NodeType::Map:
            return "!!map";
        case YAML::NodeType::Scalar:
            return "!!str";
        default:
            return "!!null";
    }
}

// Reads conf/<file> and hands each known key's text to set(key, value).
template <class Set>
Status readYaml(const std::string& file, const char* record, Set set) {
    std::string path = "conf/" + file;
    std::string content;
    {
        std::ifstream in(path, std::ios::binary);
        if (!in) {
            // An open failure is only logged. content stays empty, YAML::Load then gives a null
            // root, and the call succeeds with every field at its default.
            common::plainLog("read " + file + " error:open " + path + ": " + common::sysError(errno));
        } else {
            std::ostringstream ss;
            ss << in.rdbuf();
            content = ss.str();
        }
    }
    try {
        YAML::Node root = YAML::Load(content);
        if (root.IsNull()) return {};
        if (!root.IsMap()) {
            auto m = fmt::format("yaml: unmarshal errors:\n  line {}: cannot unmarshal {} into {}",
                                 root.Mark().line + 1, kindName(root), record);
            common::plainLog("Unmarshal " + file + " error:" + m);
            return common::fail(m);
        }
        for (auto it = root.begin(); it != root.end(); ++it) {
            std::string key = it->first.Scalar();
            const YAML::Node v = it->second;  // a copy: the iterator hands out a temporary
            std::string text;
            if (v.IsScalar()) {
                text = v.Scalar();
            } else if (!v.IsNull()) {
                auto m = fmt::format("yaml: unmarshal errors:\n  line {}: cannot unmarshal {} into string",
                                     v.Mark().line + 1, kindName(v));
                // With probe set, the lambda only reports whether the key is known. An unknown key
                // holding a list or map is skipped, while a known one fails the whole read.
                if (!set(key, std::string(), true)) continue;  // unknown key: ignored whatever it holds
                common::plainLog("Unmarshal " + file + " error:" + m);
                return common::fail(m);
            }
            set(key, text, false);
        }
    } catch (const YAML::Exception& e) {
        std::string m = std::string("yaml: ") + e.what();
        common::plainLog("Unmarshal " + file + " error:" + m);
        return common::fail(m);
    }
    return {};
}

}  // namespace

Status unmarshalFile(const std::string& file, Config& out) {
    // The lambda returns whether k names a field; keys match case-sensitively.
    return readYaml(file, "config.Config", [&](const std::string& k, const std::string& v, bool probe) {
        std::string* f = k == "servurl"        ? &out.Servurl
                         : k == "checkuri"     ? &out.Checkuri
                         : k == "installRoot"  ? &out.InstallRoot
                         : k == "ldapPassword" ? &out.LdapPassword
                         : k == "baseSuffix"   ? &out.BaseSuffix
                                               : nullptr;
        if (f && !probe) *f = v;
        return f != nullptr;
    });
}

Status unmarshalFile(const std::string& file, Property& out) {
    return readYaml(file, "config.Property", [&](const std::string& k, const std::string& v, bool probe) {
        std::string* f = k == "localVersion" ? &out.LocalVersion : k == "agentVersion" ? &out.AgentVersion : nullptr;
        if (f && !probe) *f = v;
        return f != nullptr;
    });
}

Result<std::shared_ptr<Setting>> InitSetting() {
    Config c;
    // conf.yml is read first; a parse error there stops before property.yml is read.
    if (auto s = unmarshalFile("conf.yml", c); !s) return common::fail(s.error());
    auto p = GetProperty();
    if (!p) return common::fail(p.error());
    return std::make_shared<Setting>(std::move(c), std::move(*p));
}

Result<Property> GetProperty() {
    Property p;
    if (auto s = unmarshalFile("property.yml", p); !s) return common::fail(s.error());
    return p;
}

std::string yamlScalar(const std::string& v) {
    static const std::regex special(
        R"(^(~|null|Null|NULL|y|Y|yes|Yes|YES|n|N|no|No|NO|true|True|TRUE|false|False|FALSE|on|On|ON|off|Off|OFF)$)"
        R"(|^[-+]?(0|[1-9][0-9_]*)$|^[-+]?0[0-7_]+$|^[-+]?0x[0-9a-fA-F_]+$|^[-+]?0b[01_]+$|^[-+]?0o[0-7_]+$)"
        R"(|^[-+]?([0-9][0-9_]*)?\.[0-9_]*([eE][-+]?[0-9]+)?$|^[-+]?[0-9][0-9_]*[eE][-+]?[0-9]+$)"
        R"(|^[-+]?\.(inf|Inf|INF)$|^\.(nan|NaN|NAN)$|^[-+]?[0-9][0-9_]*(:[0-5]?[0-9])+(\.[0-9_]*)?$)"
        R"(|^[0-9]{4}-[0-9]{1,2}-[0-9]{1,2})");
    // The anchored alternatives catch YAML keywords, integers in each base, floats, infinities,
    // NaN, sexagesimal numbers and text that starts like a date. For example, "1.2" matches the
    // float pattern and is quoted, while "1.2.3" matches nothing.
    bool quote = v.empty() || std::regex_search(v, special);
    if (!quote) {
        static const std::string indicators = "-?:,[]{}#&*!|>'\"%@`";
        unsigned char first = static_cast<unsigned char>(v.front());
        unsigned char last = static_cast<unsigned char>(v.back());
        // A leading indicator or space, a trailing space or colon, or ": " or " #" anywhere would
        // change how YAML parses a plain scalar.
        if (indicators.find(static_cast<char>(first)) != std::string::npos || first == ' ' || last == ' ' ||
            last == ':' || v.find(": ") != std::string::npos || v.find(" #") != std::string::npos)
            quote = true;
        for (unsigned char c : v)
            if (c < 0x20 || c == 0x7F) quote = true;
    }
    if (!quote) return v;
    std::string out = "\"";
    for (unsigned char c : v) {
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            default:
                if (c < 0x20 || c == 0x7F)
                    out += fmt::format("\\x{:02x}", c);
                else
                    out += static_cast<char>(c);
        }
    }
    out += '"';
    return out;
}

std::string formatProperty(const Property& p) {
    return "localVersion: " + yamlScalar(p.LocalVersion) + "\nagentVersion: " + yamlScalar(p.AgentVersion) + "\n";
}

Status PersistProp(const Property& p) {
    std::string data = formatProperty(p);
    // The 0777 mode (before the mask) applies only when property.yml does not exist yet; otherwise
    // its current permission bits are kept.
    if (auto s = common::writeFileAtomic("conf/property.yml", data, 0777); !s) {
        common::plainLog("persisten error:" + s.error().msg);
        return s;
    }
    return {};
}

void makeWorkDirs() {
    // 0777 before the file-creation mask, as the folders are shared with operators.
    for (const char* d : {"work", kPacketDir, kExternalDir, kTmpDir}) ::mkdir(d, 0777);
}

common::Logger& Log() {
    // Built on first call, which also creates the log folder. Initialisation of the local static
    // is thread-safe.
    static common::Logger logger("log/update.log");
    return logger;
}

}  // namespace config
