// Tavro: remote assistance. For now the program shows what a host needs to be found: its
// persistent host ID and a fresh access code.
#include <cstdio>

#include "tav_engine/service/data.h"

int main() {
  using namespace tav_engine::service;
  if (permission_probe()) return 0;
  const auto id = my_id();
  const auto code = new_code();
  std::fprintf(stderr, "ID: %s\nкод: %s\n", grouped(id).c_str(), grouped(code).c_str());
  return 0;
}
