// The skill the application ships in its own resources, copied into the Codex
// skill folders and kept current there. Each copy carries a marker naming this
// application, so a folder of the same name that someone else made is never
// overwritten.
#pragma once
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "util/result.hpp"

namespace skills_hub {

enum class TargetAction { Written, Current, Conflict, Failed };
std::string_view action_name(TargetAction action);

struct SkillTargetReport {
  std::string root;
  std::string path;
  TargetAction action = TargetAction::Failed;
  std::optional<std::string> error;
};

struct SkillInstallReport {
  std::optional<std::string> source;
  std::vector<SkillTargetReport> targets;
};
nlohmann::ordered_json to_json(const SkillInstallReport& report);

// The content of a managed copy's marker file.
struct ManagedMeta {
  std::string managed_by;
  std::string skill;
  std::string source_hash;
  std::vector<std::string> files;
};
// Two-space indentation, no newline after.
std::string managed_meta_text(const ManagedMeta& meta);
// An object in any key order (unknown keys ignored, a repeated one refused) or
// an array of the four values in order; every field required.
util::Result<ManagedMeta> parse_managed_meta(std::string_view text);

}  // namespace skills_hub

namespace skills_hub::bundled_skills {

namespace fs = std::filesystem;

inline constexpr std::string_view kCreatorSkill = "pallix-plugin-creator";
inline constexpr std::string_view kManagedBy = "pallix";

struct SourceFile {
  std::string relative;  // "/" between segments
  std::string bytes;
};

fs::path marker_path(const fs::path& folder);

// Where the shipped skill is looked for, in order: in the resource folder
// (when known) and its `resources`, beside the executable, then in the source
// tree the program was built from.
std::vector<fs::path> candidate_sources(const std::optional<fs::path>& resource_dir);

// Each file, then the marker. The first failure's message; files written
// before it stay.
util::Status write_skill_files(const fs::path& copy, std::span<const SourceFile> files, std::string_view source_hash);

// The first candidate holding a SKILL.md file is copied into every Codex skill
// folder whose root exists. Never fails: each target reports its own outcome.
SkillInstallReport install_bundled_skill(std::span<const fs::path> candidates);

// The desktop command: the shipped resources' candidates.
SkillInstallReport creator_skill_install();

}  // namespace skills_hub::bundled_skills
