#include "history/remote.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <system_error>

#include <fmt/format.h>

#include "core/paths.hpp"
#include "db/db.hpp"
#include "engine/run/wsl_transport.hpp"
#include "history/accepted_frames.hpp"
#include "settings/atomic_write.hpp"
#include "util/base64.hpp"
#include "util/sha256.hpp"
#include "util/utf8.hpp"

namespace history::reader {

namespace fs = std::filesystem;
namespace wsl = engine::wsl_transport;

namespace {

std::string refused(std::string_view remote_path) { return fmt::format("远程会话路径不合法: {}", remote_path); }

bool has_dotdot_segment(std::string_view path) {
  std::size_t start = 0;
  while (start <= path.size()) {
    auto end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    if (path.substr(start, end - start) == "..") return true;
    start = end + 1;
  }
  return false;
}

// Why a text is not canonical base64, for the failure the user sees.
std::string base64_fault(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    bool alphabet = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
    if (!alphabet && c != '=') return fmt::format("invalid byte {} at offset {}", c, i);
  }
  if (text.size() % 4 != 0) return fmt::format("invalid length {}", text.size());
  return "invalid padding";
}

// The copy's current bytes equal these, read without following a link or
// waiting on anything that is not a regular file.
bool copy_holds(const fs::path& path, std::string_view bytes) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return false;
  struct ::stat st;
  bool same = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && static_cast<std::uint64_t>(st.st_size) == bytes.size();
  std::array<char, 1 << 16> buf;
  std::size_t at = 0;
  while (same) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      same = n == 0 && at == bytes.size();
      break;
    }
    auto got = static_cast<std::size_t>(n);
    same = at + got <= bytes.size() && std::memcmp(buf.data(), bytes.data() + at, got) == 0;
    at += got;
  }
  ::close(fd);
  return same;
}

}  // namespace

bool is_valid_remote_path(std::string_view engine, std::string_view path) {
  if (!(path.ends_with(".jsonl") || (engine == "dsh" && path.ends_with(".jsonl.zstd")))) return false;
  if (!path.starts_with("/")) return false;
  if (path.find('\0') != std::string_view::npos) return false;
  if (has_dotdot_segment(path)) return false;
  auto has = [&](std::string_view fragment) { return path.find(fragment) != std::string_view::npos; };
  if (engine == "claude" || engine == "qoder") return has("/projects/");
  if (engine == "codex" || engine == "kimi" || engine == "grok" || engine == "dsh" || engine == "agy")
    return has("/sessions/") || has("/session/");
  if (engine == "pi" || engine == "omp") return has("/agent/sessions/");
  return has("/sessions/") || has("/session/") || has("/projects/");
}

std::string remote_fetch_script(std::string_view remote_path) {
  // `stat` alone would measure a link while `base64` reads what it names, so a
  // link to a huge file or a device would pass: only a regular file, measured
  // through the link, is sent.
  const auto q = wsl::shell_single_quote(remote_path);
  const auto limit = remote_size_limit;
  return fmt::format(
      "[ -f {0} ] || {{ echo '远程会话文件不可读' >&2; exit 3; }}; "
      "sz=$(stat -L -c %s -- {0} 2>/dev/null) || {{ echo '远程会话文件不可读' >&2; exit 3; }}; "
      "[ \"$sz\" -le {1} ] || {{ echo \"远程会话文件过大(${{sz}}B,上限 {1}B)\" >&2; exit 4; }}; "
      "base64 -w0 -- {0}",
      q, limit);
}

util::Result<std::string> remote_delete_script(std::string_view engine, std::string_view remote_path) {
  if (!is_valid_remote_path(engine, remote_path)) return util::fail(refused(remote_path));
  const auto q = wsl::shell_single_quote(remote_path);
  std::string script = fmt::format("rm -f -- {0} || exit $?", q);
  if (engine == "dsh")
    script += fmt::format(
        "\ndir=$(dirname -- {0}) || exit $?"
        "\nrm -f -- \"$dir\"/session.jsonl.zstd \"$dir\"/session.v*.jsonl.zstd || exit $?"
        "\nrmdir -- \"$dir\" 2>/dev/null || true",
        q);
  return script;
}

