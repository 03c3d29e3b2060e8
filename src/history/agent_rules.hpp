// What the history asks of an agent: the rules each agent registers from its
// folder under history/agents/ (history::install_agents), keyed by the
// agent's id. The history's core reads sessions through these and names no
// agent itself.
#pragma once
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "history/discovery.hpp"
#include "history/message.hpp"
#include "history/session_read.hpp"
#include "util/result.hpp"

namespace simdjson::dom { class element; }
namespace db { class Db; }

namespace history {

struct RecordOptions {
  bool text_only = false;   // only what a summary reads: no images, no copies of kept values
  bool image_data = true;   // without it an image is an empty string in `images`
};

// The rule for one parsed transcript record: appends the messages it gives to `out`.
using RecordRule = void (*)(const simdjson::dom::element& record, const RecordOptions& options,
                            std::vector<extract::ExtractedMessage>& out);

// One read of one session under an agent's rules (RecordParser's parts; see
// there). An agent whose records stand alone needs only a RecordRule; one
// that keeps state between records, or tells lines apart before they are
// parsed, derives from this.
class RecordReader {
 public:
  explicit RecordReader(bool text_only) { options_.text_only = text_only; }
  virtual ~RecordReader() = default;
  virtual void parse(const simdjson::dom::element& record, std::vector<extract::ExtractedMessage>& out) = 0;
  virtual bool gives_nothing(std::string_view) { return false; }
  virtual std::string_view without_image_data(std::string_view line) { return line; }
  virtual bool cuts_hold(const simdjson::dom::element&) const { return true; }
  virtual bool carried() const { return false; }
  virtual void carry(bool) {}
  void leave_image_data() { options_.image_data = false; }

 protected:
  RecordOptions options_;
};

// How the first lines of a transcript name its session (its `id` and `cwd`).
struct SessionHeader {
  // The `type` of the head record that names the session.
  std::string_view record_type;
  // The header that record holds; the record itself when not given, and no
  // header when it gives none.
  const nlohmann::json* (*header)(const nlohmann::json& record) = nullptr;
  // Whether the header is a subagent's: such a session is not listed.
  bool (*subagent)(const nlohmann::json& header) = nullptr;
};

// A session kept whole (a conversation store, a database), not read by record.
struct WholeSession {
  using Accepted = std::set<std::string>;
  std::function<util::Result<std::vector<Message>>(const std::filesystem::path&, const Accepted&)> read;
  std::function<util::Result<SessionSummary>(const std::filesystem::path&, const Accepted&)> summarize;
};

// A session kept in a folder of its own, which deletion removes whole: the
// folder `up` levels above the transcript's, when `holds` finds the agent's
// layout in it.
struct SessionFolder {
  int up = 0;
  bool (*holds)(const std::filesystem::path& folder, const std::filesystem::path& transcript) = nullptr;
};

// Finds an agent's sessions of the registered workspaces: made once a
// discovery pass (reading what every workspace shares), then asked once a
// workspace.
class WorkspaceFinder {
 public:
  virtual ~WorkspaceFinder() = default;
  virtual void sessions(const std::string& workspace, std::vector<discovery::FoundSession>& out) = 0;
};

// A finder over what `read` gives once a pass, each workspace's sessions then
// taken from it by `take(source, workspace, out)`.
template <class Read, class Take>
std::function<std::unique_ptr<WorkspaceFinder>()> finder_over(Read read, Take take) {
  using Source = std::invoke_result_t<Read&>;
  class Finder final : public WorkspaceFinder {
   public:
    Finder(Source source, Take take) : source_(std::move(source)), take_(std::move(take)) {}
    void sessions(const std::string& workspace, std::vector<discovery::FoundSession>& out) override {
      take_(source_, workspace, out);
    }

   private:
    Source source_;
    Take take_;
  };
  return [read, take] { return std::make_unique<Finder>(read(), take); };
}

struct AgentRules {
  // Discovery: a finder of the sessions of each workspace, or the agent's
  // transcripts kept apart from any workspace (their headers name it).
  std::function<std::unique_ptr<WorkspaceFinder>()> workspace_finder;
  std::function<std::vector<std::filesystem::path>()> session_files;
  // The folders the agent keeps its session folders in.
  std::function<std::vector<std::filesystem::path>()> session_roots;
  // The agent's rule for one record of its JSON-lines transcript; none when
  // its sessions are not read by record.
  RecordRule record = nullptr;
  // A reader keeping state across one read; without it a read applies `record`.
  std::function<std::unique_ptr<RecordReader>(bool text_only)> reader;
  // The transcript is zstd-compressed JSON lines: read through a decoder,
  // never again from a line's offset.
  bool compressed = false;
  // Where the transcript names its session; none when discovery finds the
  // session's id and folder itself.
  std::optional<SessionHeader> header;
  std::optional<WholeSession> whole;
  // How deletion removes the session's files: its folder, or the agent's own
  // removal (refusals through removal::refuse); the transcript alone when neither.
  std::optional<SessionFolder> session_folder;
  std::function<util::Status(const std::filesystem::path& transcript)> remove;
  // A remote transcript's path names one of the agent's sessions when it holds
  // one of these (the folders any agent may use when none are given).
  std::vector<std::string_view> remote_folders;
  // What the remote deletion runs after removing the transcript `quoted` (a
  // shell-quoted path): more of the session's files.
  std::string (*remote_delete_more)(std::string_view quoted) = nullptr;
  // After a scan pass: the prune of the agent's rows that no longer stand for
  // a shown session, by its own rules (before its subagents' rows), and the
  // titles it keeps apart from its transcripts; each true when a row changed.
  std::function<util::Result<bool>(db::Db&)> prune;
  std::function<util::Result<bool>(db::Db&)> retitle;
  // What the scan's signature holds of the agent beyond its transcripts (a
  // home whose move is a change); none when nothing.
  std::string (*signature_part)() = nullptr;
};

// Keeps the first rules registered for an id.
void register_agent(std::string id, AgentRules rules);
// The rules registered for the id; null for an id no agent registered.
const AgentRules* agent_rules(std::string_view id);
// The ids registered, in the order of their registration (discovery's order).
std::vector<std::string> registered_agents();

}  // namespace history
