// libarchive, opened on first use: the functions the agent and its tests call.
#include <archive.h>
#include <archive_entry.h>

#include <cstdarg>
#include <cstdio>

#include "common/lazy_lib.h"

// clang-format off
LAZY_FORWARD(common::archiveLib(), , void, archive_entry_copy_pathname, (struct archive_entry *a0, const char *a1), (a0, a1))
LAZY_FORWARD(common::archiveLib(), , void, archive_entry_copy_stat, (struct archive_entry *a0, const struct stat *a1), (a0, a1))
LAZY_FORWARD(common::archiveLib(), 0, __LA_MODE_T, archive_entry_filetype, (struct archive_entry *a0), (a0))
LAZY_FORWARD(common::archiveLib(), , void, archive_entry_free, (struct archive_entry *a0), (a0))
LAZY_FORWARD(common::archiveLib(), 0, la_int64_t, archive_entry_gid, (struct archive_entry *a0), (a0))
LAZY_FORWARD(common::archiveLib(), nullptr, const char *, archive_entry_gname, (struct archive_entry *a0), (a0))
LAZY_FORWARD(common::archiveLib(), 0, time_t, archive_entry_mtime, (struct archive_entry *a0), (a0))
LAZY_FORWARD(common::archiveLib(), nullptr, struct archive_entry *, archive_entry_new, (), ())
LAZY_FORWARD(common::archiveLib(), nullptr, const char *, archive_entry_pathname, (struct archive_entry *a0), (a0))
LAZY_FORWARD(common::archiveLib(), nullptr, const char *, archive_entry_pathname_utf8, (struct archive_entry *a0), (a0))
LAZY_FORWARD(common::archiveLib(), 0, __LA_MODE_T, archive_entry_perm, (struct archive_entry *a0), (a0))
LAZY_FORWARD(common::archiveLib(), , void, archive_entry_set_filetype, (struct archive_entry *a0, unsigned int a1), (a0, a1))
LAZY_FORWARD(common::archiveLib(), , void, archive_entry_set_gname, (struct archive_entry *a0, const char *a1), (a0, a1))
LAZY_FORWARD(common::archiveLib(), , void, archive_entry_set_hardlink, (struct archive_entry *a0, const char *a1), (a0, a1))
LAZY_FORWARD(common::archiveLib(), , void, archive_entry_set_mtime, (struct archive_entry *a0, time_t a1, long a2), (a0, a1, a2))
LAZY_FORWARD(common::archiveLib(), , void, archive_entry_set_nlink, (struct archive_entry *a0, unsigned int a1), (a0, a1))
LAZY_FORWARD(common::archiveLib(), , void, archive_entry_set_pathname, (struct archive_entry *a0, const char *a1), (a0, a1))
LAZY_FORWARD(common::archiveLib(), , void, archive_entry_set_perm, (struct archive_entry *a0, __LA_MODE_T a1), (a0, a1))
LAZY_FORWARD(common::archiveLib(), , void, archive_entry_set_size, (struct archive_entry *a0, la_int64_t a1), (a0, a1))
LAZY_FORWARD(common::archiveLib(), , void, archive_entry_set_symlink, (struct archive_entry *a0, const char *a1), (a0, a1))
LAZY_FORWARD(common::archiveLib(), , void, archive_entry_set_uname, (struct archive_entry *a0, const char *a1), (a0, a1))
LAZY_FORWARD(common::archiveLib(), 0, la_int64_t, archive_entry_size, (struct archive_entry *a0), (a0))
LAZY_FORWARD(common::archiveLib(), 0, int, archive_entry_size_is_set, (struct archive_entry *a0), (a0))
LAZY_FORWARD(common::archiveLib(), 0, int, archive_entry_sparse_count, (struct archive_entry *a0), (a0))
LAZY_FORWARD(common::archiveLib(), nullptr, const char *, archive_entry_symlink, (struct archive_entry *a0), (a0))
LAZY_FORWARD(common::archiveLib(), 0, la_int64_t, archive_entry_uid, (struct archive_entry *a0), (a0))
LAZY_FORWARD(common::archiveLib(), nullptr, const char *, archive_entry_uname, (struct archive_entry *a0), (a0))
LAZY_FORWARD(common::archiveLib(), , void, archive_entry_unset_atime, (struct archive_entry *a0), (a0))
LAZY_FORWARD(common::archiveLib(), , void, archive_entry_unset_birthtime, (struct archive_entry *a0), (a0))
LAZY_FORWARD(common::archiveLib(), , void, archive_entry_unset_ctime, (struct archive_entry *a0), (a0))
LAZY_FORWARD(common::archiveLib(), "libarchive is not available", const char *, archive_error_string, (struct archive *a0), (a0))
LAZY_FORWARD(common::archiveLib(), ARCHIVE_FATAL, int, archive_filter_code, (struct archive *a0, int a1), (a0, a1))
LAZY_FORWARD(common::archiveLib(), ARCHIVE_FATAL, la_ssize_t, archive_read_data, (struct archive *a0, void *a1, size_t a2), (a0, a1, a2))
LAZY_FORWARD(common::archiveLib(), ARCHIVE_FATAL, int, archive_read_data_block, (struct archive *a0, const void **a1, size_t *a2, la_int64_t *a3), (a0, a1, a2, a3))
LAZY_FORWARD(common::archiveLib(), ARCHIVE_FATAL, int, archive_read_free, (struct archive *a0), (a0))
LAZY_FORWARD(common::archiveLib(), nullptr, struct archive *, archive_read_new, (), ())
LAZY_FORWARD(common::archiveLib(), ARCHIVE_FATAL, int, archive_read_next_header, (struct archive *a0, struct archive_entry **a1), (a0, a1))
LAZY_FORWARD(common::archiveLib(), ARCHIVE_FATAL, int, archive_read_open, (struct archive *a0, void *a1, archive_open_callback *a2, archive_read_callback *a3, archive_close_callback *a4), (a0, a1, a2, a3, a4))
LAZY_FORWARD(common::archiveLib(), ARCHIVE_FATAL, int, archive_read_open_fd, (struct archive *a0, int a1, size_t a2), (a0, a1, a2))
LAZY_FORWARD(common::archiveLib(), ARCHIVE_FATAL, int, archive_read_open_filename, (struct archive *a0, const char *a1, size_t a2), (a0, a1, a2))
LAZY_FORWARD(common::archiveLib(), ARCHIVE_FATAL, int, archive_read_open_memory, (struct archive *a0, const void *a1, size_t a2), (a0, a1, a2))
LAZY_FORWARD(common::archiveLib(), ARCHIVE_FATAL, int, archive_read_support_filter_gzip, (struct archive *a0), (a0))
LAZY_FORWARD(common::archiveLib(), ARCHIVE_FATAL, int, archive_read_support_format_tar, (struct archive *a0), (a0))
LAZY_FORWARD(common::archiveLib(), ARCHIVE_FATAL, int, archive_write_add_filter_gzip, (struct archive *a0), (a0))
LAZY_FORWARD(common::archiveLib(), ARCHIVE_FATAL, int, archive_write_close, (struct archive *a0), (a0))
LAZY_FORWARD(common::archiveLib(), ARCHIVE_FATAL, la_ssize_t, archive_write_data, (struct archive *a0, const void *a1, size_t a2), (a0, a1, a2))
LAZY_FORWARD(common::archiveLib(), ARCHIVE_FATAL, int, archive_write_finish_entry, (struct archive *a0), (a0))
LAZY_FORWARD(common::archiveLib(), ARCHIVE_FATAL, int, archive_write_free, (struct archive *a0), (a0))
LAZY_FORWARD(common::archiveLib(), ARCHIVE_FATAL, int, archive_write_header, (struct archive *a0, struct archive_entry *a1), (a0, a1))
LAZY_FORWARD(common::archiveLib(), nullptr, struct archive *, archive_write_new, (), ())
LAZY_FORWARD(common::archiveLib(), ARCHIVE_FATAL, int, archive_write_open2, (struct archive *a0, void *a1, archive_open_callback *a2, archive_write_callback *a3, archive_close_callback *a4, archive_free_callback *a5), (a0, a1, a2, a3, a4, a5))
LAZY_FORWARD(common::archiveLib(), ARCHIVE_FATAL, int, archive_write_open_fd, (struct archive *a0, int a1), (a0, a1))
LAZY_FORWARD(common::archiveLib(), ARCHIVE_FATAL, int, archive_write_open_filename, (struct archive *a0, const char *a1), (a0, a1))
LAZY_FORWARD(common::archiveLib(), ARCHIVE_FATAL, int, archive_write_set_bytes_per_block, (struct archive *a0, int a1), (a0, a1))
LAZY_FORWARD(common::archiveLib(), ARCHIVE_FATAL, int, archive_write_set_format_gnutar, (struct archive *a0), (a0))
LAZY_FORWARD(common::archiveLib(), ARCHIVE_FATAL, int, archive_write_set_format_pax_restricted, (struct archive *a0), (a0))
LAZY_FORWARD(common::archiveLib(), ARCHIVE_FATAL, int, archive_write_set_format_zip, (struct archive *a0), (a0))
// clang-format on

