/*
 * Lists, imports, removes and loads pet packages, each a folder with a pet.json and the sprite
 * sheet it names. read_manifest checks the manifest and where the sheet lies, and load_package
 * builds on it to read and decode the image and count the frames. Listing stops at the manifest,
 * while importing and fetching go through the full load. Import keeps the checked bytes in memory
 * and writes those, so the source is not read a second time for the copy.
 */
#include "pets/pets.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <system_error>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/paths.hpp"
#include "platform/unique_fd.hpp"
#include "util/arg_record.hpp"
#include "util/base64.hpp"
#include "util/path_inside.hpp"
#include "util/strict_json.hpp"
#include "util/utf8.hpp"

namespace pets {

namespace {

std::string pet_os_error(int err) { return std::system_category().message(err); }

// Guards the two values below, which set_copy_failure changes together and seam compares and reads
// together.
std::mutex g_seam_mu;
std::optional<std::string> g_fail_step;
std::string g_fail_reason;

// Fails the step whose name was given to set_copy_failure, with the reason given there; with no
// name set, every step passes.
util::Status seam(std::string_view step) {
  std::lock_guard lock(g_seam_mu);
  if (g_fail_step && *g_fail_step == step) return util::fail(g_fail_reason);
  return {};
}

// The messages of one file's checks.
struct FileTexts {
  std::string open;       // "{prefix}: {error}"
  std::string not_file;   // the whole message
  std::string too_large;  // the whole message
  std::string read;       // "{prefix}: {error}"
};

// Opens without blocking (a FIFO must not hold the thread), then checks and
// reads on that descriptor alone: a regular file, at most `limit` bytes, and
// never more than limit + 1 read, so a file growing after the check fails too.
util::Result<std::string> read_checked(const fs::path& path, std::uint64_t limit, const FileTexts& texts) {
  platform::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (fd.fd < 0) return util::fail(fmt::format("{}: {}", texts.open, pet_os_error(errno)));
  struct ::stat st {};
  if (::fstat(fd.fd, &st) != 0) return util::fail(fmt::format("{}: {}", texts.open, pet_os_error(errno)));
  if (!S_ISREG(st.st_mode)) return util::fail(texts.not_file);
  if (std::uint64_t(st.st_size) > limit) return util::fail(texts.too_large);
  // The extra byte lets an unchanged file finish without growing the buffer: 10 bytes get a buffer
  // of 11, the first read can fill 10 and the next returns 0 for the end. The limit was checked
  // just before, so this allocates at most limit + 1.
  std::string bytes(std::size_t(st.st_size) + 1, '\0');
  std::size_t have = 0;
  for (;;) {
    if (have == bytes.size()) {
      // A full buffer beyond the limit proves the file too large. Otherwise it grows, but never
      // past limit + 1, so there is always room for the one byte that would show an excess.
      if (have > limit) break;
      bytes.resize(std::min<std::uint64_t>(limit + 1, bytes.size() * 2 + 4096));
    }
    ssize_t n = ::read(fd.fd, bytes.data() + have, bytes.size() - have);
    if (n < 0) {
      if (errno == EINTR) continue;
      return util::fail(fmt::format("{}: {}", texts.read, pet_os_error(errno)));
    }
    if (n == 0) break;
    have += std::size_t(n);
  }
  if (have > limit) return util::fail(texts.too_large);
  bytes.resize(have);
  return bytes;
}

// Checks only the shape and types of the fields; read_manifest judges their values.
util::Result<PetManifest> parse_manifest(std::string_view text) {
  namespace ar = util::arg_record;
  auto parsed = util::strict_json::parse(text);
  if (!parsed) return util::fail(ar::message(parsed.error()));
  PetManifest m;
  auto read = ar::read_record(*parsed, "PetManifest",
                              {ar::text("id", m.id), ar::text("displayName", m.display_name),
                               ar::optional("description", m.description, util::strict_json::read_string),
                               ar::u32("spriteVersionNumber", m.sprite_version_number),
                               ar::text("spritesheetPath", m.spritesheet_path)});
  if (!read) return util::fail(ar::message(read.error()));
  return m;
}

// Exclusively: an existing file or link at the destination fails the copy.
util::Status write_new_file(const fs::path& path, std::string_view bytes) {
  platform::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644));
  if (fd.fd < 0) return util::fail(pet_os_error(errno));
  // A write may take only part of the bytes, so the loop drops what was taken and goes on with the
  // rest.
  while (!bytes.empty()) {
    ssize_t n = ::write(fd.fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return util::fail(pet_os_error(errno));
    }
    bytes.remove_prefix(std::size_t(n));
  }
  // Closed by hand because some file systems report a failed write only at close. The exchange
  // leaves -1 behind, so the descriptor is not closed a second time.
  if (::close(std::exchange(fd.fd, -1)) != 0) return util::fail(pet_os_error(errno));
  return {};
}

