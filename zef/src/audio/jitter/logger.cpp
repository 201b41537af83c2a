/*
 * Logs a jitter buffer's traffic as JSON lines. push collects entries, and each pop writes one
 * line with the playout time, the wall-clock time and every entry pushed since the previous pop.
 * The file is created on the first pop that needs it, in the directory named by an environment
 * variable, with a name built from the last stream id and the current second. Write failures are
 * dropped.
 */
#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <ruvo_common/fault.hpp>
#include <stdexcept>
#include <string_view>
#include <utility>
#include <zef/audio/jitter/logger.hpp>

namespace zef::audio::jitter {
namespace {

// Names tried per open before giving up for this pop.
constexpr int kMaxNameAttempts = 1000;

// Accepts only well-formed UTF-8, rejecting stray continuation bytes, truncated sequences,
// overlong forms, surrogates and code points above U+10FFFF.
bool is_utf8(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    auto c = static_cast<unsigned char>(text[i]);
    std::size_t len;
    std::uint32_t cp;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      len = 2, cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      len = 3, cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      len = 4, cp = c & 0x07;
    } else {
      return false;
    }
    if (i + len > text.size()) return false;
    for (std::size_t k = 1; k < len; ++k) {
      auto cc = static_cast<unsigned char>(text[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    static constexpr std::uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
    // Example: C0 80 decodes to 0 with length 2, which is below kMin[2] = 0x80, so it is rejected
    // as overlong.
    if (cp < kMin[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += len;
  }
  return true;
}

std::chrono::nanoseconds since_epoch() {
  auto t = std::chrono::system_clock::now().time_since_epoch();
  if (t.count() < 0) throw ruvo_common::Fault("broken system time");
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t);
}

// Loops over partial writes until everything is written; an interrupted call retries, and any
// other error abandons the rest of the line.
void write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // ignored: logging never affects the audio
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace

// "time" is the playout tick given to pop, and "timestamp" is the wall-clock seconds, which are
// written through append_json_number.
std::string JitterDumpLine::to_json() const {
  std::string out = fmt::format(R"({{"time":{},"timestamp":)", time);
  append_json_number(out, timestamp);
  out += R"(,"pushes":[)";
  for (std::size_t i = 0; i < pushes.size(); ++i) {
    if (i != 0) out += ',';
    out += jitter::to_json(pushes[i]);
  }
  out += "]}";
  return out;
}

JitterLogger::JitterLogger(std::filesystem::path directory) : directory_(std::move(directory)) {}

JitterLogger::~JitterLogger() {
  if (fd_ >= 0) ::close(fd_);
}

// A move takes the descriptor and leaves -1 behind, so the destructor of the moved-from object
// closes nothing.
JitterLogger::JitterLogger(JitterLogger&& other) noexcept
    : directory_(std::move(other.directory_)),
      pending_(std::move(other.pending_)),
      ssrc_id_(other.ssrc_id_),
      fd_(std::exchange(other.fd_, -1)),
      file_path_(std::move(other.file_path_)) {}

// The target closes its own file first; the self check keeps a self-move from closing the
// descriptor it would keep.
JitterLogger& JitterLogger::operator=(JitterLogger&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    directory_ = std::move(other.directory_);
    pending_ = std::move(other.pending_);
    ssrc_id_ = other.ssrc_id_;
    fd_ = std::exchange(other.fd_, -1);
    file_path_ = std::move(other.file_path_);
  }
  return *this;
}

// There is no logger unless the variable is set to valid UTF-8; its value is used as the
// directory.
std::optional<JitterLogger> JitterLogger::from_environment() {
  const char* value = std::getenv(kEnvironmentVariable);
  if (value == nullptr || !is_utf8(value)) return std::nullopt;
  return JitterLogger(std::filesystem::path(value));
}

void JitterLogger::push(const JitterEntry& entry) {
  // The stream id of the last push names the file if the next pop has to open one.
  ssrc_id_ = entry.ssrc_id;
  pending_.push_back(entry);
}

bool JitterLogger::open_file() {
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(since_epoch()).count();
  // The first name has no suffix, and each clash appends the attempt number, for example
  // jitter_7_100_1.json after jitter_7_100.json.
  for (int attempt = 0; attempt < kMaxNameAttempts; ++attempt) {
    std::string name = attempt == 0 ? fmt::format("jitter_{}_{}.json", ssrc_id_, secs)
                                    : fmt::format("jitter_{}_{}_{}.json", ssrc_id_, secs, attempt);
    std::filesystem::path path = directory_ / name;
    // O_EXCL: never truncate or follow into a file that another decoder, another process or
    // anyone else placed there.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) {
      fd_ = fd;
      file_path_ = std::move(path);
      return true;
    }
    // Only a name clash or an interrupted call moves on to the next name; any other error gives up
    // until the next pop.
    if (errno != EEXIST && errno != EINTR) return false;
  }
  return false;
}

void JitterLogger::pop(std::int32_t time) {
  auto now = since_epoch();
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(now);
  // Wall time in seconds as a double, with the sub-second part taken in nanoseconds.
  double wall = static_cast<double>(secs.count()) + static_cast<double>((now - secs).count()) / 1e9;
  JitterDumpLine line{time, wall, std::exchange(pending_, {})};
  if (fd_ < 0 && !open_file()) return;  // the taken pushes are dropped; the next pop retries
  write_all(fd_, line.to_json() + "\n");
}

}  // namespace zef::audio::jitter
