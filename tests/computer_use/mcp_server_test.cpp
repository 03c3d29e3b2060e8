/*
 * Tests the computer-use MCP server, partly by calling its schema and tool tables directly but
 * mainly by running it as a child process and talking JSON-RPC to it. A Server gives the child a
 * private home and chosen environment variables; tests that need a screen pass it the DISPLAY of
 * an Xvfb, and an HTTP server in the test collects what it posts to its control channel. Calls
 * must follow the initialize handshake. Failures come in two forms that the tests keep apart:
 * unreadable parameters are a result marked isError, while a tool body that fails gives a JSON-RPC
 * error.
 */
#include <gtest/gtest.h>

#include <turbojpeg.h>

#include "computer_use/mcp_server.hpp"
#include "computer_use/tool_params.hpp"
#include "memory/mcp_child.hpp"
#include "support/http_server.hpp"
#include "util/base64.hpp"
#include "x_peers.hpp"

namespace cu_mcp_test {

namespace cum = computer_use::mcp;
namespace fs = std::filesystem;
using ojson = nlohmann::ordered_json;
using memory_mcp_test::MemoryServerChild;

// Accepts every post to the control channel with an empty body; the tests look only at what was
// sent.
std::string answer_200(const testing_support::HttpRequest&) { return testing_support::http_response(200, "OK", ""); }

// The server as a child: a private home, then the given variables.
struct Server {
  // The home is declared before the child because the child is started with its path, and it is
  // removed only after the child has been destroyed.
  Server(const std::map<std::string, std::string>& env = {})
      : home("cu-mcp-home"), child(home.path(), {"--computer-use-mcp"}, env) {}
  testing_support::ScratchDir home;
  MemoryServerChild child;
  // Without arguments the member is left out altogether, which is not the same request as an empty
  // object. The whole answer is returned, so the caller looks under "result" or "error".
  ojson call(const std::string& name, std::optional<ojson> arguments, std::optional<ojson> meta = std::nullopt) {
    ojson params = {{"name", name}};
    if (arguments) params["arguments"] = *arguments;
    return child.request("tools/call", params, meta);
  }
};

// Gives each request as its target and body, for example "/session {"active":true}", in the order
// listed by the server.
std::vector<std::string> session_bodies(const testing_support::HttpServer& desk) {
  std::vector<std::string> out;
  for (auto& r : desk.requests()) out.push_back(r.target + " " + r.body);
  return out;
}

TEST(ComputerUseMcpRecords, EverySchemaIsAnObjectSchemaOfTheRightShape) {
  for (auto* record : cum::all_records()) {
    auto schema = cum::generate_schema(*record);
    EXPECT_EQ(cum::check_input_schema(*record, schema), std::nullopt) << record->name;
    auto& published = cum::input_schema(*record);
    // Comparing addresses, not contents, shows that the second call returned the same stored
    // schema.
    EXPECT_EQ(&published, &cum::input_schema(*record)) << "generated once";
    EXPECT_FALSE(published.contains("title")) << record->name;
    std::vector<std::string> properties;
    // ordered_json keeps keys in insertion order, so this compares the published order with the
    // declared order and not just the set of names.
    for (auto& [k, v] : published["properties"].items()) properties.push_back(k);
    std::vector<std::string> declared;
    for (auto& f : record->fields) declared.emplace_back(f.name);
    EXPECT_EQ(properties, declared) << record->name;
  }
  auto& shot = cum::input_schema(cum::screenshot_params());
  std::vector<std::string> keys;
  for (auto& [k, v] : shot.items()) keys.push_back(k);
  // A tool whose parameters are all optional has no "required" member.
  EXPECT_EQ(keys, (std::vector<std::string>{"$schema", "type", "properties"}));
  EXPECT_EQ(shot["properties"]["display_id"],
            ojson::parse(R"({"type":["integer","null"],"format":"uint32","minimum":0,)"
                         R"("description":"Display id from `list_displays`; omit for the primary display."})"));
  auto& scroll = cum::input_schema(cum::scroll_params());
  EXPECT_EQ(scroll["properties"]["delta_y"]["default"], 0);
  EXPECT_EQ(scroll["properties"]["delta_y"]["type"], "integer");
  auto& seq = cum::input_schema(cum::sequence_params());
  EXPECT_EQ(seq["required"], ojson::array({"actions"}));
  EXPECT_EQ(seq["properties"]["actions"]["items"]["$ref"], "#/$defs/SequenceAction");
  auto& one_of = seq["$defs"]["SequenceAction"]["oneOf"];
  ASSERT_EQ(one_of.size(), 9u);
  EXPECT_EQ(one_of[0]["required"], ojson::parse(R"(["type","x","y"])"));
  EXPECT_EQ(one_of[0]["properties"]["type"]["const"], "left_click");
  auto text = cum::server_info().instructions;
  // Counts characters and not bytes: in UTF-8 every continuation byte has the form 10xxxxxx, so
  // masking with 0xC0 gives 0x80 and it is skipped. A two-byte character such as é counts once.
  EXPECT_EQ(std::count_if(text.begin(), text.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }),
            1168);
}

