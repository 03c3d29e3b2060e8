// The Codex app-server layer: the shared JSON-RPC and text helpers, the
// bounded line read, the call loop against the scripted peer and the message
// handler.
#include <fcntl.h>
#include <unistd.h>

#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "engine/event_text.hpp"
#include "engine/launch.hpp"
#include "engine/line_reader.hpp"
#include "engine/rpc.hpp"

namespace {

using ojson = nlohmann::ordered_json;

TEST(CodexHelpers, TitleWithDetail) {
  struct Case {
    std::string name;
    std::optional<std::string> detail;
    std::string want;
  };
  // Long enough to force the cut: "Bash" takes 4 characters and the separator 3, which leaves 113
  // of the 120 for the detail.
  const std::string long_detail(200, 'x');
  const std::vector<Case> cases{
      {"Read", std::string("Read"), "Read"},
      {"Bash", std::string("  ls -la  "), "Bash \u00b7 ls -la"},
      {"Bash", std::string("   "), "Bash"},
      {"Bash", std::nullopt, "Bash"},
      // 120 characters, not bytes: the middle dot is two bytes.
      {"Bash", long_detail, "Bash \u00b7 " + std::string(113, 'x')},
      {"读取", std::string("文件"), "读取 \u00b7 文件"},
  };
  // A detail that equals the name or is blank adds nothing, and the separator goes with it. Other
  // details are trimmed before they are joined.
  for (auto& c : cases) EXPECT_EQ(engine::title_with_detail(c.name, c.detail), c.want) << c.name;
}

TEST(CodexHelpers, ErrorMessageOf) {
  struct Case {
    const char* event;
    std::vector<std::string> nested;
    std::optional<std::string> want;
  };
  // The cases fix the search order. `errorMessage` is tried in all the nested objects first, so
  // "early b" beats the `error` under "a", and the nested one beats the outer one. Blank or
  // non-string values are passed over. A plain string under `error` counts inside a nested object
  // but not at the top level.
  const std::vector<Case> cases{
      {R"({"result":{"errorMessage":" "},"error":{"message":"boom"}})", {"result"}, "boom"},
      {R"({"result":{"errorMessage":" inner "},"errorMessage":"outer"})", {"result"}, "inner"},
      {R"({"errorMessage":"outer","error":{"message":"m"}})", {"result"}, "outer"},
      {R"({"a":{"error":"late a"},"b":{"errorMessage":"early b"}})", {"a", "b"}, "early b"},
      {R"({"a":{"error":" late a "}})", {"a"}, "late a"},
      {R"({"error":"plain text is not read"})", {}, std::nullopt},
      {R"({"errorMessage":3})", {}, std::nullopt},
  };
  for (auto& c : cases) {
    // The helper takes both JSON types, sorted and insertion-ordered, and must answer alike for
    // them.
    EXPECT_EQ(engine::error_message_of(nlohmann::json::parse(c.event), c.nested), c.want) << c.event;
    EXPECT_EQ(engine::error_message_of(ojson::parse(c.event), c.nested), c.want) << c.event;
  }
}

TEST(CodexHelpers, PlanModeAndRpcBuilders) {
  // The match is exact and case-sensitive, and an absent mode is not plan mode.
  EXPECT_TRUE(engine::is_plan_mode(std::optional<std::string>("plan")));
  EXPECT_FALSE(engine::is_plan_mode(std::optional<std::string>("Plan")));
  EXPECT_FALSE(engine::is_plan_mode(std::optional<std::string>()));
  engine::LaunchRequest r;
  r.permission_mode = "plan";
  EXPECT_TRUE(engine::is_plan_mode(r));

  // "z" comes before "a" on purpose: the parameters must keep the caller's order, which a sorted
  // JSON type would lose.
  auto req = engine::qoder_session::build_jsonrpc_request(7, "thread/start", ojson::parse(R"({"z":1,"a":2})"));
  EXPECT_EQ(req.dump(), R"({"jsonrpc":"2.0","id":7,"method":"thread/start","params":{"z":1,"a":2}})");
  EXPECT_EQ(*engine::encode_rpc_line(req), req.dump() + "\n");
  auto resp = engine::qoder_session::build_jsonrpc_response(ojson("abc"), ojson::parse(R"({"decision":"decline"})"));
  EXPECT_EQ(resp.dump(), R"({"jsonrpc":"2.0","id":"abc","result":{"decision":"decline"}})");
  // The number 12 and the string "12" give the same text, so a reply matches its request whichever
  // form the peer sends back. Null and an array are no ids and give nothing.
  EXPECT_EQ(engine::json_rpc_id_string(ojson(12)), "12");
  EXPECT_EQ(engine::json_rpc_id_string(ojson("12")), "12");
  EXPECT_EQ(engine::json_rpc_id_string(ojson(nullptr)), std::nullopt);
  EXPECT_EQ(engine::json_rpc_id_string(ojson::array()), std::nullopt);
}

// A pipe whose write end a thread fills; the read end feeds the reader.
struct Pipe {
  // -1 marks an end that is not open.
  int r = -1, w = -1;
  Pipe() {
    int fds[2];
    // Close-on-exec keeps the ends out of child programs; a copy of the write end held there would
    // keep the reader from seeing the end of the stream.
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    r = fds[0];
    w = fds[1];
  }
  ~Pipe() {
    if (r >= 0) ::close(r);
    close_write();
  }
  void close_write() {
    if (w >= 0) ::close(w);
    // Lets the tests close the end early while the destructor calls this again: the second call
    // finds -1 and does nothing.
    w = -1;
  }
  void write(const std::string& bytes) {
    std::size_t off = 0;
    // A pipe may take fewer bytes than offered, so the loop goes on from where the last write
    // stopped.
    while (off < bytes.size()) {
      auto n = ::write(w, bytes.data() + off, bytes.size() - off);
      ASSERT_GT(n, 0);
      off += std::size_t(n);
    }
  }
};

TEST(CodexHelpers, BoundedLineKeepsHalfLinesAcrossSlices) {
  using engine::reader::BoundedLine;
  Pipe p;
  engine::reader::LineReader reader(p.r);
  // Half a line with no newline: the read times out, and the bytes must stay in the reader for the
  // next call.
  p.write("{\"a\":");
  auto first = engine::reader::read_bounded_line(reader, std::chrono::milliseconds(30));
  EXPECT_EQ(first.kind, BoundedLine::Kind::Timeout);
  p.write("1}\r\nlast");
  auto second = engine::reader::read_bounded_line(reader, std::chrono::milliseconds(1000));
  ASSERT_EQ(second.kind, BoundedLine::Kind::Line);
  // The part from before the timeout is joined to the rest. The newline is removed, but the
  // carriage return stays.
  EXPECT_EQ(second.line, "{\"a\":1}\r");
  // Closing the pipe turns the unfinished "last" into a line of its own; the end is reported by
  // the read after that.
  p.close_write();
  auto third = engine::reader::read_bounded_line(reader, std::chrono::milliseconds(1000));
  ASSERT_EQ(third.kind, BoundedLine::Kind::Line);
  EXPECT_EQ(third.line, "last");
  EXPECT_EQ(engine::reader::read_bounded_line(reader, std::chrono::milliseconds(1000)).kind, BoundedLine::Kind::End);
}

TEST(CodexHelpers, BoundedLineCap) {
  using engine::reader::BoundedLine;
  // One line exactly at the cap and one a byte over it. The newline is not counted.
  for (std::size_t extra : {0, 1}) {
    Pipe p;
    engine::reader::LineReader reader(p.r);
    // Writing needs its own thread: once the pipe is full a write blocks until somebody reads, and
    // the reading is done here.
    std::thread writer([&] {
      p.write(std::string(engine::reader::kMaxLineBytes + extra, 'a') + "\n");
      p.close_write();
    });
    BoundedLine got;
    // A timeout just means that the line is not complete after 150 ms. What was read so far is
    // kept, so the call is repeated.
    do got = engine::reader::read_bounded_line(reader, std::chrono::milliseconds(150));
    while (got.kind == BoundedLine::Kind::Timeout);
    if (extra == 0) {
      EXPECT_EQ(got.kind, BoundedLine::Kind::Line);
      EXPECT_EQ(got.line.size(), engine::reader::kMaxLineBytes);
    } else {
      // The reader gives up on the line while the writer may still be blocked with bytes left, so
      // the pipe is emptied by hand before the join.
      EXPECT_EQ(got.kind, BoundedLine::Kind::TooLong);
      char sink[65536];
      while (::read(p.r, sink, sizeof sink) > 0) {
      }  // lets the writer finish
    }
    // The writer uses `p` by reference, so it must end before `p` is destroyed.
    writer.join();
  }
}

}  // namespace
