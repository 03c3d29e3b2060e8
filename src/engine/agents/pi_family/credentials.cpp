// The pi-family credential stores: pi's `auth.json` and omp's `agent.db`. Both
// belong to the agents; entries and rows this desk does not know stay as they
// are, and OAuth logins are only reported, never made or removed here.
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <map>

#include <SQLiteCpp/SQLiteCpp.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "engine/agents/pi_family/auth.hpp"
#include "platform/file_read.hpp"
#include "settings/atomic_write.hpp"
#include "util/json_swap_remove.hpp"
#include "util/utf8.hpp"

namespace engine::pi_family_auth {

namespace fs = std::filesystem;
using ojson = nlohmann::ordered_json;
using pi_family::find_known_provider;
using pi_family::known_providers;

namespace {

// The prefixes end in a space because the messages are appended to them directly.
constexpr std::string_view kWrite = "[PI_FAMILY_AUTH_WRITE] ";
constexpr std::string_view kDb = "[PI_FAMILY_AUTH_DB] ";
// Given both when the table is absent and when a write finds no agent.db at all, since the user's
// remedy is the same.
constexpr std::string_view kSchemaMissing =
    "[PI_FAMILY_AUTH_DB_SCHEMA] auth_credentials table missing — run omp once to initialize its store";

std::string unknown_provider(std::string_view id) {
  return fmt::format("[PI_FAMILY_AUTH_UNKNOWN_PROVIDER] unknown provider: {}", id);
}

// Each missing folder from the top down, readable by the owner alone: the
// folder will hold keys.
util::Status create_private_dirs(const fs::path& folder) {
  // Collected from the deepest folder upwards. With only /home/u present, /home/u/.pi/agent gives
  // [.pi/agent, .pi], which the reversed loop below creates as .pi and then agent.
  std::vector<fs::path> missing;
  for (fs::path p = folder; !p.empty(); p = p.parent_path()) {
    struct ::stat st;
    if (::stat(p.c_str(), &st) == 0) break;
    missing.push_back(p);
    // The root is its own parent, so without this the walk would not end there. A relative path
    // ends at the empty parent instead.
    if (p == p.parent_path()) break;
  }
  // EEXIST is accepted because another process, such as the agent itself, may create the folder
  // between the stat and this call. Folders that were already there keep their mode.
  for (auto it = missing.rbegin(); it != missing.rend(); ++it)
    if (::mkdir(it->c_str(), 0700) != 0 && errno != EEXIST)
      return util::fail(fmt::format("{}create {}: {}", kWrite, folder.string(), std::strerror(errno)));
  return {};
}

// A message without the prefix comes back whole, so no error text is lost when the wording
// differs.
std::string after_prefix(const std::string& message, std::string_view prefix) {
  if (!message.starts_with(prefix)) return message;
  return message.substr(prefix.size());
}

// The stored key of an "api_key" entry, when it holds a text key.
std::optional<std::string> api_key_of(const ojson& entry) {
  if (!entry.is_object()) return std::nullopt;
  auto type = entry.find("type");
  // A "type" that is not text compares unequal instead of throwing, so an odd entry merely counts
  // as having no key.
  if (type == entry.end() || *type != "api_key") return std::nullopt;
  auto key = entry.find("key");
  if (key == entry.end() || !key->is_string()) return std::nullopt;
  return key->get<std::string>();
}

// Used twice for pi: to report logins in the listing, and to refuse deleting one.
bool is_oauth(const ojson& entry) {
  if (!entry.is_object()) return false;
  auto type = entry.find("type");
  return type != entry.end() && *type == "oauth";
}

// The result has one entry for each known provider, in the table's order, with or without a key. A
// stored key whose provider is not in the table therefore does not show up.
std::vector<pi_family::AuthProviderSnapshot> snapshots(
    const std::function<std::optional<std::string>(std::string_view)>& key_for) {
  std::vector<pi_family::AuthProviderSnapshot> out;
  for (auto& p : known_providers()) out.push_back(pi_family::provider_snapshot(p, key_for(p.id)));
  return out;
}

// A failing stat of whatever cause counts as absent, and a link is followed to its target.
bool file_exists(const fs::path& p) {
  struct ::stat st;
  return ::stat(p.c_str(), &st) == 0;
}

// One short-lived connection to omp's store. The table belongs to omp: a
// store without it is refused, and a missing file is never created (it is
// where omp later keeps its OAuth tokens, and an empty one would fail every
// later listing).
util::Result<std::unique_ptr<SQLite::Database>> open_agent_db(const fs::path& agent_folder, bool read_only) {
  const auto path = agent_folder / "agent.db";
  if (!file_exists(path)) {
    // list_omp looks for the file before it opens it, so this text appears only when the file goes
    // away in between.
    if (read_only) return util::fail("[PI_FAMILY_AUTH_DB_MISSING] agent.db does not exist yet");
    return util::fail(std::string(kSchemaMissing));
  }
  std::unique_ptr<SQLite::Database> db;
  try {
    // Neither mode includes SQLite's create flag, so a file that vanishes after the check above
    // gives an open error and not a new, empty store.
    db = std::make_unique<SQLite::Database>(path.string(), read_only ? SQLite::OPEN_READONLY : SQLite::OPEN_READWRITE);
  } catch (const std::exception& e) {
    return util::fail(fmt::format("{}open {}: {}", kDb, path.string(), e.what()));
  }
  try {
    // Omp may hold a lock on the store at this moment. SQLite then retries for up to five seconds
    // before it reports the database as busy.
    db->setBusyTimeout(5000);
  } catch (const std::exception& e) {
    return util::fail(fmt::format("{}busy_timeout: {}", kDb, e.what()));
  }
  std::int64_t tables = 0;
  try {
    // Opening alone proves little, because SQLite reads the file lazily. This first query also
    // brings out a file that is not a database, reported as a schema probe failure.
    SQLite::Statement probe(*db,
                            "SELECT COUNT(*) FROM sqlite_master WHERE type = 'table' AND name = 'auth_credentials'");
    if (probe.executeStep()) tables = probe.getColumn(0).getInt64();
  } catch (const std::exception& e) {
    return util::fail(fmt::format("{}schema probe: {}", kDb, e.what()));
  }
  if (tables == 0) return util::fail(std::string(kSchemaMissing));
  return db;
}

// The type goes into the SQL text itself, so callers must pass a literal, as both do; the provider
// is bound. Disabled rows are counted too, unlike in list_omp's query. SQLite errors are thrown on
// to the caller, which turns them into a result.
std::int64_t count_rows(SQLite::Database& db, std::string_view provider, const char* type) {
  SQLite::Statement q(db, fmt::format("SELECT COUNT(*) FROM auth_credentials WHERE provider = ?1 AND "
                                      "credential_type = '{}'",
                                      type));
  q.bind(1, std::string(provider));
  return q.executeStep() ? q.getColumn(0).getInt64() : 0;
}

util::Result<pi_family::AuthListResult> list_omp(const fs::path& folder) {
  pi_family::AuthListResult r;
  const auto path = folder / "agent.db";
  r.store = {path.string(), "sqlite", false};
  // Before omp's first run there is no store. That is an ordinary state and not an error: all
  // known providers are listed without a key, and `exists` stays false.
  if (!file_exists(path)) {
    r.providers = snapshots([](std::string_view) { return std::nullopt; });
    return r;
  }
  auto db = TRY(open_agent_db(folder, true));
  std::map<std::string, std::string, std::less<>> keys;
  // Optional so that the constructor can fail inside the try while the statement lives on for the
  // loop. Being declared after db, it is destroyed before the connection it belongs to.
  std::optional<SQLite::Statement> q;
  try {
    q.emplace(*db, "SELECT provider, credential_type, data FROM auth_credentials WHERE disabled_cause IS NULL");
  } catch (const std::exception& e) {
    return util::fail(fmt::format("{}query: {}", kDb, e.what()));
  }
  // The flag only picks the error text: a failure on the first step means the credentials could
  // not be read, a later one concerns a single row.
  for (bool first = true;; first = false) {
    bool has_row = false;
    try {
      has_row = q->executeStep();
    } catch (const std::exception& e) {
      return util::fail(fmt::format("{}{}: {}", kDb, first ? "read credentials" : "row", e.what()));
    }
    if (!has_row) break;
    std::string provider, type, data;
    try {
      provider = q->getColumn(0).getString();
      type = q->getColumn(1).getString();
      data = q->getColumn(2).getString();
    } catch (const std::exception& e) {
      return util::fail(fmt::format("{}row: {}", kDb, e.what()));
    }
    if (type == "api_key") {
      // Parsed without exceptions. A row whose data is not an object with a text "key" is skipped,
      // so one bad row does not hide the other providers.
      auto parsed = ojson::parse(data, nullptr, false);
      if (parsed.is_discarded() || !parsed.is_object()) continue;
      auto key = parsed.find("key");
      if (key == parsed.end() || !key->is_string()) continue;
      // When a provider has several active key rows, the last one read wins: rows with k1 and then
      // k2 show k2. The query sets no order, so SQLite decides which comes last.
      keys.insert_or_assign(provider, key->get<std::string>());
    } else if (type == "oauth") {
      // A provider may have several login rows but is named once, at the place of its first row.
      if (std::find(r.oauth_providers.begin(), r.oauth_providers.end(), provider) == r.oauth_providers.end())
        r.oauth_providers.push_back(provider);
    }
  }
  // Set only after all rows were read; each failure above returns an error and not a half-filled
  // listing.
  r.store.exists = true;
  r.providers = snapshots([&](std::string_view id) -> std::optional<std::string> {
    auto it = keys.find(id);
    if (it == keys.end()) return std::nullopt;
    return it->second;
  });
  return r;
}

util::Result<pi_family::AuthListResult> list_pi(const fs::path& folder) {
  pi_family::AuthListResult r;
  const auto path = folder / "auth.json";
  // An absent file is not a failure: it yields no document, so `exists` is false and the empty
  // object below leaves all known providers without a key. A corrupt file does fail the listing.
  auto doc = TRY(read_auth_json(path));
  r.store = {path.string(), "authJson", doc.has_value()};
  const ojson object = doc ? std::move(*doc) : ojson::object();
  // Logins are gathered from all entries, so a provider outside the known table is still reported
  // here, though it gets no snapshot.
  for (auto& [id, entry] : object.items())
    if (is_oauth(entry)) r.oauth_providers.push_back(id);
  r.providers = snapshots([&](std::string_view id) -> std::optional<std::string> {
    auto it = object.find(std::string(id));
    if (it == object.end()) return std::nullopt;
    return api_key_of(*it);
  });
  return r;
}

// Replaces the provider's api_key row in one transaction, so a failing
// INSERT leaves the old key in place.
util::Status set_omp_key(const fs::path& folder, std::string_view provider, const std::string& key) {
  auto db = TRY(open_agent_db(folder, false));
  try {
    // IMMEDIATE takes the write lock at once. If omp is writing, the wait and a possible busy
    // error happen here, before anything has changed and with nothing to roll back.
    db->exec("BEGIN IMMEDIATE");
  } catch (const std::exception& e) {
    return util::fail(fmt::format("{}replace key: {}", kDb, e.what()));
  }
  // The caller's message is the one returned, even if the ROLLBACK fails as well, because it names
  // the step that really went wrong.
  auto rollback = [&](std::string message) -> util::Status {
    try {
      db->exec("ROLLBACK");
    } catch (const std::exception&) {
      // a failed statement may already have ended the transaction
    }
    return util::fail(std::move(message));
  };
  try {
    // Limited to api_key rows, so an OAuth login of the same provider stays. Deleting first also
    // folds several old key rows into the single new one.
    SQLite::Statement del(*db, "DELETE FROM auth_credentials WHERE provider = ?1 AND credential_type = 'api_key'");
    del.bind(1, std::string(provider));
    del.exec();
  } catch (const std::exception& e) {
    return rollback(fmt::format("{}replace key: {}", kDb, e.what()));
  }
  try {
    SQLite::Statement ins(*db,
                          "INSERT INTO auth_credentials (provider, credential_type, data, identity_key) VALUES (?1, "
                          "'api_key', ?2, NULL)");
    ins.bind(1, std::string(provider));
    // For the key abc this stores {"key":"abc"}, the shape list_omp reads back. dump throws on
    // text that is not valid UTF-8, and inside this try that rolls the deletion back as well.
    ins.bind(2, ojson{{"key", key}}.dump());
    ins.exec();
    // The commit belongs to the try because it can fail too; the old key must then survive just as
    // after a failed insert.
    db->exec("COMMIT");
  } catch (const std::exception& e) {
    return rollback(fmt::format("{}insert key: {}", kDb, e.what()));
  }
  return {};
}

util::Status delete_omp_key(const fs::path& folder, std::string_view provider) {
  // Without a store there is no key to delete, so the call succeeds. Opening would instead fail
  // with the missing-table message.
  if (!file_exists(folder / "agent.db")) return {};
  auto db = TRY(open_agent_db(folder, false));
  std::int64_t keys = 0;
  try {
    keys = count_rows(*db, provider, "api_key");
  } catch (const std::exception& e) {
    return util::fail(fmt::format("{}count: {}", kDb, e.what()));
  }
  // Keys come before logins: a provider with both loses its key and succeeds, while the login
  // stays. Only a provider with a login and no key reaches the refusal below.
  if (keys > 0) {
    try {
      SQLite::Statement del(*db, "DELETE FROM auth_credentials WHERE provider = ?1 AND credential_type = 'api_key'");
      del.bind(1, std::string(provider));
      del.exec();
    } catch (const std::exception& e) {
      return util::fail(fmt::format("{}delete: {}", kDb, e.what()));
    }
    return {};
  }
  std::int64_t logins = 0;
  try {
    logins = count_rows(*db, provider, "oauth");
  } catch (const std::exception& e) {
    return util::fail(fmt::format("{}count: {}", kDb, e.what()));
  }
  if (logins > 0)
    return util::fail(fmt::format("[PI_FAMILY_AUTH_OAUTH_MANAGED] {0} is an OAuth credential managed by omp itself; "
                                  "run `omp auth-broker logout {0}` in a terminal",
                                  provider));
  // Neither a key nor a login: deleting what is not there succeeds, so repeating the command does
  // no harm.
  return {};
}

}  // namespace

util::Result<std::string> validate_api_key(std::string_view provider_id, std::string_view key) {
  auto* provider = find_known_provider(provider_id);
  if (!provider) return util::fail(unknown_provider(provider_id));
  // A known provider without an environment variable is one that takes no API key, so it is
  // refused before the key itself is looked at.
  if (!provider->env_var)
    return util::fail(fmt::format("[PI_FAMILY_AUTH_OAUTH_ONLY] {} is OAuth-only; log in from the CLI instead",
                                  provider_id));
  auto trimmed = util::trim_unicode_space(key);
  if (trimmed.empty()) return util::fail("[PI_FAMILY_AUTH_EMPTY_KEY] API key must not be empty");
  // Checked after trimming, so a line break pasted at the end is fine: "abc\n" is stored as "abc",
  // while "ab\nc" is refused.
  if (trimmed.find_first_of("\r\n") != std::string::npos)
    return util::fail("[PI_FAMILY_AUTH_INVALID_KEY] API key must not contain newlines");
  return trimmed;
}

namespace {

util::Result<std::optional<ojson>> parse_auth_json(const fs::path& path, const std::optional<std::string>& bytes) {
  // No bytes means no file. An empty file is a different case: it goes on to the parser and fails
  // there as corrupted.
  if (!bytes) return std::optional<ojson>();
  // Tested before parsing, so that a bad encoding is reported as a read problem and not as
  // corrupted JSON.
  if (!util::valid_utf8(*bytes))
    return util::fail(fmt::format("[PI_FAMILY_AUTH_READ] read {}: not valid UTF-8", path.string()));
  ojson doc;
  try {
    doc = ojson::parse(*bytes);
  } catch (const std::exception& e) {
    return util::fail(fmt::format("[PI_FAMILY_AUTH_CORRUPTED] {} is not valid JSON: {}", path.string(), e.what()));
  }
  if (!doc.is_object())
    return util::fail(fmt::format("[PI_FAMILY_AUTH_CORRUPTED] {} root must be a JSON object", path.string()));
  return std::optional<ojson>(std::move(doc));
}

// The serializer throws on a string it cannot encode; that becomes a write error here, before the
// file is touched.
util::Result<std::string> auth_text(const ojson& object) {
  std::string text;
  try {
    text = settings::pretty_json(object);
  } catch (const std::exception& e) {
    return util::fail(fmt::format("{}serialize: {}", kWrite, e.what()));
  }
  text += '\n';
  return text;
}

// The writer names the failing step; the rename is told apart from every
// step before it.
std::string write_failure_text(const fs::path& path, const std::string& message) {
  // With path /a/auth.json, "rename /a/auth.json: Permission denied" becomes "rename over
  // /a/auth.json: Permission denied" behind the prefix. The path is cut off first so that it does
  // not appear twice.
  if (message.starts_with("rename "))
    return fmt::format("{}rename over {}: {}", kWrite, path.string(),
                       after_prefix(message, "rename " + path.string() + ": "));
  auto cause = message;
  // Only the part after the last ": " is kept, which drops the temporary file's name: "write /a/x:
  // No space left on device" gives "write tmp: No space left on device". Messages of other steps
  // are kept whole.
  if (auto colon = message.rfind(": "); message.starts_with("write ") && colon != std::string::npos)
    cause = message.substr(colon + 2);
  return fmt::format("{}write tmp: {}", kWrite, cause);
}

util::Status prepare_folder(const fs::path& path) {
  const auto folder = path.parent_path();
  // A bare "auth.json" has an empty parent and a path ending in a slash has no file name; both are
  // refused before a folder is made.
  if (folder.empty() || !path.has_filename()) return util::fail(fmt::format("{}path has no parent dir", kWrite));
  return create_private_dirs(folder);
}

// pi rewrites its auth.json itself (a login, a refreshed token) while the desk
// runs: the file is read, changed and replaced as one step that starts over
// when pi wrote in between. `edit` answers the new object, or none for no change.
util::Status edit_auth_json(const fs::path& path,
                            const std::function<util::Result<std::optional<ojson>>(std::optional<ojson>)>& edit) {
  TRY(prepare_folder(path));
  // This may run once for each attempt, so `edit` must work from the document it is handed and
  // leave its captured values intact. A parse failure stops here, so a corrupt file is never
  // overwritten.
  auto edit_bytes = [&](const std::optional<std::string>& bytes) -> util::Result<std::optional<std::string>> {
    auto next = TRY(edit(TRY(parse_auth_json(path, bytes))));
    if (!next) return std::optional<std::string>();
    return TRY(auth_text(*next));
  };
  // Sorts the failures under the same texts the other paths use: reading keeps the read prefix, a
  // file that kept changing gets the write prefix, and the remaining steps go through
  // write_failure_text.
  auto failure = [&](const settings::SharedRewriteFailure& f) {
    using Step = settings::SharedRewriteFailure::Step;
    if (f.step == Step::Read) return "[PI_FAMILY_AUTH_READ] " + f.message;
    if (f.step == Step::Changed) return std::string(kWrite) + f.message;
    return write_failure_text(path, f.message);
  };
  settings::SharedRewriteOptions options;
  // The file holds keys, so it must not be readable by other users.
  options.write.owner_only = true;
  // The same limit read_auth_json uses, so listing and editing agree on which files are too large.
  options.max_bytes = platform::file_read::kMaxRecordBytes;
  return settings::rewrite_shared_file(path, edit_bytes, failure, options);
}

}  // namespace

// Two kinds of nothing are kept apart: a failed result means the file could not be read or parsed,
// an empty optional inside a good result means there is no file.
util::Result<std::optional<ojson>> read_auth_json(const fs::path& path) {
  auto bytes = platform::file_read::read_optional_file(path, platform::file_read::kMaxRecordBytes);
  if (!bytes) return util::fail("[PI_FAMILY_AUTH_READ] " + bytes.error());
  return parse_auth_json(path, *bytes);
}

// Replaces the file without looking at what it holds, so the last writer wins. Changes to
// auth.json go through edit_auth_json instead, which notices a write by pi.
util::Status write_file_atomic(const fs::path& path, std::string_view bytes) {
  TRY(prepare_folder(path));
  auto written = settings::write_bytes_atomic(path, bytes, {.owner_only = true});
  if (written) return {};
  return util::fail(write_failure_text(path, written.error()));
}

util::Result<pi_family::AuthListResult> pi_family_auth_list(std::string_view engine) {
  auto folder = TRY(agent_home(engine));
  // agent_home has already refused every name but "pi" and "omp", so the second branch can only be
  // omp.
  return engine == "pi" ? list_pi(folder) : list_omp(folder);
}

util::Status pi_family_auth_set_api_key(std::string_view engine, std::string_view provider_id, std::string_view key) {
  auto folder = TRY(agent_home(engine));
  // Validated before either store is opened, so a refused key leaves no trace on disk.
  auto stored = TRY(validate_api_key(provider_id, key));
  if (engine == "omp") return set_omp_key(folder, provider_id, stored);
  return edit_auth_json(folder / "auth.json", [&](std::optional<ojson> doc) -> util::Result<std::optional<ojson>> {
    // Without a file the edit starts from an empty object, and the rewrite then creates auth.json.
    ojson object = doc ? std::move(*doc) : ojson::object();
    ojson entry = ojson::object();
    entry["type"] = "api_key";
    // Copied and not moved, since the lambda runs again when the file changed in between and needs
    // the key a second time.
    entry["key"] = stored;
    object[std::string(provider_id)] = std::move(entry);  // an existing entry keeps its place
    return object;
  });
}

util::Status pi_family_auth_delete_credential(std::string_view engine, std::string_view provider_id) {
  auto folder = TRY(agent_home(engine));
  // Only the id is checked here. validate_api_key would turn away OAuth-only providers, which must
  // get through to the message that names the right logout command.
  if (!find_known_provider(provider_id)) return util::fail(unknown_provider(provider_id));
  if (engine == "omp") return delete_omp_key(folder, provider_id);
  return edit_auth_json(folder / "auth.json", [&](std::optional<ojson> doc) -> util::Result<std::optional<ojson>> {
    // No file means nothing to delete: answering none leaves it absent instead of writing an empty
    // object.
    if (!doc) return std::optional<ojson>();
    const std::string id(provider_id);
    // Tested inside the edit, on the content about to be replaced, so a login pi stored a moment
    // ago is seen. The error ends the edit with the file unchanged.
    if (auto it = doc->find(id); it != doc->end() && is_oauth(*it))
      return util::fail(fmt::format("[PI_FAMILY_AUTH_OAUTH_MANAGED] {} is an OAuth credential managed by pi itself; "
                                    "run `pi /logout` in a terminal",
                                    provider_id));
    util::swap_remove_member(*doc, id);
    return doc;
  });
}

}  // namespace engine::pi_family_auth