// The listing order is fixed by name, so a new tool has to go in its sorted place and the count
// here has to grow with it.
TEST(ComputerUseMcpRouter, SixteenToolsInByteOrderWithThreeMembers) {
  auto tools = cum::tool_list();
  ASSERT_EQ(tools.size(), 16u);
  std::vector<std::string> names;
  for (auto& t : tools) {
    names.push_back(t["name"]);
    EXPECT_EQ(t.size(), 3u) << t.dump();
  }
  EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
  // Returns a copy of the named tool, or null when there is none.
  auto by = [&](const std::string& n) {
    for (auto& t : tools)
      if (t["name"] == n) return t;
    return ojson();
  };
  EXPECT_EQ(by("list_displays")["inputSchema"].dump(), R"({"type":"object","properties":{}})");
  EXPECT_EQ(by("get_app_state")["inputSchema"], by("list_displays")["inputSchema"]);
  EXPECT_EQ(by("left_click")["inputSchema"], by("middle_click")["inputSchema"]);
  EXPECT_EQ(tools, cum::tool_list());
}

TEST(ComputerUseMcpProcess, HandshakeExitAndSessionPosts) {
  struct Row {
    std::string label;
    std::string first;  // "initialize:<version>", "tools/list" or "" (input closed at once)
    bool channel;
    int exit;
    std::vector<std::string> posts;
  };
  // A version the server does not agree to is answered with 2025-11-25, while 2025-06-18 is echoed
  // back. A session reports its start and end once each, and only when a control channel is
  // configured. Input that ends, or begins with another request, before initialize gives exit code
  // 1 and no posts.
  const Row rows[] = {
      {"2025-06-18", "initialize:2025-06-18", true, 0, {"/session {\"active\":true}", "/session {\"active\":false}"}},
      {"2026-07-28 asked", "initialize:2026-07-28", true, 0,
       {"/session {\"active\":true}", "/session {\"active\":false}"}},
      {"1999-01-01", "initialize:1999-01-01", true, 0, {"/session {\"active\":true}", "/session {\"active\":false}"}},
      {"input closed first", "", true, 1, {}},
      {"tools/list first", "tools/list", true, 1, {}},
      {"no channel", "initialize:2025-06-18", false, 0, {}},
  };
  for (auto& row : rows) {
    // Declared before the child server so that it can still take the closing post.
    testing_support::HttpServer desk(answer_200);
    std::map<std::string, std::string> env;
    if (row.channel) env = {{"PALLIX_CU_CONTROL", desk.base_url()}, {"PALLIX_CU_TOKEN", "t0k"}};
    Server server(env);
    if (row.first.starts_with("initialize:")) {
      // 11 is the length of "initialize:"; what remains is the version.
      auto asked = row.first.substr(11);
      auto answer = server.child.initialize(asked);
      auto& result = answer["result"];
      std::string agreed = asked == "1999-01-01" || asked == "2026-07-28" ? "2025-11-25" : asked;
      EXPECT_EQ(result["protocolVersion"], agreed) << row.label;
      EXPECT_EQ(result["capabilities"].dump(), R"({"tools":{}})") << row.label;
      EXPECT_EQ(result["serverInfo"].dump(), R"({"name":"pallix-computer","version":"0.2.0"})") << row.label;
      EXPECT_EQ(result["instructions"], cum::server_info().instructions) << row.label;
    } else if (row.first == "tools/list") {
      // Refused unanswered, and the process ends without waiting for the input to close.
      EXPECT_EQ(server.child.request("tools/list", ojson::object()), ojson()) << row.label;
      EXPECT_EQ(server.child.wait_exit(), row.exit) << row.label;
    }
    EXPECT_EQ(server.child.finish(), row.exit) << row.label;
    if (row.exit == 1) {
      // The comparison is with the entire stderr text, so extra output from the child would fail
      // it as well.
      EXPECT_EQ(server.child.stderr_text(),
                "[computer-use] MCP server exited: MCP initialize: " +
                    std::string(row.first.empty() ? "the input ended before an initialize request"
                                                  : "expected an initialize request, got tools/list") +
                    "\n")
          << row.label;
    }
    // Read after finish, because the post with active false is sent when the session ends.
    EXPECT_EQ(session_bodies(desk), row.posts) << row.label;
  }
}

// Every "properties" object under `value`, each as its path and its keys in order.
void property_orders(const ojson& value, const std::string& path, std::vector<std::string>& out) {
  // Array elements get their index in the path, so two lists agree only if the objects sit at the
  // same places.
  if (value.is_array()) {
    for (std::size_t i = 0; i < value.size(); ++i) property_orders(value[i], path + "/" + std::to_string(i), out);
    return;
  }
  if (!value.is_object()) return;
  for (auto& [key, member] : value.items()) {
    // An object with the properties x and y gives the path followed by ": x y". An empty
    // properties object is recorded too, so tools without parameters are counted.
    if (key == "properties" && member.is_object()) {
      std::string keys;
      for (auto& [name, unused] : member.items()) keys += " " + name;
      out.push_back(path + ":" + keys);
    }
    // The walk goes on into the properties just recorded, which is how nested ones are reached.
    property_orders(member, path + "/" + key, out);
  }
}

