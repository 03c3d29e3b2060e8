#include "history/remote.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <functional>
#include <optional>
#include <span>
#include <system_error>

#include <fmt/format.h>

#include "core/paths.hpp"
#include "db/db.hpp"
#include "engine/run/wsl_transport.hpp"
#include "history/accepted_frames.hpp"
#include "history/agent_rules.hpp"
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

std::string fault_text(const util::Base64StreamDecoder::Fault& fault) {
  using Kind = util::Base64StreamDecoder::Fault::Kind;
  if (fault.kind == Kind::Byte) return fmt::format("invalid byte {} at offset {}", fault.byte, fault.offset);
  if (fault.kind == Kind::Length) return fmt::format("invalid length {}", fault.length);
  return "invalid padding";
}

std::string decode_failure(const util::Base64StreamDecoder::Fault& fault) {
  return fmt::format("远程转录本解码失败: {}", fault_text(fault));
}

// Why a text is not canonical base64, for the failure the user sees.
std::string base64_fault(std::string_view text) {
  util::Base64StreamDecoder decoder([](std::string_view) {});
  decoder.feed(text);
  auto fault = decoder.finish();
  return fault ? fault_text(*fault) : "invalid padding";
}

// Compares a copy's bytes, read without following a link or waiting on
// anything that is not a regular file, with bytes handed over in order.
class CopyMatch {
 public:
  CopyMatch(const fs::path& path, std::uint64_t size)
      : fd_(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK)) {
    struct ::stat st;
    same_ = fd_ >= 0 && ::fstat(fd_, &st) == 0 && S_ISREG(st.st_mode) && static_cast<std::uint64_t>(st.st_size) == size;
  }
  ~CopyMatch() {
    if (fd_ >= 0) ::close(fd_);
  }
  CopyMatch(const CopyMatch&) = delete;
  CopyMatch& operator=(const CopyMatch&) = delete;

  void next(std::string_view bytes) {
    while (same_ && !bytes.empty()) {
      ssize_t n = ::read(fd_, buf_.data(), std::min(buf_.size(), bytes.size()));
      if (n < 0 && errno == EINTR) continue;
      auto got = static_cast<std::size_t>(std::max<ssize_t>(n, 0));
      same_ = n > 0 && std::memcmp(buf_.data(), bytes.data(), got) == 0;
      bytes.remove_prefix(got);
    }
  }
  // Nothing left in the copy past what was handed over.
  bool holds() {
    char extra = 0;
    ssize_t n = -1;
    while (same_ && (n = ::read(fd_, &extra, 1)) < 0 && errno == EINTR) {
    }
    return same_ && n == 0;
  }

 private:
  int fd_;
  bool same_ = false;
  std::array<char, 1 << 16> buf_;
};

// The copy's current bytes equal these.
bool copy_holds(const fs::path& path, std::string_view bytes) {
  CopyMatch match(path, bytes.size());
  match.next(bytes);
  return match.holds();
}

std::string copy_failure(const std::string& error) {
  // The writer's failures name their step: "write …" or "rename …".
  if (error.starts_with("rename ")) return fmt::format("缓存落位失败: {}", error);
  return fmt::format("写缓存失败: {}", error);
}

bool in_base64_text(char ch) {
  const auto c = static_cast<unsigned char>(ch);
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/' ||
         c == '=';
}

// A code point the end of a piece cut short (at most three bytes, all a valid
// beginning), which the next piece completes.
bool cut_short(std::string_view rest) {
  const auto c = static_cast<unsigned char>(rest[0]);
  const std::size_t needed = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : 2;
  return c >= 0xC2 && c <= 0xF4 && rest.size() < needed && util::invalid_utf8_length(rest, 0) == rest.size();
}

// The local copy written as its bytes arrive; published only if it differs
// from the copy already there, since rewriting unchanged bytes would move the
// copy's stamp and make the session cache parse it again.
class CopyStream {
 public:
  void begin(const fs::path& path) {
    path_ = path;
    if (auto opened = writer_.open(path); !opened) failure_ = opened.error().message;
  }
  void write(std::string_view bytes) {
    if (failure_) return;
    if (auto written = writer_.write(bytes); !written) failure_ = written.error().message;
    size_ += bytes.size();
  }
  // True when the copy was written.
  util::Result<bool> finish() {
    if (failure_) return util::fail(copy_failure(*failure_));
    if (temp_matches_copy()) {
      writer_.abandon();
      return false;
    }
    if (auto committed = writer_.commit(); !committed) return util::fail(copy_failure(committed.error().message));
    return true;
  }

 private:
  bool temp_matches_copy() {
    CopyMatch match(path_, size_);
    int fd = ::open(writer_.temp_path().c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return false;
    std::array<char, 1 << 16> buf;
    ssize_t n = 0;
    while ((n = ::read(fd, buf.data(), buf.size())) > 0 || (n < 0 && errno == EINTR))
      if (n > 0) match.next(std::string_view(buf.data(), static_cast<std::size_t>(n)));
    ::close(fd);
    return n == 0 && match.holds();
  }

  fs::path path_;
  settings::AtomicFileWriter writer_;
  std::optional<std::string> failure_;
  std::uint64_t size_ = 0;
};

}  // namespace

