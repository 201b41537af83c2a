// Test access to the stream credit behind the incoming uni streams of a connection.
#pragma once

#include <memory>
#include <ruvo_common/h3/uni_streams.hpp>
#include <ruvo_common/session/incoming_uni.hpp>

namespace ruvo_common::h3::test {

class UniStreamAcceptorPeer {
 public:
  static const std::shared_ptr<uni_streams::OpenUniStreamTracker>& tracker(
      const uni_streams::UniStreamAcceptor& a) {
    return a.tracker_;
  }
};

}  // namespace ruvo_common::h3::test

namespace ruvo_common::session::test {

class IncomingUniStreamsPeer {
 public:
  static const std::shared_ptr<h3::uni_streams::OpenUniStreamTracker>& tracker(
      const IncomingUniStreams& s) {
    return h3::test::UniStreamAcceptorPeer::tracker(*s.acceptor_);
  }
};

}  // namespace ruvo_common::session::test