std::string remote_copy_name(const RemoteSessionKey& key) {
  return util::sha256_hex(
             fmt::format("{}|{}|{}|{}", key.workspace_path, key.engine, key.session_id, key.remote_path)) +
         ".jsonl";
}

fs::path remote_copy_dir() { return paths::app_home_dir() / "remote-sessions"; }

util::Result<std::string> decode_remote_transcript(std::string_view output) {
  auto text = util::trim_unicode_space_view(output);
  auto bytes = util::base64_decode(text);
  if (!bytes) return util::fail(fmt::format("远程转录本解码失败: {}", base64_fault(text)));
  return std::move(*bytes);
}

util::Result<bool> store_remote_copy(const fs::path& path, std::string_view bytes) {
  // Rewriting unchanged bytes would move the copy's stamp and make the
  // session cache parse it again.
  if (copy_holds(path, bytes)) return false;
  if (auto written = settings::write_bytes_atomic(path, bytes); !written) {
    // The writer's failures name their step: "write …" or "rename …".
    if (written.error().starts_with("rename ")) return util::fail(fmt::format("缓存落位失败: {}", written.error()));
    return util::fail(fmt::format("写缓存失败: {}", written.error()));
  }
  return true;
}

util::Result<SessionPage> read_remote_session_page(db::Db& db, const std::string& engine,
                                                   const std::string& session_id, const fs::path& cache_path,
                                                   std::optional<std::uint64_t> limit,
                                                   std::optional<std::int64_t> before_seq) {
  auto frames = db.accepted_frame_hashes(engine, session_id);
  if (!frames) return util::fail(frames.error());
  auto session = load_session_cached(engine, cache_path, frames->hashes, frames->signature);
  if (!session) return util::fail(session.error());
  return build_page(**session, limit, before_seq);
}

util::Result<SessionPage> load_remote_session_page(db::Db& db, const RemoteSessionKey& key,
                                                   std::optional<std::uint64_t> limit,
                                                   std::optional<std::int64_t> before_seq) {
  if (!is_valid_remote_path(key.engine, key.remote_path)) return util::fail(refused(key.remote_path));
  auto target = wsl::remote_target_for_workspace(&db, key.workspace_path);
  if (!target) return util::fail(fmt::format("工作区 {} 未登记远程传输", key.workspace_path));
  auto output = wsl::run_remote_script(*target, remote_fetch_script(key.remote_path), wsl::kUploadLimit,
                                       wsl::kRunLimit, remote_output_cap);
  if (!output) return util::fail(output.error());
  auto bytes = decode_remote_transcript(*output);
  if (!bytes) return util::fail(bytes.error());
  output->clear();
  output->shrink_to_fit();
  const fs::path dir = remote_copy_dir();
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return util::fail(fmt::format("创建缓存目录失败: {}", ec.message()));
  const fs::path copy = dir / remote_copy_name(key);
  if (auto stored = store_remote_copy(copy, *bytes); !stored) return util::fail(stored.error());
  bytes->clear();
  bytes->shrink_to_fit();
  return read_remote_session_page(db, key.engine, key.session_id, copy, limit, before_seq);
}

util::Status delete_remote_session(db::Db& db, const RemoteSessionKey& key) {
  auto script = remote_delete_script(key.engine, key.remote_path);
  if (!script) return util::fail(script.error());
  auto target = wsl::remote_target_for_workspace(&db, key.workspace_path);
  if (!target) return util::fail(fmt::format("工作区 {} 未登记远程传输", key.workspace_path));
  if (auto ran = wsl::run_remote_script(*target, *script); !ran) return util::fail(ran.error());
  return forget_accepted_frames(db, key.engine, key.session_id);
}

}  // namespace history::reader
