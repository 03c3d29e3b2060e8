// Images of pi-family transcripts: inline data and blobs of the agent folder.
#include <optional>
#include <string>

#include <gtest/gtest.h>
#include <simdjson.h>

#include "engine/agents/pi_family/auth.hpp"
#include "platform/env.hpp"
#include "support/temp_home.hpp"
#include "util/base64.hpp"

namespace {

namespace fs = std::filesystem;
namespace pfa = engine::pi_family_auth;
using testing_support::ScratchDir;
using testing_support::write_file;

// Points the agent folder variable at a scratch folder with an empty blobs folder for as long as
// the object lives. A test must create it before it writes a blob.
struct AgentDir {
  ScratchDir dir{"pi-agent"};
  AgentDir() {
    fs::create_directories(dir.path() / "blobs");
    platform::env::set("PI_CODING_AGENT_DIR", dir.path().string());
  }
  ~AgentDir() { platform::env::reset("PI_CODING_AGENT_DIR"); }
};

// The parsed element refers to memory of the parser, which therefore has to live through the call;
// the result is a string of its own. Text that is not valid JSON makes value() throw.
std::optional<std::string> url_of(const std::string& block, std::string_view engine = "pi") {
  simdjson::dom::parser parser;
  return pfa::pi_family_image_data_url(engine, parser.parse(block).value());
}

// 64 lower-case hex digits, used as the blob's file name. It is not the real SHA-256 of the
// contents written below, so these tests rest on lookup by name, not on a check of the contents.
const std::string digest = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

TEST(PiFamilyImages, InlineAndReferencedBlobs) {
  AgentDir agent;
  // Inline data needs no disk and defaults to PNG.
  EXPECT_EQ(url_of(R"({"type":"image","data":"QUJD"})"), "data:image/png;base64,QUJD");
  EXPECT_EQ(url_of(R"({"type":"image","data":"QUJD","mimeType":"image/gif"})"), "data:image/gif;base64,QUJD");
  struct Case {
    const char* name;
    std::string block;
    std::optional<std::string> want;
  };
  // The bytes ABC are QUJD in base64, so the blob and the inline image above give the same URL.
  write_file(agent.dir / ("blobs/" + digest), "ABC");
  std::string jpg(digest);
  // Another first digit makes a new name, so no file without an extension exists for it and the
  // image can be found just through its .jpg name.
  jpg[0] = 'f';
  write_file(agent.dir / ("blobs/" + jpg + ".jpg"), "jpeg bytes");
  std::string jpeg(digest);
  jpeg[0] = 'e';
  write_file(agent.dir / ("blobs/" + jpeg + ".jpeg"), "jpeg bytes");
  std::string upper = digest;
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // An empty want means no URL at all. The upper-case and 63-digit references break the form of a
  // digest, while the one of 64 letters a has the right form but no file.
  Case cases[] = {
      {"digest alone", R"({"type":"image","data":"blob:sha256:)" + digest + R"("})", "data:image/png;base64,QUJD"},
      {"media type from the block", R"({"type":"image","mimeType":"image/webp","data":"blob:sha256:)" + digest + R"("})",
       "data:image/webp;base64,QUJD"},
      {"jpeg stored as .jpg", R"({"type":"image","mimeType":"image/jpeg","data":"blob:sha256:)" + jpg + R"("})",
       "data:image/jpeg;base64," + util::base64_encode("jpeg bytes")},
      {"jpeg stored as .jpeg is not found",
       R"({"type":"image","mimeType":"image/jpeg","data":"blob:sha256:)" + jpeg + R"("})", std::nullopt},
      {"upper-case digest", R"({"type":"image","data":"blob:sha256:)" + upper + R"("})", std::nullopt},
      {"63 digits", R"({"type":"image","data":"blob:sha256:)" + digest.substr(1) + R"("})", std::nullopt},
      {"missing blob", R"({"type":"image","data":"blob:sha256:)" + std::string(64, 'a') + R"("})", std::nullopt},
      {"empty data", R"({"type":"image","data":""})", std::nullopt},
      {"not an image", R"({"type":"text","data":"QUJD"})", std::nullopt},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(url_of(c.block), c.want);
  }
  // The variable serves oh-my-pi too; any other engine has no agent folder.
  EXPECT_TRUE(url_of(R"({"type":"image","data":"blob:sha256:)" + digest + R"("})", "omp"));
  // The blob exists and the variable is set, so the engine name alone causes the refusal.
  EXPECT_FALSE(url_of(R"({"type":"image","data":"blob:sha256:)" + digest + R"("})", "kimi"));
}

TEST(PiFamilyImages, EightMebibytesAndOneMore) {
  AgentDir agent;
  // Exactly the limit is still accepted, which makes the limit inclusive; the one byte added below
  // must turn the same blob into no URL.
  std::string bytes(pfa::max_image_blob_bytes, '\x7f');
  write_file(agent.dir / ("blobs/" + digest), bytes);
  auto url = url_of(R"({"type":"image","data":"blob:sha256:)" + digest + R"("})");
  ASSERT_TRUE(url);
  EXPECT_EQ(*url, "data:image/png;base64," + util::base64_encode(bytes));
  write_file(agent.dir / ("blobs/" + digest), bytes + "x");
  EXPECT_FALSE(url_of(R"({"type":"image","data":"blob:sha256:)" + digest + R"("})"));
}

TEST(PiFamilyImages, AgentHome) {
  // Sets the variable by hand instead of using AgentDir, since the test compares paths and needs
  // no folder on disk. It must therefore reset the variable itself at the end.
  platform::env::set("PI_CODING_AGENT_DIR", "");
  fs::path home = platform::env::home_dir();
  EXPECT_EQ(pfa::agent_home("pi").value(), home / ".pi/agent");
  EXPECT_EQ(pfa::agent_home("omp").value(), home / ".omp/agent");
  platform::env::set("PI_CODING_AGENT_DIR", "~/x");
  EXPECT_EQ(pfa::agent_home("omp").value(), fs::path("~/x"));  // taken unchanged
  // The variable still holds a folder here, and the engine is refused all the same.
  EXPECT_EQ(pfa::agent_home("codex").error(), "[PI_FAMILY_AUTH_ENGINE] unsupported engine: codex");
  platform::env::reset("PI_CODING_AGENT_DIR");
}

}  // namespace
