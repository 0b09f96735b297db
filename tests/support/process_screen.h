#pragma once
// One Xvfb screen for a whole test program, made its DISPLAY before the first test: for code that
// opens its X connection once per process (the clipboard's). With `runtime`, XDG_RUNTIME_DIR points
// at a temporary folder as well (where the paste folder is made). Both go when the program ends.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <memory>
#include <optional>

#include "support/process.h"

namespace tav_test {

class ProcessScreen : public ::testing::Environment {
 public:
  explicit ProcessScreen(bool runtime = false) : runtime_(runtime) {}
  void SetUp() override {
    screen_ = Xvfb::start(320, 240);
    ASSERT_TRUE(screen_);
    setenv("DISPLAY", screen_->display().c_str(), 1);
    if (runtime_) {
      runtime_dir_ = std::make_unique<TempDir>();
      setenv("XDG_RUNTIME_DIR", runtime_dir_->path().c_str(), 1);
    }
  }
  void TearDown() override {
    screen_.reset();
    runtime_dir_.reset();
  }
  const std::string& display() const { return screen_->display(); }

 private:
  bool runtime_;
  std::optional<Xvfb> screen_;
  std::unique_ptr<TempDir> runtime_dir_;
};

// Registers the screen with the test framework, which owns it.
inline const ProcessScreen& use_process_screen(bool runtime = false) {
  return *static_cast<ProcessScreen*>(::testing::AddGlobalTestEnvironment(new ProcessScreen(runtime)));
}

}  // namespace tav_test