// The message is formatted here and handed over as a plain string: a variadic call
// cannot be forwarded as it is.
extern "C" void archive_set_error(struct archive *a, int code, const char *format, ...) {
    using Fn = void (*)(struct archive *, int, const char *, ...);
    // Resolved on the first call only, through archiveLib(), which this file's forwarding relies
    // on to open the library on first use. A function-local static is initialized once even when
    // several threads reach it together. The cast is to a variadic function type, so the call
    // below uses the same variadic convention as libarchive's own declaration.
    static const auto fn = reinterpret_cast<Fn>(common::archiveLib().symbol("archive_set_error"));
    // When the symbol is not found the call does nothing and reports nothing back, so an error
    // text set this way is simply lost.
    if (!fn) return;
    // A null format is passed straight through without formatting, and no va_list is started on
    // this path, so va_end is never needed here.
    if (!format) return fn(a, code, nullptr);
    // The message is built on the stack in a fixed 1024-byte buffer; vsnprintf truncates longer
    // text to 1023 characters plus the terminating null.
    char text[1024];
    va_list ap;
    // va_start and va_end bracket the single vsnprintf call; the va_list is consumed there and is
    // not touched again for the forwarded call.
    va_start(ap, format);
    // The return value, the length the full message would have had, is ignored, so truncation
    // passes silently.
    std::vsnprintf(text, sizeof text, format, ap);
    va_end(ap);
    // The finished text is handed over as the one argument of a fixed "%s" format, so any percent
    // sign that came out of the caller's arguments, such as one inside a path name, is copied
    // literally rather than read as a new conversion that would pull arguments never supplied.
    fn(a, code, "%s", text);
}