util::Status copy_package(const LoadedPackage& pkg, const fs::path& target) {
  if (auto s = seam("pet.json"); !s) return util::fail("copy pet.json: " + s.error());
  if (auto w = write_new_file(target / "pet.json", pkg.manifest.bytes); !w) return util::fail("copy pet.json: " + w.error());
  auto sheet_target = target / pkg.manifest.sheet_relative;
  if (auto s = seam("sprite directory"); !s) return util::fail("create sprite directory: " + s.error());
  std::error_code ec;
  fs::create_directories(sheet_target.parent_path(), ec);
  if (ec) return util::fail("create sprite directory: " + ec.message());
  if (auto s = seam("spritesheet"); !s) return util::fail("copy spritesheet: " + s.error());
  if (auto w = write_new_file(sheet_target, pkg.sheet_bytes); !w) return util::fail("copy spritesheet: " + w.error());
  return {};
}

}  // namespace

namespace detail {
void set_copy_failure(std::optional<std::string> step, std::string reason) {
  std::lock_guard lock(g_seam_mu);
  g_fail_step = std::move(step);
  g_fail_reason = std::move(reason);
}
}  // namespace detail

nlohmann::ordered_json to_json(const PetSummary& s) {
  nlohmann::ordered_json j;
  j["id"] = s.id;
  j["displayName"] = s.display_name;
  j["description"] = s.description;
  j["spriteVersionNumber"] = s.sprite_version_number;
  j["builtIn"] = s.built_in;
  return j;
}

nlohmann::ordered_json to_json(const PetPackage& p) {
  // Starts from the summary's object, so a package carries the same keys in the same order,
  // followed by its own.
  auto j = to_json(p.summary);
  j["spritesheetPath"] = p.spritesheet_path;
  j["spritesheetDataUrl"] = p.spritesheet_data_url;
  j["frameCounts"] = p.frame_counts;
  return j;
}

fs::path pets_dir() { return paths::app_home_dir() / "pets"; }

// Accepts both kinds of slash as separators and returns a cleaned relative path, or nothing if the
// text is absolute, climbs with ".." or names no file. For example, ".\art//sheet.png" gives
// art/sheet.png, while "art/../sheet.png" and "./" are refused.
std::optional<fs::path> sheet_relative_path(std::string_view text) {
  if (text.empty() || text.front() == '/' || text.front() == '\\') return std::nullopt;
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  // Runs one step past the end so that the last part, which has no separator after it, is also
  // stored. That leaves at least one part for parts.front() below.
  for (std::size_t i = 0; i <= text.size(); ++i) {
    if (i == text.size() || text[i] == '/' || text[i] == '\\') {
      parts.push_back(text.substr(start, i - start));
      start = i + 1;
    }
  }
  const auto& first = parts.front();
  if (first.size() >= 2 && first[1] == ':' &&
      ((first[0] >= 'A' && first[0] <= 'Z') || (first[0] >= 'a' && first[0] <= 'z')))
    return std::nullopt;  // a drive prefix: "C:sheet.png", "C:\sheet.png"
  fs::path out;
  std::string_view last;
  for (auto part : parts) {
    if (part.empty() || part == ".") continue;
    if (part == "..") return std::nullopt;
    out /= std::string(part);
    last = part;
  }
  // Trailing separators and "." name the component before them, as on Windows.
  if (last.empty()) return std::nullopt;
  return out;
}

// The id is checked before it is joined to a path. A link to a directory counts as a directory
// here, which remove_pet allows for.
std::optional<fs::path> pet_dir(const fs::path& pets, std::string_view id) {
  if (!is_valid_pet_id(id)) return std::nullopt;
  std::error_code ec;
  auto dir = pets / std::string(id);
  if (!fs::is_directory(dir, ec)) return std::nullopt;
  return dir;
}