// The answers to initialize and tools/list against files written from the
// tables: equal as JSON, and with every property list and required list in
// the declared order (arrays compare in order).
TEST(ComputerUseMcpProcess, InitializeAndListingMatchTheGoldenFiles) {
  const fs::path golden = fs::path(ORVANE_TEST_SOURCE_DIR) / "fixtures" / "computer_use_mcp";
  Server server;
  auto& child = server.child;
  // Sent by hand so that the raw answer line is available for comparison with the golden file.
  child.send({{"jsonrpc", "2.0"}, {"id", 1}, {"method", "initialize"},
              {"params", memory_mcp_test::initialize_params("2025-06-18")}});
  auto init = ojson::parse(child.next_line());
  // Plain nlohmann::json sorts its keys, so parsing both sides into it compares the content
  // without regard to member order.
  EXPECT_EQ(nlohmann::json::parse(init["result"].dump()),
            nlohmann::json::parse(testing_support::read_file(golden / "initialize.json")));
  // A notification has no id and gets no answer, so no line is read here; reading one would wait
  // for the next listing.
  child.send({{"jsonrpc", "2.0"}, {"method", "notifications/initialized"}});
  std::vector<ojson> listings;
  for (int id : {2, 3}) {
    child.send({{"jsonrpc", "2.0"}, {"id", id}, {"method", "tools/list"}});
    listings.push_back(ojson::parse(child.next_line())["result"]);
  }
  EXPECT_EQ(listings[0].dump(), listings[1].dump()) << "two listings in a row differ";
  const ojson& listed = listings[0];
  auto want = ojson::parse(testing_support::read_file(golden / "tools_list.json"));
  EXPECT_EQ(nlohmann::json::parse(listed.dump()), nlohmann::json::parse(want.dump()));
  // The comparison above ignored key order, so the order of the properties is checked separately
  // on the ordered values.
  std::vector<std::string> got_orders, want_orders;
  property_orders(listed, "", got_orders);
  property_orders(want, "", want_orders);
  EXPECT_EQ(got_orders, want_orders);
  EXPECT_EQ(want_orders.size(), 16u + 9) << "every tool and the sequence's nine steps";
  EXPECT_EQ(child.finish(), 0);
}

// Without a display every body that ran would fail with -32603, so each
// parse failure answered as a tool result also shows nothing ran.
TEST(ComputerUseMcpProcess, ParseFailuresAreToolResults) {
  struct Row {
    std::string tool;
    std::optional<std::string> arguments;  // JSON; nullopt leaves `arguments` out
    std::string text;                      // after the prefix; "" when the body runs
  };
  const std::string unknown =
      "unknown variant `{}`, expected one of `left_click`, `right_click`, `double_click`, `mouse_move`, `drag`, "
      "`scroll`, `type`, `key`, `wait`";
  // The pattern is not a compile-time constant, so fmt needs runtime() to accept it.
  auto variant = [&](std::string v) { return fmt::format(fmt::runtime(unknown), v); };
  // Leaving out delta_y gives its default, but an explicit null is refused; display_id accepts
  // null. Integers are not taken from 1.0 or 250.0, unknown members are ignored and names are
  // case-sensitive. A scroll step inside a sequence needs both deltas, unlike the scroll tool. A
  // step may also be an array: its first element is the type and the rest are counted as fields,
  // so ["drag",1,2] has length 2 where 4 are needed.
  const Row rows[] = {
      {"screenshot", std::nullopt, ""},
      {"left_click", std::nullopt, ""},
      {"scroll", std::nullopt, ""},
      {"drag", std::nullopt, "missing field `from_x`"},
      {"wait", std::nullopt, "missing field `ms`"},
      {"mouse_move", R"({"x":120,"y":40.5})", ""},
      {"left_click", R"({"x":5})", ""},
      {"scroll", R"({"delta_y":null})", "invalid type: null, expected i32"},
      {"scroll", R"({"delta_x":2})", ""},
      {"screenshot", R"({"display_id":-1})", "invalid value: integer `-1`, expected u32"},
      {"screenshot", R"({"display_id":1.0})", "invalid type: floating point `1.0`, expected u32"},
      {"screenshot", R"({"display_id":null})", ""},
      {"wait", R"({"ms":250.0})", "invalid type: floating point `250.0`, expected u64"},
      {"type_text", R"({"text":42})", "invalid type: integer `42`, expected a string"},
      {"type_text", R"({"text":""})", ""},
      {"mouse_move", R"({"X":1,"y":2})", "missing field `x`"},
      {"drag", R"({"zz":[1],"from_x":1,"from_y":2,"to_x":3,"to_y":4,"display_id":null})", ""},
      {"sequence", R"({"actions":[],"screenshot_after":"false"})",
       "invalid type: string \"false\", expected a boolean"},
      {"sequence", R"({"actions":{}})", "invalid type: map, expected a sequence"},
      {"sequence", R"({"actions":[{"x":1,"y":2,"type":"left_click"},{"type":"left_click","x":1}]})",
       "missing field `y`"},
      {"sequence", R"({"actions":[{"type":"middle_click","x":1,"y":2}]})", variant("middle_click")},
      {"sequence", R"({"actions":[{"type":"Left_Click","x":1,"y":2}]})", variant("Left_Click")},
      {"sequence", R"({"actions":[{"type":"scroll","delta_y":3}]})", "missing field `delta_x`"},
      {"sequence", R"({"actions":[{"action":"key","key":"enter"}]})", "missing field `type`"},
      {"sequence", R"({"actions":[{"type":0}]})", "invalid type: integer `0`, expected variant identifier"},
      {"sequence", R"({"actions":["left_click"]})",
       "invalid type: string \"left_click\", expected internally tagged enum SequenceAction"},
      {"sequence", R"({"actions":[null]})", "invalid type: null, expected internally tagged enum SequenceAction"},
      {"sequence", R"({"actions":[["wait"]]})",
       "invalid length 0, expected struct variant SequenceAction::Wait with 1 element"},
      {"sequence", R"({"actions":[["key","enter","tab"]]})", "invalid length 2, expected 1 element in sequence"},
      {"sequence", R"({"actions":[["drag",1,2]]})",
       "invalid length 2, expected struct variant SequenceAction::Drag with 4 elements"},
      {"sequence", R"({"actions":[{"type":"wait","ms":-5}]})", "invalid value: integer `-5`, expected u64"},
      {"press_element", R"({"state":"s3"})", "missing field `ref`"},
  };
  testing_support::HttpServer desk(answer_200);
  Server server({{"PALLIX_CU_CONTROL", desk.base_url()}, {"PALLIX_CU_TOKEN", "t"}});
  server.child.initialize();
  // The handshake itself posts, so the later check compares against this count and not against
  // zero.
  auto posts_after_handshake = desk.requests().size();
  for (auto& row : rows) {
    std::optional<ojson> args;
    if (row.arguments) args = ojson::parse(*row.arguments);
    auto answer = server.call(row.tool, args);
    auto label = row.tool + " " + row.arguments.value_or("(none)");
    // An empty text marks arguments that parse: the body then runs and fails for lack of a
    // display, which shows as -32603.
    if (row.text.empty()) {
      EXPECT_EQ(answer["error"]["code"], -32603) << label << ": " << answer.dump();
      continue;
    }
    EXPECT_EQ(answer["result"].dump(),
              ojson({{"content", {{{"type", "text"}, {"text", "failed to deserialize parameters: " + row.text}}}},
                     {"isError", true}})
                  .dump())
        << label;
  }
  EXPECT_EQ(desk.requests().size(), posts_after_handshake);
  // The array form parses too: without a display the step runs and fails.
  auto ran = server.call("sequence", ojson::parse(R"({"actions":[["left_click",10,20]]})"));
  // rfind with position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(ran["error"]["message"].get<std::string>().rfind("step 1 failed: ", 0), 0u) << ran.dump();
  auto seq0 = server.call("sequence", ojson::parse(R"({"actions":[]})"));
  EXPECT_EQ(seq0["error"]["message"], "actions must not be empty");
  ojson many = ojson::array();
  // 33 steps are one more than the limit of 32.
  for (int i = 0; i < 33; ++i) many.push_back({{"type", "wait"}, {"ms", 1}});
  EXPECT_EQ(server.call("sequence", ojson{{"actions", many}})["error"]["message"],
            "too many actions (max 32); split the batch");
  EXPECT_EQ(server.call("Screenshot", ojson::object())["error"]["message"], "tool not found");
  const std::string macos = "accessibility-tree state is macOS-only; use screenshot + pixel actions on this platform";
  // The platform message comes back even with a member the tool does not know. For press_element
  // below, complete arguments are needed to get that far; the table above has it fail on a missing
  // ref.
  EXPECT_EQ(server.call("get_app_state", ojson{{"x", 1}})["error"].dump(),
            ojson({{"code", -32603}, {"message", macos}}).dump());
  EXPECT_EQ(server.call("press_element", ojson{{"state", "s3"}, {"ref", 4}})["error"]["message"], macos);
  // The per-request form puts resultType first on results, parse failures included.
  auto meta = memory_mcp_test::per_request_meta();
  auto bad = server.call("wait", ojson::object(), meta);
  // The answer is an ordered_json, so begin() is the member that was sent first. The same call
  // without the meta must not carry resultType at all.
  EXPECT_EQ(bad["result"].begin().key(), "resultType");
  EXPECT_EQ(bad["result"]["resultType"], "complete");
  EXPECT_FALSE(server.call("wait", ojson::object())["result"].contains("resultType"));
  EXPECT_EQ(server.child.finish(), 0);
}

