// The project's master public key as the build chose it (the TAV_MASTER_KEY setting). It sits in a
// file of its own so that a program built with another key (a test's) compiles this file itself
// with that key: its own definition then stands, and this one is never linked in.
#include "master_key.h"

#ifndef TAV_MASTER_KEY
#define TAV_MASTER_KEY ""
#endif

namespace tav_engine::identity::detail {

std::string_view master_key_text() {
  return TAV_MASTER_KEY;
}

}  // namespace tav_engine::identity::detail
