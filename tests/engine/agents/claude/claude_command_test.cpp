// The Claude Code turn command: the argument vector for each kind of request,
// its variables, the private MCP configuration file and the build failures.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "computer_use/mcp_entry.hpp"
#include "engine/agents/claude/adapter.hpp"
#include "engine/run/context_usage.hpp"
#include "engine/run/launch.hpp"
#include "memory/mcp_entry.hpp"
#include "platform/process.hpp"
#include "support/temp_home.hpp"
#include "util/base64.hpp"

namespace fs = std::filesystem;
using testing_support::ScratchDir;
using Args = std::vector<std::string>;

namespace {

// Expected vectors are compared position by position, so these arguments must come first and in
// this order in every turn command.
const Args kBase = {"-p", "--input-format", "stream-json", "--output-format", "stream-json", "--verbose",
                    "--include-partial-messages", "--permission-prompt-tool", "stdio"};

Args with_base(Args tail) {
  Args out = kBase;
  out.insert(out.end(), tail.begin(), tail.end());
  return out;
}

// This overload of read_symlink throws when the link is missing, so it can be called only while
// /proc is visible.
std::string own_exe() { return fs::read_symlink("/proc/self/exe").string(); }

}  // namespace

// Each case edits a fresh request, builds the command and compares the arguments, the variables
// and the first message. The expected arguments list only what follows the base ones.
TEST(ClaudeTurnCommand, ArgumentVectorPerRequest) {
  ScratchDir dir("claude-cmd");
  const fs::path ws = dir / "ws";
  fs::create_directories(ws);
  struct Case {
    std::string label;
    std::function<void(engine::LaunchRequest&)> edit;
    Args expected;  // after the base arguments; "<mcp>" stands for the staged file
    std::map<std::string, std::string> env;
  };
  // Auto is what a request without a mode gets, and "Auto" with a capital leads to the same
  // arguments.
  const Args auto_tail = {"--permission-mode", "acceptEdits", "--allowedTools", "WebSearch", "WebFetch"};
  auto plus_auto = [&](Args more) {
    Args out = auto_tail;
    out.insert(out.end(), more.begin(), more.end());
    return out;
  };
  // Two groups are worth tracing. Effort "low" sets no thinking budget, "medium" to "max" raise it
  // from 16384 to 262144, and "ultra" shares the top value; the unknown "High" is passed on
  // unchanged without a budget. Of the five granted roots, the first is trimmed to "/data/my dir",
  // the second is then a duplicate, the third is the workspace and the fourth is empty, so two
  // --add-dir pairs remain.
  const std::vector<Case> cases = {
      {"no options", [](auto&) {}, auto_tail, {}},
      {"Auto capitalised", [](auto& r) { r.permission_mode = "Auto"; }, auto_tail, {}},
      {"bypass", [](auto& r) { r.permission_mode = "bypass"; }, {"--dangerously-skip-permissions"}, {}},
      {"manual", [](auto& r) { r.permission_mode = "manual"; }, {"--permission-mode", "default"}, {}},
      {"plan", [](auto& r) { r.permission_mode = "plan"; }, {"--permission-mode", "plan"}, {}},
      {"allowed Read and Bash",
       [](auto& r) {
         // An allow list overrides the mode: bypass is requested, yet plan is expected. The
         // guarded tools are Bash, Edit, Write, NotebookEdit and Task, and those not allowed are
         // listed as disallowed, here all but Bash. In the next case all five are allowed, and
         // --disallowedTools stays with no values after it.
         r.permission_mode = "bypass";
         r.allowed_tools = std::vector<std::string>{"Read", "Bash"};
       },
       {"--permission-mode", "plan", "--allowedTools", "Read", "Bash", "--disallowedTools", "Edit", "Write",
        "NotebookEdit", "Task"},
       {}},
      {"all five guarded allowed",
       [](auto& r) { r.allowed_tools = std::vector<std::string>{"Task", "NotebookEdit", "Write", "Edit", "Bash"}; },
       {"--permission-mode", "plan", "--allowedTools", "Task", "NotebookEdit", "Write", "Edit", "Bash",
        "--disallowedTools"},
       {}},
      {"computer use and memory in plan mode",
       [](auto& r) {
         // Both servers share one configuration file, and each is allowed by its server name
         // behind the mcp__ prefix, even in plan mode.
         r.permission_mode = "plan";
         r.computer_use = true;
         r.memory_bot = "bot-7";
       },
       {"--permission-mode", "plan", "--mcp-config", "<mcp>", "--allowedTools", "mcp__pallix-computer",
        "mcp__pallix-memory"},
       {}},
      {"effort low", [](auto& r) { r.effort = "low"; }, plus_auto({"--effort", "low"}),
       {{"CLAUDE_CODE_EFFORT_LEVEL", "low"}}},
      {"effort medium", [](auto& r) { r.effort = "medium"; }, plus_auto({"--effort", "medium"}),
       {{"CLAUDE_CODE_EFFORT_LEVEL", "medium"}, {"MAX_THINKING_TOKENS", "16384"}}},
      {"effort high", [](auto& r) { r.effort = "high"; }, plus_auto({"--effort", "high"}),
       {{"CLAUDE_CODE_EFFORT_LEVEL", "high"}, {"MAX_THINKING_TOKENS", "65536"}}},
      {"effort xhigh", [](auto& r) { r.effort = "xhigh"; }, plus_auto({"--effort", "xhigh"}),
       {{"CLAUDE_CODE_EFFORT_LEVEL", "xhigh"}, {"MAX_THINKING_TOKENS", "131072"}}},
      {"effort max", [](auto& r) { r.effort = "max"; }, plus_auto({"--effort", "max"}),
       {{"CLAUDE_CODE_EFFORT_LEVEL", "max"}, {"MAX_THINKING_TOKENS", "262144"}}},
      {"effort ultra", [](auto& r) { r.effort = "ultra"; }, plus_auto({"--effort", "ultra"}),
       {{"CLAUDE_CODE_EFFORT_LEVEL", "ultra"}, {"MAX_THINKING_TOKENS", "262144"}}},
      {"effort unknown", [](auto& r) { r.effort = "High"; }, plus_auto({"--effort", "High"}),
       {{"CLAUDE_CODE_EFFORT_LEVEL", "High"}}},
      {"granted roots",
       [&](auto& r) { r.additional_dirs = {"  /data/my dir  ", "/data/my dir", ws.string(), "", "/other"}; },
       plus_auto({"--add-dir", "/data/my dir", "--add-dir", "/other"}),
       {}},
      {"model and resume",
       [](auto& r) {
         // The model and the resumed session come after the permission arguments, in that order.
         r.model = "opus";
         r.session_id = "sess-1";
       },
       plus_auto({"--model", "opus", "--resume", "sess-1"}),
       {}},
  };
  for (const auto& c : cases) {
    engine::LaunchRequest request;
    // The common fields are set before the edit, so a case can still replace them.
    request.workspace = ws;
    request.prompt = "hello";
    c.edit(request);
    auto built = engine::claude::turn_command(request, "/usr/bin/claude", dir / "staging");
    ASSERT_TRUE(built) << c.label << ": " << built.error();
    EXPECT_EQ(built->command.program, "/usr/bin/claude") << c.label;
    Args expected = with_base(c.expected);
    Args got = built->command.args;
    // The staged file has a different path in each build, so it is replaced by the marker before
    // comparing. A build that staged nothing has no front element to look at.
    for (auto& a : got)
      if (!built->staging_paths.empty() && a == built->staging_paths.front().string()) a = "<mcp>";
    EXPECT_EQ(got, expected) << c.label;
    // A command without an environment counts as one with no variables, so cases with an empty map
    // accept either form.
    EXPECT_EQ(built->command.env.value_or(platform::env::Environment{}),
              platform::env::Environment(c.env.begin(), c.env.end()))
        << c.label;
    // The prompt travels on stdin, not in the arguments, and stdin stays open after it. No session
    // id is reported back, even in the resume case, where the id appears only among the arguments.
    EXPECT_TRUE(built->keep_stdin_open);
    EXPECT_FALSE(built->session_id);
    EXPECT_EQ(*built->stdin_text,
              R"({"type":"user","message":{"role":"user","content":[{"type":"text","text":"hello"}]}})")
        << c.label;
  }
}

