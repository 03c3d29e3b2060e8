#include "settings/store.hpp"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/event_sink.hpp"
#include "core/paths.hpp"
#include "platform/env.hpp"
#include "platform/file_read.hpp"
#include "platform/windows.hpp"
#include "platform/proxy.hpp"
#include "platform/write_target.hpp"
#include "settings/atomic_write.hpp"
#include "settings/kept_answer.hpp"
#include "settings/path_checks.hpp"
#include "util/diag.hpp"
#include "util/utf8.hpp"

namespace settings {

namespace {

std::mutex& hooks_mutex() {
  static std::mutex m;
  return m;
}
SaveHooks& hooks_storage() {
  static SaveHooks h{
      .validate_proxy = validate_proxy_settings,
      .apply_proxy = [](bool enabled, const std::optional<std::string>& url) -> std::optional<std::string> {
        if (auto r = apply_proxy_env(enabled, url); !r) return r.error();
        return std::nullopt;
      },
      .trigger_history_scan = {},
  };
  return h;
}

std::atomic<bool>& applied_flag() {
  static std::atomic<bool> flag{false};
  return flag;
}

bool is_blank(std::string_view s) { return util::trim_ascii_space(s).empty(); }

std::string join(const std::vector<std::string>& items, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out += sep;
    out += items[i];
  }
  return out;
}

// The application home holds keys and tokens: create it owner-only.
util::Status ensure_private_folder(const fs::path& folder) {
  std::error_code ec;
  if (folder.empty() || fs::exists(folder, ec)) return {};
  fs::create_directories(folder, ec);
  if (ec) return util::fail(fmt::format("create {}: {}", folder.string(), ec.message()));
  fs::permissions(folder, fs::perms::owner_all, fs::perm_options::replace, ec);
  return {};
}

// What tells one state of settings.json from another without reading it. An
// edit made within the file system's timestamp tick after our read can leave
// all of it unchanged, so a record read that soon after the last change is
// only trusted once it has been read again later.
struct FileStamp {
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  std::int64_t mtime_ns = 0;
  std::int64_t ctime_ns = 0;

