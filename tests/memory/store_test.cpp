// The memory store and the staged writes on a real app.db, with the sqlite3
// program changing the file behind them the way a user or a second process
// would; and two processes with connections of their own filling one list.
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "db/db.hpp"
#include "memory/pending.hpp"
#include "platform/env.hpp"
#include "support/temp_home.hpp"

namespace {

namespace fs = std::filesystem;
using memory::MemoryTarget;
using memory::WriteOp;
namespace store = memory::store;
namespace pending = memory::pending;

// Serialises through ordered_json, which keeps keys in insertion order, so a test can compare the
// whole text, field order included.
std::string dumped(const auto& record) { return nlohmann::ordered_json(record).dump(); }

// Gives each test its own home directory and its own app.db. The store under test works through
// db, while sql() reaches the same file from outside, so a test can play both the program and
// somebody editing the database behind it.
class MemoryDbTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(app_home);
    // The bot budgets are read from <HOME>/.orvane-desk/bots.
    platform::env::set("HOME", home.string());
    auto opened = db::Db::open_with_schema(app_home / "app.db");
    // A failed open stops here, before the result is dereferenced; googletest then skips the test
    // body, so no test runs with a null db.
    ASSERT_TRUE(opened) << opened.error();
    db = *opened;
  }
  void TearDown() override { platform::env::reset("HOME"); }

  // Runs the statements through the sqlite3 program and returns what it prints, one line per row.
  // A count of one therefore compares equal to "1\n", newline included.
  std::string sql(const std::string& statements) {
    return testing_support::sqlite_script(app_home / "app.db", statements, scratch.path());
  }
  // Adds with source "user". The check is not fatal: after a failure the test goes on with a blank
  // entry, so its later comparisons fail too instead of crashing on an empty result.
  memory::MemoryEntry add(MemoryTarget target, std::optional<std::string> bot, const std::string& text) {
    auto r = store::add_entry(*db, target, bot, text, "user");
    EXPECT_TRUE(r) << text << ": " << (r ? "" : r.error().message);
    return r ? r->entry : memory::MemoryEntry{};
  }
  // Submits with the approval flag set to true, so the write is queued and not applied. Like
  // add(), it reports a failure and then returns a blank record.
  memory::PendingWrite stage(MemoryTarget target, std::optional<std::string> bot, WriteOp op,
                             const std::string& origin = "agent") {
    auto r = pending::submit_write(*db, target, bot, true, op, origin);
    EXPECT_TRUE(r && r->staged) << (r ? "" : r.error().message);
    return r && r->pending ? *r->pending : memory::PendingWrite{};
  }
  // Texts in the order the store lists them. A failed listing and an empty list both come back as
  // an empty vector.
  std::vector<std::string> contents(MemoryTarget target, std::optional<std::string> bot = std::nullopt) {
    std::vector<std::string> out;
    if (auto l = store::list_entries(*db, target, bot))
      for (const auto& e : *l) out.push_back(e.content);
    return out;
  }

  // The order of these members matters: home is built from scratch and app_home from home.
  // Destruction runs backwards, so this handle to the database is dropped before the scratch
  // directory object goes.
  testing_support::ScratchDir scratch{"memory-db"};
  const fs::path home = scratch.path();
  const fs::path app_home = home / ".orvane-desk";
  std::shared_ptr<db::Db> db;
};

TEST_F(MemoryDbTest, AddTrimsAndFindsTheDuplicateWithoutASecondRow) {
  // The user list has no bot: the id "ignored" is accepted but the entry is stored with an empty
  // bot_id. The text is trimmed before it is stored.
  auto first = store::add_entry(*db, MemoryTarget::User, "ignored", "  likes tea \n", "user");
  ASSERT_TRUE(first);
  EXPECT_TRUE(first->created);
  EXPECT_EQ(first->entry.content, "likes tea");
  EXPECT_EQ(first->entry.bot_id, "");
  // No bot here and "ignored" above lead to the same user list, so the trimmed text meets the
  // first row. That row comes back as it was, and the new source "agent" is not written to it.
  auto again = store::add_entry(*db, MemoryTarget::User, std::nullopt, "likes tea", "agent");
  ASSERT_TRUE(again);
  EXPECT_FALSE(again->created);
  EXPECT_EQ(again->entry, first->entry);
  EXPECT_EQ(sql("SELECT count(*) FROM memory_entries;"), "1\n");

  // An edit to the same text refreshes only the update time.
  auto same = store::update_entry(*db, first->entry.id, "likes tea");
  ASSERT_TRUE(same);
  EXPECT_EQ(same->created_at, first->entry.created_at);
  EXPECT_GE(same->updated_at, first->entry.updated_at);
}

