/*
 * Wraps libarchive to read a tar archive, plain or gzip-compressed, from a byte span held in
 * memory. Reader::open sets up the handle, then next() and read() alternate. next() moves to the
 * following header and returns its path, and read() drains that entry's data. read_all collects
 * every member in that pattern, and file_name strips directory parts from a path.
 */
#include "tar.hpp"

#include <archive_entry.h>

#include <optional>

namespace deep_filter::tar {

namespace {

// libarchive may have no message for a failure, in which case the fallback text is used.
std::string error_text(archive* a, const char* fallback) {
  const char* s = archive_error_string(a);
  return s != nullptr ? std::string(s) : std::string(fallback);
}

}  // namespace

std::expected<Reader, std::string> Reader::open(std::span<const std::byte> bytes) {
  Reader r;
  r.archive_.reset(archive_read_new());
  if (!r.archive_) return std::unexpected("out of memory");
  archive* a = r.archive_.get();
  // Only gzip or uncompressed input in tar format is accepted.
  archive_read_support_filter_gzip(a);
  archive_read_support_filter_none(a);
  archive_read_support_format_tar(a);
  if (archive_read_open_memory(a, bytes.data(), bytes.size()) != ARCHIVE_OK)
    return std::unexpected(error_text(a, "cannot open archive"));
  return r;
}

// Returns an empty optional at the end of the archive. A header read with a warning is treated as
// success.
std::expected<std::optional<std::string>, std::string> Reader::next() {
  archive_entry* entry = nullptr;
  const int rc = archive_read_next_header(archive_.get(), &entry);
  if (rc == ARCHIVE_EOF) return std::optional<std::string>{};
  if (rc != ARCHIVE_OK && rc != ARCHIVE_WARN)
    return std::unexpected(error_text(archive_.get(), "cannot read archive entry"));
  const char* path = archive_entry_pathname(entry);
  if (path == nullptr) return std::unexpected("archive entry without a path");
  return std::optional<std::string>(path);
}

// Drains the current entry in 64 KiB chunks until libarchive reports zero bytes. Calling it twice
// for one entry yields an empty vector the second time.
std::expected<std::vector<std::byte>, std::string> Reader::read() {
  std::vector<std::byte> out;
  std::byte buf[65536];
  for (;;) {
    const la_ssize_t n = archive_read_data(archive_.get(), buf, sizeof buf);
    if (n < 0) return std::unexpected(error_text(archive_.get(), "cannot read archive data"));
    if (n == 0) return out;
    out.insert(out.end(), buf, buf + n);
  }
}

// Stops at the first error and discards any members read before it.
[[nodiscard]] std::expected<std::vector<Member>, std::string> read_all(
    std::span<const std::byte> bytes) {
  auto reader = Reader::open(bytes);
  if (!reader) return std::unexpected(reader.error());
  std::vector<Member> members;
  for (;;) {
    auto path = reader->next();
    if (!path) return std::unexpected(path.error());
    if (!*path) return members;
    auto data = reader->read();
    if (!data) return std::unexpected(data.error());
    members.push_back({std::move(**path), std::move(*data)});
  }
}

// For example, "models/enc.opl" gives "enc.opl", and a path without a slash is returned unchanged.
std::string file_name(const std::string& path) {
  const auto slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace deep_filter::tar