// {width, height} of a Base64 JPEG.
std::pair<int, int> jpeg_size(const std::string& base64) {
  auto bytes = util::base64_decode(base64).value();
  tjhandle tj = tjInitDecompress();
  int w = 0, h = 0, sub = 0, cs = 0;
  // Only the header is read, which is enough for the size; no pixels are decoded.
  tjDecompressHeader3(tj, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), &w, &h, &sub, &cs);
  tjDestroy(tj);
  return {w, h};
}

// Runs the server against a two-monitor screen: LEFT is 2560x1440 at the origin, RIGHT is 1280x720
// at 2560,0 and primary. Members are destroyed in reverse, so the child goes first and the X
// server last.
class ComputerUseMcpBodies : public ::testing::Test {
 protected:
  void SetUp() override {
    CU_REQUIRE_PROGRAMS("Xvfb", "xrandr");
    xvfb = std::make_unique<testing_support::Xvfb>("3840x1440x24");
    ASSERT_FALSE(xvfb->display().empty());
    cu_test::set_two_monitors(xvfb->display(), true);
    recorder = std::make_unique<cu_test::Recorder>(xvfb->display(), std::vector<std::string>{});
    ASSERT_TRUE(recorder->wait_ready());
    desk = std::make_unique<testing_support::HttpServer>(answer_200);
    // DISPLAY is set for the child only; the environment of the test process stays as it was.
    server = std::make_unique<Server>(std::map<std::string, std::string>{
        {"DISPLAY", xvfb->display()}, {"PALLIX_CU_CONTROL", desk->base_url()}, {"PALLIX_CU_TOKEN", "t"}});
    server->child.initialize();
    // The tool answers with JSON inside a text item, hence the second parse. Tests take display
    // ids from this answer by name and do not assume their values.
    auto listed = server->call("list_displays", std::nullopt);
    displays = ojson::parse(listed["result"]["content"][0]["text"].get<std::string>());
    for (auto& d : displays) ids[d["name"]] = d["id"];
  }
  std::unique_ptr<testing_support::Xvfb> xvfb;
  std::unique_ptr<cu_test::Recorder> recorder;
  std::unique_ptr<testing_support::HttpServer> desk;
  std::unique_ptr<Server> server;
  ojson displays;
  std::map<std::string, std::uint32_t> ids;
};

