// Transcripts that agents wrote on a remote machine (a workspace reached
// through the engine core's ssh and wsl.exe transport). A load fetches the
// whole file as one base64 line, keeps a byte-exact local copy under the
// application home and pages that copy like a local transcript; a delete
// removes the remote file and forgets the session's accepted frames.
#pragma once
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "history/pages.hpp"
#include "util/base64.hpp"
#include "util/result.hpp"

namespace db { class Db; }

namespace history::reader {

// Larger remote transcripts are refused on the remote side.
inline constexpr std::uint64_t remote_size_limit = 67'108'864;
// What the fetch may print: the limit in base64 (89,478,488 characters) with
// room for what wsl.exe adds to its output.
inline constexpr std::size_t remote_output_cap = 96 * 1024 * 1024;

struct RemoteSessionKey {
  std::string workspace_path;
  std::string engine;
  std::string session_id;
  std::string remote_path;
};

// An absolute POSIX path to a transcript of that engine: the engine's
// extension and folder fragment, no NUL, no ".." segment.
bool is_valid_remote_path(std::string_view engine, std::string_view remote_path);

// The one-line fetch script: a regular file (links followed) of at most the
// limit, printed as one base64 line; exit 3 for anything else that cannot be
// read as such a file, exit 4 for a larger one.
std::string remote_fetch_script(std::string_view remote_path);
// The deletion script, or "远程会话路径不合法: {remotePath}" for a refused path.
util::Result<std::string> remote_delete_script(std::string_view engine, std::string_view remote_path);

// "{sha256 of workspacePath|engine|sessionId|remotePath}.jsonl".
std::string remote_copy_name(const RemoteSessionKey& key);
// "{app home}/remote-sessions".
std::filesystem::path remote_copy_dir();

// The output of the fetch script trimmed and decoded (strict standard base64);
// "远程转录本解码失败: {error}" otherwise.
util::Result<std::string> decode_remote_transcript(std::string_view output);

// decode_remote_transcript of an output that arrives in pieces, cut anywhere
// (inside a UTF-8 sequence, a base64 quantum or the white space around it):
// the bytes are handed on as they are known, and finish() answers the same
// failure as the whole output would get. Bytes handed on stand only when it
// answers none; after the first fault nothing more is handed on.
class RemoteTranscriptDecoder {
 public:
  explicit RemoteTranscriptDecoder(std::function<void(std::string_view)> out) : base64_(std::move(out)) {}
  void feed(std::string_view piece);
  util::Status finish();

 private:
  // Text begins (the leading space is trimmed) or goes on past held spaces.
  void start_text();
  util::Base64StreamDecoder base64_;
  std::string partial_;  // a code point cut short at the end of a piece
  bool started_ = false;
  // White space after the text so far: its end, unless more text follows.
  std::uint64_t held_ = 0;
  char held_first_ = 0;
};

// Publishes the bytes as the copy at `path` unless it already holds exactly
// them: a unique temporary sibling, then a rename over the copy, so concurrent
// loads each leave one complete file. True when the copy was written.
util::Result<bool> store_remote_copy(const std::filesystem::path& path, std::string_view bytes);

// The page of a local copy, as a local transcript's page is cut.
util::Result<SessionPage> read_remote_session_page(db::Db& db, const std::string& engine,
                                                   const std::string& session_id,
                                                   const std::filesystem::path& cache_path,
                                                   std::optional<std::uint64_t> limit,
                                                   std::optional<std::int64_t> before_seq);

// Blocking: path check, remote target, then the fetch decoded into the local
// copy as it arrives; answers the copy's path.
util::Result<std::filesystem::path> fetch_remote_copy(db::Db& db, const RemoteSessionKey& key);
// Blocking: the whole load (fetch_remote_copy, then the copy's page).
util::Result<SessionPage> load_remote_session_page(db::Db& db, const RemoteSessionKey& key,
                                                   std::optional<std::uint64_t> limit,
                                                   std::optional<std::int64_t> before_seq);
// Blocking: path check, remote target, the deletion script, then the
// session's accepted frames forgotten. The local copy stays.
util::Status delete_remote_session(db::Db& db, const RemoteSessionKey& key);

}  // namespace history::reader
