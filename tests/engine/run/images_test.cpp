// Image references: the data URL and file forms, the confinement rule and the
// message forms built from them.
#include "engine/run/images.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/paths.hpp"
#include "engine/agents/kimi/print_adapter.hpp"
#include "engine/agents/minimax/acp_session.hpp"
#include "support/temp_home.hpp"
#include "util/base64.hpp"

namespace fs = std::filesystem;
using testing_support::ScratchDir;
using testing_support::write_file;
namespace images = engine::images;
namespace kimi = engine::kimi;
namespace minimax_acp = engine::minimax_acp;

namespace {

// Folds success and failure into one string, so that a table row can hold either. A payload over
// 40 characters is shown by its length alone, which keeps the eleven-million-character cases
// readable when an expectation fails.
std::string outcome(const util::Result<images::LoadedImage>& r) {
  if (!r) return "error: " + r.error();
  return r->media_type + " | " + (r->data.size() > 40 ? std::to_string(r->data.size()) + " chars" : r->data);
}

}  // namespace

TEST(ImageReferences, DataUrlForms) {
  // The data URL cases never need this folder, so a path that need not exist will do.
  const fs::path ws = "/nowhere";
  const std::string max_payload(images::kMaxBase64Chars, 'A');  // 11,184,816 characters: a whole number of groups
  struct Case {
    std::string reference;
    std::string expected;
  };
  // QUJD is the base64 of ABC. A header without ;base64 falls back to image/png, while an empty or
  // non-image type before ;base64 is passed on as it stands. QR== fails because R is 17, binary
  // 010001, and its low four bits should be zero; QQ== is the proper form. The payload one
  // character too long is no whole number of groups either, yet the size error is expected, so
  // length must be checked before the base64 is.
  const Case cases[] = {
      {"  data:image/webp;base64,QUJD\n", "image/webp | QUJD"},
      {"data:image/jpeg,QUJD", "image/png | QUJD"},
      {"data:;base64,QUJD", " | QUJD"},
      {"data:text/plain;base64,QU JD\n", "text/plain | QUJD"},
      {"data:image/png;base64,Q\u3000U\u00a0JD", "image/png | QUJD"},  // Unicode white space removed
      {"data:image/png;base64", "error: malformed data url"},
      {"data:image/png;base64,   ", "error: empty data url payload"},
      {"data:image/png;base64,QR==", "error: invalid base64 payload"},  // non-zero trailing bits
      {"data:image/png;base64,QQ", "error: invalid base64 payload"},    // padding missing
      {"data:image/png;base64,QUJD=", "error: invalid base64 payload"},
      {"data:image/png;base64," + max_payload, "image/png | 11184816 chars"},
      {"data:image/png;base64," + max_payload + "A", "error: image data url exceeds 8MB"},
      {"   ", "error: empty image reference"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(outcome(images::load_image_reference(c.reference, ws)), c.expected) << c.reference.substr(0, 60);
}

// Builds one workspace with ordinary, linked, oversized and special files and a folder beside it,
// then compares the loaded image or the exact error text for each reference.
TEST(ImageReferences, FilesInsideTheWorkspaceOrThePastedFolderOnly) {
  ScratchDir dir("images");
  // Links in the scratch path itself are resolved first, so the links that matter are the ones
  // made below.
  const fs::path root = fs::canonical(dir.path());
  const fs::path ws = root / "ws";
  fs::create_directories(ws / "shots");
  fs::create_directories(root / "other");
  write_file(ws / "shots" / "a.png", "PNG");
  write_file(ws / "A.JPG", "JPG");
  // An extension with no type of its own is reported as image/png. The files hold a few letters of
  // text, so the type must come from the name and not from the content.
  write_file(ws / "pic.bmp", "BMP");
  write_file(ws / "v.svg", "<svg/>");
  write_file(root / "other" / "b.png", "OUT");
  // The name lies inside the workspace but the target does not, so a check on the unresolved path
  // would let it through.
  fs::create_symlink(root / "other" / "b.png", ws / "link.png");
  write_file(ws / "DATA:x.png", "ODD");
  // 8 MiB is 8,388,608 bytes, which takes 2,796,203 groups of three, the last one padded:
  // 11,184,812 characters. This file is the largest accepted and the next, one byte longer, is
  // refused.
  write_file(ws / "exact.png", std::string(images::kMaxImageBytes, 'x'));
  write_file(ws / "over.png", std::string(images::kMaxImageBytes + 1, 'x'));
  // Special files are judged by what the open finds, before any read waits or runs away.
  ASSERT_EQ(::mkfifo((ws / "pipe.png").c_str(), 0600), 0);
  write_file(ws / "sparse.png", "");
  // Grows the empty file to 2 GiB without writing the data, so the size limit is tried cheaply.
  fs::resize_file(ws / "sparse.png", std::uintmax_t(2) << 30);
  fs::create_symlink("/dev/zero", ws / "zero.png");
  const std::string b64_png = util::base64_encode("PNG");
  struct Case {
    std::string reference;
    std::string expected;
  };
  const std::string W = ws.string();
  // Error texts quote the path as joined, with ".." and links left in. A missing file fails at the
  // stat, but a missing folder fails earlier, when the parent is resolved, and so the message
  // names the parent.
  const Case cases[] = {
      {"shots/a.png", "image/png | " + b64_png},
      {"  " + W + "/shots/a.png  ", "image/png | " + b64_png},
      {"file://" + W + "/shots/a.png", "image/png | " + b64_png},
      {"file://file://" + W + "/shots/a.png", "image/png | " + b64_png},
      {"A.JPG", "image/jpeg | " + util::base64_encode("JPG")},
      {"pic.bmp", "image/png | " + util::base64_encode("BMP")},
      {"v.svg", "image/svg+xml | " + util::base64_encode("<svg/>")},
      {"DATA:x.png", "image/png | " + util::base64_encode("ODD")},  // not a data URL: a relative path
      {"exact.png", "image/png | 11184812 chars"},
      {"over.png", "error: image " + W + "/over.png exceeds 8MB"},
      {"pipe.png", "error: image " + W + "/pipe.png: not a regular file"},
      {"sparse.png", "error: image " + W + "/sparse.png exceeds 8MB"},
      {"zero.png", "error: image is outside the workspace and pasted-images sandbox: " + W + "/zero.png"},
      {"../other/b.png", "error: image is outside the workspace and pasted-images sandbox: " + W + "/../other/b.png"},
      {"link.png", "error: image is outside the workspace and pasted-images sandbox: " + W + "/link.png"},
      {"missing.png", "error: stat image " + W + "/missing.png: No such file or directory"},
      {"no/such/dir.png", "error: cannot resolve " + W + "/no/such: No such file or directory"},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome(images::load_image_reference(c.reference, ws)), c.expected) << c.reference;
  // A sibling folder whose name extends the workspace's is not inside it.
  fs::create_directories(root / "ws2");
  write_file(root / "ws2" / "c.png", "C");
  // A plain text comparison would find ".../ws" at the start of ".../ws2/c.png"; the check has to
  // compare whole path components.
  EXPECT_EQ(outcome(images::load_image_reference((root / "ws2" / "c.png").string(), ws)),
            "error: image is outside the workspace and pasted-images sandbox: " + (root / "ws2" / "c.png").string());
}

// Mapping alone neither looks for the file nor confines it: /abs/a.png lies outside /w and is
// still returned. References without a path, data URLs and blanks, give nullopt.
TEST(ImageReferences, PathMapping) {
  const fs::path ws = "/w";
  EXPECT_EQ(images::image_path_from_reference(" file://file:///abs/a.png ", ws), fs::path("/abs/a.png"));
  EXPECT_EQ(images::image_path_from_reference("rel/a.png", ws), fs::path("/w/rel/a.png"));
  EXPECT_EQ(images::image_path_from_reference("data:image/png;base64,QUJD", ws), std::nullopt);
  EXPECT_EQ(images::image_path_from_reference(" \t", ws), std::nullopt);
}

TEST(ImageMessages, ClaudeGrokAndPromptAppendices) {
  ScratchDir dir("image-msg");
  const fs::path ws = fs::canonical(dir.path());
  write_file(ws / "a.png", "A");
  write_file(ws / "b.gif", "B");
  const std::vector<std::string> two{"a.png", "b.gif"};

  auto blocks = images::user_content_blocks("look", two, ws);
  ASSERT_TRUE(blocks) << blocks.error();
  // Comparing the whole text pins the key order as well as the block order: images in the order
  // given, then the prompt.
  EXPECT_EQ(*blocks,
            R"({"type":"user","message":{"role":"user","content":[)"
            R"({"type":"image","source":{"type":"base64","media_type":"image/png","data":"QQ=="}},)"
            R"({"type":"image","source":{"type":"base64","media_type":"image/gif","data":"Qg=="}},)"
            R"({"type":"text","text":"look"}]}})");
  // A blank prompt adds no text block, so the content array may end up empty.
  EXPECT_EQ(images::user_content_blocks("  ", {}, ws).value(),
            R"({"type":"user","message":{"role":"user","content":[]}})");
  // Here one blank reference fails the whole message, whereas read_image_attachment below skips
  // blanks.
  EXPECT_EQ(images::user_content_blocks("p", {"a.png", " "}, ws).error(), "empty image reference");
  EXPECT_EQ(images::user_content_blocks("p", {"../x.png"}, ws).error().rfind("image is outside", 0), 0u);

  auto grok = images::read_image_attachment(" ", {"a.png"}, ws);
  // Two layers are tested: the call succeeded, and it produced an attachment. The double
  // dereference below relies on both.
  ASSERT_TRUE(grok && *grok);
  // This form puts the text first and replaces a blank prompt with a stock request.
  EXPECT_EQ(**grok, R"([{"type":"text","text":"Please analyze the attached image(s)."},)"
                    R"({"type":"image","mimeType":"image/png","data":"QQ=="}])");
  EXPECT_EQ(images::read_image_attachment("hi", {"", "  "}, ws).value(), std::nullopt);
  EXPECT_EQ(images::read_image_attachment("hi", {"", "a.png"}, ws).value(),
            std::optional<std::string>(R"([{"type":"text","text":"hi"},{"type":"image","mimeType":"image/png","data":"QQ=="}])"));

  // Neither reference maps to a path, so the prompt comes back unchanged, without marker or list.
  EXPECT_EQ(kimi::kimi_image_prompt("p", {"data:image/png;base64,QUJD", " "}, ws), "p");
  EXPECT_EQ(kimi::kimi_image_prompt("p", {"a.png", "/abs/b.gif"}, "/w"),
            "p\n\n<!-- pallix:kimi-image-attachments -->\nThe user attached the following image file(s). "
            "You MUST call ReadMediaFile on each path below before answering any question about visual content.\n"
            "1. /w/a.png\n<image path=\"/w/a.png\"></image>\n2. /abs/b.gif\n<image path=\"/abs/b.gif\"></image>\n");
  EXPECT_EQ(minimax_acp::minimax_image_prompt("p", {"x.png"}, "/w"),
            "p\n\n<!-- pallix:minimax-image-attachments -->\nThe user attached the following image file(s). "
            "Read each path below with your file tools before answering any question about visual content.\n"
            "1. /w/x.png\n<image path=\"/w/x.png\"></image>\n");
}

TEST(PastedImages, SaveRefusesBeforeWriting) {
  // None of these reach the folder: every check comes before the write.
  struct Case {
    std::string data, ext, expected;
  };
  // The extension is trimmed and lower-cased before the check, as the error for " SVG " shows. The
  // first oversized payload is 11,184,820 characters of valid base64, so its length is the sole
  // reason to refuse it. The second passes the character limit but decodes to 8,388,612 bytes,
  // four over.
  const Case cases[] = {
      {"QUJD", "bmp", "unsupported image extension: bmp"},
      {"QUJD", " SVG ", "unsupported image extension: svg"},
      {"", "png", "empty image payload"},
      {" \n\t ", "png", "empty image payload"},
      {"QUJ", "png", "invalid base64 payload"},
      {std::string(images::kMaxBase64Chars + 4, 'A'), "png", "pasted image exceeds 8MB"},
      // 11,184,816 characters decode to more than 8 MiB: the byte limit holds too.
      {std::string(images::kMaxBase64Chars, 'A'), "png", "pasted image exceeds 8MB"},
  };
  for (const auto& c : cases) {
    // The call takes no folder, so a row that was accepted would write to wherever the function
    // keeps pasted images. Add only inputs that must be refused.
    auto r = images::save_pasted_image(c.data, c.ext);
    ASSERT_FALSE(r) << c.ext;
    EXPECT_EQ(r.error(), c.expected);
  }
}
