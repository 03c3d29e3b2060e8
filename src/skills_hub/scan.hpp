// A skill's manifest: where it is in a folder, and the name and description
// its front matter gives. Plain key lines, quotes and block values only.
#pragma once
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace platform::beneath { class Folder; }

namespace skills_hub::scan {

struct SkillMeta {
  std::string name;
  std::string description;
};

// "SKILL.md", else "skill.md", whichever first is a regular file (links followed).
std::optional<std::filesystem::path> find_skill_manifest(const std::filesystem::path& folder);
// The same for the skill folder `relative` inside a folder that came from
// elsewhere, links followed only while they stay inside it; the manifest's
// path from that folder.
std::optional<std::filesystem::path> find_skill_manifest(const platform::beneath::Folder& root,
                                                         const std::filesystem::path& relative);
// The first line's value for `key` ("" when no line matches).
std::string front_matter_value(std::string_view text, std::string_view key);
// Name (else the fallback, else "Skill") and description (words joined by one space).
SkillMeta read_skill_meta(std::string_view text, std::string_view fallback_name);

}  // namespace skills_hub::scan
