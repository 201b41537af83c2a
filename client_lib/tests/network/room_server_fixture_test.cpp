// The room-server fixture against programs that never give the server's ready line: the test
// that uses it fails (it neither passes nor skips), whether the program exits at once, exits
// with an error or hangs.
#include "room_server_fixture.hpp"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

namespace ruvo_client_lib::testing {
namespace {

// The program the fixture starts in place of vesk-test-server, for one scope.
class ServerProgram {
 public:
  explicit ServerProgram(const std::string& path) {
    if (const char* old = std::getenv("VESK_TEST_SERVER")) old_ = old;
    ::setenv("VESK_TEST_SERVER", path.c_str(), 1);
  }
  ~ServerProgram() {
    if (old_) {
      ::setenv("VESK_TEST_SERVER", old_->c_str(), 1);
    } else {
      ::unsetenv("VESK_TEST_SERVER");
    }
  }
  ServerProgram(const ServerProgram&) = delete;
  ServerProgram& operator=(const ServerProgram&) = delete;

 private:
  std::optional<std::string> old_;
};

// A script that never says anything and outlives the fixture's wait for its ready line.
struct HangingScript {
  HangingScript() {
    char tmpl[] = "/tmp/vesk-hanging-server-XXXXXX";
    dir = ::mkdtemp(tmpl);
    path = (dir / "server").string();
    std::ofstream(path) << "#!/bin/sh\nexec sleep 120\n";
    ::chmod(path.c_str(), 0755);
  }
  ~HangingScript() {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
  std::filesystem::path dir;
  std::string path;
};

struct FixtureInUse : RoomServerFixture {
  void TestBody() override {}
};

// What a test using the fixture goes through before and after its body.
void set_up_and_tear_down() {
  FixtureInUse fixture;
  fixture.SetUp();
  fixture.TearDown();
}

TEST(RoomServerFixtureStart, FailsWhenTheServerGivesNoReadyLine) {
  const HangingScript hanging;
  struct Case {
    const char* what;
    std::string program;
    std::string failure;  // part of the fixture's failure message
  };
  const Case cases[] = {
      {"exits at once with status 0", "/bin/true",
       "/bin/true exited with status 0 before its ready line"},
      {"exits at once with an error", "/bin/false",
       "/bin/false exited with status 1 before its ready line"},
      {"cannot be run", hanging.dir.string() + "/missing",
       "exited with status 127 before its ready line (could it be run?)"},
      {"hangs", hanging.path, hanging.path + " gave no ready line within 10000 ms"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const ServerProgram program(c.program);
    EXPECT_FATAL_FAILURE(set_up_and_tear_down(), c.failure);
  }
}

}  // namespace
}  // namespace ruvo_client_lib::testing
