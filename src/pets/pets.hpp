// Pet packages: folders in the application home's `pets`, each holding a
// manifest `pet.json` and one sprite sheet. Packages may come from anywhere,
// so every file is opened once and checked and read on that descriptor.
#pragma once
#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/paths.hpp"
#include "pets/sheet.hpp"
#include "util/result.hpp"

namespace pets {

namespace fs = std::filesystem;

inline constexpr std::uint64_t kMaxManifestBytes = 1'048'576;
inline constexpr std::uint64_t kMaxSheetBytes = 67'108'864;
inline constexpr std::uint32_t kSheetWidth = 1536, kSheetHeight = 2288;
inline constexpr int kRows = 11, kColumns = 8;
inline constexpr std::uint32_t kCellWidth = 192, kCellHeight = 208;

struct PetManifest {
  std::string id;
  std::string display_name;
  std::string description;
  std::uint32_t sprite_version_number = 0;
  std::string spritesheet_path;  // as written
};

struct PetSummary {
  std::string id;
  std::string display_name;
  std::string description;
  std::uint32_t sprite_version_number = 0;
  bool built_in = false;
};
nlohmann::ordered_json to_json(const PetSummary& summary);

struct PetPackage {
  PetSummary summary;
  std::string spritesheet_path;
  std::string spritesheet_data_url;
  std::array<std::uint32_t, kRows> frame_counts{};
};
nlohmann::ordered_json to_json(const PetPackage& package);

// A validated manifest, with the bytes it was read from.
struct ManifestRead {
  PetManifest manifest;
  fs::path sheet;  // canonical
  fs::path sheet_relative;  // below the package folder, '/'-separated
  std::string bytes;
};

// A package whose sheet passed every check, with the bytes the checks read.
struct LoadedPackage {
  ManifestRead manifest;
  sheet::Format format = sheet::Format::Png;
  std::string sheet_bytes;
  std::array<std::uint32_t, kRows> frame_counts{};
};

fs::path pets_dir();
// Under this name for the pets' callers; it lives with the paths so that the
// settings normaliser can check a pet id without including the pets.
using paths::is_valid_pet_id;
// `spritesheetPath` as a path below the package: '/' and '\' both separate,
// only plain names and "." pass, a name must end it, and a first component
// "X:" is a drive prefix. None when it breaks a rule.
std::optional<fs::path> sheet_relative_path(std::string_view text);
// The package folder of a valid id when it exists as a folder.
std::optional<fs::path> pet_dir(const fs::path& pets, std::string_view id);
util::Result<ManifestRead> read_manifest(const fs::path& package);
util::Result<LoadedPackage> load_package(const fs::path& package);
PetSummary summary_of(const PetManifest& manifest, bool built_in);
// One more than the last cell of each row with a pixel of non-zero alpha; 1 for an empty row.
std::array<std::uint32_t, kRows> frame_counts(const std::vector<std::uint8_t>& rgba);

// The commands' bodies over a given pets folder.
std::vector<PetSummary> list_pets(const fs::path& pets);
util::Result<PetSummary> import_pet(const fs::path& pets, std::string_view path);
util::Status remove_pet(const fs::path& pets, std::string_view id);
util::Result<PetPackage> get_pet_package(const fs::path& pets, std::string_view id);

namespace detail {
// Test seam: the import's copy step named here ("pet.json", "sprite directory",
// "spritesheet") fails with `reason`; none restores the real steps.
void set_copy_failure(std::optional<std::string> step, std::string reason = "injected failure");
}  // namespace detail

}  // namespace pets
