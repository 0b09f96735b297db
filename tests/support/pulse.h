#pragma once
// A private PulseAudio daemon for sound tests: its own runtime, state and socket in a temporary
// folder, no configuration files of the machine, null sinks only. Works as root too.
#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "support/process.h"

namespace tav_test {

class PulseServer {
 public:
  // Starts the daemon with one null sink per entry of module arguments (for example
  // "sink_name=a rate=44100"); the first sink becomes the default one. Waits until it answers.
  static std::optional<PulseServer> start(const std::vector<std::string>& null_sinks);

  // "unix:<socket>", for PULSE_SERVER.
  const std::string& server() const { return server_; }
  // What a client of this daemon needs in its environment (server, cookie, client config).
  std::map<std::string, std::string> client_env() const;
  // Puts client_env() into this process's environment, so libpulse in the test talks to the daemon.
  void use_in_this_process() const;
  // Runs pactl against the daemon; its standard output, or nullopt when it failed.
  std::optional<std::string> pactl(const std::string& args) const;
  const std::filesystem::path& dir() const { return dir_->path(); }

 private:
  std::unique_ptr<TempDir> dir_;  // outlives the daemon: destroyed after proc_
  Process proc_;
  std::string server_;
};

// Relative power of `freq` in `samples` (Goertzel), normalised so that a full-scale sine at `freq`
// gives about 0.25 whatever the length and a silent block 0.
double tone_power(std::span<const float> samples, double freq, double rate);

}  // namespace tav_test