  static FileStamp of(const struct ::stat& st) {
    auto ns = [](const struct ::timespec& t) { return std::int64_t(t.tv_sec) * 1'000'000'000 + t.tv_nsec; };
    return FileStamp{st.st_dev, st.st_ino, st.st_size, ns(st.st_mtim), ns(st.st_ctim)};
  }
  bool operator==(const FileStamp&) const = default;

  // Whole seconds hint at a file system with coarse timestamps.
  std::int64_t settle_ns() const {
    bool coarse = mtime_ns % 1'000'000'000 == 0 && ctime_ns % 1'000'000'000 == 0;
    return coarse ? 2'000'000'000 : 50'000'000;
  }
};

std::int64_t realtime_ns() {
  struct ::timespec t {};
  ::clock_gettime(CLOCK_REALTIME, &t);
  return std::int64_t(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}

// The record as parsed, before normalising: normalising looks at the pets
// folder, which can change without settings.json changing.
struct SettingsRead {
  AppSettings record;
  bool normalize = false;
};

struct CachedSettings {
  fs::path path;
  FileStamp stamp;
  std::int64_t read_at_ns = 0;
  SettingsRead read;
  // Tells this read from any later one once the lock has been let go.
  std::uint64_t generation = 0;
  // get_app_settings' answer as text, by whether the record's pet folder was
  // there when it was made: the only outside state normalising looks at.
  std::shared_ptr<const std::string> answer[2];
};

std::mutex& cache_mutex() {
  static std::mutex m;
  return m;
}
std::optional<CachedSettings>& cache_storage() {
  static std::optional<CachedSettings> c;
  return c;
}

std::uint64_t g_generation = 0;  // under cache_mutex()

// The latest look at the stamp of settings.json and when it began: a call that
// had arrived by then may take that look for its own, since the file it saw is
// no older than the file at the call's arrival. No stamp: the file was not
// there (or could not be looked at), which a read answers with the defaults.
struct StampLook {
  std::string path;
  std::optional<FileStamp> stamp;
  std::chrono::steady_clock::time_point began;
};
std::optional<StampLook>& stamp_look() {  // under cache_mutex()
  static std::optional<StampLook> look;
  return look;
}

// The kept read answers for the file as `stamp` shows it now.
bool kept_read_fits(const std::optional<CachedSettings>& c, const fs::path& path, const FileStamp& stamp) {
  if (!c || c->stamp != stamp || c->path.native() != path.native()) return false;
  return c->read_at_ns >= stamp.ctime_ns + stamp.settle_ns() && c->read_at_ns >= stamp.mtime_ns + stamp.settle_ns();
}

// A parsed record, and the generation of the kept read it came from (0 when none was kept).
struct CurrentRead {
  SettingsRead read;
  std::uint64_t generation = 0;
};

// Reads and parses settings.json, and keeps what it read when the file stood
// still while it was read.
util::Result<CurrentRead> read_settings_file(const fs::path& path) {
  auto read_at = realtime_ns();
  // Without waiting, so a FIFO in its place is refused at once; and no more
  // than a record file takes, so a giant in its place is never read whole.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return util::fail(fmt::format("read {}: {}", path.string(), std::strerror(errno)));
  std::string text;
  struct ::stat before {};
  bool stamped = ::fstat(fd, &before) == 0;
  const auto refuse = [&](std::string why) {
    ::close(fd);
    return util::fail(fmt::format("read {}: {}", path.string(), why));
  };
  constexpr std::size_t kCap = platform::file_read::kMaxRecordBytes;
  if (stamped && !S_ISREG(before.st_mode)) {
    auto kind = platform::special_file_kind(path);
    return refuse(fmt::format("it is a {}, not a regular file", kind.value_or("file of another kind")));
  }
  if (stamped && std::uint64_t(before.st_size) > kCap) return refuse(fmt::format("larger than {} bytes", kCap));
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  if (stamped && before.st_size > 0) text.reserve(std::size_t(before.st_size));
  char buf[16384];
  for (;;) {
    if (text.size() > kCap) return refuse(fmt::format("larger than {} bytes", kCap));
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return util::fail(fmt::format("read {}: {}", path.string(), std::strerror(err)));
    }
    text.append(buf, std::size_t(n));
  }
  struct ::stat after {};
  stamped = stamped && ::fstat(fd, &after) == 0 && FileStamp::of(before) == FileStamp::of(after);
  ::close(fd);
  if (!util::strict_json::valid_utf8(text))
    return util::fail(fmt::format("read {}: stream did not contain valid UTF-8", path.string()));
  SettingsRead read;
  if (is_blank(text)) {
    read.record = default_app_settings();
  } else {
    auto parsed = deserialize_app_settings(text);
    if (!parsed) return util::fail(fmt::format("parse {}: {}", path.string(), parsed.error()));
    read.record = std::move(*parsed);
    read.normalize = true;
  }
  std::lock_guard lock(cache_mutex());
  if (!stamped) {
    cache_storage().reset();
    return CurrentRead{std::move(read), 0};
  }
  cache_storage() = CachedSettings{path, FileStamp::of(after), read_at, read, ++g_generation, {}};
  return CurrentRead{std::move(read), g_generation};
}

// The record as the file stands now, from memory when it is unchanged.
util::Result<CurrentRead> current_read(const fs::path& path) {
  struct ::stat st {};
  if (::stat(path.c_str(), &st) != 0) return CurrentRead{{default_app_settings(), false}, 0};
  {
    std::lock_guard lock(cache_mutex());
    if (auto& c = cache_storage(); kept_read_fits(c, path, FileStamp::of(st))) return CurrentRead{c->read, c->generation};
  }
  return read_settings_file(path);
}

// get_app_settings' answer where settings.json is missing: the defaults, which
// nothing outside the record changes, made once.
std::shared_ptr<const std::string> missing_file_answer() {
  static const auto text =
      std::make_shared<const std::string>(serialize_app_settings(default_app_settings()).dump());
  return text;
}

bool pet_folder_present(std::string_view pet_id, const fs::path& app_home) {
  std::string id(util::trim_ascii_space(pet_id));
  std::error_code ec;
  return !id.empty() && paths::is_valid_pet_id(id) && fs::is_directory(app_home / "pets" / id, ec);
}

void normalize_with(AppSettings& s, bool pet_present) {
  if (!std::isfinite(s.pet_scale))
    s.pet_scale = kDefaultPetScale;
  else
    s.pet_scale = std::clamp(s.pet_scale, 0.5, 1.5);
  if (pet_present) {
    s.pet_id = std::string(util::trim_ascii_space(s.pet_id));
  } else {
    s.pet_id.clear();
    s.pet_enabled = false;
  }
}

}  // namespace

void set_save_hooks(SaveHooks hooks) {
  std::lock_guard lock(hooks_mutex());
  hooks_storage() = std::move(hooks);
}

SaveHooks save_hooks() {
  std::lock_guard lock(hooks_mutex());
  return hooks_storage();
}

std::unique_lock<std::mutex> settings_write_lock() {
  static std::mutex m;
  return std::unique_lock<std::mutex>(m);
}

util::Result<AppSettings> load_app_settings() { return load_app_settings(paths::settings_json_path()); }

util::Result<AppSettings> load_app_settings(const fs::path& path) {
  auto current = TRY(current_read(path));
  if (current.read.normalize) normalize_app_settings(current.read.record, path.parent_path());
  return std::move(current.read.record);
}

util::Result<nlohmann::ordered_json> app_settings_json(const fs::path& path) {
  auto current = TRY(current_read(path));
  auto& s = current.read.record;
  bool pet = current.read.normalize && pet_folder_present(s.pet_id, path.parent_path());
  if (current.read.normalize) normalize_with(s, pet);
  auto value = serialize_app_settings(s);
  if (current.generation == 0) return value;
  std::shared_ptr<const std::string> text;
  try {
    text = std::make_shared<const std::string>(value.dump());
  } catch (const std::exception&) {
    return value;  // text that is not UTF-8 takes the caller's own failure path
  }
  std::lock_guard lock(cache_mutex());
  if (auto& c = cache_storage(); c && c->generation == current.generation) c->answer[pet] = std::move(text);
  return value;
}

std::shared_ptr<const std::string> kept_app_settings_text(const fs::path& path) {
  return kept_app_settings_text(path, std::chrono::steady_clock::now());
}

std::shared_ptr<const std::string> kept_app_settings_text(const fs::path& path,
                                                          std::chrono::steady_clock::time_point arrived) {
  std::string pet_id;
  std::uint64_t generation = 0;
  {
    std::unique_lock lock(cache_mutex());
    auto& look = stamp_look();
    std::optional<FileStamp> stamp;
    if (look && look->began >= arrived && look->path == path.native()) {
      stamp = look->stamp;
    } else {
      lock.unlock();
      auto began = std::chrono::steady_clock::now();
      struct ::stat st {};
      if (::stat(path.c_str(), &st) == 0) stamp = FileStamp::of(st);
      lock.lock();
      if (!look || look->began <= began) look = StampLook{path.native(), stamp, began};
    }
    // The same stat failure makes current_read answer the defaults; a file
    // that appears later has a stamp at the next look.
    if (!stamp) return missing_file_answer();
    auto& c = cache_storage();
    if (!kept_read_fits(c, path, *stamp)) return nullptr;
    // Without a pet named, no folder is looked for: the answer needs no pet.
    if (!c->read.normalize || is_blank(c->read.record.pet_id)) return c->answer[0];
    pet_id = c->read.record.pet_id;
    generation = c->generation;
  }
  bool pet = pet_folder_present(pet_id, path.parent_path());
  std::lock_guard lock(cache_mutex());
  auto& c = cache_storage();
  return c && c->generation == generation ? c->answer[pet] : nullptr;
}

void normalize_app_settings(AppSettings& s) { normalize_app_settings(s, paths::app_home_dir()); }

void normalize_app_settings(AppSettings& s, const fs::path& app_home) {
  normalize_with(s, pet_folder_present(s.pet_id, app_home));
}

SaveOutcome save_app_settings(AppSettings& s) { return save_app_settings(s, paths::settings_json_path()); }

SaveOutcome save_app_settings(AppSettings& s, const fs::path& path) {
  normalize_app_settings(s, path.parent_path());
  auto tier_ok = [](const std::optional<std::string>& t) { return !t || *t == "default" || *t == "priority"; };
  if (!tier_ok(s.omp_openai_service_tier)) return util::fail("Invalid OMP OpenAI service tier");
  if (!tier_ok(s.codex_service_tier)) return util::fail("Invalid Codex service tier");

  if (!s.web_auth_enabled)
    s.web_auth_key.reset();
  else if (!s.web_auth_key)
    s.web_auth_key = generate_pairing_key();

  s.extra.erase("webRelayOn");

  std::vector<std::string> rejected;
  for (auto it = s.extra.begin(); it != s.extra.end();) {
    const auto& [key, value] = *it;
    if (key.ends_with("Bin") && value.is_string() && !is_blank(value.text)) {
      if (auto r = validate_program_path(value.text); !r) {
        rejected.push_back(key + ": " + r.error());
        it = s.extra.erase(it);
        continue;
      }
    }
    ++it;
  }

  if (auto shell = std::exchange(s.terminal_shell_path, std::nullopt); shell && !is_blank(*shell)) {
    std::string trimmed(util::trim_ascii_space(*shell));
    if (auto r = validate_program_path(trimmed))
      s.terminal_shell_path = std::move(trimmed);
    else
      rejected.push_back("terminalShellPath: " + r.error());
  }

  if (auto home = std::exchange(s.codex_home, std::nullopt); home && !is_blank(*home)) {
    if (auto r = validate_codex_home(*home)) {
      auto text = r->string();
      // A lossy rendering would name another folder: refuse instead.
      if (util::strict_json::valid_utf8(text))
        s.codex_home = std::move(text);
      else
        rejected.push_back("codexHome: " + util::strict_json::lossy_utf8(text) + ": not valid UTF-8");
    } else {
      rejected.push_back("codexHome: " + r.error());
    }
  }

  auto bytes = TRY(serialize_app_settings_pretty(s));
  auto hooks = save_hooks();
  if (hooks.validate_proxy) TRY(hooks.validate_proxy(s.system_proxy_enabled, s.system_proxy_url));

  TRY(ensure_private_folder(path.parent_path()));
  TRY(write_bytes_atomic(path, bytes, AtomicWriteOptions{.owner_only = true}));
  // A file left by an older build may be readable by others; it holds secrets.
  struct ::stat st;
  if (::stat(path.c_str(), &st) == 0 && (st.st_mode & 077) != 0) ::chmod(path.c_str(), 0600);
  // Readers get the record just written from memory once the file has settled.
  (void)read_settings_file(path);

  std::vector<std::string> warnings;
  if (!rejected.empty()) warnings.push_back("rejected settings: " + join(rejected, "; "));
  if (hooks.apply_proxy)
    if (auto w = hooks.apply_proxy(s.system_proxy_enabled, s.system_proxy_url)) warnings.push_back(*w);
  apply_codex_home_env(s);
  if (warnings.empty()) return std::nullopt;
  return join(warnings, "; ");
}

SaveOutcome save_app_settings_locked(AppSettings& s) { return save_app_settings_locked(s, paths::settings_json_path()); }

SaveOutcome save_app_settings_locked(AppSettings& s, const fs::path& path) {
  auto lock = settings_write_lock();
  return save_app_settings(s, path);
}

void emit_settings_changed(event_sink::EmitTarget& emitter) { emitter.emit("settings://changed", "null"); }

void apply_codex_home_env(const AppSettings& s) {
  if (s.codex_home && !is_blank(*s.codex_home)) {
    if (auto r = validate_codex_home(*s.codex_home)) {
      platform::env::set("CODEX_HOME", r->string());
      applied_flag().store(true);
      return;
    }
  }
  // Forgetting our overlay entry lets an inherited value show again.
  if (applied_flag().exchange(false)) platform::env::reset("CODEX_HOME");
}

bool codex_home_applied() { return applied_flag().load(); }

std::string generate_pairing_key() { return generate_key(8); }

std::string generate_key(std::size_t kLength) {
  constexpr unsigned kAlphabet = kPairingKeyAlphabet.size();
  // Bytes at or above the last whole multiple of the alphabet would favour its
  // first characters; they are drawn again.
  constexpr unsigned kLimit = 256 - 256 % kAlphabet;
  std::string key;
  key.reserve(kLength);
  unsigned char pool[32];
  while (key.size() < kLength) {
    ssize_t n = ::getrandom(pool, sizeof pool, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      diag::error(diag::Component::settings, "the system random source failed: {}", std::strerror(errno));
      std::abort();
    }
    for (ssize_t i = 0; i < n && key.size() < kLength; ++i)
      if (pool[i] < kLimit) key.push_back(kPairingKeyAlphabet[pool[i] % kAlphabet]);
  }
  return key;
}

util::Result<CommitResult> commit_settings(const fs::path& path, const std::function<bool(AppSettings&)>& change,
                                           event_sink::EmitTarget* emitter, std::optional<diag::Lead> warning_lead) {
  auto lock = settings_write_lock();
  auto s = TRY(load_app_settings(path));
  if (!change(s)) return CommitResult{};
  auto warning = TRY(save_app_settings(s, path));
  if (emitter) emit_settings_changed(*emitter);
  if (warning && warning_lead) diag::warn(warning_lead->component, "{}{}", warning_lead->text, *warning);
  return CommitResult{true, std::move(warning)};
}

SaveOutcome update_settings(const fs::path& path, const std::function<void(AppSettings&)>& change,
                            event_sink::EmitTarget* emitter) {
  auto r = TRY(commit_settings(
      path,
      [&](AppSettings& s) {
        change(s);
        return true;
      },
      emitter));
  return r.warning;
}

SaveOutcome update_settings(const std::function<void(AppSettings&)>& change, event_sink::EmitTarget* emitter) {
  return update_settings(paths::settings_json_path(), change, emitter);
}

SaveOutcome update_app_settings(const fs::path& path, event_sink::EmitTarget* emitter, AppSettings s,
                                const std::function<void()>& on_codex_home_changed) {
  std::optional<std::string> earlier;
  SaveOutcome result;
  {
    auto lock = settings_write_lock();
    // The front end's copy may predate a pairing-key rotation or a new access
    // token: the stored secrets win, so a replaced key never comes back. The
    // webAuthEnabled rule of the save still applies to the kept key.
    if (auto stored = load_app_settings(path)) {
      earlier = stored->codex_home;
      s.web_auth_key = stored->web_auth_key;
      s.web_access_token = stored->web_access_token;
    }
    result = save_app_settings(s, path);
  }
  if (emitter) emit_settings_changed(*emitter);
  if (earlier != s.codex_home && on_codex_home_changed) on_codex_home_changed();
  return result;
}

void set_window_theme(platform::Windows* windows, bool dark) {
  if (!windows || !windows->get("main")) return;
  (void)windows->set_theme("main", std::string(dark ? "dark" : "light"));
}

}  // namespace settings
