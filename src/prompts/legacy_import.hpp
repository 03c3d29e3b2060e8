// One-time copy, at start-up, of prompts kept elsewhere into the prompt library:
// the Codex prompts into the global scope, and the older build's per-workspace
// prompts (and those of the Codex home each workspace used) into that
// workspace's scope. Sources are never changed; existing prompts never replaced.
#pragma once
#include <filesystem>

#include "util/result.hpp"

namespace db { class Db; }

namespace prompts {

namespace fs = std::filesystem;

// Where the import reads and writes; current() gives the application's own.
struct LegacyPlaces {
  fs::path codex_prompts_dir;       // paths::codex_prompts_dir
  fs::path legacy_workspaces_json;  // paths::legacy_workspaces_json_path
  fs::path legacy_identifier_dir;   // paths::legacy_identifier_dir
  fs::path home_dir;                // paths::home_dir
  fs::path global_prompts_dir;      // <app home>/prompts
  static LegacyPlaces current();
};

// Runs unless the database's marker says it ran; writes the marker when done.
// Fails, leaving the marker unwritten, on an unreadable or unparsable legacy
// workspace list ("read {path}: ...", "parse {path}: ...") or a failed marker
// write. Copy failures of single files are written to standard error and skipped.
util::Status import_legacy_prompts(db::Db& db);
util::Status import_legacy_prompts(db::Db& db, const LegacyPlaces& places);

// The *.md regular files directly in `source` (any case, links followed) copied
// into the folder `inside` of `base` under their names, each unless something
// holds its name there. The folder is made inside `base` and written without
// following a link out of it (a workspace's prompt folder comes with the
// workspace).
void copy_legacy_prompt_files(const fs::path& source, const fs::path& base, const fs::path& inside);

}  // namespace prompts
