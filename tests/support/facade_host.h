#pragma once
// The host of the façade driver (facade_driver host) as a child of a test: its nine-digit ID, from
// the line "EVENT Ready <id>" it prints once registered, and the access code it shows now, from the
// "CODE <code>" line it prints at the start and after every event.
#include <regex>
#include <string>

#include "support/logged.h"

namespace tav_test {

struct FacadeHost : LoggedRun {
  // Empty until the host has registered.
  std::string id() const { return last_match(std::regex("EVENT Ready ([0-9]{9})")); }
  // The code printed last; empty before the first.
  std::string code() const { return last_match(std::regex("CODE ([0-9]{6})")); }

 private:
  std::string last_match(const std::regex& re) const {
    const std::string o = output();
    std::string found;
    for (std::sregex_iterator it(o.begin(), o.end(), re), end; it != end; ++it) found = (*it)[1];
    return found;
  }
};

}  // namespace tav_test