TEST_F(MemoryDbTest, FragmentsLocateExactlyOneEntry) {
  // The bot id is trimmed as well, so this entry lands in the same list as the two added under
  // "b1".
  add(MemoryTarget::Memory, " b1 ", "Likes Tea");
  // Differs from the entry above only in case, which is enough to make it a separate entry and not
  // a duplicate.
  add(MemoryTarget::Memory, "b1", "likes tea");
  add(MemoryTarget::Memory, "b1", "drinks coffee");
  struct Case {
    std::string fragment;
    std::string expected;  // the located content, or the error's code and message
  };
  // The fragment is trimmed and then matched with regard to case. "Tea" is only in "Likes Tea" and
  // " tea " becomes "tea", found only in "likes tea", while "ikes" is in both and gives the count
  // of 2. The messages quote the trimmed fragment, and a blank one is refused before it could
  // match everything.
  const Case cases[] = {
      {"Tea", "Likes Tea"},
      {" tea ", "likes tea"},
      {" ikes ", "ambiguous: \"ikes\" matches 2 entries; use a longer substring"},
      {"LIKES", "no_match: no entry contains \"LIKES\""},
      {" \t ", "no_match: old_text is required to locate an entry"},
      {"coffee", "drinks coffee"},
  };
  for (const auto& c : cases) {
    // One string stands for both outcomes: the content when an entry was found, otherwise the code
    // and message joined by a colon.
    auto r = store::locate_entry(*db, MemoryTarget::Memory, "b1", c.fragment);
    EXPECT_EQ(r ? r->entry.content : r.error().code + ": " + r.error().message, c.expected) << c.fragment;
  }
  // A bot id of blanks counts as none. The memory target needs one, so the error is about the
  // scope, although the fragment "tea" is itself fine.
  auto blank_scope = store::locate_entry(*db, MemoryTarget::Memory, " ", "tea");
  ASSERT_FALSE(blank_scope);
  EXPECT_EQ(blank_scope.error().code, "bad_scope");

  auto edited = store::replace_entry(*db, MemoryTarget::Memory, "b1", "coffee", "drinks black coffee");
  ASSERT_TRUE(edited);
  EXPECT_EQ(edited->content, "drinks black coffee");
  // The locating comes before the check of the new text.
  auto refused = store::replace_entry(*db, MemoryTarget::Memory, "b1", "nothing", "");
  EXPECT_EQ(refused.error().code, "no_match");
  // "black" does locate the edited entry, so this time the blank replacement text is what gets
  // refused. The entry keeps its content, as the removal just below shows.
  refused = store::replace_entry(*db, MemoryTarget::Memory, "b1", "black", " ");
  EXPECT_EQ(refused.error().code, "empty");
  auto removed = store::remove_matching(*db, MemoryTarget::Memory, "b1", "black");
  ASSERT_TRUE(removed);
  EXPECT_EQ(removed->content, "drinks black coffee");
  auto left = contents(MemoryTarget::Memory, "b1");
  // Sorting makes the comparison independent of the listing order; the capital L sorts before the
  // small l.
  std::sort(left.begin(), left.end());  // added in one millisecond: their order is their ids'
  EXPECT_EQ(left, (std::vector<std::string>{"Likes Tea", "likes tea"}));
}

TEST_F(MemoryDbTest, AnEditWhoseEntryIsGoneInsideTheTransactionIsNotFound) {
  auto e = add(MemoryTarget::User, std::nullopt, "short");
  // Removing the entry first sets up the case where a caller located it earlier and it vanished
  // before the update ran.
  ASSERT_TRUE(store::delete_entry(*db, e.id));
  // Starts as a success, so the check for failure below can pass only if the lambda really ran and
  // stored its result.
  memory::MemoryResult<memory::MemoryEntry> edited = memory::MemoryEntry{};
  // The lambda reports success for the transaction itself and hands the update's outcome out
  // through the captured variable. That keeps the two results apart: the transaction succeeds
  // while the edit inside it fails.
  ASSERT_TRUE(store::in_transaction(*db, [&](const db::Locked& conn) -> memory::MemoryResult<void> {
    edited = store::update_checked(conn, e.id, std::string("longer"), 1375);
    return {};
  }));
  ASSERT_FALSE(edited);
  EXPECT_EQ(edited.error(), memory::memory_error("not_found", "memory entry not found: " + e.id));
}

