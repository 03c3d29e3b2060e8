/*
 * Checks pet packages, each a folder with a pet.json manifest and a sprite sheet, from reading
 * through import, listing and fetching to removal. The tests write packages into a source folder,
 * load them there or import them into a separate pets folder, and compare exact error messages or
 * the resulting files. One sample picture, drawn and encoded once, serves nearly all of them, and
 * its known frame counts are the reference for decoding. Where a limit or a file kind is tested,
 * the answer must also come quickly, without reading the content.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "pets/pets.hpp"
#include "settings/store.hpp"
#include "sheet_fixtures.hpp"
#include "support/temp_home.hpp"
#include "util/base64.hpp"

namespace {

namespace fs = std::filesystem;
using pet_fixtures::Picture;
using testing_support::ScratchDir;

// One picture per process: cells drawn in rows 0 to 3 at chosen places.
//   row 0: every cell; row 1: only the fifth (index 4); row 2: none;
//   row 3: one pixel of alpha 1 in the bottom-right corner of the last cell.
const Picture& sample_picture() {
  // Built on first use and shared by the later tests, which only get a const reference.
  static const Picture p = [] {
    Picture q;
    for (int c = 0; c < 8; ++c) q.draw_cell(0, c);
    q.draw_cell(1, 4);
    // Cells are 192 x 208, so x = 1535 is the last column of pixels and y = 3 * 208 + 207 = 831
    // the last line of row 3. Alpha 1 is the faintest a drawn pixel can be.
    q.set_alpha(1535, 3 * 208 + 207, 1);
    return q;
  }();
  return p;
}
const std::string& sample_png() {
  static const std::string s = pet_fixtures::encode_png(sample_picture());
  return s;
}
// A row's count is the index of its last drawn cell plus one, and at least 1. Row 1 has only index
// 4 drawn and gives 5, the empty row 2 gives 1, and row 3 gives 8 for its single faint pixel. Gaps
// before the last drawn cell are counted.
constexpr std::array<std::uint32_t, 11> kSampleCounts = {8, 5, 1, 8, 1, 1, 1, 1, 1, 1, 1};

// Turns success into a visible text, so a load that should have failed shows up as "(passed)" in
// the comparison.
std::string load_error_of(const util::Result<pets::LoadedPackage>& r) { return r ? "(passed)" : r.error(); }

// scratch comes first because the two paths are built from it, and neither folder is created here.
// The member pets and the namespace pets can share a name: before "::" only namespaces and types
// are looked up, so pets::import_pet(pets, ...) means both.
class PetPackages : public ::testing::Test {
 protected:
  ScratchDir scratch{"pets"};
  fs::path pets = scratch.path() / "home" / "pets";
  fs::path source = scratch.path() / "src";

  // Writes a package under source and returns its folder. With a null sheet only the manifest is
  // written, and the test puts its own file, link or folder at the sheet's path.
  fs::path package(const std::string& id, const std::string& sheet_path, const std::string* sheet) {
    auto folder = source / id;
    pet_fixtures::write_package(folder, id, sheet_path, sheet);
    return folder;
  }
};

TEST(PetSheetPaths, RelativeFileInsideThePackage) {
  // An empty expectation means refused. Backslashes count as separators, though on Linux they are
  // ordinary file name characters: art\..\..\x.png has to be seen as climbing out of the package.
  // Drive letters are refused in either case, and "." because it names no file.
  const std::pair<std::string, std::string> cases[] = {
      {"../sheet.png", ""}, {"/sheet.png", ""}, {"C:sheet.png", ""}, {"c:\\sheet.png", ""}, {"", ""},
      {".", ""}, {"art\\..\\..\\x.png", ""}, {"\\\\server\\share\\x.png", ""},
      {"./art/sheet.png", "art/sheet.png"}, {"art\\sheet.png", "art/sheet.png"}, {"sheet.png", "sheet.png"},
      {"art//./sheet.png", "art/sheet.png"}, {"art/", "art"}, {"art/.", "art"},
  };
  for (const auto& [text, want] : cases) {
    auto got = pets::sheet_relative_path(text);
    EXPECT_EQ(got ? got->generic_string() : "", want) << text;
  }
}

TEST_F(PetPackages, ManifestRulesReportTheirMessages) {
  auto dir = package("cat", "sheet.png", &sample_png());
  auto rewrite = [&](nlohmann::ordered_json j) { std::ofstream(dir / "pet.json") << j.dump(); };
  auto base = nlohmann::ordered_json::parse(pet_fixtures::manifest_text("cat", "sheet.png"));
  struct Case {
    std::string key;
    nlohmann::ordered_json value;
    std::string message;
  };
  const Case cases[] = {
      {"id", "Cat", "invalid pet id: Cat"},
      {"id", std::string(65, 'c'), "invalid pet id: " + std::string(65, 'c')},
      {"displayName", " \t", "pet displayName must not be empty"},
      {"spriteVersionNumber", 1, "unsupported spriteVersionNumber 1; expected 2"},
      {"spritesheetPath", "../sheet.png", "spritesheetPath must be a relative file path inside the package"},
      {"spritesheetPath", "C:sheet.png", "spritesheetPath must be a relative file path inside the package"},
  };
  for (const auto& c : cases) {
    // Each case starts from the valid manifest and changes one key, so the message can only come
    // from that key.
    auto j = base;
    j[c.key] = c.value;
    rewrite(j);
    auto read = pets::read_manifest(dir);
    ASSERT_FALSE(read) << c.key;
    EXPECT_EQ(read.error(), c.message);
  }
  // One of the five keys twice fails the parse; other members are ignored.
  std::ofstream(dir / "pet.json") << R"({"id":"cat","id":"cat","displayName":"C","spriteVersionNumber":2,"spritesheetPath":"sheet.png"})";
  auto twice = pets::read_manifest(dir);
  ASSERT_FALSE(twice);
  // nlohmann::json::parse accepts repeated keys silently, so the reader has to look for them
  // itself. The text is written raw because a JSON object can't hold a key twice. Both values are
  // the same here: the repetition alone is the error.
  EXPECT_TRUE(twice.error().starts_with("parse " + (dir / "pet.json").string() + ": ")) << twice.error();
  EXPECT_NE(twice.error().find("duplicate field `id`"), std::string::npos) << twice.error();
  std::ofstream(dir / "pet.json") << R"({"id":"cat","displayName":"C","spriteVersionNumber":2,"spritesheetPath":"sheet.png","extra":[1]})";
  auto extra = pets::read_manifest(dir);
  ASSERT_TRUE(extra) << extra.error();
  // A manifest without a description is valid and reads as an empty one.
  EXPECT_EQ(extra->manifest.description, "");
}

TEST_F(PetPackages, SheetLinksAndKinds) {
  auto outside = scratch.path() / "outside.png";
  std::ofstream(outside, std::ios::binary) << sample_png();
  auto escaped = package("out", "sheet.png", nullptr);
  // The link's target is a valid sheet, so only its place outside the package can be the reason
  // for refusal. read_manifest already reports it, before any decoding.
  fs::create_symlink(outside, escaped / "sheet.png");
  auto read = pets::read_manifest(escaped);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error(), "spritesheetPath escapes the pet package");

  auto linked = package("in", "art/real.png", &sample_png());
  {
    // The package was written with art/real.png; the manifest is now pointed at a link to that
    // file.
    auto j = nlohmann::ordered_json::parse(pet_fixtures::manifest_text("in", "link.png"));
    std::ofstream(linked / "pet.json") << j.dump();
  }
  fs::create_symlink("art/real.png", linked / "link.png");
  auto inside = pets::load_package(linked);
  ASSERT_TRUE(inside) << inside.error();
  // The manifest keeps the resolved file, not the link.
  EXPECT_EQ(inside->manifest.sheet, fs::canonical(linked / "art" / "real.png"));

  auto folder = package("dir", "art", nullptr);
  // The path is well formed and stays inside the package, so the refusal rests on the kind of
  // thing found there.
  fs::create_directories(folder / "art");
  read = pets::read_manifest(folder);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error(), "spritesheet " + fs::canonical(folder / "art").string() + " is not a file");

  // A Windows-style path names the same file.
  auto windows = package("win", "art\\sheet.png", &sample_png());
  auto win = pets::load_package(windows);
  ASSERT_TRUE(win) << win.error();
  EXPECT_EQ(win->manifest.sheet, fs::canonical(windows / "art" / "sheet.png"));
}

TEST_F(PetPackages, SizeLimitsAreCheckedBeforeReading) {
  auto dir = package("cat", "sheet.png", &sample_png());
  auto manifest = dir / "pet.json";
  std::string text = pet_fixtures::manifest_text("cat", "sheet.png");
  // Trailing spaces are JSON whitespace, so the padded text still parses and only its length
  // matters: 1048576 bytes pass, one more fails.
  text.resize(pets::kMaxManifestBytes, ' ');
  std::ofstream(manifest, std::ios::binary) << text;
  EXPECT_TRUE(pets::read_manifest(dir)) << "exactly the limit";
  text.push_back(' ');
  std::ofstream(manifest, std::ios::binary) << text;
  auto over = pets::read_manifest(dir);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error(), "pet manifest " + manifest.string() + " exceeds 1048576 bytes");
  // Restores a small manifest; otherwise its size error would come before any check of the sheet.
  std::ofstream(manifest, std::ios::binary) << pet_fixtures::manifest_text("cat", "sheet.png");

  // Sparse: 64 MiB + 1 on disk costs nothing to make, and must not be read.
  auto sheet = dir / "sheet.png";
  fs::resize_file(sheet, pets::kMaxSheetBytes + 1);
  auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(load_error_of(pets::load_package(dir)),
            "spritesheet " + fs::canonical(sheet).string() + " exceeds 67108864 bytes");
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(1));

  // One line short of 11 rows * 208 = 2288. The size must match exactly.
  Picture short_one(1536, 2287);
  short_one.draw_cell(0, 0);
  std::ofstream(sheet, std::ios::binary | std::ios::trunc) << pet_fixtures::encode_png(short_one);
  EXPECT_EQ(load_error_of(pets::load_package(dir)), "v2 spritesheet must be 1536x2288, got 1536x2287");
  // A header alone claiming a huge picture: refused from the header, nothing decoded.
  std::ofstream(sheet, std::ios::binary | std::ios::trunc) << pet_fixtures::png_header_only(60000, 60000);
  // Decoded to four bytes a pixel, 60000 x 60000 would need 14.4 GB, so the size has to be judged
  // before memory is set aside.
  EXPECT_EQ(load_error_of(pets::load_package(dir)), "v2 spritesheet must be 1536x2288, got 60000x60000");

  // Half the file still has an intact header, so the size check passes and the failure comes from
  // decoding. The rest of the message is left open; only the prefix is compared.
  auto truncated = sample_png().substr(0, sample_png().size() / 2);
  std::ofstream(sheet, std::ios::binary | std::ios::trunc) << truncated;
  auto cut = load_error_of(pets::load_package(dir));
  EXPECT_TRUE(cut.starts_with("decode spritesheet " + fs::canonical(sheet).string() + ": ")) << cut;
}

TEST_F(PetPackages, ManifestsThatAreNotFilesAnswerAtOnce) {
  auto fifo_dir = package("fifo", "sheet.png", &sample_png());
  fs::remove(fifo_dir / "pet.json");
  // A plain open of a FIFO for reading waits until someone opens it for writing, and nobody does
  // here.
  ASSERT_EQ(::mkfifo((fifo_dir / "pet.json").c_str(), 0600), 0);
  auto zero_dir = package("zero", "sheet.png", &sample_png());
  fs::remove(zero_dir / "pet.json");
  // /dev/zero never ends, so reading to the end would never return. The link has to be judged by
  // what it points to.
  fs::create_symlink("/dev/zero", zero_dir / "pet.json");
  auto dangling_dir = package("gone", "sheet.png", &sample_png());
  fs::remove(dangling_dir / "pet.json");
  for (const auto& dir : {fifo_dir, zero_dir}) {
    auto started = std::chrono::steady_clock::now();
    auto read = pets::read_manifest(dir);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(1));
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error(), "pet manifest " + (dir / "pet.json").string() + " is not a file");
  }
  // Despite the name dangling_dir there is no link here; the manifest is simply gone, and the
  // error carries the system's text for a missing file.
  auto missing = pets::read_manifest(dangling_dir);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "stat " + (dangling_dir / "pet.json").string() + ": No such file or directory");
}

TEST_F(PetPackages, AlphaAndFrameCountsAcrossFormats) {
  const Picture& p = sample_picture();
  struct Case {
    std::string name;
    std::string bytes;
    std::string error;  // empty: passes with the sample's counts
  };
  const std::string no_alpha = "v2 spritesheet must contain an alpha channel";
  std::vector<Case> cases = {
      {"sheet.png", sample_png(), ""},
      {"sheet.jpg", pet_fixtures::encode_jpeg(p), no_alpha},
      {"sheet.webp", pet_fixtures::encode_webp(p), ""},
      {"sheet.gif", pet_fixtures::encode_gif(p, true), ""},
      {"opaque.gif", pet_fixtures::encode_gif(p, false), no_alpha},
      {"sheet.avif", pet_fixtures::encode_avif(p), ""},
  };
  for (const auto& c : cases) {
    // The element's index in the vector gives the ids c0, c1 and so on, so each format gets a
    // package folder of its own.
    auto dir = package("c" + std::to_string(&c - cases.data()), c.name, &c.bytes);
    auto loaded = pets::load_package(dir);
    if (!c.error.empty()) {
      EXPECT_EQ(load_error_of(loaded), c.error) << c.name;
      continue;
    }
    ASSERT_TRUE(loaded) << c.name << ": " << loaded.error();
    // The GIF keeps no alpha levels: the one pixel of alpha 1 is opaque there, still drawn.
    EXPECT_EQ(loaded->frame_counts, kSampleCounts) << c.name;
  }
  // An RGBA PNG that is fully opaque passes, every cell counted.
  Picture opaque;
  // What is required is an alpha channel, not transparency: with no see-through pixel at all the
  // sheet still passes.
  opaque.fill_opaque();
  auto dir = package("opaque", "sheet.png", nullptr);
  std::ofstream(dir / "sheet.png", std::ios::binary) << pet_fixtures::encode_png(opaque);
  auto loaded = pets::load_package(dir);
  ASSERT_TRUE(loaded) << loaded.error();
  EXPECT_EQ(loaded->frame_counts, (std::array<std::uint32_t, 11>{8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8}));
  // An RGB PNG without tRNS has no alpha.
  std::ofstream(dir / "sheet.png", std::ios::binary | std::ios::trunc) << pet_fixtures::encode_png(opaque, false);
  EXPECT_EQ(load_error_of(pets::load_package(dir)), no_alpha);
}

TEST_F(PetPackages, ImportFromFolderOrManifest) {
  auto dir = package("cat", "art/sheet.png", &sample_png());
  std::ofstream(dir / "notes.txt") << "not copied";
  // The path is given with spaces before and a newline after it, as pasted text may have, and must
  // still be found.
  auto by_manifest = pets::import_pet(pets, "  " + (dir / "pet.json").string() + "\n");
  ASSERT_TRUE(by_manifest) << by_manifest.error();
  EXPECT_EQ(pets::to_json(*by_manifest).dump(),
            R"({"id":"cat","displayName":"Pet cat","description":"a test pet","spriteVersionNumber":2,"builtIn":false})");
  std::vector<std::string> installed;
  for (auto& e : fs::recursive_directory_iterator(pets / "cat"))
    if (e.is_regular_file()) installed.push_back(fs::relative(e.path(), pets / "cat").generic_string());
  // Directory iteration has no fixed order, so the names are sorted before comparing. notes.txt is
  // missing from the list: only the manifest and the sheet it names are copied.
  std::sort(installed.begin(), installed.end());
  EXPECT_EQ(installed, (std::vector<std::string>{"art/sheet.png", "pet.json"}));
  EXPECT_EQ(testing_support::read_file(pets / "cat" / "art" / "sheet.png"), sample_png());

  // The id is already installed, so a second import is refused even from the same source. The
  // folder has to be removed before the import by folder can be tried.
  auto again = pets::import_pet(pets, dir.string());
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), "pet.err.duplicate_id");
  fs::remove_all(pets / "cat");
  auto by_folder = pets::import_pet(pets, dir.string());
  ASSERT_TRUE(by_folder) << by_folder.error();
  EXPECT_EQ(pets::to_json(*by_folder), pets::to_json(*by_manifest));

  // A sheet is an existing file but neither a folder nor a manifest, so it gets its own message.
  // An empty path counts as not found and is not taken as the current directory.
  const std::pair<std::string, std::string> refused[] = {
      {(dir / "art" / "sheet.png").string(), "pet.err.select_dir_or_manifest"},
      {(dir / "missing").string(), "pet.err.path_not_found"},
      {"", "pet.err.path_not_found"},
  };
  for (const auto& [path, message] : refused) {
    auto r = pets::import_pet(pets, path);
    ASSERT_FALSE(r) << path;
    EXPECT_EQ(r.error(), message) << path;
  }
}

TEST_F(PetPackages, FailedCopyLeavesNoFolder) {
  auto dir = package("cat", "art/sheet.png", &sample_png());
  for (const char* step : {"pet.json", "sprite directory", "spritesheet"}) {
    pets::detail::set_copy_failure(step, "disk full");
    auto r = pets::import_pet(pets, dir.string());
    // Cleared before the assertions, because a failed ASSERT leaves the test at once and the
    // injected failure would stay set for later tests.
    pets::detail::set_copy_failure(std::nullopt);
    ASSERT_FALSE(r) << step;
    EXPECT_TRUE(r.error().ends_with(": disk full")) << r.error();
    EXPECT_FALSE(fs::exists(pets / "cat")) << step;
  }
  // With the failure gone the same package imports, which a leftover folder would have blocked as
  // a duplicate.
  EXPECT_TRUE(pets::import_pet(pets, dir.string()));
}

TEST_F(PetPackages, ListAndGet) {
  // The pets folder doesn't exist yet; that means an empty list, not an error.
  EXPECT_TRUE(pets::list_pets(pets).empty());
  for (const char* id : {"zed", "b-2", "b1", "abc"}) ASSERT_TRUE(pets::import_pet(pets, package(id, "s.png", &sample_png()).string()));
  std::ofstream(pets / "abc" / "pet.json", std::ios::trunc) << "{";  // became invalid
  std::ofstream(pets / "stray.txt") << "x";
  std::vector<std::string> ids;
  for (const auto& s : pets::list_pets(pets)) ids.push_back(s.id);
  // Imported out of order, listed by id in byte order: "-" sorts before "1", so b-2 comes before
  // b1. The broken abc and the stray file are left out without failing the list, while asking for
  // abc by id reports its parse error.
  EXPECT_EQ(ids, (std::vector<std::string>{"b-2", "b1", "zed"}));
  auto broken = pets::get_pet_package(pets, "abc");
  ASSERT_FALSE(broken);
  EXPECT_TRUE(broken.error().starts_with("parse ")) << broken.error();

  auto got = pets::get_pet_package(pets, "zed");
  ASSERT_TRUE(got) << got.error();
  auto j = pets::to_json(*got);
  EXPECT_EQ(j["spritesheetPath"], "s.png");
  EXPECT_EQ(j["frameCounts"], nlohmann::ordered_json(kSampleCounts));
  const std::string prefix = "data:image/png;base64,";
  auto url = j["spritesheetDataUrl"].get<std::string>();
  ASSERT_TRUE(url.starts_with(prefix));
  // Decoding the URL gives back the exact file bytes: the sheet is passed on as stored, not
  // encoded again.
  EXPECT_EQ(util::base64_decode(url.substr(prefix.size())), sample_png());
  EXPECT_EQ(pets::get_pet_package(pets, "nope").error(), "pet not found: nope");
  // An id with a path in it gets the same answer as an unknown one.
  EXPECT_EQ(pets::get_pet_package(pets, "../zed").error(), "pet not found: ../zed");
}

TEST_F(PetPackages, MimeTypeFollowsTheDecodedFormat) {
  // All three hold PNG bytes, so neither a misleading extension nor a missing one may change the
  // type. The WebP bytes named sheet.png below test the opposite direction.
  const std::pair<std::string, std::string> cases[] = {
      {"sheet.PNG", "image/png"}, {"sheet.webp", "image/png"}, {"sheet", "image/png"}};
  int n = 0;
  for (const auto& [name, mime] : cases) {
    std::string id = "m" + std::to_string(n++);
    ASSERT_TRUE(pets::import_pet(pets, package(id, name, &sample_png()).string()));
    auto got = pets::get_pet_package(pets, id);
    ASSERT_TRUE(got) << got.error();
    EXPECT_TRUE(got->spritesheet_data_url.starts_with("data:" + mime + ";base64,")) << name;
  }
  auto webp = pet_fixtures::encode_webp(sample_picture());
  ASSERT_TRUE(pets::import_pet(pets, package("wp", "sheet.png", &webp).string()));
  EXPECT_TRUE(pets::get_pet_package(pets, "wp")->spritesheet_data_url.starts_with("data:image/webp;base64,"));
}

TEST_F(PetPackages, RemoveUnlinksALinkedPackageAndSettingsForgetTheChosenPet) {
  EXPECT_EQ(pets::remove_pet(pets, "cat").error(), "pet not found: cat");
  auto outside = package("cat", "s.png", &sample_png());
  fs::create_directories(pets);
  fs::create_directory_symlink(outside, pets / "cat");
  ASSERT_TRUE(pets::remove_pet(pets, "cat"));
  // symlink_status looks at the link itself. A plain exists() follows it and would also be false
  // for a leftover link whose target was gone.
  EXPECT_FALSE(fs::exists(fs::symlink_status(pets / "cat")));
  // Only the link may go; deleting through it would have emptied the user's own folder.
  EXPECT_TRUE(fs::exists(outside / "s.png"));
  EXPECT_TRUE(fs::exists(outside / "pet.json"));

  auto home = pets.parent_path();
  ASSERT_TRUE(pets::import_pet(pets, outside.string()));
  // The settings lie beside the pets folder, and remove_pet is given only that folder, so it has
  // to find them through the parent.
  std::ofstream(home / "settings.json") << R"({"petId":"cat","petEnabled":true})";
  auto before = settings::load_app_settings(home / "settings.json");
  ASSERT_TRUE(before) << before.error();
  EXPECT_EQ(before->pet_id, "cat");
  EXPECT_TRUE(before->pet_enabled);
  ASSERT_TRUE(pets::remove_pet(pets, "cat"));
  auto after = settings::load_app_settings(home / "settings.json");
  ASSERT_TRUE(after) << after.error();
  // Removing the chosen pet clears its id and turns the pet off, so the settings don't name a
  // package that is gone. They are loaded from disk again, which shows that the change was saved.
  EXPECT_EQ(after->pet_id, "");
  EXPECT_FALSE(after->pet_enabled);
}

}  // namespace
