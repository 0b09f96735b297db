// tav-signal's settings: options over environment, defaults for a local run, refusals.
#include <gtest/gtest.h>

#include <map>

#include "settings.h"
#include "tav_engine/identity/keys.h"

using tav_signal::parse_settings;
using tav_signal::Settings;

namespace {

// parse_settings reads the environment through fake_env, which looks only here, so each case sees
// just the variables it lists.
std::map<std::string, std::string> g_env;
std::optional<std::string> fake_env(const char* name) {
  auto it = g_env.find(name);
  // An absent name gives nullopt, unlike a name set to "": the case with HOME empty is refused
  // while HOME unset is filled in by the loop.
  if (it == g_env.end()) return std::nullopt;
  return it->second;
}

}  // namespace

// Each case lists arguments, an environment and a check; a null check means parse_settings must
// refuse.
TEST(SignalSettings, Table) {
  // A fresh key's public half in Base64, so --master-key gets a value it can read; it differs on
  // each run.
  const std::string master = tav_engine::identity::new_key().public_key().b64();
  struct Case {
    const char* what;
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    std::function<void(const Settings&)> check;  // nullptr: refused
  } cases[] = {
      {"defaults",
       {},
       {{"HOME", "/home/u"}},
       [](const Settings& s) {
         // With only HOME known, the bindings file falls under HOME/.local/state/tav-signal.
         EXPECT_EQ(s.bindings_file, "/home/u/.local/state/tav-signal/bindings");
         EXPECT_EQ(s.listen, "127.0.0.1:8080");
         EXPECT_FALSE(s.tls_listen);
         EXPECT_EQ(s.turn, "127.0.0.1:3478");
         EXPECT_TRUE(s.turn_secret_generated);
         // A generated secret is at least 32 characters long.
         EXPECT_GE(s.turn_secret.size(), 32u);  // random, never a built-in value
         EXPECT_FALSE(s.require_pass);
       }},
      {"environment",
       {},
       {{"TAV_SIGNAL_LISTEN", "0.0.0.0:9000"}, {"TAV_SIGNAL_TURN_SECRET", "s3"}},
       [](const Settings& s) {
         EXPECT_EQ(s.listen, "0.0.0.0:9000");
         EXPECT_EQ(s.turn_secret, "s3");
         // A secret taken from the environment is not marked as generated.
         EXPECT_FALSE(s.turn_secret_generated);
       }},
      {"option wins over environment",
       {"--listen=127.0.0.1:1"},
       {{"TAV_SIGNAL_LISTEN", "0.0.0.0:9000"}},
       [](const Settings& s) { EXPECT_EQ(s.listen, "127.0.0.1:1"); }},
      {"wss only",
       {"--tls-listen", "0.0.0.0:443", "--cert", "c.pem", "--key", "k.pem"},
       {},
       [](const Settings& s) {
         // Naming only a TLS address leaves the plain listener unset rather than at its default.
         EXPECT_FALSE(s.listen);
         EXPECT_EQ(s.tls_listen, "0.0.0.0:443");
       }},
      {"required pass",
       {"--require-pass", "--master-key", master},
       {},
       [](const Settings& s) { EXPECT_TRUE(s.require_pass && s.master); }},
      {"required pass from the environment",
       {"--master-key", master},
       {{"TAV_SIGNAL_REQUIRE_PASS", "1"}},
       [](const Settings& s) { EXPECT_TRUE(s.require_pass); }},
      // The server's own file: where a daemon keeps its state, and none only when asked for.
      {"state folder of the service",
       {},
       {{"STATE_DIRECTORY", "/var/lib/tav-signal:/var/lib/x"}, {"XDG_STATE_HOME", "/s"}, {"HOME", "/h"}},
       [](const Settings& s) { EXPECT_EQ(s.bindings_file, "/var/lib/tav-signal/bindings"); }},
      {"XDG state folder",
       {},
       {{"XDG_STATE_HOME", "/s"}, {"HOME", "/h"}},
       [](const Settings& s) { EXPECT_EQ(s.bindings_file, "/s/tav-signal/bindings"); }},
      {"named file",
       {"--bindings", "b.txt"},
       {},
       [](const Settings& s) { EXPECT_EQ(s.bindings_file, "b.txt"); }},
      {"no file, asked for",
       {"--no-bindings"},
       {{"HOME", "/h"}},
       [](const Settings& s) { EXPECT_EQ(s.bindings_file, ""); }},
      {"nowhere to keep the file", {}, {{"HOME", ""}}, nullptr},
      {"shares of one address",
       {"--no-bindings", "--max-per-address", "7", "--hosts-per-address=3", "--new-ids-per-address", "2",
        "--ids-per-key", "1", "--max-ids", "100", "--forget-after", "30"},
       {},
       [](const Settings& s) {
         // Options are accepted both as "--name value" and as "--name=value", as these cases mix
         // them.
         EXPECT_EQ(s.max_per_address, 7u);
         EXPECT_EQ(s.hosts_per_address, 3u);
         EXPECT_EQ(s.new_ids_per_address, 2u);
         EXPECT_EQ(s.ids_per_key, 1u);
         EXPECT_EQ(s.max_ids, 100u);
         // --forget-after is kept as a count of days.
         EXPECT_EQ(s.forget_days, 30u);
       }},
      {"shares of one network",
       {"--no-bindings", "--max-per-network", "9", "--new-ids-per-network", "4", "--network-id-share=5"},
       {},
       [](const Settings& s) {
         EXPECT_EQ(s.max_per_network, 9u);
         EXPECT_EQ(s.new_ids_per_network, 4u);
         // The network's share of IDs accepts 5; the case with 101 is refused, so the share cannot
         // exceed 100.
         EXPECT_EQ(s.network_id_share, 5u);
       }},
      {"share of none", {"--no-bindings", "--hosts-per-address", "0"}, {}, nullptr},
      {"share of all IDs beyond the whole", {"--no-bindings", "--network-id-share", "101"}, {}, nullptr},
      {"wss without certificate", {"--tls-listen", "0.0.0.0:443"}, {}, nullptr},
      {"nothing to serve", {"--listen", "off"}, {}, nullptr},
      {"unknown option", {"--turn-secret", "x"}, {}, nullptr},
      {"missing value", {"--turn"}, {}, nullptr},
      {"TTL out of range", {"--turn-ttl", "5"}, {}, nullptr},
      {"bad master key", {"--master-key", "abc"}, {}, nullptr},
      {"secret file missing", {"--turn-secret-file", "/nonexistent/secret"}, {}, nullptr},
      {"TURN address with a query", {"--turn", "h:1?transport=tcp"}, {}, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The environment is replaced whole for each case, so no variable leaks from one case into the
    // next.
    g_env = c.env;
    // try_emplace adds HOME=/h only when the case names no HOME, so a case that sets HOME to ""
    // keeps that empty value.
    g_env.try_emplace("HOME", "/h");
    auto s = parse_settings(c.args, fake_env);
    if (!c.check) {
      // Only a refusal is checked here, not the wording of its error.
      EXPECT_FALSE(s);
      continue;
    }
    // An unexpected refusal prints its error and ends the whole test, since the check below would
    // read an empty result.
    ASSERT_TRUE(s) << s.error();
    c.check(*s);
  }
}
