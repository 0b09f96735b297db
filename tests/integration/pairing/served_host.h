#pragma once
// The pairing tests' fixture: a fresh signalling server (which has counted nobody yet), a display,
// and the real host service registered with that server. The test's target defines FACADE_DRIVER
// and SESSION_DRIVER.
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>

#include "support/facade_pair.h"
#include "support/process.h"
#include "support/signal_server.h"

namespace tav_test {

class ServedHost : public ::testing::Test {
 protected:
  void SetUp() override { start(); }

  // How the fixture's server is started.
  virtual SignalServer::Options server_options() const { return {}; }

  // Starts all anew.
  void start() {
    host_ = FacadeHost{};
    signal_ = SignalServer::start(server_options());
    ASSERT_TRUE(signal_);
    display_ = Xvfb::start(640, 480);
    ASSERT_TRUE(display_);
    env_ = {{"TAV_SERVER", signal_->ws_url()}, {"TAV_NO_TURN", "1"}, {"DISPLAY", display_->display()}};
    ASSERT_TRUE(start_host(host_, env_)) << host_.output();
    id_ = host_.id();
  }

  std::map<std::string, std::string> env_;
  std::optional<SignalServer> signal_;
  std::optional<Xvfb> display_;
  FacadeHost host_;
  std::string id_;
};

}  // namespace tav_test