// The server configuration is written to a file only its owner can read, inside a folder only its
// owner can enter, and the command carries just the path.
TEST(ClaudeTurnCommand, McpConfigurationGoesThroughAPrivateFile) {
  ScratchDir dir("claude-mcp");
  engine::LaunchRequest request;
  request.workspace = dir.path();
  request.computer_use = true;
  request.memory_bot = "bot id";
  const fs::path staging = dir / "staging";
  auto built = engine::claude::turn_command(request, "/usr/bin/claude", staging);
  ASSERT_TRUE(built) << built.error();
  ASSERT_EQ(built->staging_paths.size(), 1u);
  const auto file = built->staging_paths.front();
  EXPECT_EQ(file.parent_path(), staging);
  struct stat st{};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  // st_mode also holds the file type, so the mask keeps the permission bits alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(staging.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  const std::string exe = own_exe();
  // The insertion order kept by ordered_json makes the comparison of dumps below cover key order
  // too. The bot id contains a space and must still arrive as a single argument.
  const nlohmann::ordered_json expected = {
      {"mcpServers",
       {{"pallix-computer", {{"command", exe}, {"args", {"--computer-use-mcp"}}}},
        {"pallix-memory", {{"command", exe}, {"args", {"--memory-mcp", "--bot-id", "bot id"}}}}}}};
  EXPECT_EQ(testing_support::read_file(file), expected.dump());
  // Other processes can usually read a command line, so none of the arguments may contain the
  // configuration itself.
  for (auto& a : built->command.args) EXPECT_EQ(a.find("mcpServers"), std::string::npos) << a;

  // A second build never reuses the first one's file.
  auto again = engine::claude::turn_command(request, "/usr/bin/claude", staging);
  ASSERT_TRUE(again);
  EXPECT_NE(again->staging_paths.front(), file);
}