TEST_F(MemoryDbTest, ApprovalStagesAndItsAbsenceApplies) {
  auto staged = pending::submit_write(*db, MemoryTarget::User, std::nullopt, true, WriteOp::add(" likes tea "),
                                      "agent");
  ASSERT_TRUE(staged);
  // Nothing reaches the list while the write waits for approval.
  EXPECT_TRUE(contents(MemoryTarget::User).empty());
  auto row = *staged->pending;
  // The id and the time differ on each run, so they are taken from the row. The content is already
  // trimmed, and an add prints no fields for an old text or a target entry.
  EXPECT_EQ(dumped(*staged), R"({"kind":"staged","pending":{"id":")" + row.id +
                                 R"(","op":"add","target":"user","botId":"","content":"likes tea","origin":"agent","createdAt":)" +
                                 std::to_string(row.created_at) + "}}");
  // The same add again, from the review: the first row, with its own origin.
  auto twice = stage(MemoryTarget::User, std::nullopt, WriteOp::add("likes tea"), "review");
  // Equal to the first row, which still says "agent": the second submission neither adds a row nor
  // changes the origin.
  EXPECT_EQ(twice, row);
  EXPECT_EQ(sql("SELECT count(*) FROM pending_memory_writes;"), "1\n");

  // With approval off the add goes straight into the list, even though the same text is still
  // queued. It does not use up the queued row: the count at the end of this test is still 1.
  auto applied = pending::submit_write(*db, MemoryTarget::User, std::nullopt, false, WriteOp::add("likes tea"),
                                       "review");
  ASSERT_TRUE(applied);
  EXPECT_FALSE(applied->staged);
  EXPECT_TRUE(applied->created);
  EXPECT_EQ(applied->entry->source, "review");
  auto replaced = pending::submit_write(*db, MemoryTarget::User, std::nullopt, false,
                                        WriteOp::replace("tea", "likes green tea"), "agent");
  ASSERT_TRUE(replaced);
  EXPECT_EQ(replaced->entry->content, "likes green tea");
  // The entry keeps the source it was created with; the "agent" that made the edit does not
  // replace "review".
  EXPECT_EQ(replaced->entry->source, "review");
  EXPECT_FALSE(replaced->created);
  auto removed = pending::submit_write(*db, MemoryTarget::User, std::nullopt, false,
                                       WriteOp::remove("green"), "agent");
  ASSERT_TRUE(removed);
  // After a removal there is no entry to return, so the field is written as null and not left out.
  EXPECT_EQ(dumped(*removed), R"({"kind":"applied","entry":null,"created":false})");

  // A staged edit must locate its entry now; nothing is staged otherwise.
  add(MemoryTarget::User, std::nullopt, "one tea");
  add(MemoryTarget::User, std::nullopt, "two teas");
  auto none = pending::submit_write(*db, MemoryTarget::User, std::nullopt, true,
                                    WriteOp::replace("coffee", "x"), "agent");
  EXPECT_EQ(none.error().code, "no_match");
  auto two = pending::submit_write(*db, MemoryTarget::User, std::nullopt, true, WriteOp::remove("tea"),
                                   "agent");
  EXPECT_EQ(two.error().message, "\"tea\" matches 2 entries; use a longer substring");
  // The one row is the add staged at the start; the two refused edits queued nothing.
  EXPECT_EQ(sql("SELECT count(*) FROM pending_memory_writes;"), "1\n");
}