// Each check relies on those before it: size, UTF-8, JSON shape, field values, then the sheet's
// place on disk. The first failure is returned, and the image itself is not opened here.
util::Result<ManifestRead> read_manifest(const fs::path& package) {
  auto path = package / "pet.json";
  auto shown = path.string();
  auto bytes = TRY(read_checked(path, kMaxManifestBytes,
                                {fmt::format("stat {}", shown), fmt::format("pet manifest {} is not a file", shown),
                                 fmt::format("pet manifest {} exceeds {} bytes", shown, kMaxManifestBytes),
                                 fmt::format("read {}", shown)}));
  if (!util::strict_json::valid_utf8(bytes))
    return util::fail(fmt::format("read {}: stream did not contain valid UTF-8", shown));
  auto parsed = parse_manifest(bytes);
  if (!parsed) return util::fail(fmt::format("parse {}: {}", shown, parsed.error()));
  PetManifest m = std::move(*parsed);
  if (!is_valid_pet_id(m.id)) return util::fail("invalid pet id: " + m.id);
  if (util::trim_unicode_space_view(m.display_name).empty()) return util::fail("pet displayName must not be empty");
  if (m.sprite_version_number != 2)
    return util::fail(fmt::format("unsupported spriteVersionNumber {}; expected 2", m.sprite_version_number));
  auto relative = sheet_relative_path(m.spritesheet_path);
  if (!relative) return util::fail("spritesheetPath must be a relative file path inside the package");
  std::error_code ec;
  // Both paths are resolved through their links before they are compared, so a link inside the
  // package that leads elsewhere is refused even though its text passed sheet_relative_path.
  // Resolving also fails if the sheet does not exist.
  auto root = fs::canonical(package, ec);
  if (ec) return util::fail(fmt::format("resolve package {}: {}", package.string(), ec.message()));
  auto joined = package / *relative;
  auto sheet = fs::canonical(joined, ec);
  if (ec) return util::fail(fmt::format("resolve spritesheet {}: {}", joined.string(), ec.message()));
  if (!util::path_inside(sheet, root)) return util::fail("spritesheetPath escapes the pet package");
  if (!fs::is_regular_file(sheet, ec)) return util::fail(fmt::format("spritesheet {} is not a file", sheet.string()));
  // The resolved path is for reading the sheet; the relative one keeps the manifest's layout, so
  // the copy lands where pet.json says.
  return ManifestRead{std::move(m), std::move(sheet), relative->generic_string(), std::move(bytes)};
}

// Gives each row the column of its rightmost cell with a non-transparent pixel, plus one. If
// columns 0, 1 and 4 are drawn the count is 5, gaps included, and an empty row still counts 1. The
// buffer must hold a full sheet at four bytes a pixel, as nothing here checks its length;
// load_package checks the dimensions first.
std::array<std::uint32_t, kRows> frame_counts(const std::vector<std::uint8_t>& rgba) {
  std::array<std::uint32_t, kRows> counts{};
  for (int r = 0; r < kRows; ++r) {
    std::uint32_t count = 1;
    // Scans from the right and ends once count passes 1. A hit in column 0 leaves it at 1, but
    // that is the last column anyway.
    for (int c = kColumns - 1; c >= 0 && count == 1; --c) {
      bool drawn = false;
      for (std::uint32_t y = r * kCellHeight; y < (r + 1) * kCellHeight && !drawn; ++y) {
        const std::uint8_t* row = rgba.data() + (std::size_t(y) * kSheetWidth + std::size_t(c) * kCellWidth) * 4;
        for (std::uint32_t x = 0; x < kCellWidth; ++x)
          if (row[x * 4 + 3] != 0) {
            drawn = true;
            break;
          }
      }
      if (drawn) count = std::uint32_t(c) + 1;
    }
    counts[std::size_t(r)] = count;
  }
  return counts;
}

// Runs the full check of a package, for a source folder and an installed one alike, and returns
// the manifest and sheet bytes that passed it.
util::Result<LoadedPackage> load_package(const fs::path& package) {
  LoadedPackage out{TRY(read_manifest(package)), {}, {}, {}};
  const auto shown = out.manifest.sheet.string();
  out.sheet_bytes = TRY(read_checked(out.manifest.sheet, kMaxSheetBytes,
                                     {fmt::format("open spritesheet {}", shown),
                                      fmt::format("spritesheet {} is not a file", shown),
                                      fmt::format("spritesheet {} exceeds {} bytes", shown, kMaxSheetBytes),
                                      fmt::format("read {}", shown)}));
  auto format = sheet::detect(out.sheet_bytes, out.manifest.sheet);
  if (!format) return util::fail("detect spritesheet format: " + format.error());
  out.format = *format;
  // The dimensions are known before decoding, so an image of the wrong size is refused without
  // decoding its pixels.
  auto prepared = sheet::prepare(*format, out.sheet_bytes);
  if (!prepared) return util::fail("init spritesheet decoder: " + prepared.error());
  if (prepared->width != kSheetWidth || prepared->height != kSheetHeight)
    return util::fail(fmt::format("v2 spritesheet must be {}x{}, got {}x{}", kSheetWidth, kSheetHeight,
                                  prepared->width, prepared->height));
  auto pixels = prepared->decode();
  if (!pixels) return util::fail(fmt::format("decode spritesheet {}: {}", shown, pixels.error()));
  // Without alpha every cell would look drawn and frame_counts would mean nothing.
  if (!pixels->has_alpha) return util::fail("v2 spritesheet must contain an alpha channel");
  out.frame_counts = frame_counts(pixels->rgba);
  return out;
}

