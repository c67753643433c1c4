/*
 * Checks Responder, which answers one page command exactly once with a JSON reply text. resolve
 * wraps its value as {"ok":…}, while reject and reject_text wrap theirs as {"err":…}. A responder
 * destroyed without an answer sends a dropped-command error naming the command. for_test takes the
 * command name and a sink that receives each reply text.
 */
#include <gtest/gtest.h>

#include <string>

#include "velmoran/app/shell/bridge.h"
#include "velmoran/app/shell/shell.h"
#include "velmoran/base/fixed_text.h"

namespace velmoran::app::shell {
namespace {

TEST(Responder, AnswersOnceWithTheReplyText) {
  std::vector<std::string> replies;
  {
    Responder responder = Responder::for_test("cmd", [&](std::string r) { replies.push_back(r); });
    EXPECT_FALSE(responder.is_answered());
    responder.resolve(json::Json{{"a", 1}});
    EXPECT_TRUE(responder.is_answered());
    // A second answer is ignored. Only one reply is recorded, and destroying the answered
    // responder at the closing brace adds nothing.
    responder.reject_text("ignored: already answered");
  }
  EXPECT_EQ(replies, (std::vector<std::string>{R"({"ok":{"a":1}})"}));
}

TEST(Responder, ErrorObjectsAndTextsAreRejections) {
  std::vector<std::string> replies;
  // Each responder is a temporary that is answered and then destroyed within one statement, so
  // each gives exactly one reply and destruction adds none.
  Responder::for_test("a", [&](std::string r) {
    replies.push_back(r);
  }).reject(json::Json{{"kind", "other"}, {"message", "m"}});
  Responder::for_test("b", [&](std::string r) { replies.push_back(r); }).reject_text("plain");
  EXPECT_EQ(replies, (std::vector<std::string>{R"({"err":{"kind":"other","message":"m"}})",
                                               R"({"err":"plain"})"}));
}

TEST(Responder, ADroppedCallIsAnsweredSoThePageNeverHangs) {
  std::vector<std::string> replies;
  {
    Responder responder =
        Responder::for_test("list_servers", [&](std::string r) { replies.push_back(r); });
    // Two objects are destroyed here but only one reply arrives. The move hands the duty to answer
    // to moved, and the moved-from responder stays silent. The reply is kCommandDropped with the
    // command name filled in, wrapped as an error reply.
    Responder moved = std::move(responder);
  }
  EXPECT_EQ(replies, (std::vector<std::string>{
                         error_reply_text(fill_placeholders(kCommandDropped, {"list_servers"}))}));
}

}  // namespace
}  // namespace velmoran::app::shell
