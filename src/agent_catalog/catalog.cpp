/*
 * Finds the bundled agent catalog, checks it, and hands out single prompts from it. load_catalog
 * takes the first candidate folder with a manifest, reads manifest.json and agents.json through
 * the record readers, and returns them only if schema, identity, counts and entries agree.
 * read_agent_prompt works on that result: it looks up an id, reads the prompt below the catalog's
 * folder and compares its hash, so prompt files are checked when they are asked for and not at
 * load.
 */
#include "agent_catalog/catalog.hpp"

#include <cstdint>
#include <set>

#include <fmt/format.h>

#include "core/paths.hpp"
#include "platform/file_read.hpp"
#include "util/arg_record.hpp"
#include "util/ascii.hpp"
#include "util/sha256.hpp"
#include "util/utf8.hpp"

namespace agent_catalog {

namespace sj = util::strict_json;
namespace ar = util::arg_record;

// Both values are fixed when the program is built. load_catalog compares the manifest with them,
// so a catalog made from another source or revision is refused.
std::string_view upstream_source_url() { return ORVANE_AGENT_CATALOG_SOURCE_URL; }
std::string_view pinned_source_revision() { return ORVANE_AGENT_CATALOG_REVISION; }

namespace {

auto as_u64 = [](const sj::Value& v) { return sj::read_uint(v, UINT64_MAX, "u64"); };

template <class F>
auto list_of(F read) {
  // The element reader is captured by value, so the returned list reader stays valid after list_of
  // has returned.
  return [read](const sj::Value& v) { return sj::read_list(v, read); };
}

// The whole file as UTF-8 text, parsed and read as one record; the failures
// name the document by its label.
template <class T, class R>
util::Result<T> read_document(const fs::path& path, std::string_view label, R read) {
  // Three steps can fail: reading the file, parsing it, and fitting it to the record. The first is
  // reported as "failed to read", the other two as "invalid".
  auto text = platform::file_read::read_utf8_text(path, platform::file_read::kMaxDocumentBytes);
  if (!text) return util::fail(fmt::format("failed to read {}: {}", label, text.error()));
  auto value = sj::parse(*text);
  if (!value) return util::fail(fmt::format("invalid {}: {}", label, ar::message(value.error())));
  auto record = read(*value);
  if (!record) return util::fail(fmt::format("invalid {}: {}", label, ar::message(record.error())));
  return std::move(*record);
}

// ASCII case is ignored, so a stored "AB12" matches a computed "ab12". The lengths are compared
// first because the loop indexes both strings by the length of one.
bool digest_matches(std::string_view computed, std::string_view stored) {
  if (computed.size() != stored.size()) return false;
  for (std::size_t i = 0; i < computed.size(); ++i)
    if (util::ascii_lower(computed[i]) != util::ascii_lower(stored[i])) return false;
  return true;
}

}  // namespace

// Each key is bound to a member of `t`, which is filled while the record is read; the outcome is
// the filled value or the error. The readers below follow the same pattern.
sj::Read<LocalizedText> read_localized_text(const sj::Value& v) {
  LocalizedText t;
  return ar::finished(ar::read_record(v, "LocalizedText", {ar::text("en", t.en), ar::text("zh-CN", t.zh_cn)}),
                      std::move(t));
}

sj::Read<CatalogDivision> read_catalog_division(const sj::Value& v) {
  CatalogDivision d;
  return ar::finished(ar::read_record(v, "CatalogDivision",
                                      {ar::text("id", d.id), ar::required("order", d.order, as_u64),
                                       ar::required("count", d.count, as_u64), ar::opt_text("icon", d.icon),
                                       ar::opt_text("color", d.color),
                                       ar::required("label", d.label, read_localized_text)}),
                      std::move(d));
}

// The path and the hash are taken here as plain text. load_catalog checks the path, and
// read_agent_prompt the hash.
sj::Read<CatalogAgent> read_catalog_agent(const sj::Value& v) {
  CatalogAgent a;
  return ar::finished(
      ar::read_record(v, "CatalogAgent",
                      {ar::text("id", a.id), ar::text("providerId", a.provider_id),
                       ar::text("divisionId", a.division_id), ar::text("sourceRevision", a.source_revision),
                       ar::text("promptPath", a.prompt_path), ar::text("promptHash", a.prompt_hash),
                       ar::required("name", a.name, read_localized_text),
                       ar::required("description", a.description, read_localized_text),
                       ar::opt_text("emoji", a.emoji)}),
      std::move(a));
}

// Only the shape is checked here; load_catalog compares the two counts with the lists themselves.
sj::Read<CatalogManifest> read_catalog_manifest(const sj::Value& v) {
  CatalogManifest m;
  return ar::finished(
      ar::read_record(v, "CatalogManifest",
                      {ar::u32("schemaVersion", m.schema_version), ar::text("providerId", m.provider_id),
                       ar::text("displayName", m.display_name), ar::text("sourceUrl", m.source_url),
                       ar::text("sourceRevision", m.source_revision), ar::text("license", m.license),
                       ar::required("divisionCount", m.division_count, as_u64),
                       ar::required("agentCount", m.agent_count, as_u64),
                       ar::required("divisions", m.divisions, list_of(read_catalog_division))}),
      std::move(m));
}

// This document has a schema version of its own, which load_catalog checks beside the manifest's.
sj::Read<CatalogAgentsDocument> read_catalog_agents_document(const sj::Value& v) {
  CatalogAgentsDocument d;
  return ar::finished(ar::read_record(v, "CatalogAgentsDocument",
                                      {ar::u32("schemaVersion", d.schema_version),
                                       ar::required("agents", d.agents, list_of(read_catalog_agent))}),
                      std::move(d));
}

std::optional<fs::path> resource_dir() { return paths::resource_dir(); }

// If the program's folder cannot be found, its base stays empty and candidate_folders leaves it
// out.
CatalogBases default_bases() {
  CatalogBases bases{resource_dir(), std::nullopt};
  if (auto exe = paths::executable_dir()) bases.executable_dir = std::move(*exe);
  return bases;
}

// The order is the precedence, since load_catalog stops at the first folder with a manifest. A
// resource folder /opt/app gives /opt/app/agent-catalogs/agency-agents, then
// /opt/app/resources/agent-catalogs/agency-agents; the program's own folder comes last.
std::vector<fs::path> candidate_folders(const CatalogBases& bases) {
  const fs::path catalog = fs::path("agent-catalogs") / "agency-agents";
  std::vector<fs::path> out;
  if (bases.resource_dir) {
    out.push_back(*bases.resource_dir / catalog);
    out.push_back(*bases.resource_dir / "resources" / catalog);
  }
  if (bases.executable_dir) out.push_back(*bases.executable_dir / catalog);
  // No fallback into the source tree: it holds the catalog only as templates
  // that the build fills with the pinned identity and places beside the program.
  return out;
}

// Judges the text alone, without touching the file system, so that joining it to a folder cannot
// lead out through an absolute path or a ".." part.
util::Status ensure_safe_relative_path(std::string_view text, std::string_view label) {
  auto unsafe = [&] { return util::fail(fmt::format("unsafe {} `{}`", label, text)); };
  if (text.empty() || util::trim_unicode_space_view(text) != text) return unsafe();
  // On Windows a backslash separates folders and a colon can name a drive, so both are refused on
  // every platform.
  if (text.find('\\') != std::string_view::npos || text.find(':') != std::string_view::npos) return unsafe();
  // Joining an absolute path to a folder with `/` would drop the folder.
  if (text.front() == '/') return unsafe();
  bool first = true;
  // Walks the parts between slashes. "a/../b" is refused at its second part and "./a" at its
  // first, while "a/./b" passes, because "." is refused only in front. At the last part `end` is
  // the text's size, so `at` moves past it and the loop ends.
  for (std::size_t at = 0; at <= text.size();) {
    auto end = std::min(text.find('/', at), text.size());
    auto part = text.substr(at, end - at);
    if (part == ".." || (first && part == ".")) return unsafe();
    first = false;
    at = end + 1;
  }
  return {};
}

// The prefix is cut off before the path check, which would refuse its colon. An id of the prefix
// alone leaves an empty text and is refused too.
util::Status validate_agent_id(std::string_view id) {
  if (!id.starts_with(kIdPrefix)) return util::fail("built-in agent id must start with `agency-agents:`");
  return ensure_safe_relative_path(id.substr(kIdPrefix.size()), "built-in agent id");
}

util::Result<LoadedCatalog> load_catalog(const CatalogBases& bases) {
  std::optional<fs::path> folder;
  for (auto& candidate : candidate_folders(bases)) {
    std::error_code ec;
    // With the error code, a folder that cannot be examined counts as one without a catalog and
    // does not throw. Once a manifest is found the choice is final: if that catalog proves
    // invalid, later folders are not tried.
    if (fs::is_regular_file(candidate / "manifest.json", ec)) {
      folder = candidate;
      break;
    }
  }
  if (!folder) return util::fail("Agency Agents catalog resource is unavailable");

  auto manifest = TRY(read_document<CatalogManifest>(*folder / "manifest.json", "agent catalog manifest",
                                                     read_catalog_manifest));
  auto document = TRY(read_document<CatalogAgentsDocument>(*folder / "agents.json", "agent catalog entries",
                                                           read_catalog_agents_document));
  if (manifest.schema_version != 1 || document.schema_version != 1)
    return util::fail("unsupported agent catalog schema version");
  if (manifest.provider_id != kProviderId || manifest.source_url != upstream_source_url() ||
      manifest.source_revision != pinned_source_revision() || manifest.license != "MIT")
    return util::fail("unsupported agent catalog identity or license");
  // Catches a manifest and an entry list that do not belong together, or a list that lost entries.
  if (manifest.division_count != manifest.divisions.size() || manifest.agent_count != document.agents.size())
    return util::fail("agent catalog manifest count mismatch");

  const auto divisions = division_ids(manifest.divisions);
  // Holds views into the ids in document.agents, so the agents may be moved out only after the
  // loop.
  std::set<std::string_view> seen;
  for (const auto& agent : document.agents) {
    TRY(validate_agent_id(agent.id));
    TRY(ensure_safe_relative_path(agent.prompt_path, "agent prompt path"));
    // The insert stands last, so an id is noted only when the entry passed the other tests; it
    // reports false for an id already seen, which makes a duplicate fail here.
    if (agent.provider_id != kProviderId || agent.source_revision != manifest.source_revision ||
        !divisions.contains(agent.division_id) || !seen.insert(agent.id).second)
      return util::fail(fmt::format("invalid agent catalog entry `{}`", agent.id));
  }
  return LoadedCatalog{std::move(*folder), std::move(manifest), std::move(document.agents)};
}

util::Result<std::pair<CatalogAgent, std::string>> read_agent_prompt(const LoadedCatalog& catalog,
                                                                     std::string_view id) {
  // A malformed id gets its own message, distinct from that of a well-formed id the catalog does
  // not hold.
  TRY(validate_agent_id(id));
  const CatalogAgent* agent = nullptr;
  for (const auto& a : catalog.agents)
    if (a.id == id) {
      agent = &a;
      break;
    }
  if (!agent) return util::fail(fmt::format("unknown built-in agent id `{}`", id));
  // The join relies on load_catalog having checked the prompt path; a LoadedCatalog put together
  // elsewhere would not have had that check.
  auto text =
      platform::file_read::read_utf8_text(catalog.folder / agent->prompt_path, platform::file_read::kMaxDocumentBytes);
  if (!text) return util::fail(fmt::format("failed to read built-in agent prompt: {}", text.error()));
  if (util::trim_unicode_space_view(*text).empty())
    return util::fail(fmt::format("built-in agent prompt `{}` is empty", id));
  // The hash is taken over the text as read, untrimmed, so even a changed line ending makes the
  // prompt fail.
  if (!digest_matches(util::sha256_hex(*text), agent->prompt_hash))
    return util::fail(fmt::format("built-in agent prompt hash mismatch for `{}`", id));
  // The entry is copied, so the result does not depend on the catalog staying alive.
  return std::pair(*agent, std::move(*text));
}

}  // namespace agent_catalog
