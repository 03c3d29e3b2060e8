/*
 * Runs scripts inside a WSL distribution on another machine, through the local ssh client and the
 * remote wsl.exe. A workspace's stored meta is parsed into a target, from which the ssh command
 * line is built; a script is uploaded through stdin in one ssh call and run by its path in a
 * second. The output comes back whole or in pieces through RemoteOutputCleaner, and both ways drop
 * NUL bytes, CRLF endings and wsl.exe's own lines. build_launcher_script turns a program with its
 * arguments and exports into script text.
 */
#include "engine/run/wsl_transport.hpp"

#include <cstring>

#include <fmt/format.h>
#include <SQLiteCpp/Statement.h>

#include <nlohmann/json.hpp>

#include "db/db.hpp"
#include "engine/run/child.hpp"
#include "engine/run/session_lookups.hpp"
#include "platform/process.hpp"
#include "util/utf8.hpp"

namespace engine::wsl_transport {

namespace proc = platform::process;
using nlohmann::json;

namespace {

// Drops NUL bytes, CRLF endings and wsl.exe's own lines from UTF-8 text.
std::string cleaned_in_place(std::string text);

// Unlike std::isalnum this ignores the locale and accepts a negative char, so the bytes of
// non-ASCII UTF-8 are simply refused.
bool ascii_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// A required text member, trimmed, non-empty, made only of letters, digits and `extra`.
std::optional<std::string> checked_word(const json& wsl, const char* key, std::string_view extra, bool no_dash) {
  auto it = wsl.find(key);
  if (it == wsl.end() || !it->is_string()) return std::nullopt;
  auto text = util::trim_unicode_space(it->get_ref<const std::string&>());
  // no_dash keeps a word from looking like a command line option.
  if (text.empty() || (no_dash && text.front() == '-')) return std::nullopt;
  for (char c : text)
    if (!ascii_alnum(c) && extra.find(c) == std::string_view::npos) return std::nullopt;
  return text;
}

std::optional<std::string> kept_text(const json& wsl, const char* key) {
  auto it = wsl.find(key);
  if (it == wsl.end() || !it->is_string()) return std::nullopt;
  auto& text = it->get_ref<const std::string&>();
  // Blankness is judged on the trimmed text, but the text is returned untrimmed.
  if (util::trim_unicode_space(text).empty()) return std::nullopt;
  return text;
}

// "ssh" as the client on this machine's PATH (a test puts its own first).
std::filesystem::path ssh_program(const std::string& name) {
  if (auto found = proc::find_program(name)) return *found;
  return name;
}

proc::SpawnOptions ssh_options(const RemoteTarget& target, std::vector<std::string> wsl_args) {
  auto ssh = ssh_command(target);
  proc::SpawnOptions options;
  options.program = ssh_program(ssh.program);
  options.args = std::move(ssh.args);
  // The remote command goes as one argument: ssh would join several with spaces and lose their
  // borders, so the quoting is done beforehand in wsl_command_text.
  options.args.push_back(wsl_command_text(target, wsl_args));
  // No controlling terminal: ssh can never stop to ask for anything.
  options.new_session = true;
  return options;
}

// A limit in whole seconds, as the messages show it (a shortened one rounds up).
long long seconds(std::chrono::milliseconds limit) { return (limit.count() + 999) / 1000; }

}  // namespace

// The id must be unique and free of shell characters, because the path is written unquoted into
// the upload command; run_uploaded_script passes a new UUID.
std::string remote_script_path(std::string_view id) { return fmt::format("/tmp/pallix-wsl-{}.sh", id); }

// A missing row, a NULL meta and a database error all give nothing, so the caller sees each as a
// workspace without a remote target.
std::optional<std::string> load_workspace_meta(db::Db& db, const std::string& workspace_path) {
  try {
    // Declared before the statement, so that the statement is destroyed first, while the lock is
    // still held.
    auto locked = db.lock();
    SQLite::Statement q(locked.conn(), "SELECT meta FROM workspaces WHERE path = ?1");
    q.bind(1, workspace_path);
    if (!q.executeStep()) return std::nullopt;
    auto column = q.getColumn(0);
    if (column.isNull()) return std::nullopt;
    return column.getString();
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// Host, user and distro are required, and a port that is present but wrong refuses the whole
// target. An unusable engine path, control path or workspace is just left out.
std::optional<RemoteTarget> parse_remote_target(const json& meta) {
  if (!meta.is_object()) return std::nullopt;
  auto it = meta.find("wsl");
  if (it == meta.end() || !it->is_object()) return std::nullopt;
  const json& wsl = *it;
  RemoteTarget t;
  auto host = checked_word(wsl, "host", "-.:_", true);
  if (!host) return std::nullopt;
  auto user = checked_word(wsl, "user", "-._", true);
  if (!user) return std::nullopt;
  // A space is allowed here because wsl_command_text puts the name in double quotes.
  auto distro = checked_word(wsl, "distro", " -._", false);
  if (!distro) return std::nullopt;
  t.host = std::move(*host);
  t.user = std::move(*user);
  t.distro = std::move(*distro);
  if (auto paths = wsl.find("enginePaths"); paths != wsl.end() && paths->is_object())
    for (auto& [name, value] : paths->items())
      if (value.is_string())
        if (auto p = util::trim_unicode_space(value.get_ref<const std::string&>()); !p.empty())
          t.engine_paths[name] = std::move(p);
  if (auto port = wsl.find("port"); port != wsl.end()) {
    // A signed value is accepted when it is not negative; a fraction, text or null refuses the
    // target.
    if (!port->is_number_unsigned() && !(port->is_number_integer() && port->get<std::int64_t>() >= 0))
      return std::nullopt;
    auto value = port->get<std::uint64_t>();
    // Tested before the narrowing cast, which would turn 65536 into port 0.
    if (value >= 65536) return std::nullopt;
    t.port = static_cast<std::uint16_t>(value);
  }
  t.control_path = kept_text(wsl, "controlPath");
  t.workspace = kept_text(wsl, "workspace");
  return t;
}

std::optional<RemoteTarget> target_from_meta(const std::optional<std::string>& meta) {
  if (!meta) return std::nullopt;
  auto parsed = json::parse(*meta, nullptr, false);
  if (parsed.is_discarded()) return std::nullopt;
  return parse_remote_target(parsed);
}

std::optional<RemoteTarget> remote_target_for_workspace(db::Db* db, const std::string& workspace_path) {
  if (!db) return std::nullopt;
  return target_from_meta(load_workspace_meta(*db, workspace_path));
}

ProcessCommand ssh_command(const RemoteTarget& t) {
  ProcessCommand c;
  c.program = "ssh";
  // accept-new takes the key of an unknown host without a question but still refuses a changed
  // one; together with BatchMode below, ssh fails instead of prompting.
  c.args = {"-o", "StrictHostKeyChecking=accept-new", "-o", "ConnectTimeout=10", "-p", std::to_string(t.port)};
  // With a control path, ssh can use a master connection that is already open and authenticated.
  if (t.control_path) {
    c.args.push_back("-o");
    c.args.push_back("ControlPath=" + *t.control_path);
  }
  // The -- ends the options, so the next word is read as the destination. It must stay last,
  // because ssh_options appends the remote command right after it.
  c.args.insert(c.args.end(), {"-o", "BatchMode=yes", "--", t.user + "@" + t.host});
  return c;
}

// For the distro Ubuntu and the arguments bash and /tmp/x.sh this gives wsl.exe -d "Ubuntu" --
// "bash" "/tmp/x.sh". The arguments are wrapped and not escaped, so they must hold no double
// quote; free text belongs in an uploaded script.
std::string wsl_command_text(const RemoteTarget& t, const std::vector<std::string>& args) {
  std::string distro;
  for (char c : t.distro)
    if (c != '"') distro += c;
  std::string out = fmt::format("wsl.exe -d \"{}\" --", distro);
  for (auto& a : args) out += fmt::format(" \"{}\"", a);
  return out;
}

util::Status upload_script(const RemoteTarget& target, const std::string& remote_path, std::string_view text,
                           std::chrono::milliseconds limit) {
  // The script may hold a provider's keys: the file is owner-only from its
  // creation (a plain `tee` would leave it to the remote umask).
  auto options = ssh_options(target, {"bash", "-c", fmt::format("umask 077 && exec cat > {}", remote_path)});
  options.stdin_mode = proc::Stdio::Pipe;
  auto spawned = proc::spawn(options);
  if (!spawned) return util::fail(fmt::format("ssh 脚本上传失败: {}", spawned.error()));
  auto child = std::move(*spawned);
  // The descriptor is taken over so that it can be closed right after the write: the remote cat
  // ends only at end of input, and without the close the wait below would run to its limit.
  int fd = child.release_stdin();
  auto written = reader::write_all(fd, text);
  ::close(fd);
  if (!written) {
    // Not waited for: dropping the child reaps it in the background.
    return util::fail(fmt::format("ssh 脚本写入失败: {}", written.error()));
  }
  auto status = child.wait_for(limit);
  if (!status) return util::fail(fmt::format("ssh 脚本上传等待失败: {}", status.error()));
  // No value means that the limit passed with the child still running. The tree is killed first,
  // so that the wait after it can end and reap the child.
  if (!status->has_value()) {
    registry::kill_process_tree(child);
    (void)child.wait();
    return util::fail(fmt::format("wsl 脚本上传超时({}s,检查远程主机 wsl.exe 是否无响应)", seconds(limit)));
  }
  if (!(*status)->success())
    return util::fail(
        "wsl 脚本上传失败(检查远程主机连接/认证;ControlMaster 可能已过期,请在 WSL 主机设置重新连接)");
  return {};
}

// A best-effort step: the result is dropped, so a failed removal does not hide the error the
// caller is about to report.
void remove_remote_script(const RemoteTarget& target, const std::string& remote_path, std::chrono::milliseconds limit) {
  auto options = ssh_options(target, {"rm", "-f", remote_path});
  (void)output_with_time_limit(std::move(options), limit, 64 * 1024);
}

namespace {

// Upload, run and every failure of a remote script; the output is kept, or
// handed to `on_stdout` as it comes when one is given.
util::Result<TimedOutput> run_uploaded_script(const RemoteTarget& target, std::string_view script,
                                              std::chrono::milliseconds upload_limit,
                                              std::chrono::milliseconds run_limit, std::size_t max_output,
                                              const std::function<void(std::string_view)>* on_stdout) {
  const auto path = remote_script_path(util::new_uuid());
  // The script's first line deletes its own file. bash has the file open by then and reads on, so
  // once started the script leaves nothing in /tmp, even if it fails later.
  TRY(upload_script(target, path, fmt::format("rm -f \"$0\"\n{}", script), upload_limit));
  auto options = ssh_options(target, {"bash", path});
  // One byte over the cap is kept, so a longer output shows as such.
  std::size_t streamed = 0;
  std::function<void(std::string_view)> counting;
  if (on_stdout)
    counting = [&](std::string_view piece) {
      // Counted here so that the size test below also works for output that was handed on and not
      // kept.
      streamed += piece.size();
      (*on_stdout)(piece);
    };
  auto out = on_stdout ? output_with_time_limit(std::move(options), run_limit, max_output + 1, counting)
                       : output_with_time_limit(std::move(options), run_limit, max_output + 1);
  if (!out) {
    // The script never ran, so it did not delete itself.
    remove_remote_script(target, path, upload_limit);
    return util::fail(fmt::format("远程命令执行失败: {}", out.error()));
  }
  // Tested before the exit status, which says nothing about the script once the run was cut off.
  if (out->timed_out)
    return util::fail(fmt::format("远程命令超时({}s,检查远程主机 wsl.exe 是否无响应)", seconds(run_limit)));
  if (out->status.success()) {
    // With max_output 100 the limit passed on is 101, so an output of 100 bytes passes and a
    // longer one fails.
    if (std::max(streamed, out->stdout_bytes.size()) > max_output)
      return util::fail(fmt::format("远程命令输出超过 {} 字节", max_output));
    return std::move(*out);
  }
  const int code = out->status.code ? *out->status.code : -1;
  return util::fail(
      fmt::format("远程命令退出码 {}: {}", code, util::trim_unicode_space(util::lossy_utf8(out->stderr_bytes))));
}

}  // namespace

util::Result<std::string> run_remote_script(const RemoteTarget& target, std::string_view script,
                                            std::chrono::milliseconds upload_limit,
                                            std::chrono::milliseconds run_limit, std::size_t max_output) {
  auto out = TRY(run_uploaded_script(target, script, upload_limit, run_limit, max_output, nullptr));
  // Valid UTF-8 (all a base64 transcript is) is cleaned without a copy.
  auto& bytes = out.stdout_bytes;
  return cleaned_in_place(util::valid_utf8(bytes) ? std::move(bytes) : util::lossy_utf8(bytes));
}

util::Status run_remote_script_streamed(const RemoteTarget& target, std::string_view script,
                                        std::chrono::milliseconds upload_limit,
                                        std::chrono::milliseconds run_limit, std::size_t max_output,
                                        const std::function<void(std::string_view)>& on_output) {
  RemoteOutputCleaner cleaner(on_output);
  const std::function<void(std::string_view)> raw = [&](std::string_view piece) { cleaner.feed(piece); };
  // A failure returns before finish: pieces already handed on cannot be taken back, and whatever
  // the cleaner still holds is not sent.
  TRY(run_uploaded_script(target, script, upload_limit, run_limit, max_output, &raw));
  cleaner.finish();
  return {};
}

namespace {

std::string cleaned_in_place(std::string text) {
  // Must come before the line scan: wsl.exe can write its messages in UTF-16, where each ASCII
  // letter has a NUL beside it, and "wsl:" would not match with those in between.
  std::erase(text, '\0');
  // Lines are moved down in place: a whole transcript in base64 can be this
  // output, so no second copy of it is made.
  const std::size_t size = text.size();  // the closing line feed may grow the text
  std::size_t start = 0;
  std::size_t write = 0;
  // write never passes the line being read, so a move overwrites only bytes already dealt with.
  // "wsl: x\nab\r\nc" drops the first line, moves ab to 0 and c to 3, and ends as "ab\nc\n".
  while (start < size) {
    const auto end = text.find('\n', start);
    const std::size_t stop = end == std::string::npos ? size : end;
    std::size_t length = stop - start;
    if (end != std::string::npos && length > 0 && text[stop - 1] == '\r') --length;
    // The marker is looked for after leading white space, so an indented wsl line goes too; a kept
    // line is moved with its indent.
    const auto head = util::trim_start_unicode_space(std::string_view(text.data() + start, length));
    const std::size_t from = start;
    start = end == std::string::npos ? size : end + 1;
    if (head.starts_with("wsl:") || head.starts_with("wsl.")) continue;
    if (write != from) std::memmove(text.data() + write, text.data() + from, length);
    write += length;
    // The end is reached only when nothing was dropped and the last line has no line feed: "ab"
    // must grow by one to become "ab\n".
    if (write < size) text[write] = '\n';
    else text.push_back('\n');
    ++write;
  }
  text.resize(write);
  return text;
}

}  // namespace

std::string clean_remote_output(std::string_view raw) { return cleaned_in_place(util::lossy_utf8(raw)); }

namespace {

// Where a sequence that the end of the piece cut short starts (the piece's
// size when none was): only such a start can become valid with more bytes.
std::size_t unfinished_utf8_start(std::string_view s) {
  // Three bytes back are enough, since a sequence has at most four and a cut one lacks at least
  // one. For a piece ending in E4 BD, the second step back finds E4, which needs three bytes, so
  // the cut is two before the end.
  for (std::size_t back = 1; back <= 3 && back <= s.size(); ++back) {
    const std::size_t at = s.size() - back;
    const auto c = static_cast<unsigned char>(s[at]);
    if ((c & 0xC0) == 0x80) continue;
    const std::size_t needed = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : 2;
    // An ASCII byte, a byte that cannot start a sequence and a complete sequence leave nothing to
    // hold back.
    if (c < 0xC2 || c > 0xF4 || needed <= back) return s.size();
    return util::invalid_utf8_length(s, at) == back ? at : s.size();
  }
  return s.size();
}

// The test is turned round, asking whether the marker starts with head: "ws" may still grow into
// "wsl:", while "wx" cannot.
bool may_become_wsl_head(std::string_view head) {
  return std::string_view("wsl:").starts_with(head) || std::string_view("wsl.").starts_with(head);
}

}  // namespace

// Puts the bytes held from the last piece in front, passes everything up to a cut-short character
// to lines() and holds that rest back, so a piece may end inside a character.
void RemoteOutputCleaner::feed(std::string_view raw) {
  std::string_view data = raw;
  std::string joined;
  if (!utf8_tail_.empty()) {
    joined = std::move(utf8_tail_);
    joined.append(raw);
    data = joined;
  }
  const std::size_t cut = unfinished_utf8_start(data);
  std::string_view whole = data.substr(0, cut);
  std::string tail(data.substr(cut));
  if (util::valid_utf8_prefix(whole) == whole.size()) {
    lines(whole);
  } else {
    const std::string lossy = util::lossy_utf8(whole);
    lines(lossy);
  }
  utf8_tail_ = std::move(tail);
}

// Must follow the last piece, or a held character, carriage return or undecided line start is
// lost. It also closes an unfinished line with a line feed, as cleaned_in_place does, and resets
// the state.
void RemoteOutputCleaner::finish() {
  if (!utf8_tail_.empty()) {
    const std::string lossy = util::lossy_utf8(utf8_tail_);
    utf8_tail_.clear();
    lines(lossy);
  }
  // Still open with text means white space only, or a start such as "ws" that never became a
  // marker: real output, so it is sent.
  if (line_ == Line::Open && !head_.empty()) {
    head_.push_back('\n');
    out_(head_);
  } else if (line_ == Line::Kept) {
    // No line feed followed the held carriage return, so it was part of the text.
    out_(cr_held_ ? "\r\n" : "\n");
  }
  head_.clear();
  line_ = Line::Open;
  cr_held_ = false;
}

// Each line is Open until its start is decided, then Kept or Dropped up to its line feed. The
// state lives in the object, so one line may span several pieces.
void RemoteOutputCleaner::lines(std::string_view valid) {
  std::size_t i = 0;
  while (i < valid.size()) {
    if (line_ == Line::Open) {
      // Moves i on by at least one byte, so this loop cannot stand still.
      open_line(valid, i);
      continue;
    }
    const auto end = valid.find('\n', i);
    const std::size_t stop = end == std::string_view::npos ? valid.size() : end;
    if (line_ == Line::Kept) kept_text(valid.substr(i, stop - i));
    if (end == std::string_view::npos) break;
    if (line_ == Line::Kept) out_("\n");
    // A carriage return held until here was the first half of this CRLF and goes with it.
    cr_held_ = false;
    line_ = Line::Open;
    i = end + 1;
  }
}

void RemoteOutputCleaner::open_line(std::string_view valid, std::size_t& i) {
  // Whole code points at a time, so that a space cut in two is not taken for text.
  while (i < valid.size() && line_ == Line::Open) {
    const char c = valid[i];
    if (c == '\n') {
      // The line ended before it could match a marker, so it is sent as text, without the carriage
      // return of a CRLF.
      std::string_view content = head_;
      if (content.ends_with('\r')) content.remove_suffix(1);
      scratch_.assign(content);
      scratch_.push_back('\n');
      out_(scratch_);
      head_.clear();
      ++i;
      return;
    }
    if (c == '\0') {
      ++i;
      continue;
    }
    char32_t cp = 0;
    // At least one byte, so that the scan moves on even if the decoder reports none.
    const std::size_t n = std::max<std::size_t>(1, util::decode_utf8(valid, i, cp));
    head_.append(valid.substr(i, n));
    i += n;
    const auto rest = util::trim_start_unicode_space(head_);
    if (rest.empty()) continue;
    // Four bytes decide either way; with fewer, a start that can no longer match is kept at once
    // instead of waiting for more.
    if (rest.size() >= 4) {
      line_ = rest.starts_with("wsl:") || rest.starts_with("wsl.") ? Line::Dropped : Line::Kept;
    } else if (!may_become_wsl_head(rest)) {
      line_ = Line::Kept;
    }
  }
  if (line_ == Line::Kept) {
    std::string head = std::move(head_);
    head_.clear();
    // Sent through kept_text, so that a carriage return at the end of the head is held like any
    // other.
    kept_text(head);
  } else if (line_ == Line::Dropped) {
    head_.clear();
  }
}

void RemoteOutputCleaner::kept_text(std::string_view text) {
  // A carriage return at the end of a piece may be the first half of a CRLF.
  if (text.find('\0') != std::string_view::npos) {
    scratch_.assign(text);
    std::erase(scratch_, '\0');
    text = scratch_;
  }
  // Must come before the held carriage return is released: lines() passes an empty text when a
  // piece begins with the line feed of a split CRLF.
  if (text.empty()) return;
  // More text follows the held carriage return, so it did not end a line and goes out first.
  if (cr_held_) {
    out_("\r");
    cr_held_ = false;
  }
  // "ab\r" sends only ab; if the next piece is "\n", the line ends as "ab\n".
  if (text.ends_with('\r')) {
    cr_held_ = true;
    text.remove_suffix(1);
  }
  if (!text.empty()) out_(text);
}

RemoteCommand remote_command_spec(const ProcessCommand& command) {
  RemoteCommand r;
  r.program = util::lossy_utf8(command.program);
  for (auto& a : command.args) r.args.push_back(util::lossy_utf8(a));
  if (command.env)
    for (auto& [name, value] : *command.env) {  // a std::map: name order
      // A name that is both set and unset counts as unset.
      if (std::find(command.env_unset.begin(), command.env_unset.end(), name) != command.env_unset.end()) continue;
      // build_launcher_script writes the name unquoted into an export line, so only a valid one
      // may pass.
      if (!lookups::is_valid_env_var_name(name)) continue;
      r.exports.emplace_back(util::lossy_utf8(name), util::lossy_utf8(value));
    }
  return r;
}

std::string build_launcher_script(const std::string& program, const std::vector<std::string>& args,
                                  const std::vector<std::pair<std::string, std::string>>& exports,
                                  const RemoteTarget& target) {
  std::string s = "set -e\nrm -f \"$0\"\n";
  for (auto& [name, value] : exports) s += fmt::format("export {}={}\n", name, shell_single_quote(value));
  if (target.workspace) {
    // The workspace goes into cd unquoted, which lets a leading ~ expand, so it must be a safe
    // word. Exit codes 60, 61 and 62 tell a refused workspace, a failed cd and a program not found
    // apart.
    if (!is_shell_safe_word(*target.workspace)) return "echo 'workspace 路径含不支持的字符' >&2; exit 60\n";
    s += fmt::format("cd {} || exit 61\n", *target.workspace);
  }
  auto slash = program.find_last_of('/');
  std::string file_name = slash == std::string::npos ? program : program.substr(slash + 1);
  const std::string* path = nullptr;
  // The whole program text is looked up first, then its last path part, so /usr/bin/foo also finds
  // an entry for foo.
  if (auto it = target.engine_paths.find(program); it != target.engine_paths.end())
    path = &it->second;
  else if (auto by_name = target.engine_paths.find(file_name); by_name != target.engine_paths.end())
    path = &by_name->second;
  if (path) {
    s += "exec " + shell_single_quote(*path);
  } else {
    // A name that is not a safe word is quoted inside the login shell's command.
    auto word = is_shell_safe_word(file_name) ? file_name : shell_single_quote(file_name);
    // A login shell reads the user's profile, so a program on the PATH set there is found. The
    // command is quoted as a whole: foo gives bash -lc 'command -v foo'.
    s += fmt::format("bin=$(bash -lc {}) || exit 62\n", shell_single_quote("command -v " + word));
    s += "exec \"$bin\"";
  }
  // Each argument stays one word, with spaces, $ and line feeds unchanged; an empty one is written
  // as ''.
  for (auto& a : args) s += " " + shell_single_quote(a);
  s += "\n";
  return s;
}

// A single quote cannot stand inside single quotes, so it is written as close, escaped quote,
// reopen: it's becomes 'it'\''s'.
std::string shell_single_quote(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'')
      out += "'\\''";
    else
      out += c;
  }
  out += "'";
  return out;
}

// Holds for words that need no quoting; a ~ at the front still expands, and a leading dash is let
// through.
bool is_shell_safe_word(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text)
    if (!ascii_alnum(c) && std::string_view("-./_~").find(c) == std::string_view::npos) return false;
  return true;
}

}  // namespace engine::wsl_transport
