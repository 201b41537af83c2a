/*
 * Checks how jitter entries are written as JSON and how a logger attached to a jitter buffer
 * writes one line per pop into its own file in a directory. Each test makes a private temporary
 * directory, drives a buffer with push and pop, then inspects the file names, permissions and line
 * contents. The tests cover the field order and base64 payload, the name and 0600 mode of the
 * file, separate files for several loggers that ignore existing names and links, a directory that
 * appears late, and a directory taken from an environment variable.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <zef/audio/jitter/buffer.hpp>

namespace zef::audio::jitter {
namespace {

namespace fs = std::filesystem;
using ruvo_common::Bytes;

// A fresh directory under the test's temporary folder, removed afterwards.
class TempDir {
 public:
  TempDir() {
    std::string pattern = (fs::temp_directory_path() / "jitter_log_XXXXXX").string();
    // mkdtemp rewrites the trailing XXXXXX in place, so it needs the string's own writable buffer;
    // the result is the name of the directory it created.
    path_ = ::mkdtemp(pattern.data());
  }
  ~TempDir() { fs::remove_all(path_); }
  const fs::path& path() const { return path_; }
  std::vector<fs::path> files() const {
    std::vector<fs::path> out;
    for (auto& e : fs::directory_iterator(path_)) out.push_back(e.path());
    // The order of directory_iterator is unspecified; sorting lets tests compare and index the
    // files repeatably.
    std::sort(out.begin(), out.end());
    return out;
  }

 private:
  fs::path path_;
};

std::vector<std::string> read_lines(const fs::path& p) {
  std::ifstream in(p);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Whole wall-clock seconds, the unit the expected log file name is built from.
std::int64_t unix_seconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

JitterEntry sample_entry() {
  JitterEntry e;
  e.ssrc_id = 0;
  e.sequence_number = -2;
  e.time_point = 5400;
  e.payload = Bytes::copy_from(std::string_view("\xAA\xBB\xCC\xDD", 4));
  e.is_end_of_spurt = true;
  // Expected in the JSON as secs 1 and nanos 500000000.
  e.full_rtt_hint = std::chrono::milliseconds(1500);
  return e;
}

TEST(JitterEntryJson, FieldsInOrderWithBase64Payload) {
  auto e = sample_entry();
  EXPECT_EQ(to_json(e),
            R"({"ssrc_id":0,"sequence_number":-2,"time_point":5400,"payload":"qrvM3Q==",)"
            R"("is_end_of_spurt":true,"full_rtt_hint":{"secs":1,"nanos":500000000},"qos":null})");
  e.qos = std::vector<double>{2.0, 0.25};
  e.payload = Bytes::copy_from(std::string_view("abcde"));
  auto text = to_json(e);
  EXPECT_NE(text.find(R"("payload":"YWJjZGU=")"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("qos":[2.0,0.25]})"), std::string::npos) << text;
}

TEST(JitterLogger, FirstPopCreatesPrivateFileAndEachPopAddsALine) {
  TempDir dir;
  auto before = unix_seconds();
  JitterBuffer buf{JitterLogger(dir.path())};
  buf.push(sample_entry());
  EXPECT_TRUE(dir.files().empty());  // nothing before the first pop
  buf.pop();
  buf.pop();
  buf.pop();
  auto after = unix_seconds();

  auto files = dir.files();
  ASSERT_EQ(files.size(), 1u);
  auto name = files[0].filename().string();
  bool named = false;
  // The file may be opened in any second between the two readings, so each of those seconds is
  // accepted as the name.
  for (auto s = before; s <= after; ++s) named |= name == "jitter_0_" + std::to_string(s) + ".json";
  EXPECT_TRUE(named) << name;
  struct stat st {};
  ASSERT_EQ(::stat(files[0].c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);  // decrypted voice: owner only, whatever the umask

  auto lines = read_lines(files[0]);
  ASSERT_EQ(lines.size(), 3u);
  auto first = nlohmann::json::parse(lines[0]);
  // The buffer starts playout two blocks (3600) before the first packet, and one pop of 1800 later
  // this gives 5400 - 3600 + 1800 = 3600.
  EXPECT_EQ(first["time"], wrapping_add(5400, -3600 + 1800));
  EXPECT_GE(first["timestamp"].get<double>(), static_cast<double>(before));
  ASSERT_EQ(first["pushes"].size(), 1u);
  EXPECT_EQ(first["pushes"][0]["payload"], "qrvM3Q==");
  // Compact, in field order.
  EXPECT_EQ(lines[0].rfind(R"({"time":)", 0), 0u);
  EXPECT_NE(lines[0].find(R"(,"pushes":[{"ssrc_id":0,)"), std::string::npos);
  // Pops with no pushes since the previous pop end their line with an empty array; the suffix is
  // 13 characters.
  EXPECT_EQ(lines[1].substr(lines[1].size() - 13), R"(,"pushes":[]})");
}

TEST(JitterLogger, DecodersNeverShareOrTruncateAFile) {
  TempDir dir;
  // Someone else's file (or a planted link) under the name the first logger would pick.
  auto secs = unix_seconds();
  { std::ofstream(dir.path() / ("jitter_0_" + std::to_string(secs) + ".json")) << "keep\n"; }
  fs::create_symlink("/nonexistent_target",
                     dir.path() / ("jitter_0_" + std::to_string(secs + 1) + ".json"));

  std::vector<JitterBuffer> buffers;
  // Four loggers share the directory and open their files in the same first round of pops, so each
  // must take a different name and skip both files that were already there.
  for (int i = 0; i < 4; ++i) buffers.emplace_back(JitterLogger(dir.path()));
  for (int round = 0; round < 2; ++round) {
    for (auto& b : buffers) b.pop();
  }
  auto files = dir.files();
  ASSERT_EQ(files.size(), 6u);  // 4 logs + the two that were there
  int logs = 0;
  for (auto& f : files) {
    if (fs::is_symlink(f)) continue;
    auto lines = read_lines(f);
    if (lines == std::vector<std::string>{"keep"}) continue;
    EXPECT_EQ(lines.size(), 2u) << f;
    ++logs;
  }
  EXPECT_EQ(logs, 4);
  // The dangling link must not be followed, which would create its target.
  EXPECT_FALSE(fs::exists("/nonexistent_target"));
}

TEST(JitterLogger, MissingDirectoryWritesNothingUntilItExists) {
  TempDir dir;
  auto target = dir.path() / "later";
  JitterLogger logger(target);
  JitterBuffer buf{std::move(logger)};
  buf.push(sample_entry());
  // The push made before this pop is dropped with its line, so the line written later lists no
  // pushes.
  buf.pop();  // cannot open: this line and its push are dropped
  buf.pop();
  // Only one packet was pushed, and it is still counted as processed although logging failed.
  EXPECT_EQ(buf.counters().packets_processed, 1u);  // audio unaffected
  fs::create_directory(target);
  buf.pop();
  auto files = std::vector<fs::path>(fs::directory_iterator(target), {});
  ASSERT_EQ(files.size(), 1u);
  auto lines = read_lines(files[0]);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(nlohmann::json::parse(lines[0])["pushes"].size(), 0u);
}

TEST(JitterLogger, EnvironmentSelectsTheDirectory) {
  TempDir dir;
  auto saved = fs::current_path();
  ::unsetenv(JitterLogger::kEnvironmentVariable);
  EXPECT_FALSE(JitterBuffer::from_environment().has_logger());
  ::setenv(JitterLogger::kEnvironmentVariable, "\xff\xfe", 1);  // not text
  EXPECT_FALSE(JitterBuffer::from_environment().has_logger());
  ::setenv(JitterLogger::kEnvironmentVariable, dir.path().c_str(), 1);
  EXPECT_EQ(JitterLogger::from_environment()->directory(), dir.path());

  // The empty text: the process's current directory.
  ::setenv(JitterLogger::kEnvironmentVariable, "", 1);
  fs::current_path(dir.path());
  {
    auto buf = JitterBuffer::from_environment();
    ASSERT_TRUE(buf.has_logger());
    buf.pop();
  }
  fs::current_path(saved);
  ::unsetenv(JitterLogger::kEnvironmentVariable);
  EXPECT_EQ(dir.files().size(), 1u);
}

}  // namespace
}  // namespace zef::audio::jitter
