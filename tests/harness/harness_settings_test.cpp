// The synced preferences: stored in one row with their sync event, refused by
// the first rule they break, and never stored without their event.
#include "harness/harness_settings.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "harness/harness_service.hpp"
#include "json/write.hpp"
#include "support/command_harness.hpp"
#include "support/sqlite_cli.hpp"
#include "support/temp_home.hpp"

namespace velka::harness {
namespace {

namespace fs = std::filesystem;
using testing::sqlite_cli;
using testing::sqlite_query;

// The keys stand in the order in which the program stores the record, because the tests compare
// the stored text byte for byte. The event payload below holds the same values with its keys
// sorted and wrapped in "settings".
constexpr const char* kStored =
    R"({"theme":"velka","agent":"harness","notify":true,"voiceAutoSend":false,)"
    R"("speech":{"language":"de","server":{"url":"https://stt.example/v1","model":"whisper-1"},)"
    R"("tts":{"url":"","model":"tts-1","voice":"alloy","speed":100},"wake_enabled":false}})";
constexpr const char* kPayload =
    R"({"settings":{"agent":"harness","notify":true,"speech":{"language":"de",)"
    R"("server":{"model":"whisper-1","url":"https://stt.example/v1"},)"
    R"("tts":{"model":"tts-1","speed":100,"url":"","voice":"alloy"},"wake_enabled":false},)"
    R"("theme":"velka","voiceAutoSend":false}})";

class SyncSettings : public ::testing::Test {
 protected:
  // The database is a real file because the tests also read and change it from outside through the
  // sqlite helpers, which need a path. The app gets the service so that the commands called by
  // name work on that same file.
  void SetUp() override {
    db_path_ = home_.root() / "harness.sqlite";
    auto service = open_harness_db(db_path_);
    ASSERT_TRUE(service) << service.error();
    app_ = testing::make_test_app();
    app_->manage(*service);
  }
  // The reply's JSON text, or "error: <message>".
  std::string call(const std::string& cmd, const std::string& args = "{}") {
    auto reply = testing::call(*app_, cmd, args);
    return reply.ok ? reply.text : "error: " + reply.text;
  }
  // The settings are pasted in as raw JSON, so the argument must already be valid JSON text.
  std::string save(const std::string& settings) {
    return call("velka_sync_settings_save", std::string(R"({"settings":)") + settings + "}");
  }
  // kStored with one text replaced.
  static std::string changed(const std::string& from, const std::string& to) {
    std::string text = kStored;
    // Replaces the first match only. If the text is not found, replace() throws std::out_of_range,
    // so an outdated pattern cannot turn into an unchanged record.
    text.replace(text.find(from), from.size(), to);
    return text;
  }
  std::string query(const std::string& sql) { return sqlite_query(db_path_, sql); }

