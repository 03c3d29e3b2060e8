// The memory commands' argument records as the remote dispatcher reads them:
// objects by key, arrays in declaration order, the shell's field messages.
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "memory/commands.hpp"

namespace {

namespace mc = memory::commands;
using nlohmann::json;

// Checks how JSON values become the typed argument records of the memory commands, and which
// message each bad shape gives. This helper turns a read result into text, with "<ok>" for
// success, so good and bad reads fit in one table.
template <class R>
std::string read_error(const R& r) {
  return r ? "<ok>" : util::arg_record::message(r.error());
}

TEST(MemoryArgs, RecordsReadObjectsAndArraysAlike) {
  // An array fills the fields by position: bot id, target, content.
  auto add = mc::read_memory_add_args(util::strict_json::from_json(json::array({"b1", "memory", "x"})));
  ASSERT_TRUE(add);
  EXPECT_EQ(add->bot_id, "b1");
  EXPECT_EQ(add->target, "memory");
  EXPECT_EQ(add->content, "x");
  // A null botId reads as no value, and the unknown key extra is ignored.
  auto unnamed = mc::read_memory_add_args(
      util::strict_json::from_json(json{{"botId", nullptr}, {"target", "user"}, {"content", "x"}, {"extra", 1}}));
  ASSERT_TRUE(unnamed);
  EXPECT_FALSE(unnamed->bot_id);

  // The reads run while this table is built; the loop only compares finished strings. memory_list
  // accepts an empty object, but a bare string is neither object nor array and is refused.
  const std::pair<std::string, std::string> cases[] = {
      {read_error(mc::read_memory_add_args(util::strict_json::from_json(json{{"target", "user"}}))),
       "missing field `content`"},
      {read_error(mc::read_memory_update_args(util::strict_json::from_json(json{{"id", 5}, {"content", "x"}}))),
       "invalid type: integer `5`, expected a string"},
      {read_error(mc::read_memory_clear_args(util::strict_json::from_json(json{{"botId", "b"}}))),
       "missing field `target`"},
      {read_error(mc::read_memory_list_args(util::strict_json::from_json(json::object()))), "<ok>"},
      {read_error(mc::read_memory_list_args(util::strict_json::from_json(json("b")))),
       "invalid type: string \"b\", expected struct MemoryListArgs"},
  };
  for (const auto& [got, expected] : cases) EXPECT_EQ(got, expected);
}

}  // namespace