// Follows the first message from an image without a prompt, through a blank prompt, to an image
// that cannot be read. The same request is reused, so each step builds on the fields left by the
// one before.
TEST(ClaudeTurnCommand, FirstMessageAndBuildFailures) {
  ScratchDir dir("claude-msg");
  // The expected error text contains this path, so symbolic links in the temporary folder's path
  // are resolved first.
  const fs::path ws = fs::canonical(dir.path());
  testing_support::write_file(ws / "a.png", "PNG");
  engine::LaunchRequest request;
  request.workspace = ws;
  // The name is relative and is looked up in the workspace. The file holds just the three letters
  // PNG, which encode to "UE5H", so the media type cannot come from the image's content. The
  // prompt is empty, so there is no text block.
  request.images = {"a.png"};
  auto with_image = engine::claude::turn_command(request, "/usr/bin/claude", dir / "staging");
  ASSERT_TRUE(with_image) << with_image.error();
  EXPECT_EQ(*with_image->stdin_text,
            R"({"type":"user","message":{"role":"user","content":[{"type":"image","source":{"type":"base64","media_type":"image/png","data":")" +
                util::base64_encode("PNG") + R"("}}]}})");

  request.images.clear();
  // A prompt of only whitespace adds no text block, and the build still succeeds with an empty
  // content list.
  request.prompt = "  \n ";
  auto blank = engine::claude::turn_command(request, "/usr/bin/claude", dir / "staging");
  ASSERT_TRUE(blank);
  EXPECT_EQ(*blank->stdin_text, R"({"type":"user","message":{"role":"user","content":[]}})");

  // An unreadable image ends the build, and the staged configuration goes with it.
  request.images = {"missing.png"};
  // Asking for memory makes the build need a staged file, so the failure has something to clean
  // up.
  request.memory_bot = "b";
  auto failed = engine::claude::turn_command(request, "/usr/bin/claude", dir / "staging");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "stat image " + (ws / "missing.png").string() + ": No such file or directory");
  // This holds only if the folder itself still exists: the staged file is removed, the folder
  // stays.
  EXPECT_TRUE(fs::is_empty(dir / "staging"));
}

