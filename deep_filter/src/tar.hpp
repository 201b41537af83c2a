// Reading tar archives held in memory with libarchive (plain or gzip-compressed).
#pragma once

#include <archive.h>

#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace deep_filter::tar {

// One archive open for reading; members are visited in archive order.
class Reader {
 public:
  Reader() = default;
  Reader(Reader&&) = default;
  Reader& operator=(Reader&&) = default;

  // Opens `bytes` (kept by the caller for the reader's lifetime) as a tar archive, gzip
  // compressed or not. The error is libarchive's text.
  [[nodiscard]] static std::expected<Reader, std::string> open(std::span<const std::byte> bytes);

  // The next member's path; nothing at the end; libarchive's text on a failure.
  [[nodiscard]] std::expected<std::optional<std::string>, std::string> next();
  // The current member's contents.
  [[nodiscard]] std::expected<std::vector<std::byte>, std::string> read();

 private:
  struct Free {
    void operator()(archive* a) const { archive_read_free(a); }
  };
  std::unique_ptr<archive, Free> archive_;
};

struct Member {
  std::string path;
  std::vector<std::byte> data;
};

// Every regular member of an archive, in order.
[[nodiscard]] std::expected<std::vector<Member>, std::string> read_all(
    std::span<const std::byte> bytes);

// The last component of a member path ("models/enc.opl" -> "enc.opl").
std::string file_name(const std::string& path);

}  // namespace deep_filter::tar
