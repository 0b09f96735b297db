/*
 * Tests the signalling messages' reader and writer: read_sig turns wire text into a Sig variant or
 * an error, sig_json with wire_text turns a Sig back into text, and builders such as bye_msg or
 * connect_msg produce Json. Reading is checked by rendering what was read and comparing it with
 * canonical text: keys sorted, unknown fields dropped, defaults filled in. Writing is checked byte
 * for byte, and every server variant is written, read and written again to show the two sides
 * agree.
 */
#include <gtest/gtest.h>

#include <string>

#include "tav_engine/signal/messages.h"

using namespace tav_engine;
using namespace tav_engine::signal;
using common::Json;

namespace {

// A compact rendering of a read message, so that a table can state what it expects.
std::string show(const Sig& s) {
  // Closed is rendered by its name rather than through sig_json, so the table can still state it
  // as a string.
  if (std::holds_alternative<Sig::Closed>(s.v)) return "Closed";
  return wire_text(sig_json(s));
}

// nested(127) yields the outer object and 126 arrays in "data"; nested(128) adds one more level
// and must be refused, so the reader's depth bound falls between those two counts.
std::string nested(int depth) {
  // depth levels in total: the outer object and depth - 1 arrays inside "data".
  return R"({"t":"signal","sid":"s","data":)" + std::string(depth - 1, '[') + std::string(depth - 1, ']') +
         "}";
}

}  // namespace

// Each readable case lists its canonical rendering: "extra" vanishes from registered, a bye
// without "final" reads as false, and an ice entry with a null username loses that key. Duplicate
// keys, wrong types, case-changed names, trailing text and invalid UTF-8 are refused.
TEST(ReadSig, Table) {
  struct Case {
    std::string text;
    std::optional<std::string> expect;  // nullopt: unreadable
  } cases[] = {
      {R"({"t":"challenge","nonce":"n1"})", R"({"nonce":"n1","t":"challenge"})"},
      {R"({"id":"123","t":"registered","extra":[1,{"x":2}]})", R"({"id":"123","t":"registered"})"},
      {R"({"t":"bye","sid":"s1"})", R"({"final":false,"sid":"s1","t":"bye"})"},
      {R"({"final":true,"sid":"s1","t":"bye"})", R"({"final":true,"sid":"s1","t":"bye"})"},
      {R"({"t":"error","msg":"занят"})", R"({"msg":"занят","t":"error"})"},
      {R"({"t":"signal","sid":"s","data":{"type":"offer","sdp":"v=0\r\n"}})",
       R"({"data":{"sdp":"v=0\r\n","type":"offer"},"sid":"s","t":"signal"})"},
      {R"({"t":"signal","sid":"s","data":null})", R"({"data":null,"sid":"s","t":"signal"})"},
      {R"({"t":"session","sid":"s","role":"host","peer_id":"p","ice":[]})",
       R"({"ice":[],"peer_id":"p","role":"host","sid":"s","t":"session"})"},
      {R"({"t":"session","sid":"s","role":"r","peer_id":"p","ice":[{"urls":["turn:a:1?transport=udp"],)"
       R"("username":"u","credential":"c"},{"urls":[],"username":null}]})",
       R"({"ice":[{"credential":"c","urls":["turn:a:1?transport=udp"],"username":"u"},{"urls":[]}],)"
       R"("peer_id":"p","role":"r","sid":"s","t":"session"})"},
      {"  {\"t\":\"challenge\",\"nonce\":\"n\"}\r\n ", R"({"nonce":"n","t":"challenge"})"},
      {nested(127),
       R"({"data":)" + std::string(126, '[') + std::string(126, ']') + R"(,"sid":"s","t":"signal"})"},
      // unreadable
      {nested(128), std::nullopt},
      {R"({"t":"bye","sid":"s1","final":"true"})", std::nullopt},  // text is not a boolean
      {R"({"t":"Bye","sid":"s1"})", std::nullopt},                 // names are case-sensitive
      {R"({"t":"hello"})", std::nullopt},                          // no such variant
      {R"({"t":"challenge","nonce":"a","nonce":"b"})", std::nullopt},
      {R"({"t":"challenge","t":"challenge","nonce":"a"})", std::nullopt},
      {R"({"t":"error"})", std::nullopt},
      {R"({"t":"registered","id":123})", std::nullopt},
      {R"({"t":"session","sid":"s","role":"r","peer_id":"p","ice":[{"urls":"turn:a"}]})", std::nullopt},
      {R"({"t":"session","sid":"s","role":"r","peer_id":"p","ice":[{"urls":[1]}]})", std::nullopt},
      {R"({"t":"session","sid":"s","role":"r","peer_id":"p","ice":[{"urls":[],"username":5}]})",
       std::nullopt},
      {R"({"t":"session","sid":"s","role":"r","peer_id":"p","ice":[{"urls":[],"a":1,"a":2}]})", std::nullopt},
      {R"({"t":"session","sid":"s","role":"r","peer_id":"p"})", std::nullopt},
      {R"({"t":"signal","sid":"s"})", std::nullopt},
      {R"({"nonce":"n"})", std::nullopt},
      {R"(["t","challenge"])", std::nullopt},
      {R"({"t":"challenge","nonce":"n"} {})", std::nullopt},
      {R"({"t":"challenge","nonce":"n")", std::nullopt},
      {"", std::nullopt},
      {"{\"t\":\"error\",\"msg\":\"\xff\"}", std::nullopt},
  };
  for (const auto& c : cases) {
    auto r = read_sig(c.text);
    if (!c.expect) {
      // The text is cut to 120 characters so that long nested inputs keep the failure output
      // short.
      EXPECT_FALSE(r) << c.text.substr(0, 120);
      if (!r) {
        // A refusal must also say why: an empty error string fails the case.
        EXPECT_FALSE(r.error().empty());
      }
      continue;
    }
    // ASSERT stops the test here, because dereferencing a failed result in the next line would not
    // be valid.
    ASSERT_TRUE(r) << c.text.substr(0, 120) << ": " << r.error();
    EXPECT_EQ(show(*r), *c.expect);
  }
}