TEST(McpEntries, MemoryAndComputerUseEntries) {
  auto bot = memory::mcp::memory_server_args_for_bot("alpha");
  ASSERT_TRUE(bot) << bot.error();
  EXPECT_EQ(bot->name, "pallix-memory");
  EXPECT_EQ(bot->command, own_exe());
  EXPECT_EQ(bot->args, (Args{"--memory-mcp", "--bot-id", "alpha"}));
  EXPECT_TRUE(bot->env.empty());
  // The server trims the id; the entry passes it as given.
  EXPECT_EQ(memory::mcp::memory_server_args_for_bot("  beta ")->args.back(), "  beta ");
  // Without a bot the entry has only the mode argument, with no --bot-id and no empty value.
  auto plain = memory::mcp::memory_server_args();
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->args, Args{"--memory-mcp"});
  EXPECT_TRUE(plain->env.empty());

  auto cu = computer_use::computer_server_entry();
  ASSERT_TRUE(cu) << cu.error();
  EXPECT_EQ(cu->name, "pallix-computer");
  EXPECT_EQ(cu->command, own_exe());
  EXPECT_EQ(cu->args, Args{"--computer-use-mcp"});
  EXPECT_TRUE(cu->env.empty());  // the cursor channel does not run here

  // The channel's variables come only with both values, address first.
  auto with_channel = computer_use::computer_server_entry_with("/bin/app", "http://127.0.0.1:9/", "tok");
  EXPECT_EQ(mcp_server::server_entry_json(with_channel).dump(),
            R"({"command":"/bin/app","args":["--computer-use-mcp"],)"
            R"("env":{"PALLIX_CU_CONTROL":"http://127.0.0.1:9/","PALLIX_CU_TOKEN":"tok"}})");
  // Either value alone is dropped, and the env key disappears with it instead of being written as
  // an empty object.
  for (auto& half : {computer_use::computer_server_entry_with("/bin/app", "http://127.0.0.1:9/", std::nullopt),
                     computer_use::computer_server_entry_with("/bin/app", std::nullopt, "tok")})
    EXPECT_EQ(mcp_server::server_entry_json(half).dump(), R"({"command":"/bin/app","args":["--computer-use-mcp"]})");
  // The variables are written in the order given, Z before A, not sorted. An empty argument list
  // is still written as [], unlike an empty env.
  mcp_server::InternalMcpServer ordered{"x", "/c", {}, {{"Z", "1"}, {"A", "2"}}};
  EXPECT_EQ(mcp_server::server_entry_json(ordered).dump(), R"({"command":"/c","args":[],"env":{"Z":"1","A":"2"}})");
}

// The result is a pair of tokens used and window size, or nothing when the window is not a
// positive integer; 0, -5, 200000.0 and the string "200000" all fail that test. Used tokens are
// the sum of four counters: 1 + 2 + 4 + 8 gives 15, and the 100 web searches are not counted. A
// counter that is not an integer is skipped, so 1.5 and "7" add nothing and 3 remains.
TEST(ContextUsage, PerModelEntry) {
  struct Case {
    const char* entry;
    std::optional<std::pair<std::int64_t, std::int64_t>> want;
  };
  const Case cases[] = {
      {R"({"contextWindow":200000,"inputTokens":1200})", std::pair<std::int64_t, std::int64_t>{1200, 200000}},
      {R"({"contextWindow":0,"inputTokens":1200})", std::nullopt},
      {R"({"inputTokens":1200})", std::nullopt},
      {R"({"contextWindow":-5})", std::nullopt},
      {R"({"contextWindow":200000.0,"inputTokens":1})", std::nullopt},
      {R"({"contextWindow":"200000"})", std::nullopt},
      {R"({"contextWindow":1000,"inputTokens":1,"outputTokens":2,"cacheReadInputTokens":4,"cacheCreationInputTokens":8,"webSearchRequests":100})",
       std::pair<std::int64_t, std::int64_t>{15, 1000}},
      {R"({"contextWindow":1000,"inputTokens":1.5,"outputTokens":"7","cacheReadInputTokens":3})",
       std::pair<std::int64_t, std::int64_t>{3, 1000}},
      {R"([1,2])", std::nullopt},
  };
  for (auto& c : cases) {
    // Both JSON types must give the same answer, whether or not the object keeps its key order.
    EXPECT_EQ(engine::models::context_usage(nlohmann::ordered_json::parse(c.entry)), c.want) << c.entry;
    EXPECT_EQ(engine::models::context_usage(nlohmann::json::parse(c.entry)), c.want) << c.entry;
  }
}

