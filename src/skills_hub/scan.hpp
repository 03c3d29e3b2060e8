// A skill's manifest: where it is in a folder, and the name and description
// its front matter gives. Plain key lines, quotes and block values only.
#pragma once
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace skills_hub::scan {

struct SkillMeta {
  std::string name;
  std::string description;
};

// "SKILL.md", else "skill.md", whichever first is a regular file (links followed).
std::optional<std::filesystem::path> find_skill_manifest(const std::filesystem::path& folder);
// The first line's value for `key` ("" when no line matches).
std::string front_matter_value(std::string_view text, std::string_view key);
// Name (else the fallback, else "Skill") and description (words joined by one space).
SkillMeta read_skill_meta(std::string_view text, std::string_view fallback_name);

}  // namespace skills_hub::scan