TEST_F(MemoryDbTest, ApprovalRefusesStaleWritesAndLeavesMemoryAsTheUserLeftIt) {
  auto entry = add(MemoryTarget::Memory, "b1", "likes tea");
  // Staging trims the fragment, locates the entry and stores its id together with a snapshot of
  // its text. Approval later compares against that snapshot.
  auto replace = stage(MemoryTarget::Memory, "b1", WriteOp::replace(" tea ", "likes green tea"));
  EXPECT_EQ(replace.old_text, "tea");
  EXPECT_EQ(replace.target_entry_id, entry.id);
  EXPECT_EQ(replace.target_snapshot, "likes tea");
  auto remove = stage(MemoryTarget::Memory, "b1", WriteOp::remove("likes"));

  // The changed text still contains "likes", the fragment of the queued removal. Searching again
  // would find the entry, so the refusal below has to come from the text no longer being the
  // "likes tea" that was recorded.
  sql("UPDATE memory_entries SET content='likes coffee' WHERE id='" + entry.id + "';");
  for (const auto& id : {replace.id, remove.id}) {
    auto r = pending::apply_queued_op(*db, id);
    ASSERT_FALSE(r);
    EXPECT_EQ(dumped(r.error()),
              R"({"code":"stale","message":"the target entry changed after this write was queued; reject and ask the model again"})");
  }
  EXPECT_EQ(contents(MemoryTarget::Memory, "b1"), (std::vector<std::string>{"likes coffee"}));

  // With the row gone there is no text left to compare, and the error gets a message of its own
  // under the same "stale" code.
  sql("DELETE FROM memory_entries WHERE id='" + entry.id + "';");
  auto gone = pending::apply_queued_op(*db, replace.id);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error(), memory::memory_error("stale", "the target entry no longer exists; reject this write"));
  EXPECT_TRUE(contents(MemoryTarget::Memory, "b1").empty());

  // A failed approval leaves the write waiting: rejecting it answers the write.
  auto rejected = pending::reject_pending(*db, replace.id);
  ASSERT_TRUE(rejected);
  EXPECT_EQ(*rejected, replace);
  EXPECT_EQ(pending::reject_pending(*db, replace.id).error(),
            memory::memory_error("not_found", "pending write not found: " + replace.id));
  EXPECT_EQ(pending::apply_queued_op(*db, "nope").error().message, "pending write not found: nope");
}

TEST_F(MemoryDbTest, HandMadeRowsFailApprovalWithTheirOwnTexts) {
  // Inserting by SQL goes round the checks made at staging, so approval meets rows that
  // submit_write would not have produced. Each row lacks or misspells one thing that approval has
  // to notice for itself.
  sql("INSERT INTO pending_memory_writes(id, op, target, bot_id, content, old_text, target_entry_id, "
      "target_snapshot, origin, created_at) VALUES"
      "('p1', 'add', 'user', '', NULL, NULL, NULL, NULL, 'agent', 1),"
      "('p2', 'replace', 'user', '', NULL, 'x', NULL, NULL, 'agent', 2),"
      "('p3', 'replace', 'user', '', 'new', 'x', NULL, NULL, 'agent', 3),"
      "('p4', 'remove', 'user', '', NULL, 'x', NULL, NULL, 'agent', 4),"
      "('p5', 'rename', 'user', '', 'x', NULL, NULL, NULL, 'agent', 5),"
      "('p6', 'add', 'User', '', 'x', NULL, NULL, NULL, 'agent', 6),"
      "('p7', 'add', 'memory', '', 'x', NULL, NULL, NULL, 'agent', 7);");
  // p2 lacks both its content and its target entry and is reported for the content, so that check
  // comes first; p3 has content and gets as far as the target. Target names are matched with
  // regard to case, which is why "User" is unknown.
  const std::pair<const char*, const char*> cases[] = {
      {"p1", "empty: queued add is missing content"},
      {"p2", "empty: queued replace is missing content"},
      {"p3", "stale: queued replace has no target entry"},
      {"p4", "stale: queued remove has no target entry"},
      {"p5", "bad_op: unknown queued memory op: rename"},
      {"p6", "bad_target: unknown memory target: User"},
      {"p7", "bad_scope: memory target requires a bot id"},
  };
  for (const auto& [id, expected] : cases) {
    auto r = pending::apply_queued_op(*db, id);
    ASSERT_FALSE(r) << id;
    EXPECT_EQ(r.error().code + ": " + r.error().message, expected);
  }
  // A refused approval does not delete its row, whatever the reason was.
  EXPECT_EQ(sql("SELECT count(*) FROM pending_memory_writes;"), "7\n");
}

