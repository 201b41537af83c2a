#include <dirent.h>
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <ruvo_client_lib/connection_pool/pool.hpp>
#include <ruvo_client_lib/detail/runtime.hpp>
#include <thread>

#include "test_support.hpp"

namespace ruvo_client_lib::connection_pool {
namespace {

// The threads of this process with the pool thread's name.
int pool_threads() {
  int n = 0;
  DIR* dir = ::opendir("/proc/self/task");
  if (!dir) return -1;
  while (dirent* e = ::readdir(dir)) {
    if (e->d_name[0] == '.') continue;
    std::ifstream comm(std::string("/proc/self/task/") + e->d_name + "/comm");
    std::string name;
    std::getline(comm, name);
    if (name == kThreadName) ++n;
  }
  ::closedir(dir);
  return n;
}

bool eventually(const std::function<bool()>& done) {
  for (int i = 0; i < 500; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return done();
}

TEST(ConnectionPool, ThreadIsNamedAndEndsWithShutdownOrTheLastHandle) {
  const int before = pool_threads();
  auto pool = ConnectionPool::create();
  ASSERT_TRUE(pool);
  EXPECT_TRUE(eventually([&] { return pool_threads() == before + 1; }));
  (*pool)->shutdown();
  // shutdown waited for the thread's end of work; the OS thread is gone right after.
  EXPECT_TRUE(eventually([&] { return pool_threads() == before; }));
  EXPECT_TRUE((*pool)->is_closed());
  (*pool)->shutdown();  // a second time returns at once

  auto dropped = ConnectionPool::create();
  ASSERT_TRUE(dropped);
  EXPECT_TRUE(eventually([&] { return pool_threads() == before + 1; }));
  dropped->reset();
  EXPECT_TRUE(eventually([&] { return pool_threads() == before; }));
}

// Tasks posted from another thread while the pool's thread ends are either run or dropped,
// never pushed onto a queue the thread is emptying (the sanitizer trees see that race), and
// once the thread has ended they are dropped where they are posted.
TEST(ConnectionPool, PostsRacingTheThreadsEndAreRunOrDropped) {
  for (int round = 0; round < 40; ++round) {
    auto pool = ConnectionPool::create();
    ASSERT_TRUE(pool);
    std::weak_ptr<detail::Runtime> runtime = (*pool)->runtime();
    auto token = std::make_shared<int>(0);
    std::atomic<bool> done{false};
    std::atomic<int> posted{0};
    std::thread poster([&] {
      while (!done.load()) {
        detail::post_if_alive(runtime, [token] {});
        ++posted;
      }
    });
    while (posted.load() < 50) std::this_thread::yield();
    (*pool)->shutdown();
    done = true;
    poster.join();
    // The pool still holds its context: nothing posted may be waiting in it.
    EXPECT_EQ(token.use_count(), 1) << "round " << round;
  }
}

TEST(ConnectionPool, OpeningAfterShutdownFailsAsClosed) {
  asio::io_context io;
  auto pool = ConnectionPool::create(io.get_executor());
  pool->shutdown();
  EXPECT_EQ(pool->table_counts(), std::nullopt);
  auto uri = ruvo_common::uri::Uri::parse("https://127.0.0.1:1");
  auto opened = testing::run(io, pool->open_session(ConnectionKey{"c", *uri}, {}, std::nullopt));
  ASSERT_TRUE(opened);
  ASSERT_FALSE(*opened);
  EXPECT_EQ(opened->error().text(), "connection pool is closed");
  EXPECT_EQ(opened->error().debug_text(), "Closed");
}

// An opening is made while its caller holds the pool and first runs when it is awaited; the
// pool may be gone by then (its owner released it from another thread), and nothing of it
// may be read after that (the address sanitizer tree sees such a read).
TEST(ConnectionPool, OpeningThatOutlivesItsPoolFailsAsClosed) {
  asio::io_context io;
  auto pool = ConnectionPool::create(io.get_executor());
  auto uri = ruvo_common::uri::Uri::parse("https://127.0.0.1:1");
  auto opening = pool->open_session(ConnectionKey{"c", *uri}, {}, std::nullopt);
  pool.reset();
  auto opened = testing::run(io, std::move(opening));
  ASSERT_TRUE(opened);
  ASSERT_FALSE(*opened);
  EXPECT_EQ(opened->error().text(), "connection pool is closed");
}

}  // namespace
}  // namespace ruvo_client_lib::connection_pool