TEST_F(ComputerUseMcpBodies, ScreenshotsListAndPointer) {
  ASSERT_EQ(displays.size(), 2u);
  // The primary comes first in the list, although LEFT lies to its left.
  EXPECT_EQ(displays[0].dump(), ojson({{"id", ids["RIGHT"]}, {"name", "RIGHT"}, {"x", 2560}, {"y", 0},
                                       {"width", 1280}, {"height", 720}, {"scale", 1.0}, {"primary", true}})
                                    .dump());
  struct Shot {
    std::optional<std::string> name;
    std::string text;
    std::pair<int, int> size;
  };
  // LEFT is reduced to a longer edge of 1568, so its height is 1440 * 1568 / 2560 = 882. RIGHT is
  // below the limit and keeps its size. The row without a name sends no display_id and must give
  // the primary.
  const Shot shots[] = {
      {"LEFT", "Screenshot of display 'LEFT' (1568\u00d7882 px image; 2560\u00d71440 physical px, scale 1).", {1568, 882}},
      {"RIGHT", "Screenshot of display 'RIGHT' (1280\u00d7720 px image; 1280\u00d7720 physical px, scale 1).", {1280, 720}},
      {std::nullopt, "Screenshot of display 'RIGHT' (1280\u00d7720 px image; 1280\u00d7720 physical px, scale 1).",
       {1280, 720}},
  };
  for (auto& s : shots) {
    ojson args = ojson::object();
    if (s.name) args["display_id"] = ids[*s.name];
    auto answer = server->call("screenshot", args);
    auto& content = answer["result"]["content"];
    ASSERT_EQ(content.size(), 2u) << answer.dump().substr(0, 300);
    EXPECT_EQ(content[0]["mimeType"], "image/jpeg");
    EXPECT_EQ(jpeg_size(content[0]["data"]), s.size);
    EXPECT_EQ(content[1]["text"], s.text);
  }
  EXPECT_EQ(server->call("screenshot", ojson{{"display_id", 9}})["error"]["message"], "no display with id 9");

  auto moved = server->call("mouse_move", ojson{{"x", 100}, {"y", 50}, {"display_id", ids["RIGHT"]}});
  EXPECT_EQ(moved["result"]["content"].dump(), R"([{"type":"text","text":"Mouse moved to (2660, 50)."}])");
  desk->requests();
  auto posts_before = desk->requests().size();
  // An action answers with three items: its own text, the follow-up screenshot and a caption for
  // it.
  auto in_place = server->call("middle_click", ojson::object());
  auto& items = in_place["result"]["content"];
  ASSERT_EQ(items.size(), 3u);
  EXPECT_EQ(items[0]["text"], "Middle click \u00d71 done.");
  EXPECT_EQ(items[2]["text"], "Screen after the action (1280\u00d7720 px).");
  EXPECT_EQ(desk->requests().size(), posts_before) << "a click in place moves no cursor";
  auto dbl = server->call("double_click", ojson{{"x", 10}, {"y", 10}});
  EXPECT_EQ(dbl["result"]["content"][0]["text"], "Double click \u00d72 done.");
  // The bad id matters only to the screenshot after the typing. By then the text has been typed,
  // so the answer stays a result, with a note in place of the image and its caption.
  auto typed = server->call("type_text", ojson{{"text", "ab"}, {"display_id", 99}});
  auto& t = typed["result"]["content"];
  ASSERT_EQ(t.size(), 2u) << typed.dump();
  EXPECT_EQ(t[0]["text"], "Typed 2 chars.");
  EXPECT_EQ(t[1]["text"], "(follow-up screenshot failed: no display with id 99)");
}

