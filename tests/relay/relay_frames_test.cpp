/*
 * Pins the relay's JSON frame codec from both sides: which texts the reader accepts, what values
 * it takes from them, and the exact text the writer produces. The cases call the two functions
 * directly and share no state, so their order does not matter.
 */
#include <gtest/gtest.h>

#include "relay/frames.hpp"

namespace {


// An id has to be a plain unsigned 64-bit integer: 1.0, 1e0 and -1 are refused, 2^64-1 passes and
// 2^64 does not. A field is checked only where its frame kind uses it, so a repeated "ws" or a
// string "text" passes on one kind and fails on another.
TEST(RelayFrames, ReaderTable) {
  struct Case {
    const char* text;
    bool valid;
  } cases[] = {
      {R"({"t":"open","id":1})", true},
      {R"({"id":1,"t":"open","ws":true,"method":"GET","path":"/","headers":{}})", true},
      {R"({"t":"open","id":1,"ws":null})", false},
      {R"({"t":"data","id":1})", false},
      {R"({"t":"body","id":1.0,"b64":""})", false},
      {R"({"t":"end","id":1e0})", false},
      {R"({"t":"end","id":-1})", false},
      {R"({"t":"end","id":18446744073709551615})", true},
      {R"({"t":"end","id":18446744073709551616})", false},
      {R"({"t":"end","id":"1"})", false},
      {R"({"t":"end","id":1,"id":2})", false},
      {R"({"t":"end","t":"end","id":1})", false},
      {R"({"t":"end","id":1} x)", false},
      {R"({"t":"end","id":1}{})", false},
      {" \n{\"t\":\"end\",\"id\":1}\t ", true},
      {R"({"t":"data","id":1,"b64":"","ws":1,"ws":2})", true},
      {R"({"t":"body","id":1,"b64":"","text":"x"})", true},
      {R"({"t":"data","id":1,"b64":"","text":"x"})", false},
      {R"({"t":"open","id":1,"headers":{"a":1}})", false},
      {R"({"t":"Open","id":1})", false},
      {R"({"id":1})", false},
      {R"([1])", false},
      {R"({"t":"close","id":3})", true},
  };
  for (const auto& c : cases) EXPECT_EQ(relay::read_agent_frame(c.text).has_value(), c.valid) << c.text;
}

TEST(RelayFrames, ReaderValues) {
  auto open = relay::read_agent_frame(R"({"t":"open","id":7})");
  ASSERT_TRUE(open);
  auto& o = std::get<relay::agent::Open>(*open);
  EXPECT_EQ(o.id, 7u);
  EXPECT_FALSE(o.ws);
  EXPECT_EQ(o.method, "");
  EXPECT_EQ(o.path, "");
  EXPECT_TRUE(o.headers.empty());

  // Header names keep their case, and a repeated name takes its last value, where a repeated id
  // would refuse the frame.
  auto headers = relay::read_agent_frame(R"({"t":"open","id":1,"headers":{"a":"1","A":"2","a":"3"}})");
  ASSERT_TRUE(headers);
  EXPECT_EQ(std::get<relay::agent::Open>(*headers).headers, (relay::HeaderMap{{"A", "2"}, {"a", "3"}}));

  // A missing or null "text" reads as true. Base64 without its padding, "aGk", still gives a
  // frame, but with empty bytes.
  struct DataCase {
    const char* text;
    bool is_text;
    std::string bytes;
  } data[] = {
      {R"({"t":"data","id":1,"b64":"aGk=","text":null})", true, "hi"},
      {R"({"t":"data","id":1,"b64":"aGk="})", true, "hi"},
      {R"({"t":"data","id":1,"b64":"aGk=","text":false})", false, "hi"},
      {R"({"t":"data","id":1,"b64":"aGk","text":true})", true, ""},
      {R"({"t":"data","id":1,"b64":""})", true, ""},
  };
  for (const auto& c : data) {
    auto f = relay::read_agent_frame(c.text);
    ASSERT_TRUE(f) << c.text;
    auto& d = std::get<relay::agent::Data>(*f);
    EXPECT_EQ(d.text, c.is_text) << c.text;
    EXPECT_EQ(d.bytes, c.bytes) << c.text;
  }
}

TEST(RelayFrames, WriterIsCompactAndOrdered) {
  using namespace relay::client;
  EXPECT_EQ(*relay::write_client_frame(Head{3, 302, {{"location", "/x"}}}),
            R"({"t":"head","id":3,"status":302,"headers":{"location":"/x"}})");
  // An unset text flag is written as null, not left out.
  EXPECT_EQ(*relay::write_client_frame(Data{3, "hi", std::nullopt}), R"({"t":"data","id":3,"b64":"aGk=","text":null})");
  EXPECT_EQ(*relay::write_client_frame(Data{3, "", false}), R"({"t":"data","id":3,"b64":"","text":false})");
  EXPECT_EQ(*relay::write_client_frame(Close{18446744073709551615u}), R"({"t":"close","id":18446744073709551615})");
  EXPECT_EQ(*relay::write_client_frame(Error{1, "a\"b"}), R"({"t":"error","id":1,"message":"a\"b"})");
  // The byte 0xff cannot occur in UTF-8, so no frame comes back.
  EXPECT_FALSE(relay::write_client_frame(Error{1, "\xff"}));
}

}  // namespace
