/*
 * Lists, reads and writes the official files that engine_config_paths names for an engine. Reading
 * and writing both run sync_engine_files first, so pending provider edits are undone before a text
 * is shown or replaced. A write checks all drafts before it touches the disk, holds the
 * configuration store's lock throughout and takes each file's own lock around its write.
 */
#include "provider_files/official.hpp"

#include <sys/stat.h>


#include <fmt/format.h>

#include "config/store.hpp"
#include "platform/file_lock.hpp"
#include "platform/file_read.hpp"
#include "provider_files/migration.hpp"
#include "settings/atomic_write.hpp"
#include "util/toml_edit.hpp"

namespace provider_files {

namespace fs = std::filesystem;

util::Result<std::vector<OfficialConfigFile>> read_official_config_files(const std::vector<fs::path>& paths) {
  std::vector<OfficialConfigFile> files;
  for (const auto& path : paths) {
    OfficialConfigFile file;
    file.path = path.string();
    file.format = config_format_of(path);
    auto content = TRY(platform::file_read::read_optional_file(path, platform::file_read::kMaxDocumentBytes));
    file.exists = content.has_value();
    file.content = content.value_or("");
    files.push_back(std::move(file));
  }
  return files;
}

std::vector<std::string> config_path_texts(const std::vector<fs::path>& paths) {
  std::vector<std::string> out;
  for (const auto& p : paths) out.push_back(p.string());
  return out;
}

namespace {

// Keeps only the official half of each entry, so backup locations do not reach the callers.
std::vector<fs::path> official_paths(const config::Locations& where, std::string_view engine) {
  std::vector<fs::path> out;
  for (const auto& entry : engine_config_paths(where, engine)) out.push_back(entry.official);
  return out;
}

}  // namespace

// Does not look at the disk: a path is listed whether or not its file exists, and no migration
// runs.
std::vector<std::string> provider_file_paths(const config::Locations& where, std::string_view engine) {
  return config_path_texts(official_paths(where, engine));
}

namespace {

// Returns a copy, because the section found belongs to the local document and ends with it.
// Callers pass the copy to sync_engine_files themselves.
util::Result<config::ProviderSection> migrated_section(const config::Locations& where, std::string_view engine) {
  auto doc = TRY(config::load_cli_config(where));
  const auto* section = config::engine_section(doc, engine);
  if (!section) return util::fail(fmt::format("unknown engine: {}", engine));
  return *section;
}

}  // namespace

util::Result<std::vector<OfficialConfigFile>> official_config_read(const config::Locations& where,
                                                                   std::string_view engine) {
  auto section = TRY(migrated_section(where, engine));
  // A migration conflict ends the read as well, so the editor gets the error instead of a text
  // that still awaits a decision.
  TRY(sync_engine_files(where, engine, section));
  return read_official_config_files(official_paths(where, engine));
}

util::Status official_config_write(const config::Locations& where, std::string_view engine,
                                   const std::vector<OfficialConfigDraft>& files) {
  // Taken before the section is loaded and held to the end, so another holder of this lock cannot
  // change the section between the migration and the writes.
  auto guard = TRY(config::ConfigStore::instance().lock());
  auto section = TRY(migrated_section(where, engine));
  auto entries = engine_config_paths(where, engine);
  if (entries.empty()) return util::fail(fmt::format("engine {} has no editable official config", engine));

  // targets[i] belongs to files[i], as each round of the loop either adds one pointer or returns.
  // The pointers refer to elements of `entries`, which must not change from here on.
  std::vector<const ConfigEntry*> targets;
  for (const auto& draft : files) {
    const ConfigEntry* entry = nullptr;
    // Paths are compared as plain text, so a draft must use the exact spelling that
    // provider_file_paths returns; an equivalent path with "./" in it is refused.
    for (const auto& e : entries)
      if (e.official.string() == draft.path) entry = &e;
    if (!entry) return util::fail(fmt::format("{} is not an official config file of {}", draft.path, engine));
    if (config_format_of(entry->official) == "toml") {
      if (auto parsed = toml_edit::Document::parse(draft.content); !parsed)
        return util::fail(fmt::format("invalid TOML in {}: {}", draft.path, parsed.error()));
    } else {
      // An empty draft fails to parse, and "[]" parses but is refused as it is not an object.
      nlohmann::json value;
      try {
        value = nlohmann::json::parse(draft.content);
      } catch (const std::exception& e) {
        return util::fail(fmt::format("invalid JSON in {}: {}", draft.path, e.what()));
      }
      if (!value.is_object()) return util::fail(fmt::format("{} must be a JSON object", draft.path));
    }
    targets.push_back(entry);
  }

  // Comes after the checks, so a rejected draft changes no file. It must come before the writes: a
  // new text that matches no provider's rendering could otherwise be reported as a conflict.
  TRY(sync_engine_files(where, engine, section));

  // Files are written one by one, and an error stops the loop with the earlier ones already in
  // place.
  for (std::size_t i = 0; i < files.size(); ++i) {
    auto folder = targets[i]->official.parent_path();
    std::error_code ec;
    // Only a folder created here gets mode 0700; an existing one keeps the mode it has.
    if (!fs::exists(folder, ec)) {
      fs::create_directories(folder, ec);
      if (ec) return util::fail(fmt::format("mkdir {}: {}", folder.string(), ec.message()));
      ::chmod(folder.c_str(), 0700);  // the folder holds tokens
    }
    auto held = platform::lock_file(targets[i]->official);  // shared with other writers of the file
    TRY(settings::write_bytes_atomic(targets[i]->official, files[i].content, {.owner_only = true}));
  }
  return {};
}

}  // namespace provider_files