TEST_F(ComputerUseMcpBodies, Sequences) {
  // With screenshot_after false the answer is a single text item that numbers the steps. The move
  // goes to the primary, so 5,6 becomes 2565,6.
  auto quiet = server->call(
      "sequence", ojson::parse(R"({"screenshot_after":false,"actions":[{"type":"mouse_move","x":5,"y":6},)"
                               R"({"type":"wait","ms":1},{"type":"key","key":"tab"}]})"));
  EXPECT_EQ(quiet["result"]["content"].dump(),
            ojson::array({{{"type", "text"},
                           {"text", "Executed 3 actions:\n1. Mouse moved to (2565, 6).\n2. Waited 1 ms.\n3. "
                                    "Pressed tab."}}})
                .dump());
  // Drops the events of the first sequence so that the presses counted below belong to the failing
  // one.
  recorder->clear();
  auto failing = server->call(
      "sequence", ojson::parse(R"({"actions":[{"type":"left_click","x":20,"y":20},{"type":"key","key":"ctrl+foo"},)"
                               R"({"type":"left_click","x":40,"y":40}]})"));
  // The error names the failing step and lists the steps done before it, since their effects on
  // the screen remain.
  auto message = failing["error"]["message"].get<std::string>();
  EXPECT_EQ(message.rfind("step 2 failed: ", 0), 0u) << message;
  EXPECT_NE(message.find("\ncompleted steps:\n1. Left click \u00d71 done."), std::string::npos) << message;
  auto presses = cu_test::only(recorder->wait([](auto& e) { return cu_test::only(e, "release").size() >= 1; }),
                               "press");
  EXPECT_EQ(presses.size(), 1u) << "no third step";
  // A scroll step scrolls where the pointer is, not where an earlier scroll hovered.
  server->call("scroll", ojson{{"x", 300}, {"y", 300}, {"delta_y", 1}, {"display_id", ids["LEFT"]}});
  server->call("mouse_move", ojson{{"x", 10}, {"y", 10}, {"display_id", ids["RIGHT"]}});
  // The scroll on LEFT also pressed a wheel button; left in the recorder, it would be taken for
  // the press of the step below.
  recorder->clear();
  server->call("sequence", ojson::parse(R"({"screenshot_after":false,"actions":[{"type":"scroll","delta_x":0,"delta_y":1}]})"));
  auto wheel = cu_test::only(recorder->wait([](auto& e) { return cu_test::only(e, "press").size() >= 1; }),
                             "press");
  ASSERT_FALSE(wheel.empty());
  // The pointer was put at 10,10 on RIGHT, which is 2570,10 on the whole screen.
  EXPECT_EQ(wheel[0]["x"], 2570);
  EXPECT_EQ(wheel[0]["y"], 10);
}

// The one slow test: the wait is capped, and its screenshot is the primary's
// even after tools aimed at another display.
TEST_F(ComputerUseMcpBodies, WaitIsCappedAndShowsThePrimary) {
  server->call("mouse_move", ojson{{"x", 1}, {"y", 1}, {"display_id", ids["LEFT"]}});
  auto waited = server->call("wait", ojson{{"ms", 60000}});
  auto& items = waited["result"]["content"];
  ASSERT_EQ(items.size(), 3u) << waited.dump().substr(0, 300);
  EXPECT_EQ(items[0]["text"], "Waited 10000 ms.");
  // The size tells the displays apart: a screenshot of LEFT, where the pointer is, would be
  // 1568x882.
  EXPECT_EQ(jpeg_size(items[1]["data"]), std::make_pair(1280, 720));
}

// The MCP SDK's client over its stdio transport: the SDK's schema checks pass
// on the listing, an image result and a parse failure.
TEST_F(ComputerUseMcpBodies, TheSdkClientTalksToTheServer) {
  MCP_REQUIRE_SDK();
  // The SDK client is given the command line and starts a server of its own from it, with this
  // separate home. From the fixture it uses the X server.
  testing_support::ScratchDir sdk_home("cu-mcp-sdk-home");
  auto env = memory_mcp_test::home_env(sdk_home.path());
  env["DISPLAY"] = xvfb->display();
  auto run = memory_mcp_test::run_sdk_client("mcp_sdk_computer_client.mjs", {ORVANE_DESK_EXE, "--computer-use-mcp"}, env);
  ASSERT_TRUE(run) << run.error();
  auto& seen = *run;
  EXPECT_EQ(seen["server"].dump(), R"({"name":"pallix-computer","version":"0.2.0"})");
  EXPECT_EQ(seen["capabilities"].dump(), R"({"tools":{}})");
  EXPECT_EQ(seen["instructionsLength"], 1168);
  // The names are compared as an array, so the client must see them in the same order as tool_list
  // gives them.
  std::vector<std::string> names;
  for (auto& t : cum::tool_list()) names.push_back(t["name"]);
  EXPECT_EQ(seen["tools"], ojson(names));
  // No cursor means that the client got the whole list in one page.
  EXPECT_EQ(seen["nextCursor"], nullptr);
  auto& shot = seen["screenshot"];
  EXPECT_EQ(shot["kinds"].dump(), R"(["image","text"])");
  EXPECT_EQ(shot["mimeType"], "image/jpeg");
  EXPECT_GT(shot["bytes"].get<int>(), 0);
  EXPECT_EQ(shot["text"], "Screenshot of display 'RIGHT' (1280\u00d7720 px image; 1280\u00d7720 physical px, scale 1).");
  EXPECT_EQ(shot["isError"], false);
  // The parse failure reaches the client as an ordinary result with isError set and not as a
  // protocol error.
  EXPECT_EQ(seen["bad"].dump(),
            ojson({{"text", "failed to deserialize parameters: invalid type: string \"soon\", expected u64"},
                   {"isError", true}})
                .dump());
}

// Servers started without a display number neither lock nor skip a killed
// server's number, so the test support must keep it: a client of the dead
// display that reconnects would otherwise reach the next test's server.
TEST(TestXvfb, AKilledServersDisplayIsNotHandedOutAgain) {
  CU_REQUIRE_PROGRAMS("Xvfb");
  testing_support::Xvfb killed("64x64x24");
  ASSERT_FALSE(killed.display().empty());
  killed.kill();
  // The killed object is still in scope here, so this checks the number while its old holder
  // exists.
  testing_support::Xvfb next("64x64x24");
  ASSERT_FALSE(next.display().empty());
  EXPECT_NE(next.display(), killed.display());
}

