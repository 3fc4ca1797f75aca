// Builds release packets (tar archives, gzip-compressed or not) entry by entry for
// the release tests, with libarchive's writer so that links, absolute names and ".."
// can be put in as they are.
#pragma once

#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace release_test {

// Kind chooses which header fields writeArchive sets. The factories fill kind, name and data in
// declaration order by aggregate initialisation.
struct Entry {
    enum Kind { File, Dir, Symlink, Hardlink } kind = File;
    std::string name;
    std::string data;  // file content, or the link target
    static Entry file(std::string n, std::string d) { return {File, std::move(n), std::move(d)}; }
    static Entry dir(std::string n) { return {Dir, std::move(n), {}}; }
    static Entry symlink(std::string n, std::string target) { return {Symlink, std::move(n), std::move(target)}; }
    static Entry hardlink(std::string n, std::string target) { return {Hardlink, std::move(n), std::move(target)}; }
};

// For Zip the gzip flag has no effect, because the gzip filter is only added for the tar formats.
enum class Format { Pax, Gnu, Zip };

// Returns void because gtest's ASSERT macros return from the enclosing function. A failing
// assertion ends the build at that entry.
inline void writeArchive(const std::string& path, const std::vector<Entry>& entries, Format format = Format::Pax,
                         bool gzip = true) {
    archive* a = archive_write_new();
    switch (format) {
        case Format::Pax:
            archive_write_set_format_pax_restricted(a);
            break;
        case Format::Gnu:
            archive_write_set_format_gnutar(a);
            break;
        case Format::Zip:
            archive_write_set_format_zip(a);
            break;
    }
    if (gzip && format != Format::Zip) archive_write_add_filter_gzip(a);
    ASSERT_EQ(archive_write_open_filename(a, path.c_str()), ARCHIVE_OK) << archive_error_string(a);
    for (const auto& e : entries) {
        archive_entry* en = archive_entry_new();
        archive_entry_copy_pathname(en, e.name.c_str());
        // Every entry gets the same fixed modification time, so the same entries give the same
        // headers.
        archive_entry_set_mtime(en, 1700000000, 0);
        switch (e.kind) {
            case Entry::File:
                archive_entry_set_filetype(en, AE_IFREG);
                archive_entry_set_perm(en, 0700);
                archive_entry_set_size(en, static_cast<la_int64_t>(e.data.size()));
                break;
            case Entry::Dir:
                archive_entry_set_filetype(en, AE_IFDIR);
                archive_entry_set_perm(en, 0700);
                break;
            case Entry::Symlink:
                archive_entry_set_filetype(en, AE_IFLNK);
                archive_entry_set_perm(en, 0777);
                archive_entry_set_symlink(en, e.data.c_str());
                break;
            case Entry::Hardlink:
                // A hard link is typed as a regular file with a hardlink target and no size set,
                // so no data follows its header.
                archive_entry_set_filetype(en, AE_IFREG);
                archive_entry_set_perm(en, 0644);
                archive_entry_set_hardlink(en, e.data.c_str());
                break;
        }
        // libarchive's failure codes lie below ARCHIVE_WARN, so this accepts both OK and a header
        // written with a warning.
        ASSERT_GE(archive_write_header(a, en), ARCHIVE_WARN) << e.name << ": " << archive_error_string(a);
        // Folders, links and empty files write no data block; an empty file's header already says
        // size 0.
        if (e.kind == Entry::File && !e.data.empty()) {
            ASSERT_EQ(archive_write_data(a, e.data.data(), e.data.size()), static_cast<la_ssize_t>(e.data.size()));
        }
        archive_entry_free(en);
    }
    archive_write_close(a);
    archive_write_free(a);
}

// Plain concatenation with no escaping, so v and agent must not hold quotes or backslashes.
// Example: versionJson("1.2") gives
// {"latestVersion":"1.2","downloadUrl":"","agentVersion":"1.0.0"}.
inline std::string versionJson(const std::string& v, const std::string& agent = "1.0.0") {
    return "{\"latestVersion\":\"" + v + "\",\"downloadUrl\":\"\",\"agentVersion\":\"" + agent + "\"}";
}

// A small release: version.json first, then a few files in folders.
inline std::vector<Entry> releaseEntries(const std::string& version) {
    // For version "2.0" the last entry is add/2.0/sql/1.sql. The folders above it get no Dir
    // entries of their own.
    return {Entry::file("version.json", versionJson(version)), Entry::dir("update/"),
            Entry::file("update/web.tar", "web-" + version), Entry::file("upgrade.json", "{}"),
            Entry::file("add/" + version + "/sql/1.sql", "select 1;")};
}

// Binary mode returns the bytes unchanged; a file that cannot be opened gives an empty string.
inline std::string readAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Creates or truncates the file; failures are not reported.
inline void writeText(const std::string& path, const std::string& data) {
    std::ofstream out(path, std::ios::binary);
    out << data;
}

}  // namespace release_test
