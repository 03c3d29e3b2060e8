// respond_plan_review: a decision is recorded on the exact revision the user
// saw, delivered the way the review's kind requires, and only then final.
#include <SQLiteCpp/Statement.h>
#include <fmt/format.h>

#include "core/state.hpp"
#include "db/db.hpp"
#include "db/sql.hpp"
#include "dsh_host/rpc.hpp"
#include "engine/agents/codex/plan_turns.hpp"
#include "engine/prepare_launch.hpp"
#include "engine/run/child.hpp"
#include "engine/run/decisions.hpp"
#include "engine/run/spawn.hpp"
#include "engine/start_run.hpp"
#include "platform/process.hpp"
#include "util/utf8.hpp"

namespace engine {

namespace {

using json = nlohmann::ordered_json;

// The search resumes after the inserted text, so a replacement that itself contains `from` is not
// expanded again: replacing "X" by "XX" in "aXb" gives "aXXb" and stops. `from` must not be empty,
// because an empty needle matches at every position and the loop would not end.
std::string replace_all(std::string text, std::string_view from, std::string_view to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

// The executor in place until set_plan_turns installs another. Its prepare fails first, so a codex
// decision ends before a run is admitted to the registry, and respond_plan_review then puts the
// earlier status back.
class UnavailablePlanTurns : public codex_app::PlanTurns {
 public:
  util::Result<EngineCommand> prepare(const codex_app::PlanTurnLaunch&) override {
    return util::fail("codex app-server is not available yet");
  }
  util::Result<std::shared_ptr<codex_app::PlanTurnServer>> spawn_app_server(const EngineCommand&,
                                                                           const codex_app::PlanTurnLaunch&) override {
    return util::fail("codex app-server is not available yet");
  }
};

// Guards installed_turns, which current_turns reads and fills and set_plan_turns replaces.
std::mutex turns_mutex;
std::shared_ptr<codex_app::PlanTurns> installed_turns;

// Hands out a shared_ptr copy, so a delivery in progress keeps its executor alive even if
// set_plan_turns replaces it meanwhile.
std::shared_ptr<codex_app::PlanTurns> current_turns() {
  std::lock_guard lock(turns_mutex);
  if (!installed_turns) installed_turns = std::make_shared<UnavailablePlanTurns>();
  return installed_turns;
}

// The native request's reply over its route; the failure text restores.
util::Status deliver_native(const PlanDecisionServices& s, const PlanReview& review, PlanDecision decision,
                            const std::optional<std::string>& feedback, std::int64_t expected_revision,
                            bool& expired) {
  // A live session may be registered under the run id or under the session id. The run id is tried
  // first, and the session id is the fallback.
  const std::string& key = review.run_id ? *review.run_id : review.session_id;
  auto entry = s.registry ? registry::get_live_session(*s.registry, key) : std::nullopt;
  if (!entry && s.registry) entry = registry::get_live_session(*s.registry, review.session_id);
  if (!entry) return util::fail("no running session holds this plan's native request");
  std::optional<json> context;
  {
    // The parked context is copied under the lock and the lock is released before the reply goes
    // out, so other users of the parked reviews do not wait for the delivery.
    std::lock_guard lock(entry->pending_plan_reviews->mutex);
    auto it = entry->pending_plan_reviews->entries.find(review.plan_id);
    if (it != entry->pending_plan_reviews->entries.end()) context = it->second;
  }
  if (!context || !context->is_object()) return util::fail("the native plan request is no longer parked for this session");
  auto rev = context->find("revision");
  // The frames answer one particular revision. A missing or non-integer revision is refused just
  // like a different one, because the reply could otherwise approve a plan the user did not see.
  if (rev == context->end() || !rev->is_number_integer() || rev->get<std::int64_t>() != expected_revision)
    return util::fail("the parked native request belongs to a different plan revision");
  // The hash is compared only when the context carries one as a string. On a mismatch the revision
  // is expired here, and `expired` tells respond_plan_review not to put the earlier status back
  // over that.
  if (auto hash = context->find("contentHash"); hash != context->end() && hash->is_string() &&
                                                hash->get<std::string>() != review.content_hash) {
    (void)plan_review::expire_revisions(*s.db, {{review.plan_id, review.revision}});
    expired = true;
    return util::fail("plan content changed while awaiting review; the revision was expired");
  }
  // Whatever is not Approve maps to "changes". That is right only because respond_plan_review
  // settles Defer before it comes here.
  const char* word = decision == PlanDecision::Approve ? "approve" : "changes";
  auto frames = context->find("frames");
  if (frames == context->end() || !frames->is_object() || !frames->contains(word))
    return util::fail("the parked native context carries no reply frame for this decision");
  // The parked frame is a template: the user's feedback takes the place of the marker in its
  // strings, and the rest goes out as it was parked.
  auto payload = replace_feedback_marker((*frames)[word], feedback);
  auto route = context->find("route");
  std::string route_word = route != context->end() && route->is_string() ? route->get<std::string>() : "";
  util::Status sent;
  if (route_word == "stdin") {
    // A string frame is written as it stands, while another JSON value is serialized first.
    // Dumping a string as well would add quotation marks and escapes to it.
    sent = registry::write_session_stdin(*s.registry, key, payload.is_string() ? payload.get<std::string>() : payload.dump());
  } else if (route_word == "http") {
    auto origin = context->find("origin"), path = context->find("path");
    if (origin == context->end() || !origin->is_string() || origin->get<std::string>().empty() ||
        path == context->end() || !path->is_string() || path->get<std::string>().empty())
      return util::fail("the parked native context is missing its http origin/path");
    // Only success or failure of the call matters here; the content of the reply is not used.
    auto called = dsh_host::rpc(origin->get<std::string>(), path->get<std::string>(), payload);
    if (!called) sent = util::fail(called.error());
  } else {
    return util::fail("the parked native context does not declare a reply route");
  }
  // This prefix marks a failure of the sending itself. The checks above return their own texts
  // without it.
  if (!sent) return util::fail(fmt::format("plan decision was NOT delivered: {}", sent.error()));
  return {};
}

// Delivers the decision by starting a new turn on the review's codex thread. The steps run inside
// a lambda, so that TRY leaves only the attempt and each failure passes through the same stale
// check and the same prefix below.
util::Status codex_next_turn(const PlanDecisionServices& s, const PlanReview& review, PlanDecision decision,
                             const std::optional<std::string>& feedback) {
  auto turns = current_turns();
  auto attempt = [&]() -> util::Status {
    auto prompt = TRY(codex_app::plan_decision_prompt(review, decision, feedback));
    codex_app::PlanTurnLaunch launch;
    // The trimmed id serves both as the thread to continue and as the registry key, so
    // registration and removal have to use launch.thread_id and not review.session_id.
    launch.thread_id = util::trim_unicode_space(review.session_id);
    launch.workspace_path = review.workspace_path;
    launch.registry = s.registry;
    launch.db = s.db;
    launch.sink = s.sink;
    launch.prepare_launch = [](const LaunchInputs& in) { return prepare_launch(in); };
    launch.provider_id = codex_app::session_provider_id(*s.db, launch.thread_id);
    // A failure to read the granted roots does not stop the decision; the launch then keeps its
    // initial roots.
    if (auto roots = s.db->list_granted_roots()) launch.granted_roots = std::move(*roots);
    // Preparation comes before admission, so a failure here leaves nothing in the registry to take
    // back.
    auto command = TRY(turns->prepare(launch));
    if (!s.registry) return util::fail("the run registry is not available");
    launch.run_id = db::sql::new_uuid();
    // The run is registered before its server exists, so it gets a synthetic pid. The removals
    // below use that pid to recognise their own entry.
    launch.pid = next_synthetic_pid();
    auto handles = RunHandles::placeholder(launch.run_id);
    handles.pid = launch.pid;
    TRY(admit_run(*s.registry, launch.run_id, handles));
    // The thread id is a second key for the same run. A session already live under that key stays
    // in place.
    registry::insert_live_session_if_absent(*s.registry, launch.thread_id, handles);
    auto server = turns->spawn_app_server(command, launch);
    if (!server) {
      // Both keys are cleared, each only while it still belongs to this pid. A session that held
      // the thread id before this attempt is therefore not removed.
      registry::remove_live_session_if_current(*s.registry, launch.run_id, launch.pid);
      registry::remove_live_session_if_current(*s.registry, launch.thread_id, launch.pid);
      return util::fail(server.error());
    }
    // The run was admitted with placeholder handles; once the server is up, the entry is given the
    // server's real stdin handle.
    registry::rebind_session_handle(*s.registry, launch.run_id, (*server)->stdin_handle());
    if (auto started = (*server)->start_turn(launch.thread_id, review.content_hash, prompt); !started) {
      // The failure text is asked of the server first, and only then is the failed turn ended.
      auto text = (*server)->failure_text(started.error());
      (*server)->end_failed_turn();
      return util::fail(text);
    }
    (*server)->continue_turn();
    return {};
  };
  auto done = attempt();
  if (!done) {
    // A stale plan is recognised by the start of the error text, so that wording is a contract
    // with the code that produces it. Changing it on one side alone would stop the revision from
    // being expired.
    if (done.error().starts_with("codex plan is stale:"))
      (void)plan_review::expire_revisions(*s.db, {{review.plan_id, review.revision}});
    return util::fail(fmt::format("plan decision was NOT delivered: {}", done.error()));
  }
  return {};
}

// Reads the revision again after a write, so callers return what is stored and not an older copy.
// A row that is gone becomes an error, since a decision has already been recorded by then.
util::Result<PlanReview> reload(db::Db& db, const std::string& plan_id, std::int64_t revision) {
  auto row = TRY(plan_review::load_revision(db, plan_id, revision));
  if (!row) return util::fail("plan review vanished mid-decision");
  return std::move(*row);
}

}  // namespace

// Rebuilds the value recursively and replaces the marker inside string values; object keys,
// numbers, booleans and null stay as they are. With the feedback "use tabs", a list of "a" and the
// marker becomes "a" and "use tabs". Without feedback the marker is replaced by nothing, so it
// does not reach the engine.
json replace_feedback_marker(const json& value, const std::optional<std::string>& feedback) {
  if (value.is_string()) return replace_all(value.get<std::string>(), kFeedbackMarker, feedback.value_or(""));
  if (value.is_array()) {
    json out = json::array();
    for (const auto& e : value) out.push_back(replace_feedback_marker(e, feedback));
    return out;
  }
  if (value.is_object()) {
    json out = json::object();
    for (const auto& [k, v] : value.items()) out[k] = replace_feedback_marker(v, feedback);
    return out;
  }
  return value;
}

json plan_respond_outcome_json(const PlanRespondOutcome& o) {
  json j = json::object();
  j["outcome"] = o.outcome;
  j["review"] = plan_review_json(o.review);
  return j;
}

// Returns the text to show the user. If the status cannot be restored, that error takes the place
// of the delivery failure, because the stored review then still carries the undelivered decision.
std::string restore_after_failed_delivery(db::Db& db, const std::string& plan_id, std::int64_t revision,
                                          PlanReviewStatus earlier, std::string message) {
  if (auto st = plan_review::restore_status(db, plan_id, revision, earlier); !st) return st.error();
  return message;
}

namespace codex_app {

// Checks what a codex turn needs before a process is started: the review kind, the thread id and
// the native plan item id, with blank text counting as missing.
util::Result<PlanDecisionPrompt> plan_decision_prompt(const PlanReview& review, PlanDecision decision,
                                                      const std::optional<std::string>& feedback) {
  if (review.review_kind != PlanReviewKind::NextTurn) return util::fail("codex only executes next_turn plan decisions");
  if (util::trim_unicode_space(review.session_id).empty()) return util::fail("the plan review lost its codex thread id");
  auto item = review.native_plan_id ? util::trim_unicode_space(*review.native_plan_id) : std::string();
  if (item.empty()) return util::fail("the plan review lost its native plan item id");
  PlanDecisionPrompt p;
  p.native_plan_item_id = item;
  switch (decision) {
    case PlanDecision::Approve:
      // The turn runs with the permission stored in the review. A blank one is an error, so that
      // approval does not start an execution under some default permission.
      p.permission_mode = util::trim_unicode_space(review.exec_permission);
      if (p.permission_mode.empty()) return util::fail("the plan review lost its execution permission snapshot");
      p.prompt =
          "The plan has been reviewed and approved. Leave plan mode and implement it exactly as approved: do not "
          "rewrite the plan, start executing now.";
      p.collaboration_mode = "default";
      return p;
    case PlanDecision::RequestChanges:
      // The trimmed feedback is the whole prompt of the next turn, so blank feedback would leave
      // nothing to send. Both modes stay "plan", which keeps the thread planning instead of
      // executing.
      p.prompt = feedback ? util::trim_unicode_space(*feedback) : std::string();
      if (p.prompt.empty()) return util::fail("request_changes requires non-empty feedback");
      p.permission_mode = "plan";
      p.collaboration_mode = "plan";
      return p;
    case PlanDecision::Defer:
      break;
  }
  return util::fail("defer is settled locally; it never starts a codex turn");
}

// A missing row and a failed query both give nothing, so the caller cannot tell them apart and
// launches without a provider id in either case. The database lock is held until the query is
// finished.
std::optional<std::string> session_provider_id(db::Db& db, const std::string& thread_id) {
  auto locked = db.lock();
  auto found = db::sql::guarded([&]() -> util::Result<std::optional<std::string>> {
    SQLite::Statement q(locked.conn(),
                        "SELECT provider_id FROM session_providers WHERE engine='codex' AND session_id=?1");
    q.bind(1, thread_id);
    if (!q.executeStep()) return std::optional<std::string>();
    return TRY(db::sql::opt_text(q.getColumn(0)));
  });
  return found ? *found : std::nullopt;
}

// Passing null brings back the failing default at the next call of current_turns. A delivery that
// already holds the previous executor goes on with it.
void set_plan_turns(std::shared_ptr<PlanTurns> turns) {
  std::lock_guard lock(turns_mutex);
  installed_turns = std::move(turns);
}

}  // namespace codex_app

// The order is record, deliver, then mark as applied. Recording first lets a conflicting decision
// be found before anything is sent, and marking last means that "applied" is not stored for a
// reply that failed.
util::Result<PlanRespondOutcome> respond_plan_review(const PlanDecisionServices& s, const std::string& plan_id,
                                                     std::int64_t expected_revision, PlanDecision decision,
                                                     const std::optional<std::string>& feedback) {
  if (!s.db) return util::fail(app::kDatabaseNotOpen);
  auto decided = TRY(plan_review::decide(*s.db, plan_id, expected_revision, decision, feedback));
  // A conflict is a successful result with its own outcome word and the conflicting review, not an
  // error.
  if (decided.conflict) return PlanRespondOutcome{"conflict", std::move(*decided.conflict)};
  // The status from before the decision, kept so that a failed delivery can return the review to
  // it.
  auto earlier = *decided.recorded;
  auto review = TRY(reload(*s.db, plan_id, expected_revision));
  // Deferring sends nothing to an engine, so it is final as soon as it is recorded.
  if (decision == PlanDecision::Defer) {
    TRY(plan_review::mark_applied(*s.db, plan_id, expected_revision, decision));
    return PlanRespondOutcome{"applied", TRY(reload(*s.db, plan_id, expected_revision))};
  }
  bool native = review.review_kind == PlanReviewKind::NativeRequest;
  util::Status delivered;
  bool expired = false;
  if (native) {
    delivered = deliver_native(s, review, decision, feedback, expected_revision, expired);
  } else if (review.engine == "codex") {
    delivered = codex_next_turn(s, review, decision, feedback);
  } else {
    delivered = util::fail(fmt::format("no next_turn plan executor is wired for engine {}", review.engine));
  }
  if (!delivered) {
    // The revision has just been expired; restoring the earlier status would make the outdated
    // plan open to decisions again.
    if (expired) return util::fail(delivered.error());
    return util::fail(restore_after_failed_delivery(*s.db, plan_id, expected_revision, earlier, delivered.error()));
  }
  TRY(plan_review::mark_applied(*s.db, plan_id, expected_revision, decision));
  if (decision == PlanDecision::Approve)
    TRY(plan_review::set_execution(*s.db, plan_id, expected_revision, PlanExecution::Starting));
  // The parked request is dropped only after delivery and marking have succeeded, so a failed
  // attempt leaves it there for another try. The lookup uses the same two keys as deliver_native.
  if (native && s.registry) {
    const std::string& key = review.run_id ? *review.run_id : review.session_id;
    auto entry = registry::get_live_session(*s.registry, key);
    if (!entry) entry = registry::get_live_session(*s.registry, review.session_id);
    if (entry) {
      std::lock_guard lock(entry->pending_plan_reviews->mutex);
      entry->pending_plan_reviews->entries.erase(plan_id);
    }
  }
  return PlanRespondOutcome{"applied", TRY(reload(*s.db, plan_id, expected_revision))};
}

}  // namespace engine