bool is_valid_remote_path(std::string_view engine, std::string_view path) {
  auto* rules = agent_rules(engine);
  bool compressed = rules && rules->compressed;
  if (!(path.ends_with(".jsonl") || (compressed && path.ends_with(".jsonl.zstd")))) return false;
  if (!path.starts_with("/")) return false;
  if (path.find('\0') != std::string_view::npos) return false;
  if (has_dotdot_segment(path)) return false;
  static constexpr std::string_view any_agent[] = {"/sessions/", "/session/", "/projects/"};
  std::span<const std::string_view> folders = any_agent;
  if (rules && !rules->remote_folders.empty()) folders = rules->remote_folders;
  return std::any_of(folders.begin(), folders.end(),
                     [&](std::string_view fragment) { return path.find(fragment) != std::string_view::npos; });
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
  if (auto* rules = agent_rules(engine); rules && rules->remote_delete_more) script += rules->remote_delete_more(q);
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

void RemoteTranscriptDecoder::feed(std::string_view piece) {
  std::string joined;
  std::string_view data = piece;
  if (!partial_.empty()) {
    joined = std::move(partial_);
    partial_.clear();
    joined.append(piece);
    data = joined;
  }
  std::size_t i = 0;
  while (i < data.size()) {
    std::size_t j = i;
    while (j < data.size() && in_base64_text(data[j])) ++j;
    if (j > i) {
      start_text();
      base64_.feed(data.substr(i, j - i));
      i = j;
      continue;
    }
    char32_t cp = 0;
    const std::size_t n = util::decode_utf8(data, i, cp);
    if (n == 0 && cut_short(data.substr(i))) {
      partial_.assign(data.substr(i));
      return;
    }
    if (n == 0 || !util::is_unicode_space(cp)) {
      // Not white space: the text holds an invalid byte, whatever follows.
      start_text();
      base64_.feed(data.substr(i, 1));
      i += std::max<std::size_t>(n, 1);
      continue;
    }
    if (started_ && held_ == 0) held_first_ = data[i];
    if (started_) held_ += n;
    i += n;
  }
}

util::Status RemoteTranscriptDecoder::finish() {
  if (!partial_.empty()) {
    start_text();
    base64_.feed(std::string_view(partial_).substr(0, 1));
    partial_.clear();
  }
  // Spaces still held are the trimmed end.
  if (auto fault = base64_.finish()) return util::fail(decode_failure(*fault));
  return {};
}

void RemoteTranscriptDecoder::start_text() {
  started_ = true;
  if (held_ > 0) base64_.feed(std::string_view(&held_first_, 1));
  held_ = 0;
}

util::Result<bool> store_remote_copy(const fs::path& path, std::string_view bytes) {
  // Rewriting unchanged bytes would move the copy's stamp and make the
  // session cache parse it again.
  if (copy_holds(path, bytes)) return false;
  if (auto written = settings::write_bytes_atomic(path, bytes); !written) return util::fail(copy_failure(written.error()));
  return true;
}

util::Result<SessionPage> read_remote_session_page(db::Db& db, const std::string& engine,
                                                   const std::string& session_id, const fs::path& cache_path,
                                                   std::optional<std::uint64_t> limit,
                                                   std::optional<std::int64_t> before_seq) {
  auto frames = db.accepted_frame_hashes(engine, session_id);
  if (!frames) return util::fail(frames.error());
  // The copy is read like any local transcript, by lines once it is large,
  // so a big remote session is not held whole as parsed messages.
  return read_file_page(engine, cache_path, frames->hashes, frames->signature, limit, before_seq);
}

util::Result<fs::path> fetch_remote_copy(db::Db& db, const RemoteSessionKey& key) {
  if (!is_valid_remote_path(key.engine, key.remote_path)) return util::fail(refused(key.remote_path));
  auto target = wsl::remote_target_for_workspace(&db, key.workspace_path);
  if (!target) return util::fail(fmt::format("工作区 {} 未登记远程传输", key.workspace_path));
  // The transfer is decoded and written as it arrives: neither its text nor
  // its bytes are ever held whole. Failures keep their order: the run, the
  // decoding, the folder, the copy.
  const fs::path dir = remote_copy_dir();
  std::error_code dir_error;
  fs::create_directories(dir, dir_error);
  fs::path copy = dir / remote_copy_name(key);
  CopyStream stream;
  if (!dir_error) stream.begin(copy);
  RemoteTranscriptDecoder decoder([&](std::string_view bytes) { stream.write(bytes); });
  if (auto ran = wsl::run_remote_script_streamed(*target, remote_fetch_script(key.remote_path), wsl::kUploadLimit,
                                                 wsl::kRunLimit, remote_output_cap,
                                                 [&](std::string_view text) { decoder.feed(text); });
      !ran)
    return util::fail(ran.error());
  TRY(decoder.finish());
  if (dir_error) return util::fail(fmt::format("创建缓存目录失败: {}", dir_error.message()));
  if (auto stored = stream.finish(); !stored) return util::fail(stored.error());
  return copy;
}

util::Result<SessionPage> load_remote_session_page(db::Db& db, const RemoteSessionKey& key,
                                                   std::optional<std::uint64_t> limit,
                                                   std::optional<std::int64_t> before_seq) {
  auto copy = TRY(fetch_remote_copy(db, key));
  auto page = read_remote_session_page(db, key.engine, key.session_id, copy, limit, before_seq);
  give_back_after_large_read(copy);
  return page;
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
