// JitterLogger: when VESK_JITTER_LOG names a directory, every push and pop of a jitter buffer
// goes to a JSON-lines file there for offline analysis. One line per pop: the playout
// timestamp, the wall clock, and the entries pushed since the previous pop.
//
// The file holds decrypted voice, so it is created private to the user (0600) and never
// reuses an existing file: each logger gets a name no other logger or process holds, starting
// with "jitter_{stream id}_{unix seconds}.json" and adding "_{n}" before ".json" when taken.
// Logging failures are silent and never affect the audio.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>
#include <zef/audio/jitter/entry.hpp>

namespace zef::audio::jitter {

struct JitterDumpLine {
  std::int32_t time = 0;  // playout timestamp after the pop
  double timestamp = 0;   // wall clock, seconds since the UNIX epoch
  std::vector<JitterEntry> pushes;

  // Compact JSON, fields in declaration order, without the trailing newline.
  std::string to_json() const;
};

class JitterLogger {
 public:
  static constexpr const char* kEnvironmentVariable = "VESK_JITTER_LOG";

  explicit JitterLogger(std::filesystem::path directory);
  ~JitterLogger();
  JitterLogger(JitterLogger&& other) noexcept;
  JitterLogger& operator=(JitterLogger&& other) noexcept;
  JitterLogger(const JitterLogger&) = delete;
  JitterLogger& operator=(const JitterLogger&) = delete;

  // A logger when the variable is set to valid UTF-8 text (the empty text means the current
  // directory); none when it is absent or not text.
  static std::optional<JitterLogger> from_environment();

  // Remembers a copy of the entry (the payload is shared) for the next line.
  void push(const JitterEntry& entry);
  // Writes one line for the entries pushed since the last pop; opens the file at the first
  // pop that can. `time` is the buffer's new playout timestamp.
  void pop(std::int32_t time);

  const std::filesystem::path& directory() const { return directory_; }
  // The file being written, once opened.
  const std::optional<std::filesystem::path>& file_path() const { return file_path_; }

 private:
  bool open_file();

  std::filesystem::path directory_;
  std::vector<JitterEntry> pending_;
  std::uint32_t ssrc_id_ = 0;
  int fd_ = -1;
  std::optional<std::filesystem::path> file_path_;
};

}  // namespace zef::audio::jitter