TEST_F(MemoryDbTest, ApprovalRunsTheAddAgainAndDropsItsRow) {
  // Staging does not look at the budget; approval does, and the row stays.
  add(MemoryTarget::User, std::nullopt, std::string(1300, 'u'));
  auto big = stage(MemoryTarget::User, std::nullopt, WriteOp::add(std::string(100, 'b')));
  auto refused = pending::apply_queued_op(*db, big.id);
  ASSERT_FALSE(refused);
  EXPECT_EQ(dumped(refused.error()),
            R"({"code":"limit","message":"memory is full: 1405/1375 chars; merge or remove entries first","used":1405,"limit":1375})");
  ASSERT_TRUE(pending::get_pending(*db, big.id));

  // An add whose text is already an entry answers that entry and goes.
  auto existing = add(MemoryTarget::Memory, "b1", "likes tea");
  // Staging does not look for an existing entry with this text either; the duplicate is noticed
  // only at approval.
  auto same = stage(MemoryTarget::Memory, "b1", WriteOp::add("likes tea"));
  auto approved = pending::apply_queued_op(*db, same.id);
  ASSERT_TRUE(approved);
  EXPECT_EQ(approved->entry, existing);
  EXPECT_FALSE(approved->created);
  EXPECT_EQ(pending::get_pending(*db, same.id).error().code, "not_found");

  auto fresh = stage(MemoryTarget::Memory, "b1", WriteOp::add("likes cake"), "review");
  approved = pending::apply_queued_op(*db, fresh.id);
  ASSERT_TRUE(approved);
  EXPECT_TRUE(approved->created);
  // The origin of the queued write becomes the source of the entry it creates.
  EXPECT_EQ(approved->entry->source, "review");
  auto remove = stage(MemoryTarget::Memory, "b1", WriteOp::remove("cake"));
  approved = pending::apply_queued_op(*db, remove.id);
  ASSERT_TRUE(approved);
  EXPECT_EQ(dumped(*approved), R"({"kind":"applied","entry":null,"created":false})");
  EXPECT_EQ(contents(MemoryTarget::Memory, "b1"), (std::vector<std::string>{"likes tea"}));
}

TEST_F(MemoryDbTest, ListingShowsUserWritesWithEveryBotOldestFirst) {
  add(MemoryTarget::Memory, "b1", "entry");
  // u2 and u1 share the time 20 and u2 is inserted first, so the expected order below shows that
  // equal times follow insertion and not the id. m2 is the oldest but belongs to another bot.
  sql("INSERT INTO pending_memory_writes(id, op, target, bot_id, content, origin, created_at) VALUES"
      "('u2', 'add', 'user', '', 'u two', 'agent', 20),"
      "('m1', 'add', 'memory', 'b1', 'b1 one', 'agent', 10),"
      "('m2', 'add', 'memory', 'b2', 'b2 one', 'agent', 5),"
      "('u1', 'add', 'user', '', 'u one', 'review', 20);");
  auto ids = [&](std::optional<std::string> bot) {
    std::vector<std::string> out;
    auto listed = pending::list_pending(*db, bot);
    EXPECT_TRUE(listed);
    if (listed)
      for (const auto& w : *listed) out.push_back(w.id);
    return out;
  };
  EXPECT_EQ(ids(std::nullopt), (std::vector<std::string>{"u2", "u1"}));
  // A blank bot id is treated like none and shows the user writes alone.
  EXPECT_EQ(ids(" "), (std::vector<std::string>{"u2", "u1"}));
  // Trimmed to "b1": m1 with time 10 comes before the two user writes with time 20, and m2 of the
  // other bot is left out.
  EXPECT_EQ(ids(" b1 "), (std::vector<std::string>{"m1", "u2", "u1"}));
  EXPECT_EQ(ids("b2"), (std::vector<std::string>{"m2", "u2", "u1"}));

  auto forgotten = store::forget_bot_memory(*db, "b1");
  ASSERT_TRUE(forgotten);
  // b1 has one entry and one waiting write. The answer is 1 and not their sum, yet the list below
  // shows that m1 went too, while the user writes and those of b2 stay.
  EXPECT_EQ(*forgotten, 1u);
  EXPECT_EQ(sql("SELECT id FROM pending_memory_writes ORDER BY id;"), "m2\nu1\nu2\n");
}

// The mend: the approval's write and the removal of its row commit together.
TEST_F(MemoryDbTest, AnApprovalWhoseRowCannotBeRemovedChangesNothing) {
  auto w = stage(MemoryTarget::User, std::nullopt, WriteOp::add("likes tea"));
  // The trigger makes the delete of the queued row fail with the text 'kept', which comes back as
  // the message of a "db" error.
  sql("CREATE TRIGGER keep_pending BEFORE DELETE ON pending_memory_writes BEGIN SELECT RAISE(ABORT, 'kept'); END;");
  auto r = pending::apply_queued_op(*db, w.id);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), memory::memory_error("db", "kept"));
  EXPECT_TRUE(contents(MemoryTarget::User).empty());
  // No entry and the row still queued: the add was undone with the failed delete. Otherwise the
  // user would have an entry whose write still asks for approval.
  EXPECT_EQ(sql("SELECT count(*) FROM memory_entries; SELECT id FROM pending_memory_writes;"), "0\n" + w.id + "\n");
}

