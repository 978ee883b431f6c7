// profiles.json: the store and its profiles, the velka_profiles value, and
// the look-ups by id.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "json/parse.hpp"
#include "records/profiles.hpp"

namespace velka::records {
namespace {

// Checks the profile store from its file text to the look-ups made on it. The rows are read by the
// store reader and compared as compact text or as a message; further tests fix the indented file,
// the value form and the default store. The look-ups come in two kinds: `find_profile` works on
// profiles already read, `items_hold_id` on raw JSON that may not have the right shape.
struct Row {
  std::string_view text;
  std::string_view outcome;
};

// The file's text, then the store written back compact, or the failure.
const Row kStoreRows[] = {
    {R"({"active":"default","items":[{"id":"default","name":"Standard"}]})",
     R"({"active":"default","items":[{"id":"default","name":"Standard","abbreviation":"","icon":""}],"startupProfile":null,"launchRequested":false})"},
    {R"({"launchRequested":true,"startupProfile":"b","items":[],"active":"a","x":{}})",
     R"({"active":"a","items":[],"startupProfile":"b","launchRequested":true})"},
    {R"({"active":"a","items":[{"id":"a","name":"A","abbreviation":"AB","icon":"star"}],"startupProfile":null})",
     R"({"active":"a","items":[{"id":"a","name":"A","abbreviation":"AB","icon":"star"}],"startupProfile":null,"launchRequested":false})"},
    {R"({"active":"a","items":[],"launchRequested":null})",
     "invalid type: null, expected a boolean at line 1 column 47"},
    {R"({"active":"a","items":[{"id":"a","name":"A","abbreviation":null}]})",
     "invalid type: null, expected a string at line 1 column 63"},
    {R"({"active":"a"})", "missing field `items` at line 1 column 14"},
    {R"({"startupProfile":"a"})", "missing field `active` at line 1 column 22"},
    {R"({"active":"a","items":{}})", "invalid type: map, expected a sequence at line 1 column 22"},
    {R"({"active":"a","items":[{"id":"a"}]})", "missing field `name` at line 1 column 33"},
    {R"({"active":"a","items":[{"name":"A"}]})", "missing field `id` at line 1 column 35"},
    {R"({"active":"a","active":"b","items":[]})", "duplicate field `active` at line 1 column 22"},
    {R"(["a",[["a","A"]]])",
     R"({"active":"a","items":[{"id":"a","name":"A","abbreviation":"","icon":""}],"startupProfile":null,"launchRequested":false})"},
    {R"(["a",[],"b",true])",
     R"({"active":"a","items":[],"startupProfile":"b","launchRequested":true})"},
    {R"(["a"])",
     "invalid length 1, expected struct ProfileStore with 4 elements at line 1 column 5"},
    {R"(["a",[["a"]]])",
     "invalid length 1, expected struct Profile with 4 elements at line 1 column 11"},
    {R"(["a",[],null,false,1])", "trailing characters at line 1 column 20"},
    {R"("a")", R"(invalid type: string "a", expected struct ProfileStore at line 1 column 3)"},
};

// `startupProfile` may be null or absent, both giving null. `launchRequested` and `abbreviation`
// may be absent but not null. Array forms follow the declared order, so `["a",[["a","A"]]]` gives
// a profile with id and name and leaves the rest at defaults.
TEST(ProfileStore, ReadFromText) {
  for (const Row& row : kStoreRows) {
    SCOPED_TRACE(row.text);
    auto store = profile_store_from_text(row.text);
    // Writing the store back makes filled-in defaults visible: an input of two members comes out
    // with all four.
    EXPECT_EQ(store ? json::to_text(*store) : store.error(), row.outcome);
  }
}

// Fixes the file byte for byte. The input leaves out abbreviation, icon, startupProfile and
// launchRequested, and the file spells each of them out.
TEST(ProfileStore, FileIsWrittenIndentedInDeclaredOrder) {
  auto store = profile_store_from_text(
      R"({"active":"default","items":[{"id":"default","name":"Standard"}]})");
  ASSERT_TRUE(store) << store.error();
  const std::string file = json::to_text(*store, json::Layout::kIndented);
  EXPECT_EQ(file,
            "{\n"
            "  \"active\": \"default\",\n"
            "  \"items\": [\n"
            "    {\n"
            "      \"id\": \"default\",\n"
            "      \"name\": \"Standard\",\n"
            "      \"abbreviation\": \"\",\n"
            "      \"icon\": \"\"\n"
            "    }\n"
            "  ],\n"
            "  \"startupProfile\": null,\n"
            "  \"launchRequested\": false\n"
            "}");
  // The short input is the default store itself, so this also fixes what `default_profile_store`
  // returns.
  EXPECT_EQ(*store, default_profile_store());
  auto back = profile_store_from_text(file);
  ASSERT_TRUE(back) << back.error();
  // Null and the empty texts have to survive the trip as well, since the comparison covers the
  // whole store.
  EXPECT_EQ(*back, *store);
}

// The value form sorts members by key, at the top and inside each item: `launchRequested` comes
// before `startupProfile`, and `name` is last in a profile.
TEST(ProfileStore, ValueListsMembersInKeyOrder) {
  ProfileStore store = default_profile_store();
  // With a startup profile set, the member is written as a string; the other tests of the default
  // store see it as null.
  store.startup_profile = "default";
  EXPECT_EQ(
      json::to_text(json::to_value(store)),
      R"({"active":"default","items":[{"abbreviation":"","icon":"","id":"default","name":"Standard"}],"launchRequested":false,"startupProfile":"default"})");
}

// Ids match exactly, without folding case or trimming, and an id that is not found gives a null
// pointer.
TEST(Profiles, FindById) {
  std::vector<Profile> items = {
      {"default", "Standard", "", ""}, {"b", "Zwei", "", ""}, {"b", "Doppelt", "", ""}};
  // Has to be fatal, because the next line dereferences the result.
  ASSERT_NE(find_profile(items, "b"), nullptr);
  // Two items share the id "b"; the first in the list wins.
  EXPECT_EQ(find_profile(items, "b")->name, "Zwei");
  // The const list gives a pointer as well, and it points at the element in the list, not at a
  // copy. It is therefore valid only as long as the vector keeps its elements in place.
  EXPECT_EQ(find_profile(std::as_const(items), "default"), &items[0]);
  EXPECT_EQ(find_profile(items, "Default"), nullptr);
  EXPECT_EQ(find_profile(items, "default "), nullptr);
  EXPECT_EQ(find_profile(items, ""), nullptr);
  // A change made through the pointer lands in the list, as the check on `items[1]` shows.
  find_profile(items, "b")->icon = "home";
  EXPECT_EQ(items[1].icon, "home");
}

// The raw look-up accepts any JSON. It passes over elements that are not objects or whose `id` is
// not a string and goes on, so a match behind several odd elements still counts.
TEST(Profiles, ItemsHoldIdOnTheRawFile) {
  struct Case {
    std::string_view items;
    bool holds;
  };
  // Only an `id` member of an object directly in the array counts: not a `name` with the same
  // text, not a bare string, not a nested array, and not an object standing where the array should
  // be.
  const Case cases[] = {
      {R"([{"id":"default","name":"Standard"}])", true},
      {R"([7,{"id":7},{"name":"default"},{"id":"x"},{"id":"default"}])", true},
      {R"([{"id":7}])", false},
      {R"([{"name":"default"}])", false},
      {R"(["default"])", false},
      {R"([{"id":"Default"}])", false},
      {R"([{"id":null}])", false},
      {R"([[ "default" ]])", false},
      {R"({"id":"default"})", false},
      {R"(null)", false},
      {R"([])", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.items);
    // The parse result is dereferenced unchecked, so each `items` text in the table must be valid
    // JSON. The temporary lives until the end of the statement, long enough for the call.
    EXPECT_EQ(items_hold_id(*json::parse(c.items), "default"), c.holds);
  }
}

// The same id stands as `active` and as the only item in the default store, so changing it here
// alone would leave the two apart.
TEST(Profiles, DefaultProfileId) {
  EXPECT_EQ(default_profile_id(), "default");
  EXPECT_EQ(default_profile_id().size(), 7u);
}

}  // namespace
}  // namespace velka::records
