// The argument records of the session commands, by key and as arrays.
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "history/args.hpp"

namespace {

namespace sj = util::strict_json;

// Reads the text with one record's reader; answers "" or the error message.
using Reader = std::function<std::string(const sj::Value&)>;

// Wraps a typed record reader as a Reader by dropping the parsed record and keeping only the
// outcome. Readers of different record types can then share one table and one set of checks; tests
// that need the field values call the history function directly.
template <class F>
Reader reader(F read) {
  return [read](const sj::Value& v) -> std::string {
    auto r = read(v);
    return r ? "" : util::arg_record::message(r.error());
  };
}

// Callers pass well-formed JSON, so a message that comes back is about the record's shape and not
// the syntax. The parse check is an EXPECT because gtest's ASSERT macros need a function returning
// void.
std::string run(const Reader& read, const std::string& text) {
  auto tree = sj::parse(text);
  EXPECT_TRUE(tree) << text;
  return read(*tree);
}

TEST(SessionArgs, ThreeKeyRecords) {
  // `name` is the struct name the messages quote, `third` the key of the one field that differs,
  // and `value` raw JSON text, which is why string values carry their own quotes.
  struct Record {
    std::string name, third, value;
    Reader read;
  };
  const Record records[] = {
      {"PinSessionArgs", "pinned", "true", reader(history::read_pin_session_args)},
      {"RenameSessionArgs", "title", "\"t\"", reader(history::read_rename_session_args)},
      {"RememberModelArgs", "model", "\"m\"", reader(history::read_remember_model_args)},
      {"RememberEffortArgs", "effort", "\"e\"", reader(history::read_remember_effort_args)},
      {"RememberProviderArgs", "providerId", "\"p\"", reader(history::read_remember_provider_args)},
  };
  for (const auto& r : records) {
    // For RenameSessionArgs this yields "title":"t", ready to splice into an object.
    const std::string third = "\"" + r.third + "\":" + r.value;
    EXPECT_EQ(run(r.read, R"({"engine":"codex","sessionId":"s",)" + third + "}"), "") << r.name;
    // Keys may come in any order, and an unknown key is skipped whatever its value, here an array.
    EXPECT_EQ(run(r.read, R"({"other":[1],)" + third + R"(,"sessionId":"s","engine":"codex"})"), "") << r.name;
    // The array form is positional: engine, session id, then the third field.
    EXPECT_EQ(run(r.read, R"(["codex","s",)" + r.value + "]"), "") << r.name;
    EXPECT_TRUE(run(r.read, R"(["codex","s"])")
                    .starts_with("invalid length 2, expected struct " + r.name + " with 3 elements"))
        << r.name;
    // Unlike an unknown key, a surplus array element is refused: the length must match exactly.
    EXPECT_TRUE(run(r.read, R"(["codex","s",)" + r.value + ",1]")
                    .starts_with("invalid length 4, expected struct " + r.name + " with 3 elements"))
        << r.name;
    EXPECT_TRUE(run(r.read, R"({"engine":"codex",)" + third + "}").starts_with("missing field `sessionId`"))
        << r.name;
    // A repeated key is an error even though both values are strings; neither the first nor the
    // last wins.
    EXPECT_TRUE(run(r.read, R"({"engine":"codex","engine":"x","sessionId":"s",)" + third + "}")
                    .starts_with("duplicate field `engine`"))
        << r.name;
    EXPECT_TRUE(run(r.read, R"({"engine":7,"sessionId":"s",)" + third + "}")
                    .starts_with("invalid type: integer `7`, expected a string"))
        << r.name;
    EXPECT_TRUE(run(r.read, "42").starts_with("invalid type: integer `42`, expected struct " + r.name)) << r.name;
  }
  // The table above proves only acceptance, so this checks that each array element lands in its
  // own field.
  auto pin = history::read_pin_session_args(*sj::parse(R"(["codex","s",true])"));
  ASSERT_TRUE(pin);
  EXPECT_EQ(pin->engine, "codex");
  EXPECT_EQ(pin->session_id, "s");
  EXPECT_TRUE(pin->pinned);
  // Numbers are not coerced: 1 does not pass for true.
  EXPECT_TRUE(run(reader(history::read_pin_session_args), R"(["codex","s",1])")
                  .starts_with("invalid type: integer `1`, expected a boolean"));
  auto provider = history::read_remember_provider_args(*sj::parse(R"({"engine":"e","sessionId":"s","providerId":"p"})"));
  ASSERT_TRUE(provider);
  EXPECT_EQ(provider->provider_id, "p");
}

TEST(SessionArgs, EngineSessionAndArchiveRecords) {
  auto engine_session = reader(history::read_engine_session_args);
  EXPECT_EQ(run(engine_session, R"({"engine":"e","sessionId":"s","extra":null})"), "");
  EXPECT_EQ(run(engine_session, R"(["e","s"])"), "");
  EXPECT_TRUE(run(engine_session, R"(["e","s","x"])")
                  .starts_with("invalid length 3, expected struct EngineSessionArgs with 2 elements"));
  EXPECT_TRUE(run(engine_session, R"({"engine":"e"})").starts_with("missing field `sessionId`"));

  // One session object, reused below as a keyed value and as an array element, so both forms must
  // give equal sessions.
  const std::string meta =
      R"({"engine":"codex","sessionId":"s","workspacePath":"/w","filePath":"f","fileSize":1,"fileMtimeMs":2,)"
      R"("title":"","preview":"","messageCount":0,"pinned":false,"remote":true})";
  auto archive = history::read_archive_session_args(*sj::parse(R"({"session":)" + meta + R"(,"other":1})"));
  ASSERT_TRUE(archive);
  EXPECT_EQ(archive->session.remote, true);
  auto as_array = history::read_archive_session_args(*sj::parse("[" + meta + "]"));
  ASSERT_TRUE(as_array);
  EXPECT_EQ(as_array->session, archive->session);
  auto archive_reader = reader(history::read_archive_session_args);
  EXPECT_TRUE(run(archive_reader, "{}").starts_with("missing field `session`"));
  // The error names the nested SessionMeta, not the ArchiveSessionArgs around it.
  EXPECT_TRUE(run(archive_reader, R"({"session":"x"})")
                  .starts_with("invalid type: string \"x\", expected struct SessionMeta"));
  EXPECT_TRUE(run(archive_reader, "[" + meta + "," + meta + "]")
                  .starts_with("invalid length 2, expected struct ArchiveSessionArgs with 1 element"));
}

TEST(SessionArgs, RemoteSessionRecords) {
  // Keys are shuffled with an unknown one among them. The absent limit reads as empty, and
  // beforeSeq may be negative.
  auto load = history::read_load_remote_session_page_args(
      *sj::parse(R"({"remotePath":"/r/projects/s.jsonl","engine":"claude","x":[],"sessionId":"s","workspacePath":"/w","beforeSeq":-2})"));
  ASSERT_TRUE(load);
  EXPECT_EQ(load->workspace_path, "/w");
  EXPECT_EQ(load->remote_path, "/r/projects/s.jsonl");
  EXPECT_FALSE(load->limit);
  EXPECT_EQ(load->before_seq, -2);
  // Array order is workspace, engine, session, remote path, limit, beforeSeq; null leaves an
  // optional field empty.
  auto as_array = history::read_load_remote_session_page_args(*sj::parse(R"(["/w","claude","s","/r/p.jsonl",7,null])"));
  ASSERT_TRUE(as_array);
  EXPECT_EQ(as_array->engine, "claude");
  EXPECT_EQ(as_array->session_id, "s");
  EXPECT_EQ(as_array->limit, 7u);
  EXPECT_FALSE(as_array->before_seq);
  auto load_reader = reader(history::read_load_remote_session_page_args);
  // Optional fields can be left out by key but not by position: an array needs all six elements,
  // with null for the unset ones.
  EXPECT_TRUE(run(load_reader, R"(["/w","claude","s","/r/p.jsonl"])")
                  .starts_with("invalid length 4, expected struct LoadRemoteSessionPageArgs with 6 elements"));
  EXPECT_TRUE(run(load_reader, R"(["/w","claude","s","/r",1,2,3])")
                  .starts_with("invalid length 7, expected struct LoadRemoteSessionPageArgs with 6 elements"));
  EXPECT_TRUE(run(load_reader, R"({"workspacePath":"/w","engine":"claude","sessionId":"s"})")
                  .starts_with("missing field `remotePath`"));
  // The array is also one element short, yet the complaint is about -1: elements are read in
  // order, so the bad limit is met before the missing sixth.
  EXPECT_TRUE(run(load_reader, R"(["/w","claude","s","/r",-1])").find("expected an unsigned 64-bit integer") !=
              std::string::npos);
  // The null limit is fine; the fractional beforeSeq is what fails. Only the failure is checked,
  // not its wording.
  EXPECT_FALSE(run(load_reader, R"(["/w","claude","s","/r",null,1.5])").empty());

  auto del = reader(history::read_delete_remote_session_args);
  auto parsed = history::read_delete_remote_session_args(*sj::parse(R"(["/w","dsh","s","/r/sessions/a.jsonl.zstd"])"));
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->remote_path, "/r/sessions/a.jsonl.zstd");
  // This record has no limit, so by key it is ignored as unknown, while as a fifth array element
  // it breaks the length.
  EXPECT_EQ(run(del, R"({"workspacePath":"/w","engine":"e","sessionId":"s","remotePath":"/r","limit":1})"), "");
  EXPECT_TRUE(run(del, R"(["/w","e","s","/r",1])")
                  .starts_with("invalid length 5, expected struct DeleteRemoteSessionArgs with 4 elements"));
  EXPECT_TRUE(run(del, R"({"workspacePath":"/w","engine":"e","remotePath":"/r"})").starts_with("missing field `sessionId`"));
  // A null for a required string counts as a wrong type, not as a missing field.
  EXPECT_TRUE(run(del, R"({"workspacePath":null,"engine":"e","sessionId":"s","remotePath":"/r"})")
                  .starts_with("invalid type: null, expected a string"));
}

}  // namespace
