/*
 * Pins down the text frames exchanged with the relay: the exact bytes of the subscribe and pong
 * messages, and the kind given to a received text. Only the type member of the outermost object
 * decides, compared with case, and input that is not one complete JSON document is not_json.
 */
#include "ws_client/text_frames.hpp"

#include <gtest/gtest.h>
#include <string>

namespace depthpane::ws_client {
namespace {

TEST(SubscribeMessage, IsCompactWithActionFirst) {
  EXPECT_EQ(subscribe_message("AAPL"), R"({"action":"subscribe","symbol":"AAPL"})");
}

TEST(SubscribeMessage, EscapesTheSymbolAsJson) {
  EXPECT_EQ(subscribe_message("A\"B\\C\n\x01"),
            R"({"action":"subscribe","symbol":"A\"B\\C\n\u0001"})");
  EXPECT_EQ(subscribe_message("BRK.B"), R"({"action":"subscribe","symbol":"BRK.B"})");
}

TEST(SubscribeMessage, InvalidUtf8IsReplacedInsteadOfFailing) {
  // The byte 0xFF cannot occur in UTF-8, so the replacement character U+FFFD goes out instead, as
  // EF BF BD.
  EXPECT_EQ(subscribe_message("A\xff"), "{\"action\":\"subscribe\",\"symbol\":\"A\xEF\xBF\xBD\"}");
}

TEST(PongMessage, IsTheFixedObject) {
  EXPECT_EQ(kPongMessage, R"({"action":"pong"})");
}

struct Case {
  const char* text;
  TextFrameKind kind;
};

class ClassifyTextFrame : public ::testing::TestWithParam<Case> {};

TEST_P(ClassifyTextFrame, Kind) {
  EXPECT_EQ(classify_text_frame(GetParam().text), GetParam().kind) << GetParam().text;
}

// With a repeated type the last value wins, so Ping followed by Other is other. A valid object
// with more text behind it is not_json, since the whole input must parse.
INSTANTIATE_TEST_SUITE_P(
    Table, ClassifyTextFrame,
    ::testing::Values(
        Case{R"({"type":"Ping"})", TextFrameKind::ping},
        Case{R"( {"ts":1,"type":"Ping","x":[1,{"type":"Status"}]} )", TextFrameKind::ping},
        Case{R"({"type":"Status","message":"subscribed"})", TextFrameKind::status},
        Case{R"({"type":"ping"})", TextFrameKind::other},
        Case{R"({"type":"PING"})", TextFrameKind::other},
        Case{R"({"kind":"Ping"})", TextFrameKind::other},
        Case{R"({"type":1})", TextFrameKind::other},
        Case{R"({"type":["Ping"]})", TextFrameKind::other},
        Case{R"({"inner":{"type":"Ping"}})", TextFrameKind::other},
        Case{R"({"type":"Ping","type":"Other"})", TextFrameKind::other},
        Case{R"({"type":{"type":"Ping"}})", TextFrameKind::other},
        Case{R"(["Ping"])", TextFrameKind::other}, Case{R"("Ping")", TextFrameKind::other},
        Case{"42", TextFrameKind::other}, Case{"null", TextFrameKind::other},
        Case{"hello relay", TextFrameKind::not_json}, Case{"", TextFrameKind::not_json},
        Case{R"({"type":"Ping"} trailing)", TextFrameKind::not_json},
        Case{R"({"type":"Ping")", TextFrameKind::not_json}, Case{"Ping", TextFrameKind::not_json}));

TEST(ClassifyTextFrame, DeepNestingIsHandledWithoutRecursion) {
  // A parser that calls itself for each level would need 100000 nested calls here and could run
  // out of stack.
  std::string deep =
      R"({"type":"Status","x":)" + std::string(100000, '[') + std::string(100000, ']') + "}";
  EXPECT_EQ(classify_text_frame(deep), TextFrameKind::status);
}

}  // namespace
}  // namespace depthpane::ws_client