// Without /proc the program cannot name its own file: both entries, and a turn
// that needs one, fail with the entry's message before anything is staged.
TEST(ClaudeTurnCommandChild, DISABLED_EntriesFailWithoutTheOwnPath) {
  // The DISABLED_ prefix keeps this test out of ordinary runs. The test at the end of the file
  // starts it in a child process where /proc is empty, and this check stops it anywhere else.
  ASSERT_FALSE(fs::exists("/proc/self/exe"));
  const std::string cause = std::strerror(ENOENT);
  auto cu = computer_use::computer_server_entry();
  ASSERT_FALSE(cu);
  EXPECT_EQ(cu.error(), "resolve own exe for computer use: " + cause);
  auto mem = memory::mcp::memory_server_args_for_bot("b");
  ASSERT_FALSE(mem);
  EXPECT_EQ(mem.error(), "resolve own exe for memory: " + cause);
  EXPECT_EQ(memory::mcp::memory_server_args().error(), "resolve own exe for memory: " + cause);

  ScratchDir dir("claude-no-proc");
  engine::LaunchRequest request;
  request.workspace = dir.path();
  request.prompt = "hi";
  request.computer_use = true;
  request.memory_bot = "b";
  // With both servers requested, the computer use entry is the one whose error is reported.
  // Turning it off below lets the memory error through.
  auto both = engine::claude::turn_command(request, "/usr/bin/claude", dir / "staging");
  ASSERT_FALSE(both);
  EXPECT_EQ(both.error(), "resolve own exe for computer use: " + cause);
  request.computer_use = false;
  auto memory_only = engine::claude::turn_command(request, "/usr/bin/claude", dir / "staging");
  ASSERT_FALSE(memory_only);
  EXPECT_EQ(memory_only.error(), "resolve own exe for memory: " + cause);
  // The entries are resolved before any file is written, so not even the staging folder has been
  // created.
  EXPECT_FALSE(fs::exists(dir / "staging"));
}

// Runs this same test program again in a child whose /proc is covered by an empty tmpfs, selecting
// only the disabled test above. It is skipped without root or without the unshare tool.
TEST(ClaudeTurnCommand, EntriesFailWithoutTheOwnPath) {
  // A private mount namespace whose /proc is an empty folder.
  if (::geteuid() != 0) GTEST_SKIP() << "hiding /proc needs a mount namespace, which needs root";
  auto unshare = platform::process::find_program("unshare");
  if (!unshare) GTEST_SKIP() << "unshare is not installed";
  // The path has to be read here, because the child can no longer look it up once /proc is
  // covered.
  const std::string self = own_exe();
  // The leak checker reads /proc at exit, which the child has hidden.
  const std::string script = "mount -t tmpfs none /proc && ORVANE_NO_LEAK_CHECK=1 exec \"$0\" "
                             "--gtest_filter=ClaudeTurnCommandChild.DISABLED_EntriesFailWithoutTheOwnPath "
                             "--gtest_also_run_disabled_tests";
  platform::process::SpawnOptions o;
  o.program = *unshare;
  // Private propagation keeps the tmpfs mount from spreading to the parent's namespace. The
  // argument after the script becomes $0 in the shell, so the path needs no escaping inside the
  // script text. The script's exec then replaces the shell, and the exit status is that of the
  // test program.
  o.args = {"--mount", "--propagation", "private", "sh", "-c", script, self};
  o.stdout_mode = platform::process::Stdio::Pipe;
  o.stderr_mode = platform::process::Stdio::Pipe;
  auto run = platform::process::run_with_timeout(o, std::chrono::seconds(60));
  ASSERT_TRUE(run) << run.error();
  EXPECT_TRUE(run->status.success()) << run->stdout_text << run->stderr_text;
  // A filter that matches no test can also end in success, so the summary must show that one test
  // really ran and passed.
  EXPECT_NE(run->stdout_text.find("[  PASSED  ] 1 test"), std::string::npos) << run->stdout_text;
}