TEST_F(ComputerUseMcpBodies, ServesOnWhenTheDisplayDies) {
  xvfb->kill();
  // Losing the display fails the call, not the process: the error comes from the monitor lookup,
  // and the server still ends with 0 once its input closes.
  auto answer = server->call("screenshot", ojson::object());
  EXPECT_EQ(answer["error"]["code"], -32603);
  EXPECT_EQ(answer["error"]["message"].get<std::string>().rfind("list monitors: ", 0), 0u) << answer.dump();
  EXPECT_EQ(server->child.finish(), 0);
}

// ---- the displays users have ----

struct ScreenSize {
  std::uint32_t width, height;      // the X screen
  std::uint32_t shot_w, shot_h;     // its screenshot: longer edge at most 1568
};

// Sizes that made the old resize abort, the common ones that did not, odd
// widths and heights, portrait screens and strips one pixel across.
const ScreenSize kScreenSizes[] = {
    {1920, 1080, 1568, 882}, {1920, 1200, 1568, 980},  {2048, 1152, 1568, 882}, {1919, 1080, 1568, 882},
    {1921, 1080, 1568, 882}, {1900, 1000, 1568, 825},  {2200, 1240, 1568, 884}, {1280, 720, 1280, 720},
    {1366, 768, 1366, 768},  {1440, 900, 1440, 900},   {1600, 900, 1568, 882},  {1680, 1050, 1568, 980},
    {2560, 1440, 1568, 882}, {3840, 2160, 1568, 882},  {1921, 1081, 1568, 882}, {2561, 1441, 1568, 882},
    {1367, 769, 1367, 769},  {3440, 1440, 1568, 656},  {1569, 1569, 1568, 1568}, {1080, 1920, 882, 1568},
    {1200, 1920, 980, 1568}, {1440, 2560, 882, 1568},  {2160, 3840, 882, 1568}, {1081, 1921, 882, 1568},
    {3000, 1, 1568, 1},      {1, 3000, 1, 1568},
};

// A width and height of 0 mean that the image could not be decoded. The pixels are three bytes
// each, row by row from the top with no padding.
struct DecodedShot {
  int width = 0, height = 0;
  std::vector<unsigned char> rgb;
};

DecodedShot decode_shot(const std::string& base64) {
  DecodedShot out;
  auto bytes = util::base64_decode(base64);
  if (!bytes) return out;
  tjhandle tj = tjInitDecompress();
  int sub = 0, cs = 0;
  auto* data = reinterpret_cast<const unsigned char*>(bytes->data());
  if (tjDecompressHeader3(tj, data, bytes->size(), &out.width, &out.height, &sub, &cs) == 0) {
    out.rgb.resize(std::size_t(out.width) * out.height * 3);
    // The pitch of 0 tells TurboJPEG that rows are packed without gaps, which the index
    // computation in check_image relies on. A failure here resets the size, so callers see one
    // sign for every kind of failure.
    if (tjDecompress2(tj, data, bytes->size(), out.rgb.data(), out.width, 0, out.height, TJPF_RGB, 0) != 0)
      out.width = out.height = 0;
  }
  tjDestroy(tj);
  return out;
}

// Has no set-up of its own; the test body starts an X server of the size it is given.
class ComputerUseScreenSizes : public ::testing::TestWithParam<ScreenSize> {};

// The left half of the screen red, the right half blue: a screenshot and a
// click's follow-up come back as JPEGs of the screenshot size that show both
// halves where they are, and the server is still there to end cleanly.
TEST_P(ComputerUseScreenSizes, ScreenshotsComeBackAndTheServerLives) {
  CU_REQUIRE_PROGRAMS("Xvfb");
  const auto size = GetParam();
  testing_support::Xvfb xvfb(fmt::format("{}x{}x24", size.width, size.height));
  ASSERT_FALSE(xvfb.display().empty()) << "Xvfb did not start";
  // For odd widths the right part takes the extra column: 1919 is split into 959 and 960, and no
  // column stays unpainted.
  const std::uint32_t half = size.width / 2;
  cu_test::Recorder painted(xvfb.display(), {fmt::format("0,0,{},{},ff0000", half, size.height),
                                             fmt::format("{},0,{},{},0000ff", half, size.width - half, size.height)});
  // The colours have to be on the screen before the first screenshot is taken.
  ASSERT_TRUE(painted.wait_ready());
  Server server({{"DISPLAY", xvfb.display()}});
  server.child.initialize();

  // A failed ASSERT inside this lambda leaves only the lambda; the test goes on with its next
  // step.
  auto check_image = [&](const ojson& item, const std::string& what) {
    EXPECT_EQ(item["mimeType"], "image/jpeg") << what;
    // An item without data gives an empty string, which does not decode to an image and so fails
    // the size check below.
    auto shot = decode_shot(item.value("data", ""));
    ASSERT_EQ(shot.width, int(size.shot_w)) << what;
    ASSERT_EQ(shot.height, int(size.shot_h)) << what;
    // A strip one pixel wide has no two halves to tell apart, so only its size is checked.
    if (size.shot_w < 8) return;
    const int y = shot.height / 2;
    // The samples lie at a quarter and three quarters of the width, for example 392 and 1176 of
    // 1568, well away from the seam, where scaling and JPEG compression mix the two colours.
    for (auto [x, want] : {std::pair{shot.width / 4, std::array{255, 0, 0}}, std::pair{shot.width * 3 / 4, std::array{0, 0, 255}}}) {
      const unsigned char* p = &shot.rgb[(std::size_t(y) * shot.width + x) * 3];
      // JPEG is lossy, so each channel may be off by up to 16.
      for (int c = 0; c < 3; ++c) EXPECT_NEAR(p[c], want[c], 16) << what << " at (" << x << ", " << y << ") channel " << c;
    }
  };
  auto answer = server.call("screenshot", ojson::object());
  auto& content = answer["result"]["content"];
  ASSERT_EQ(content.size(), 2u) << answer.dump().substr(0, 300) << server.child.stderr_text();
  check_image(content[0], "screenshot");
  EXPECT_EQ(content[1]["text"], fmt::format("Screenshot of display 'screen' ({}\u00d7{} px image; {}\u00d7{} physical px, "
                                            "scale 1).",
                                            size.shot_w, size.shot_h, size.width, size.height));
  // The coordinates are screenshot pixels, hence the centre is taken from the screenshot's size
  // and not from the screen's.
  auto clicked = server.call("left_click", ojson{{"x", size.shot_w / 2}, {"y", size.shot_h / 2}});
  auto& items = clicked["result"]["content"];
  ASSERT_EQ(items.size(), 3u) << clicked.dump().substr(0, 300) << server.child.stderr_text();
  check_image(items[1], "the click's follow-up");
  EXPECT_EQ(items[2]["text"], fmt::format("Screen after the action ({}\u00d7{} px).", size.shot_w, size.shot_h));
  // A child that had aborted on the way would not return 0 here, and its stderr is added to the
  // message.
  EXPECT_EQ(server.child.finish(), 0) << server.child.stderr_text();
}

