// Looking up a command's arguments and the failure frame around them.
#include <gtest/gtest.h>

#include "app/command_args.hpp"
#include "json/parse.hpp"
#include "records/velka_state.hpp"

namespace velka::app {
namespace {

json::Value args(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v) << v.error();
  return v ? *v : json::Value();
}

TEST(CommandArgs, Lookup) {
  const json::Value call = args(R"({"change":{"kind":"theme","value":"opus"},"none":null})");
  auto found = command_arg_lookup("velka_ui_changed", "change", &call);
  ASSERT_TRUE(found) << found.error();
  EXPECT_EQ((*found)->find("kind")->as_string(), "theme");
  // A present null is handed to the reader, which decides.
  auto null_member = command_arg_lookup("c", "none", &call);
  ASSERT_TRUE(null_member);
  EXPECT_TRUE((*null_member)->is_null());
}

TEST(CommandArgs, LookupFailures) {
  const json::Value call = args(R"({"other":1})");
  const json::Value not_an_object = args("[1]");
  struct Case {
    std::string_view key;
    const json::Value* args;
    std::string_view failure;
  } cases[] = {
      {"change", &call, "command velka_ui_changed missing required key change"},
      {"change", &not_an_object, "command velka_ui_changed missing required key change"},
      {"change", nullptr,
       "command velka_ui_changed expected a value for key change but the IPC call used a bytes "
       "payload"},
      {"", &call,
       "command velka_ui_changed has an argument with no name with a non-optional value"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.failure);
    auto r = command_arg_lookup("velka_ui_changed", c.key, c.args);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.failure);
  }
}

TEST(CommandArgs, OptionalLookup) {
  const json::Value call = args(R"({"a":null,"b":0})");
  EXPECT_EQ(*command_arg_lookup_optional("c", "a", &call), nullptr);
  EXPECT_EQ(*command_arg_lookup_optional("c", "missing", &call), nullptr);
  auto b = command_arg_lookup_optional("c", "b", &call);
  ASSERT_TRUE(b && *b);
  EXPECT_EQ((*b)->get_u64(), 0u);
  EXPECT_EQ(command_arg_lookup_optional("c", "a", nullptr).error(),
            "command c expected a value for key a but the IPC call used a bytes payload");
}

// How the command layer frames a failed argument: the lookup or the
// record reader's message, without a position.
std::string change_outcome(std::string_view call_text) {
  const json::Value call = args(call_text);
  auto member = command_arg_lookup("velka_ui_changed", "change", &call);
  if (!member) return invalid_args_text("change", "velka_ui_changed", member.error());
  auto change = records::ui_change_from_value(**member);
  if (!change) return invalid_args_text("change", "velka_ui_changed", change.error());
  return records::ui_change_debug_text(*change);
}

TEST(CommandArgs, FailureFrame) {
  EXPECT_EQ(change_outcome("{}"),
            "invalid args `change` for command `velka_ui_changed`: command velka_ui_changed "
            "missing required key change");
  EXPECT_EQ(change_outcome(R"({"change":{"value":"opus"}})"),
            "invalid args `change` for command `velka_ui_changed`: missing field `kind`");
  EXPECT_EQ(change_outcome(R"({"change":{"kind":"theme"}})"),
            "invalid args `change` for command `velka_ui_changed`: missing field `value`");
  EXPECT_EQ(change_outcome(R"({"change":{"kind":"theme","value":"orx"}})"), "Theme(Orx)");
}

}  // namespace
}  // namespace velka::app