PetSummary summary_of(const PetManifest& m, bool built_in) {
  return PetSummary{m.id, m.display_name, m.description, m.sprite_version_number, built_in};
}

// Gives an empty list when the folder is missing or unreadable, and leaves out entries whose
// manifest fails. The image is not decoded, so a listed pet can still fail in get_pet_package.
std::vector<PetSummary> list_pets(const fs::path& pets) {
  std::vector<PetSummary> out;
  std::error_code ec;
  fs::directory_iterator it(pets, ec), end;
  if (ec) return out;
  for (; it != end; it.increment(ec)) {
    if (ec) break;
    // Kept apart from ec, so one entry that cannot be examined is skipped and does not end the
    // listing.
    std::error_code kind_ec;
    if (!it->is_directory(kind_ec)) continue;
    if (auto read = read_manifest(it->path())) out.push_back(summary_of(read->manifest, false));
  }
  std::stable_sort(out.begin(), out.end(), [](const PetSummary& a, const PetSummary& b) { return a.id < b.id; });
  return out;
}

// Takes either the package folder or the pet.json in it.
util::Result<PetSummary> import_pet(const fs::path& pets, std::string_view text) {
  fs::path path(util::trim_unicode_space(text));
  std::error_code ec;
  auto status = fs::status(path, ec);
  fs::path folder;
  if (fs::is_regular_file(status)) {
    if (path.filename() != "pet.json") return util::fail("pet.err.select_dir_or_manifest");
    folder = path.parent_path();
    // A bare "pet.json" has no parent part and ends here.
    if (folder.empty()) return util::fail("pet.err.manifest_no_parent");
  } else if (fs::is_directory(status)) {
    folder = path;
  } else {
    return util::fail("pet.err.path_not_found");
  }
  auto root = fs::canonical(folder, ec);
  if (ec) return util::fail("resolve pet directory: " + ec.message());
  // Everything is loaded and checked before the first write, so a bad package leaves the pets
  // folder untouched.
  auto pkg = TRY(load_package(root));
  const auto& id = pkg.manifest.manifest.id;
  if (pet_dir(pets, id)) return util::fail("pet.err.duplicate_id");
  auto target = pets / id;
  fs::create_directories(pets, ec);
  if (ec) return util::fail(fmt::format("create {}: {}", target.string(), ec.message()));
  // The package's own folder is made here, never an existing one reused.
  if (::mkdir(target.c_str(), 0755) != 0) return util::fail(fmt::format("create {}: {}", target.string(), pet_os_error(errno)));
  // The mkdir above succeeded, so this call made the folder, and removing it cannot take an
  // earlier package along.
  if (auto copied = copy_package(pkg, target); !copied) {
    std::error_code ignored;
    fs::remove_all(target, ignored);
    return util::fail(copied.error());
  }
  return summary_of(pkg.manifest.manifest, false);
}

util::Status remove_pet(const fs::path& pets, std::string_view id) {
  auto dir = pet_dir(pets, id);
  if (!dir) return util::fail(fmt::format("pet not found: {}", id));
  std::error_code ec;
  // A package that is a link loses the link; what it points to stays.
  if (fs::is_symlink(fs::symlink_status(*dir, ec)))
    fs::remove(*dir, ec);
  else
    fs::remove_all(*dir, ec);
  if (ec) return util::fail(fmt::format("remove pet {}: {}", id, ec.message()));
  return {};
}

util::Result<PetPackage> get_pet_package(const fs::path& pets, std::string_view id) {
  auto dir = pet_dir(pets, id);
  if (!dir) return util::fail(fmt::format("pet not found: {}", id));
  // Checks the installed files again on each call, so a package damaged since its import gives an
  // error.
  auto pkg = TRY(load_package(*dir));
  PetPackage out;
  out.summary = summary_of(pkg.manifest.manifest, false);
  out.spritesheet_path = pkg.manifest.manifest.spritesheet_path;
  // The type follows the decoded bytes, not the file name: a PNG named
  // sheet.PNG or sheet.webp is still labelled image/png.
  out.spritesheet_data_url =
      fmt::format("data:{};base64,{}", sheet::mime_type(pkg.format), util::base64_encode(pkg.sheet_bytes));
  out.frame_counts = pkg.frame_counts;
  return out;
}

}  // namespace pets