// The size becomes part of the test name, as in 1920x1080. GoogleTest requires these names to be
// unique and made of letters, digits and underscores, so a size may appear only once in the table
// and the separator is a plain x.
INSTANTIATE_TEST_SUITE_P(Displays, ComputerUseScreenSizes, ::testing::ValuesIn(kScreenSizes),
                         [](const ::testing::TestParamInfo<ScreenSize>& info) {
                           return fmt::format("{}x{}", info.param.width, info.param.height);
                         });

// Quick screenshot calls one after the other on one server, as an agent makes
// them: the server opens one connection a call, and a connection the X server
// refuses is tried again, so none of them fails.
TEST(ComputerUseMcpProcess, ABurstOfScreenshotsMeetsNoRefusal) {
  CU_REQUIRE_PROGRAMS("Xvfb");
  testing_support::Xvfb xvfb("1280x720x24");
  ASSERT_FALSE(xvfb.display().empty()) << "Xvfb did not start";
  Server server({{"DISPLAY", xvfb.display()}});
  server.child.initialize();
  // Failures are grouped by the first 200 characters of the answer, so many equal ones are
  // reported as one text with a count.
  std::map<std::string, int> failures;
  for (int i = 0; i < 200; ++i) {
    auto answer = server.call("screenshot", ojson::object());
    // In an error answer there is no result; operator[] then adds null members instead of
    // throwing, and null has size 0, so the call is counted as failed.
    if (answer["result"]["content"].size() != 2) ++failures[answer.dump().substr(0, 200)];
  }
  EXPECT_TRUE(failures.empty()) << ojson(failures).dump();
  EXPECT_EQ(server.child.finish(), 0) << server.child.stderr_text();
}

// Every call opens one connection to the X server, however many steps it
// has: its display lookups, its input, its follow-up capture share it. The
// server is reached through a relay that counts the connections it takes.
TEST(ComputerUseMcpProcess, EachCallOpensOneConnection) {
  CU_REQUIRE_PROGRAMS("Xvfb");
  testing_support::Xvfb xvfb("1280x720x24");
  ASSERT_FALSE(xvfb.display().empty()) << "Xvfb did not start";
  cu_test::RefusingXServer relay(xvfb.display(), 0);
  // The child knows only the relay's display, so the connections it opens to that display are
  // counted.
  Server server({{"DISPLAY", relay.display()}});
  server.child.initialize();
  struct Row {
    std::string tool;
    ojson arguments;
    // Checked along with the connection count, so a call that stopped early after a single
    // connection does not pass.
    std::size_t items;
  };
  // A sequence that does not mention screenshot_after takes the screenshot, so it has three items
  // like a single action. Its steps mix pointer and keyboard input to show that both share the
  // connection.
  const Row rows[] = {
      {"screenshot", ojson::object(), 2},
      {"list_displays", ojson::object(), 1},
      {"left_click", ojson{{"x", 10}, {"y", 20}}, 3},
      {"drag", ojson{{"from_x", 10}, {"from_y", 20}, {"to_x", 30}, {"to_y", 40}}, 3},
      {"type_text", ojson{{"text", "ab"}}, 3},
      {"sequence",
       ojson::parse(R"({"actions":[{"type":"mouse_move","x":5,"y":6},{"type":"key","key":"tab"},)"
                    R"({"type":"left_click","x":7,"y":8}]})"),
       3},
  };
  for (auto& row : rows) {
    // Taking the difference for each call keeps connections from earlier rows out of the count.
    const int before = relay.accepted();
    auto answer = server.call(row.tool, row.arguments);
    EXPECT_EQ(answer["result"]["content"].size(), row.items) << row.tool << ": " << answer.dump().substr(0, 300);
    EXPECT_EQ(relay.accepted() - before, 1) << row.tool;
  }
  EXPECT_EQ(server.child.finish(), 0) << server.child.stderr_text();
}

}  // namespace cu_mcp_test