  // Members are destroyed in reverse order, so the app goes before the temporary folder that holds
  // its database.
  testing::TempHome home_;
  fs::path db_path_;
  std::unique_ptr<shell::App> app_;
};

TEST_F(SyncSettings, ASaveStoresTheRecordAndQueuesItsEventOnce) {
  EXPECT_EQ(call("velka_sync_settings_get"), "null");
  ASSERT_EQ(save(kStored), "true");
  // A local save has no server number yet, so server_seq is 0, and its event names no base
  // version. The sqlite output separates columns with "|" and ends each row with a line break.
  EXPECT_EQ(query("SELECT value,server_seq FROM velka_settings;"
                  "SELECT kind,entity_id,project_id,coalesce(base_version,'NULL'),payload "
                  "FROM sync_outbox;"),
            std::string(kStored) + "|0\nvelka.settings|00000000-0000-4000-8000-000000000001|" +
                "00000000-0000-4000-8000-000000000000|NULL|" + kPayload + "\n");
  // "false" means that the record equals the stored one: nothing is written and no second event is
  // queued. The changed speed then answers "true" and brings the count to 2.
  EXPECT_EQ(save(kStored), "false");
  EXPECT_EQ(query("SELECT count(*) FROM sync_outbox;"), "1\n");
  std::string faster = changed(R"("speed":100)", R"("speed":130)");
  EXPECT_EQ(save(faster), "true");
  EXPECT_EQ(query("SELECT count(*) FROM sync_outbox;"), "2\n");
  EXPECT_EQ(call("velka_sync_settings_get"), faster);

  // A downloaded value's number goes back to 0 with the next local save.
  ASSERT_EQ(sqlite_cli(db_path_, "UPDATE velka_settings SET server_seq=7;"), "");
  // The stored speed is 130 at this point, so saving kStored is a real change. An equal record
  // would not be written and would leave the 7 in place.
  EXPECT_EQ(save(kStored), "true");
  EXPECT_EQ(query("SELECT server_seq FROM velka_settings;"), "0\n");
}

TEST_F(SyncSettings, TheFirstBrokenRuleIsAnsweredAndNothingIsStored) {
  std::string url = R"("url":"https://stt.example/v1")";
  // Changes the address of the speech server only. The address goes through the JSON writer, which
  // adds the quotes and any escapes.
  auto with_url = [&](const std::string& address) {
    return changed(url, "\"url\":" + json::to_text(json::Value(address)));
  };
  // Fills the address up with "a" to an exact byte count, so that a case can sit right on either
  // side of the limit.
  auto padded = [](std::string address, size_t bytes) {
    address.resize(bytes, 'a');
    return address;
  };
  struct Case {
    std::string settings, answer;
  };
  // The length rule comes before the address rules: at 2049 bytes an otherwise valid address is
  // too long, while "/" filled up to 2048 fails only as an address. The speech output's address
  // obeys the same rules, as "mailto:x" shows. A wrong scheme shares its answer with credentials,
  // queries and fragments.
  const Case cases[] = {
      // A bad look together with a bad agent reports the look.
      {changed(R"("theme":"velka","agent":"harness")", R"("theme":"Velka","agent":"cursor")"),
       "Unbekannter Velka-Look."},
      {changed(R"("agent":"harness")", R"("agent":"Codex")"), "Unbekanntes Programm."},
      {with_url("ftp://h"), "Server-Adresse darf keine Zugangsdaten enthalten."},
      {with_url("http://u@h/"), "Server-Adresse darf keine Zugangsdaten enthalten."},
      {with_url("http://u:p@h/"), "Server-Adresse darf keine Zugangsdaten enthalten."},
      {with_url("http://h/?"), "Server-Adresse darf keine Zugangsdaten enthalten."},
      {with_url("http://h/#"), "Server-Adresse darf keine Zugangsdaten enthalten."},
      {with_url("/relativ"), "Ungültige Server-Adresse."},
      {with_url("http://[::1/"), "Ungültige Server-Adresse."},
      {with_url(padded("http://h/", 2049)), "Server-Adresse ist zu lang."},
      // Exactly 2,048 bytes go on to the address rules.
      {with_url(padded("/", 2048)), "Ungültige Server-Adresse."},
      {changed(R"("url":"","model")", R"("url":"mailto:x","model")"),
       "Server-Adresse darf keine Zugangsdaten enthalten."},
      {changed(R"("voice":"alloy")", "\"voice\":\"" + std::string(101, 'v') + "\""),
       "Modell oder Stimme ist zu lang."},
      {changed(R"("model":"tts-1")", "\"model\":\"" + std::string(101, 'm') + "\""),
       "Modell oder Stimme ist zu lang."},
      {changed(R"("speed":100)", R"("speed":49)"), "Ungültige Sprechgeschwindigkeit."},
      {changed(R"("speed":100)", R"("speed":201)"), "Ungültige Sprechgeschwindigkeit."},
  };
  for (const Case& c : cases) EXPECT_EQ(save(c.settings), "error: " + c.answer) << c.settings;
  // The cases share one database, so a single check after the loop covers them together.
  EXPECT_EQ(query("SELECT count(*) FROM velka_settings; SELECT count(*) FROM sync_outbox;"),
            "0\n0\n");

  // These are the accepted edges: no address, 2048 bytes, an upper-case scheme with a port, a
  // voice of 100 bytes, and speeds 50 and 200. Neighbouring entries must differ, because saving an
  // equal record twice answers "false".
  for (const std::string& good :
       {with_url(""), with_url(padded("http://h/", 2048)), with_url("HTTP://H:8080/stt"),
        changed(R"("voice":"alloy")", "\"voice\":\"" + std::string(100, 'v') + "\""),
        changed(R"("speed":100)", R"("speed":50)"), changed(R"("speed":100)", R"("speed":200)")}) {
    EXPECT_EQ(save(good), "true") << good;
  }
}

TEST_F(SyncSettings, AStoredValueThatIsNoRecordIsReported) {
  ASSERT_EQ(sqlite_cli(db_path_, "INSERT INTO velka_settings(id,value) VALUES(1,'{kaputt');"), "");
  std::string get = call("velka_sync_settings_get");
  EXPECT_EQ(get.rfind("error: ", 0), 0u) << get;
  EXPECT_NE(get.find("line 1 column 2"), std::string::npos) << get;
  // A save compares with the stored record first, so it fails with the same message as the read.
  // It does not overwrite the broken value, and it queues no event.
  EXPECT_EQ(save(kStored), get);
  EXPECT_EQ(query("SELECT value FROM velka_settings; SELECT count(*) FROM sync_outbox;"),
            "{kaputt\n0\n");
}

TEST_F(SyncSettings, ARowIsNeverStoredWithoutItsEvent) {
  ASSERT_EQ(save(kStored), "true");
  // The trigger makes any insert into the outbox fail. ABORT takes back only the failing
  // statement, so the old value found below shows that the save itself keeps the row and its event
  // together.
  ASSERT_EQ(sqlite_cli(db_path_,
                       "CREATE TRIGGER outbox_closed BEFORE INSERT ON sync_outbox "
                       "BEGIN SELECT RAISE(ABORT,'Ausgang gesperrt'); END;"),
            "");
  EXPECT_EQ(save(changed(R"("speed":100)", R"("speed":130)")), "error: Ausgang gesperrt");
  EXPECT_EQ(query("SELECT value FROM velka_settings; SELECT count(*) FROM sync_outbox;"),
            std::string(kStored) + "\n1\n");
  // The same change is not taken for stored: it is saved once the outbox
  // takes events again.
  ASSERT_EQ(sqlite_cli(db_path_, "DROP TRIGGER outbox_closed;"), "");
  EXPECT_EQ(save(changed(R"("speed":100)", R"("speed":130)")), "true");
}

}  // namespace
}  // namespace velka::harness