TEST(ReadSig, IceFieldsArriveInMemory) {
  auto r = read_sig(
      R"({"t":"session","sid":"s","role":"x","peer_id":"p","ice":[{"urls":["a","b"],"credential":"c"}]})");
  ASSERT_TRUE(r);
  // std::get throws if the text was read as another variant, so a wrong kind fails the test as
  // well.
  const auto& s = std::get<Sig::Session>(r->v);
  ASSERT_EQ(s.ice.size(), 1u);
  EXPECT_EQ(s.ice[0].urls, (std::vector<std::string>{"a", "b"}));
  // An absent username stays nullopt in memory instead of becoming an empty string.
  EXPECT_EQ(s.ice[0].username, std::nullopt);
  EXPECT_EQ(s.ice[0].credential, "c");
}

// Whatever order the builders add fields in, the output lists keys sorted; Cyrillic text stays raw
// while a tab is escaped as \t.
TEST(WriteMsg, ByteExact) {
  struct Case {
    Json msg;
    std::string expect;
  } cases[] = {
      {bye_msg("s1", false), R"({"final":false,"sid":"s1","t":"bye"})"},
      {bye_msg("s1", true), R"({"final":true,"sid":"s1","t":"bye"})"},
      {signal_msg("s1", Json{{"type", "offer"}, {"sdp", "v=0\r\no=- \"x\"\r\n"}}),
       R"({"data":{"sdp":"v=0\r\no=- \"x\"\r\n","type":"offer"},"sid":"s1","t":"signal"})"},
      {register_msg("123456789", "K", "S"), R"({"id":"123456789","key":"K","sig":"S","t":"register"})"},
      {connect_msg("123456789", "", "S"), R"({"cert":"","id":"123456789","sig":"S","t":"connect"})"},
      {connect_msg(" 12 "), R"({"id":" 12 ","t":"connect"})"},  // values are not trimmed
      {connect_msg("пк", "пропуск\t", "S"),
       "{\"cert\":\"пропуск\\t\",\"id\":\"пк\",\"sig\":\"S\",\"t\":\"connect\"}"},
      // A verdict on a code says nothing of guessing; a try that tested no code says so.
      {tried_msg("s1", false), R"({"ok":false,"sid":"s1","t":"tried"})"},
      {tried_msg("s1", false, {}, false), R"({"guess":false,"ok":false,"sid":"s1","t":"tried"})"},
  };
  // wire_text is compared whole, so any extra space or reordered key fails.
  for (const auto& c : cases) EXPECT_EQ(wire_text(c.msg), c.expect);
}

TEST(WriteMsg, ServerMessagesReadBack) {
  // The server's writer and the client's reader agree on every variant.
  Sig::Session session{"s", "host", "p", {IceServer{{"turn:h:3478?transport=udp"}, "1:u", "pw"}}};
  // proven differs from session only by tag and confirm, so both the plain and the proven forms of
  // Session make the round trip.
  Sig::Session proven = session;
  proven.tag = "t";
  proven.confirm = "c";
  Sig sigs[] = {Sig{Sig::Challenge{"n"}},
                Sig{Sig::Registered{"1"}},
                Sig{Sig::Registered{"1", true}},
                Sig{session},
                Sig{proven},
                Sig{Sig::Knock{"s", "n", "share", "tag"}},
                Sig{Sig::KnockShare{"s", "share"}},
                Sig{Sig::KnockProof{"s", "mac"}},
                Sig{Sig::WrongCode{"s"}},
                Sig{Sig::KnockVoid{"s"}},
                Sig{Sig::KnockGone{"s"}},
                Sig{Sig::Signal{"s", Json{{"a", {1, 2.5, "x"}}}}},
                Sig{Sig::Bye{"s", true}},
                Sig{Sig::Error{"нет такого компьютера"}}};
  for (const auto& s : sigs) {
    auto text = wire_text(sig_json(s));
    auto back = read_sig(text);
    ASSERT_TRUE(back) << text;
    EXPECT_EQ(wire_text(sig_json(*back)), text);
    // Matching text alone could hide a message read as another variant with the same fields;
    // comparing the variant index rules that out.
    EXPECT_EQ(back->v.index(), s.v.index());
  }
}