// The mend: two processes, each with a connection of its own, keep one list at
// its budget; neither ever sees it over, nor a busy database.
TEST_F(MemoryDbTest, TwoProcessesFillingOneListNeverOverrunItsBudget) {
  // SQLite connections must not be carried across a fork, so the fixture lets go of its own before
  // any child exists. The children and the final check each open a new one.
  db.reset();
  constexpr int kChildren = 2;
  std::vector<pid_t> children;
  for (int c = 0; c < kChildren; ++c) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      auto own = db::Db::open_with_schema(app_home / "app.db");
      // The child leaves through _exit, which runs no destructors, no TearDown and no exit
      // handlers; those belong to the parent. The codes 3 to 7 tell the parent which step failed.
      if (!own) ::_exit(3);
      int full = 0;
      // Ends after 4000 attempts or 300 refusals for lack of room, whichever comes first.
      for (int i = 0; i < 4000 && full < 300; ++i) {
        // The child's number and the counter make each text unique, so an add is not answered as a
        // duplicate. The first text of child 0 is 14 characters plus 30, which makes 44.
        const auto text = "child " + std::to_string(c) + " note " + std::to_string(i) + std::string(30, 'x');
        auto added = store::add_entry(**own, MemoryTarget::User, std::nullopt, text, "agent");
        if (!added && added.error().code != "limit") ::_exit(4);  // "db": database is locked, ...
        if (!added) {
          ++full;
          // Make room again: the other process races for it.
          auto listed = store::list_entries(**own, MemoryTarget::User, std::nullopt);
          if (!listed) ::_exit(5);
          // The result is dropped because the other process may have deleted the same entry first;
          // the next add shows whether there is room.
          if (!listed->empty()) (void)store::delete_entry(**own, listed->front().id);
        }
        auto listed = store::list_entries(**own, MemoryTarget::User, std::nullopt);
        if (!listed) ::_exit(5);
        // Checked after each attempt, so an overrun caused by either process is caught while it
        // lasts and not only at the end.
        if (store::used_chars(*listed) > store::kUserCharLimit) ::_exit(6);
      }
      ::_exit(full > 0 ? 0 : 7);
    }
    children.push_back(pid);
  }
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    // WIFEXITED has to come first: a child killed by a signal has no meaningful exit code.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child exit " << WEXITSTATUS(status);
  }
  auto reopened = db::Db::open_with_schema(app_home / "app.db");
  ASSERT_TRUE(reopened);
  auto listed = store::list_entries(**reopened, MemoryTarget::User, std::nullopt);
  ASSERT_TRUE(listed);
  EXPECT_LE(store::used_chars(*listed), store::kUserCharLimit);
  // Guards against a pass on a nearly empty list. The longest texts have 47 characters, so 20 of
  // them take 940 of the 1375, and each refusal removes at most one entry.
  EXPECT_GT(listed->size(), 20u);
}

}  // namespace

// Entries made in the same millisecond list by their ids, whatever order they
// were added in; the time still comes first.
TEST_F(MemoryDbTest, EntriesOfOneMillisecondListByTheirIds) {
  std::vector<std::pair<std::string, std::string>> added;  // id, content
  for (int i = 0; i < 12; ++i) {
    auto e = add(MemoryTarget::User, std::nullopt, "note " + std::to_string(i));
    added.emplace_back(e.id, e.content);
  }
  // One stamp for all, as a fast run of writes gets; the last one added is older.
  sql("UPDATE memory_entries SET created_at = 1700000000000;");
  // Makes the entry added last the oldest, so it must lead the list whatever its id is. If the
  // listing went by id alone, this one would usually land elsewhere.
  sql("UPDATE memory_entries SET created_at = 1600000000000 WHERE id = '" + added.back().first + "';");
  const auto oldest = added.back().second;
  added.pop_back();
  // Pairs compare by their first member, so this is the order of the ids; the contents only travel
  // along.
  std::sort(added.begin(), added.end());
  std::vector<std::string> expected{oldest};
  for (auto& [id, content] : added) expected.push_back(content);
  EXPECT_EQ(contents(MemoryTarget::User), expected);
}
