// The record framework, read through both readers: JSON text (files) and a
// parsed value (command arguments). The records below are declared the way
// the program's modules declare theirs.
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "json/parse.hpp"
#include "json/record.hpp"
#include "json/text_reader.hpp"

namespace velka::json {
namespace {

enum class Theme { kVelka, kOpus, kOrx };
enum class Side { kLeft, kRight };

const Codec& json_codec(const Theme*) {
  static const Enum<Theme> e(
      {{Theme::kVelka, "velka"}, {Theme::kOpus, "opus"}, {Theme::kOrx, "orx"}});
  return e;
}

const Codec& json_codec(const Side*) {
  static const Enum<Side> e({{Side::kLeft, "left"}, {Side::kRight, "right"}});
  return e;
}

struct Port {
  uint16_t port = 0;
};

const Codec& json_codec(const Port*) {
  static const Record<Port> r("Port", {{"port", &Port::port}});
  return r;
}

// One field of each absence rule and most value kinds.
struct Server {
  std::string name;
  uint16_t port = 0;
  bool enabled = true;
  std::optional<std::string> note;
  std::vector<std::string> tags;
  Theme theme = Theme::kVelka;
  std::map<std::string, uint32_t> env;
};

const Codec& json_codec(const Server*) {
  static const Record<Server> r("Server", {
                                              {"name", &Server::name},
                                              {"port", &Server::port},
                                              {"enabled", &Server::enabled, kDefault},
                                              {"note", &Server::note},
                                              {"tags", &Server::tags, kDefault},
                                              {"theme", &Server::theme, kDefault},
                                              {"env", &Server::env, kDefault},
                                          });
  return r;
}

struct Widths {
  uint8_t a = 0;
  uint16_t b = 0;
  uint32_t c = 0;
  uint64_t d = 0;
  int64_t e = 0;
  double f = 0;
};

const Codec& json_codec(const Widths*) {
  static const Record<Widths> r("Widths", {{"a", &Widths::a},
                                           {"b", &Widths::b},
                                           {"c", &Widths::c},
                                           {"d", &Widths::d},
                                           {"e", &Widths::e},
                                           {"f", &Widths::f}});
  return r;
}

// Refuses keys it does not declare.
struct Settings {
  Theme theme = Theme::kVelka;
  std::string agent;
  bool notify = false;
};

const Codec& json_codec(const Settings*) {
  static const Record<Settings> r("Settings",
                                  {{"theme", &Settings::theme},
                                   {"agent", &Settings::agent},
                                   {"notify", &Settings::notify, kDefault}},
                                  kRefuseUnknownKeys);
  return r;
}

struct Holder {
  Port inner;
  std::vector<Port> items;
  Value payload;
  std::optional<Port> maybe;
  std::optional<Side> side;
};

const Codec& json_codec(const Holder*) {
  static const Record<Holder> r("Holder", {{"inner", &Holder::inner},
                                           {"items", &Holder::items},
                                           {"payload", &Holder::payload},
                                           {"maybe", &Holder::maybe, kDefault},
                                           {"side", &Holder::side}});
  return r;
}

// A defaulted field before a required one, and an optional field with and
// without a default: the array form counts from the first missing field that
// has no default.
struct Layered {
  uint32_t a = 0;
  std::string b;
  std::optional<uint8_t> c;
  std::optional<uint8_t> d;
};

const Codec& json_codec(const Layered*) {
  static const Record<Layered> r("Layered", {{"a", &Layered::a, kDefault},
                                             {"b", &Layered::b},
                                             {"c", &Layered::c},
                                             {"d", &Layered::d, kDefault}});
  return r;
}

struct Loose {
  uint32_t a = 0;
  std::string b;
};

const Codec& json_codec(const Loose*) {
  static const Record<Loose> r("Loose", {{"a", &Loose::a, kDefault}, {"b", &Loose::b, kDefault}});
  return r;
}

struct Lists {
  std::vector<std::vector<int64_t>> grid;
  std::map<std::string, Theme> themes;
};

const Codec& json_codec(const Lists*) {
  static const Record<Lists> r(
      "Lists", {{"grid", &Lists::grid, kDefault}, {"themes", &Lists::themes, kDefault}});
  return r;
}

// Input, then the outcome from text and from a value parsed from the same
// text: "OK " and the record written compact, "ERR " and the failure, or
// "PARSE " and the failure of parsing the text into a value.
struct Row {
  std::string_view input;
  std::string_view from_text;
  std::string_view from_value;
};

// Port
const Row kPortRows[] = {
    // u16 upper bound
    {R"({"port":65535})", R"(OK {"port":65535})", R"(OK {"port":65535})"},
    // above u16
    {R"({"port":65536})", "ERR invalid value: integer `65536`, expected u16 at line 1 column 13",
     "ERR invalid value: integer `65536`, expected u16"},
    // negative for unsigned
    {R"({"port":-1})", "ERR invalid value: integer `-1`, expected u16 at line 1 column 10",
     "ERR invalid value: integer `-1`, expected u16"},
    // float for integer
    {R"({"port":8.0})", "ERR invalid type: floating point `8.0`, expected u16 at line 1 column 11",
     "ERR invalid type: floating point `8.0`, expected u16"},
    // exponent makes a float
    {R"({"port":1e3})",
     "ERR invalid type: floating point `1000.0`, expected u16 at line 1 column 11",
     "ERR invalid type: floating point `1000.0`, expected u16"},
    // number in quotes
    {R"({"port":"8"})", R"(ERR invalid type: string "8", expected u16 at line 1 column 11)",
     R"(ERR invalid type: string "8", expected u16)"},
    // null for a required integer
    {R"({"port":null})", "ERR invalid type: null, expected u16 at line 1 column 12",
     "ERR invalid type: null, expected u16"},
    // boolean
    {R"({"port":true})", "ERR invalid type: boolean `true`, expected u16 at line 1 column 12",
     "ERR invalid type: boolean `true`, expected u16"},
    // sequence
    {R"({"port":[1]})", "ERR invalid type: sequence, expected u16 at line 1 column 8",
     "ERR invalid type: sequence, expected u16"},
    // map
    {R"({"port":{}})", "ERR invalid type: map, expected u16 at line 1 column 8",
     "ERR invalid type: map, expected u16"},
    // minus zero is a float
    {R"({"port":-0})", "ERR invalid type: floating point `-0.0`, expected u16 at line 1 column 10",
     "ERR invalid type: floating point `-0.0`, expected u16"},
    // beyond u64 is a float
    {R"({"port":18446744073709551616})",
     "ERR invalid type: floating point `18446744073709552000.0`, expected u16 at line 1 column 28",
     "ERR invalid type: floating point `18446744073709552000.0`, expected u16"},
    // missing required field
    {"{}", "ERR missing field `port` at line 1 column 2", "ERR missing field `port`"},
    // empty array form
    {"[]", "ERR invalid length 0, expected struct Port with 1 element at line 1 column 2",
     "ERR invalid length 0, expected struct Port with 1 element"},
    // array form
    {"[7]", R"(OK {"port":7})", R"(OK {"port":7})"},
    // array form one element too many
    {"[7,8]", "ERR trailing characters at line 1 column 4",
     "ERR invalid length 2, expected fewer elements in array"},
    // array form with trailing comma
    {"[7,]", "ERR trailing comma at line 1 column 4", "PARSE trailing comma at line 1 column 4"},
    // array form without separator
    {"[7 8]", "ERR trailing characters at line 1 column 4",
     "PARSE expected `,` or `]` at line 1 column 4"},
    // string for the record
    {R"("7")", R"(ERR invalid type: string "7", expected struct Port at line 1 column 3)",
     R"(ERR invalid type: string "7", expected struct Port)"},
    // null for the record
    {"null", "ERR invalid type: null, expected struct Port at line 1 column 4",
     "ERR invalid type: null, expected struct Port"},
    // repeated key
    {R"({"port":1,"port":2})", "ERR duplicate field `port` at line 1 column 16",
     R"(OK {"port":2})"},
    // repeated key, position after blanks
    {R"({"port":1, "port"  :2})", "ERR duplicate field `port` at line 1 column 19",
     R"(OK {"port":2})"},
    // unknown key skipped
    {R"({"x":1,"port":1})", R"(OK {"port":1})", R"(OK {"port":1})"},
    // skipped value must be well formed
    {R"({"x":[1,})", "ERR expected value at line 1 column 9",
     "PARSE expected value at line 1 column 9"},
    // skipped value must be well formed, with blank
    {R"({"x": [1,})", "ERR expected value at line 1 column 10",
     "PARSE expected value at line 1 column 10"},
    // control character in a skipped string
    {"{\"x\":\"\x01"
     "\",\"port\":1}",
     R"(ERR control character (\u0000-\u001F) found while parsing a string at line 1 column 6)",
     R"(PARSE control character (\u0000-\u001F) found while parsing a string at line 1 column 7)"},
    // invalid escape in a skipped string
    {R"({"x":"\q","port":1})", "ERR invalid escape at line 1 column 8",
     "PARSE invalid escape at line 1 column 8"},
    // text after the record
    {R"({"port":1}x)", "ERR trailing characters at line 1 column 11",
     "PARSE trailing characters at line 1 column 11"},
    // blanks and line feed after the record
    {"{\"port\":1} \n ", R"(OK {"port":1})", R"(OK {"port":1})"},
    // comma after the record
    {R"({"port":1},)", "ERR trailing characters at line 1 column 11",
     "PARSE trailing characters at line 1 column 11"},
    // stray bracket after the record
    {R"({"port":1}])", "ERR trailing characters at line 1 column 11",
     "PARSE trailing characters at line 1 column 11"},
    // second record
    {R"({"port":1}{"port":2})", "ERR trailing characters at line 1 column 11",
     "PARSE trailing characters at line 1 column 11"},
    // empty text
    {"", "ERR EOF while parsing a value at line 1 column 0",
     "PARSE EOF while parsing a value at line 1 column 0"},
    // blank text
    {"  \n", "ERR EOF while parsing a value at line 2 column 0",
     "PARSE EOF while parsing a value at line 2 column 0"},
    // cut off
    {R"({"port":1)", "ERR EOF while parsing an object at line 1 column 9",
     "PARSE EOF while parsing an object at line 1 column 9"},
    // trailing comma in the object
    {R"({"port":1,})", "ERR trailing comma at line 1 column 11",
     "PARSE trailing comma at line 1 column 11"},
    // missing colon
    {R"({"port" 1})", "ERR expected `:` at line 1 column 9",
     "PARSE expected `:` at line 1 column 9"},
    // unquoted key
    {"{port:1}", "ERR key must be a string at line 1 column 2",
     "PARSE key must be a string at line 1 column 2"},
    // missing comma
    {R"({"port":1 "x":2})", "ERR expected `,` or `}` at line 1 column 11",
     "PARSE expected `,` or `}` at line 1 column 11"},
    // repeated key on a later line
    {"{\n  \"port\": 1,\n  \"port\": 2\n}", "ERR duplicate field `port` at line 3 column 8",
     R"(OK {"port":2})"},
    // value failure on a later line
    {"{\n  \"port\": 70000\n}",
     "ERR invalid value: integer `70000`, expected u16 at line 2 column 15",
     "ERR invalid value: integer `70000`, expected u16"},
};
// Server
const Row kServerRows[] = {
    // only required fields
    {R"({"name":"a","port":1})",
     R"(OK {"name":"a","port":1,"enabled":true,"note":null,"tags":[],"theme":"velka","env":{}})",
     R"(OK {"name":"a","port":1,"enabled":true,"note":null,"tags":[],"theme":"velka","env":{}})"},
    // all fields
    {R"({"name":"a","port":1,"enabled":false,"note":"n","tags":["x","y"],"theme":"orx","env":{"k":1}})",
     R"(OK {"name":"a","port":1,"enabled":false,"note":"n","tags":["x","y"],"theme":"orx","env":{"k":1}})",
     R"(OK {"name":"a","port":1,"enabled":false,"note":"n","tags":["x","y"],"theme":"orx","env":{"k":1}})"},
    // null never takes the default
    {R"({"name":"a","port":1,"enabled":null})",
     "ERR invalid type: null, expected a boolean at line 1 column 35",
     "ERR invalid type: null, expected a boolean"},
    // null for a required text
    {R"({"name":null,"port":1})", "ERR invalid type: null, expected a string at line 1 column 12",
     "ERR invalid type: null, expected a string"},
    // missing required text
    {R"({"port":1})", "ERR missing field `name` at line 1 column 10", "ERR missing field `name`"},
    // first missing field in declared order
    {"{}", "ERR missing field `name` at line 1 column 2", "ERR missing field `name`"},
    // first fault in document order (text) or key order (value)
    {R"({"port":70000,"name":5})",
     "ERR invalid value: integer `70000`, expected u16 at line 1 column 13",
     "ERR invalid type: integer `5`, expected a string"},
    // optional given as null
    {R"({"name":"a","port":1,"note":null})",
     R"(OK {"name":"a","port":1,"enabled":true,"note":null,"tags":[],"theme":"velka","env":{}})",
     R"(OK {"name":"a","port":1,"enabled":true,"note":null,"tags":[],"theme":"velka","env":{}})"},
    // list element of the wrong type
    {R"({"name":"a","port":1,"tags":["x",1]})",
     "ERR invalid type: integer `1`, expected a string at line 1 column 34",
     "ERR invalid type: integer `1`, expected a string"},
    // text for a list
    {R"({"name":"a","port":1,"tags":"x"})",
     R"(ERR invalid type: string "x", expected a sequence at line 1 column 31)",
     R"(ERR invalid type: string "x", expected a sequence)"},
    // null for a defaulted list
    {R"({"name":"a","port":1,"tags":null})",
     "ERR invalid type: null, expected a sequence at line 1 column 32",
     "ERR invalid type: null, expected a sequence"},
    // enum text in another case
    {R"({"name":"a","port":1,"theme":"Opus"})",
     "ERR unknown variant `Opus`, expected one of `velka`, `opus`, `orx` at line 1 column 35",
     "ERR unknown variant `Opus`, expected one of `velka`, `opus`, `orx`"},
    // enum as a single-key object
    {R"({"name":"a","port":1,"theme":{"orx":null}})",
     R"(OK {"name":"a","port":1,"enabled":true,"note":null,"tags":[],"theme":"orx","env":{}})",
     R"(OK {"name":"a","port":1,"enabled":true,"note":null,"tags":[],"theme":"orx","env":{}})"},
    // enum object with two keys
    {R"({"name":"a","port":1,"theme":{"orx":null,"opus":null}})",
     "ERR expected value at line 1 column 40",
     "ERR invalid value: map, expected map with a single key"},
    // enum object without key
    {R"({"name":"a","port":1,"theme":{}})", "ERR expected value at line 1 column 31",
     "ERR invalid value: map, expected map with a single key"},
    // enum object whose value is not null
    {R"({"name":"a","port":1,"theme":{"orx":1}})",
     "ERR invalid type: integer `1`, expected unit at line 1 column 37",
     "ERR invalid type: integer `1`, expected unit"},
    // enum of the wrong type
    {R"({"name":"a","port":1,"theme":5})", "ERR expected value at line 1 column 30",
     "ERR invalid type: integer `5`, expected variant identifier"},
    // enum given null
    {R"({"name":"a","port":1,"theme":null})", "ERR expected value at line 1 column 30",
     "ERR invalid type: null, expected variant identifier"},
    // unknown variant in the object form
    {R"({"name":"a","port":1,"theme":{"nope":null}})",
     "ERR unknown variant `nope`, expected one of `velka`, `opus`, `orx` at line 1 column 36",
     "ERR unknown variant `nope`, expected one of `velka`, `opus`, `orx`"},
    // enum object without colon
    {R"({"name":"a","port":1,"theme":{"orx" null}})", "ERR expected `:` at line 1 column 37",
     "PARSE expected `:` at line 1 column 37"},
    // enum object with a trailing comma
    {R"({"name":"a","port":1,"theme":{"orx":null,}})", "ERR expected value at line 1 column 40",
     "PARSE trailing comma at line 1 column 42"},
    // enum object with a number key
    {R"({"name":"a","port":1,"theme":{5:null}})",
     "ERR invalid type: integer `5`, expected variant identifier at line 1 column 31",
     "PARSE key must be a string at line 1 column 31"},
    // map value out of range
    {R"({"name":"a","port":1,"env":{"a":1,"b":-1}})",
     "ERR invalid value: integer `-1`, expected u32 at line 1 column 40",
     "ERR invalid value: integer `-1`, expected u32"},
    // map with a repeated key: last wins
    {R"({"name":"a","port":1,"env":{"a":1,"a":2}})",
     R"(OK {"name":"a","port":1,"enabled":true,"note":null,"tags":[],"theme":"velka","env":{"a":2}})",
     R"(OK {"name":"a","port":1,"enabled":true,"note":null,"tags":[],"theme":"velka","env":{"a":2}})"},
    // sequence for a map
    {R"({"name":"a","port":1,"env":[]})",
     "ERR invalid type: sequence, expected a map at line 1 column 27",
     "ERR invalid type: sequence, expected a map"},
    // array form, defaults for the rest
    {R"(["a",1])",
     "ERR invalid length 3, expected struct Server with 7 elements at line 1 column 7",
     "ERR invalid length 3, expected struct Server with 7 elements"},
    // array form missing a required field
    {R"(["a"])", "ERR invalid length 1, expected struct Server with 7 elements at line 1 column 5",
     "ERR invalid length 1, expected struct Server with 7 elements"},
    // array form, all fields
    {R"(["a",1,false,"n",["t"],"opus",{"k":2}])",
     R"(OK {"name":"a","port":1,"enabled":false,"note":"n","tags":["t"],"theme":"opus","env":{"k":2}})",
     R"(OK {"name":"a","port":1,"enabled":false,"note":"n","tags":["t"],"theme":"opus","env":{"k":2}})"},
    // array form, one too many
    {R"(["a",1,false,"n",["t"],"opus",{"k":2},1])", "ERR trailing characters at line 1 column 39",
     "ERR invalid length 8, expected fewer elements in array"},
    // array form, trailing comma
    {R"(["a",1,false,"n",["t"],"opus",{"k":2},])", "ERR trailing comma at line 1 column 39",
     "PARSE trailing comma at line 1 column 39"},
    // array form, null for a default
    {R"(["a",1,null])", "ERR invalid type: null, expected a boolean at line 1 column 11",
     "ERR invalid type: null, expected a boolean"},
    // repeated text key
    {R"({"name":"a","name":"b","port":1})", "ERR duplicate field `name` at line 1 column 18",
     R"(OK {"name":"b","port":1,"enabled":true,"note":null,"tags":[],"theme":"velka","env":{}})"},
    // escapes resolved
    {R"({"name":"a\u00e9\ud83d\ude00\n","port":1})",
     R"(OK {"name":"aé😀\n","port":1,"enabled":true,"note":null,"tags":[],"theme":"velka","env":{}})",
     R"(OK {"name":"aé😀\n","port":1,"enabled":true,"note":null,"tags":[],"theme":"velka","env":{}})"},
    // lone surrogate
    {R"({"name":"\ud800","port":1})", "ERR unexpected end of hex escape at line 1 column 16",
     "PARSE unexpected end of hex escape at line 1 column 16"},
    // raw control character
    {"{\"name\":\"a\\tb\x01"
     "\",\"port\":1}",
     R"(ERR control character (\u0000-\u001F) found while parsing a string at line 1 column 14)",
     R"(PARSE control character (\u0000-\u001F) found while parsing a string at line 1 column 14)"},
    // number for a text
    {R"({"name":7,"port":1})",
     "ERR invalid type: integer `7`, expected a string at line 1 column 9",
     "ERR invalid type: integer `7`, expected a string"},
    // quoted string in a failure text
    {R"({"name":"a","port":1,"note":"\"q\" \\ \u0007 \u00ad \u0301","enabled":"no"})",
     R"(ERR invalid type: string "no", expected a boolean at line 1 column 74)",
     R"(ERR invalid type: string "no", expected a boolean)"},
};
// Widths
const Row kWidthsRows[] = {
    // upper and lower bounds
    {R"({"a":255,"b":65535,"c":4294967295,"d":18446744073709551615,"e":-9223372036854775808,"f":1})",
     R"(OK {"a":255,"b":65535,"c":4294967295,"d":18446744073709551615,"e":-9223372036854775808,"f":1.0})",
     R"(OK {"a":255,"b":65535,"c":4294967295,"d":18446744073709551615,"e":-9223372036854775808,"f":1.0})"},
    // u8 overflow
    {R"({"a":256,"b":0,"c":0,"d":0,"e":0,"f":0})",
     "ERR invalid value: integer `256`, expected u8 at line 1 column 8",
     "ERR invalid value: integer `256`, expected u8"},
    // u32 overflow
    {R"({"a":0,"b":0,"c":4294967296,"d":0,"e":0,"f":0})",
     "ERR invalid value: integer `4294967296`, expected u32 at line 1 column 27",
     "ERR invalid value: integer `4294967296`, expected u32"},
    // negative u64
    {R"({"a":0,"b":0,"c":0,"d":-1,"e":0,"f":0})",
     "ERR invalid value: integer `-1`, expected u64 at line 1 column 25",
     "ERR invalid value: integer `-1`, expected u64"},
    // beyond u64
    {R"({"a":0,"b":0,"c":0,"d":18446744073709551616,"e":0,"f":0})",
     "ERR invalid type: floating point `18446744073709552000.0`, expected u64 at line 1 column 43",
     "ERR invalid type: floating point `18446744073709552000.0`, expected u64"},
    // i64 overflow
    {R"({"a":0,"b":0,"c":0,"d":0,"e":9223372036854775808,"f":0})",
     "ERR invalid value: integer `9223372036854775808`, expected i64 at line 1 column 48",
     "ERR invalid value: integer `9223372036854775808`, expected i64"},
    // below i64
    {R"({"a":0,"b":0,"c":0,"d":0,"e":-9223372036854775809,"f":0})",
     "ERR invalid type: floating point `-9223372036854776000.0`, expected i64 at line 1 column 49",
     "ERR invalid type: floating point `-9223372036854776000.0`, expected i64"},
    // fraction for i64
    {R"({"a":0,"b":0,"c":0,"d":0,"e":1.5,"f":0})",
     "ERR invalid type: floating point `1.5`, expected i64 at line 1 column 32",
     "ERR invalid type: floating point `1.5`, expected i64"},
    // string for f64
    {R"({"a":0,"b":0,"c":0,"d":0,"e":0,"f":"1"})",
     R"(ERR invalid type: string "1", expected f64 at line 1 column 38)",
     R"(ERR invalid type: string "1", expected f64)"},
    // negative zero float
    {R"({"a":0,"b":0,"c":0,"d":0,"e":0,"f":-0.0})",
     R"(OK {"a":0,"b":0,"c":0,"d":0,"e":0,"f":-0.0})",
     R"(OK {"a":0,"b":0,"c":0,"d":0,"e":0,"f":-0.0})"},
    // small float
    {R"({"a":0,"b":0,"c":0,"d":0,"e":0,"f":1e-7})",
     R"(OK {"a":0,"b":0,"c":0,"d":0,"e":0,"f":1e-7})",
     R"(OK {"a":0,"b":0,"c":0,"d":0,"e":0,"f":1e-7})"},
    // u64 into f64
    {R"({"a":0,"b":0,"c":0,"d":0,"e":0,"f":12345678901234567890})",
     R"(OK {"a":0,"b":0,"c":0,"d":0,"e":0,"f":1.2345678901234567e19})",
     R"(OK {"a":0,"b":0,"c":0,"d":0,"e":0,"f":1.2345678901234567e19})"},
    // float out of range
    {R"({"a":0,"b":0,"c":0,"d":0,"e":0,"f":1e400})", "ERR number out of range at line 1 column 40",
     "PARSE number out of range at line 1 column 40"},
    // null for f64
    {R"({"a":0,"b":0,"c":0,"d":0,"e":0,"f":null})",
     "ERR invalid type: null, expected f64 at line 1 column 39",
     "ERR invalid type: null, expected f64"},
    // array form
    {"[1,2,3,4,5,6.5]", R"(OK {"a":1,"b":2,"c":3,"d":4,"e":5,"f":6.5})",
     R"(OK {"a":1,"b":2,"c":3,"d":4,"e":5,"f":6.5})"},
};
// Settings
const Row kSettingsRows[] = {
    // known keys
    {R"({"theme":"orx","agent":"a"})", R"(OK {"theme":"orx","agent":"a","notify":false})",
     R"(OK {"theme":"orx","agent":"a","notify":false})"},
    // unknown key refused
    {R"({"theme":"orx","agent":"a","x":1})",
     "ERR unknown field `x`, expected one of `theme`, `agent`, `notify` at line 1 column 30",
     "ERR unknown field `x`, expected one of `theme`, `agent`, `notify`"},
    // unknown key refused before its value
    {R"({"x" :1,"theme":"orx"})",
     "ERR unknown field `x`, expected one of `theme`, `agent`, `notify` at line 1 column 5",
     "ERR unknown field `x`, expected one of `theme`, `agent`, `notify`"},
    // first fault in document order
    {R"({"theme":"orx","agent":5,"x":1})",
     "ERR invalid type: integer `5`, expected a string at line 1 column 24",
     "ERR invalid type: integer `5`, expected a string"},
    // keys are case-sensitive
    {R"({"Agent":"a"})",
     "ERR unknown field `Agent`, expected one of `theme`, `agent`, `notify` at line 1 column 8",
     "ERR unknown field `Agent`, expected one of `theme`, `agent`, `notify`"},
    // array form
    {R"(["orx","a"])", R"(OK {"theme":"orx","agent":"a","notify":false})",
     R"(OK {"theme":"orx","agent":"a","notify":false})"},
    // array form too long
    {R"(["orx","a",true,1])", "ERR trailing characters at line 1 column 17",
     "ERR invalid length 4, expected fewer elements in array"},
};
// Holder
const Row kHolderRows[] = {
    // nested records in both forms
    {R"({"inner":{"port":1},"items":[{"port":2},[3]],"payload":{"b":1,"a":[1.0,2]},"side":"left"})",
     R"(OK {"inner":{"port":1},"items":[{"port":2},{"port":3}],"payload":{"a":[1.0,2],"b":1},"maybe":null,"side":"left"})",
     R"(OK {"inner":{"port":1},"items":[{"port":2},{"port":3}],"payload":{"a":[1.0,2],"b":1},"maybe":null,"side":"left"})"},
    // nested array form too long
    {R"({"inner":{"port":1},"items":[{"port":2},[3,4]],"payload":1,"side":null})",
     "ERR trailing characters at line 1 column 44",
     "ERR invalid length 2, expected fewer elements in array"},
    // nested missing field
    {R"({"inner":{"port":1},"items":[{"port":2},{}],"payload":1,"side":null})",
     "ERR missing field `port` at line 1 column 42", "ERR missing field `port`"},
    // nested repeated key
    {R"({"inner":{"port":1},"items":[{"port":1,"port":2}],"payload":1,"side":null})",
     "ERR duplicate field `port` at line 1 column 45",
     R"(OK {"inner":{"port":1},"items":[{"port":2}],"payload":1,"maybe":null,"side":null})"},
    // any value is required
    {R"({"inner":{"port":1},"items":[],"side":null})",
     "ERR missing field `payload` at line 1 column 43", "ERR missing field `payload`"},
    // optional missing, any value null
    {R"({"inner":{"port":1},"items":[],"payload":null})",
     R"(OK {"inner":{"port":1},"items":[],"payload":null,"maybe":null,"side":null})",
     R"(OK {"inner":{"port":1},"items":[],"payload":null,"maybe":null,"side":null})"},
    // nested record from an empty array
    {R"({"inner":[],"items":[],"payload":1,"side":null})",
     "ERR invalid length 0, expected struct Port with 1 element at line 1 column 11",
     "ERR invalid length 0, expected struct Port with 1 element"},
    // text for a nested record
    {R"({"inner":"x","items":[],"payload":1})",
     R"(ERR invalid type: string "x", expected struct Port at line 1 column 12)",
     R"(ERR invalid type: string "x", expected struct Port)"},
    // map for a list
    {R"({"inner":{"port":1},"items":{},"payload":1})",
     "ERR invalid type: map, expected a sequence at line 1 column 28",
     "ERR invalid type: map, expected a sequence"},
    // number for a list element
    {R"({"inner":{"port":1},"items":[1],"payload":1})",
     "ERR invalid type: integer `1`, expected struct Port at line 1 column 30",
     "ERR invalid type: integer `1`, expected struct Port"},
    // any value keeps the last repeated key
    {R"({"inner":{"port":1},"items":[],"payload":{"a":1,"a":2}})",
     R"(OK {"inner":{"port":1},"items":[],"payload":{"a":2},"maybe":null,"side":null})",
     R"(OK {"inner":{"port":1},"items":[],"payload":{"a":2},"maybe":null,"side":null})"},
    // enum object with two keys
    {R"({"inner":{"port":1},"items":[],"payload":1,"side":{"left":null,"right":null}})",
     "ERR expected value at line 1 column 62",
     "ERR invalid value: map, expected map with a single key"},
    // optional default given null
    {R"({"inner":{"port":1},"items":[],"payload":1,"maybe":null})",
     R"(OK {"inner":{"port":1},"items":[],"payload":1,"maybe":null,"side":null})",
     R"(OK {"inner":{"port":1},"items":[],"payload":1,"maybe":null,"side":null})"},
    // array form with an optional at the end
    {R"([[1],[[2]],1,null,"right"])",
     R"(OK {"inner":{"port":1},"items":[{"port":2}],"payload":1,"maybe":null,"side":"right"})",
     R"(OK {"inner":{"port":1},"items":[{"port":2}],"payload":1,"maybe":null,"side":"right"})"},
    // array form missing an optional without default
    {"[[1],[],1,null]",
     "ERR invalid length 4, expected struct Holder with 5 elements at line 1 column 15",
     "ERR invalid length 4, expected struct Holder with 5 elements"},
    // array form: the count names the missing optional
    {"[[1],[],1]",
     "ERR invalid length 4, expected struct Holder with 5 elements at line 1 column 10",
     "ERR invalid length 4, expected struct Holder with 5 elements"},
};
// Layered
const Row kLayeredRows[] = {
    // default before a required field
    {"[]", "ERR invalid length 1, expected struct Layered with 4 elements at line 1 column 2",
     "ERR invalid length 1, expected struct Layered with 4 elements"},
    // required field missing
    {"[1]", "ERR invalid length 1, expected struct Layered with 4 elements at line 1 column 3",
     "ERR invalid length 1, expected struct Layered with 4 elements"},
    // optional without default still needed
    {R"([1,"x"])",
     "ERR invalid length 2, expected struct Layered with 4 elements at line 1 column 7",
     "ERR invalid length 2, expected struct Layered with 4 elements"},
    // optional with default may be missing
    {R"([1,"x",null])", R"(OK {"a":1,"b":"x","c":null,"d":null})",
     R"(OK {"a":1,"b":"x","c":null,"d":null})"},
    // all elements
    {R"([1,"x",2,3])", R"(OK {"a":1,"b":"x","c":2,"d":3})", R"(OK {"a":1,"b":"x","c":2,"d":3})"},
    // one too many
    {R"([1,"x",2,3,4])", "ERR trailing characters at line 1 column 12",
     "ERR invalid length 5, expected fewer elements in array"},
    // object form
    {R"({"b":"x"})", R"(OK {"a":0,"b":"x","c":null,"d":null})",
     R"(OK {"a":0,"b":"x","c":null,"d":null})"},
    // null for a default
    {R"({"a":null,"b":"x"})", "ERR invalid type: null, expected u32 at line 1 column 9",
     "ERR invalid type: null, expected u32"},
};
// Loose
const Row kLooseRows[] = {
    // all defaults
    {"[]", R"(OK {"a":0,"b":""})", R"(OK {"a":0,"b":""})"},
    // all defaults, object form
    {"{}", R"(OK {"a":0,"b":""})", R"(OK {"a":0,"b":""})"},
    // first element only
    {"[5]", R"(OK {"a":5,"b":""})", R"(OK {"a":5,"b":""})"},
    // one too many
    {R"([5,"x",1])", "ERR trailing characters at line 1 column 8",
     "ERR invalid length 3, expected fewer elements in array"},
};
// Lists
const Row kListsRows[] = {
    // nested lists and an enum map
    {R"({"grid":[[1,-2],[]],"themes":{"x":"orx","y":{"velka":null}}})",
     R"(OK {"grid":[[1,-2],[]],"themes":{"x":"orx","y":"velka"}})",
     R"(OK {"grid":[[1,-2],[]],"themes":{"x":"orx","y":"velka"}})"},
    // nested list element
    {R"({"grid":[[1,"a"]]})", R"(ERR invalid type: string "a", expected i64 at line 1 column 15)",
     R"(ERR invalid type: string "a", expected i64)"},
    // trailing comma in a nested list
    {R"({"grid":[[1,2,]]})", "ERR trailing comma at line 1 column 15",
     "PARSE trailing comma at line 1 column 15"},
    // extra bracket
    {R"({"grid":[[1,2]]]})", "ERR expected `,` or `}` at line 1 column 16",
     "PARSE expected `,` or `}` at line 1 column 16"},
    // map value unknown variant
    {R"({"themes":{"x":"bad"}})",
     "ERR unknown variant `bad`, expected one of `velka`, `opus`, `orx` at line 1 column 20",
     "ERR unknown variant `bad`, expected one of `velka`, `opus`, `orx`"},
    // map value of the wrong type
    {R"({"themes":{"x":5}})", "ERR expected value at line 1 column 16",
     "ERR invalid type: integer `5`, expected variant identifier"},
};

template <class T>
std::string text_outcome(std::string_view input) {
  auto r = from_text<T>(input);
  return r ? "OK " + to_text(*r) : "ERR " + r.error();
}

template <class T>
std::string value_outcome(std::string_view input) {
  auto v = parse(input);
  if (!v) return "PARSE " + v.error();
  auto kept = from_value<T>(*v);
  auto handed_over = from_value<T>(Value(*v));
  const std::string a = kept ? "OK " + to_text(*kept) : "ERR " + kept.error();
  const std::string b = handed_over ? "OK " + to_text(*handed_over) : "ERR " + handed_over.error();
  EXPECT_EQ(a, b) << "a kept and a handed-over value read alike";
  return a;
}

template <class T, size_t N>
void check_rows(const Row (&rows)[N]) {
  for (const Row& row : rows) {
    SCOPED_TRACE(row.input);
    EXPECT_EQ(text_outcome<T>(row.input), row.from_text);
    EXPECT_EQ(value_outcome<T>(row.input), row.from_value);
  }
}

TEST(RecordRead, SingleFieldRecord) {
  check_rows<Port>(kPortRows);
}
TEST(RecordRead, AbsenceRulesEnumsListsMaps) {
  check_rows<Server>(kServerRows);
}
TEST(RecordRead, IntegerWidthsAndFloats) {
  check_rows<Widths>(kWidthsRows);
}
TEST(RecordRead, RefusedUnknownKeys) {
  check_rows<Settings>(kSettingsRows);
}
TEST(RecordRead, NestedRecordsAndAnyValue) {
  check_rows<Holder>(kHolderRows);
}
TEST(RecordRead, ArrayFormCountsFromFirstFieldWithoutDefault) {
  check_rows<Layered>(kLayeredRows);
}
TEST(RecordRead, AllDefaults) {
  check_rows<Loose>(kLooseRows);
}
TEST(RecordRead, NestedListsAndMaps) {
  check_rows<Lists>(kListsRows);
}

std::string nested_arrays(size_t depth) {
  return std::string(depth, '[') + std::string(depth, ']');
}

TEST(RecordRead, SkippedMemberIsNotBoundByTheNestingLimit) {
  EXPECT_EQ(text_outcome<Port>(R"({"x":)" + nested_arrays(200) + R"(,"port":2})"),
            R"(OK {"port":2})");
  // Still scanned to its end: one bracket short fails where the object goes on.
  const std::string unclosed =
      R"({"x":)" + std::string(200, '[') + std::string(199, ']') + R"(,"port":2})";
  EXPECT_EQ(text_outcome<Port>(unclosed), "ERR expected `,` or `]` at line 1 column 412");
}

TEST(RecordRead, RecordObjectCountsAsFirstNestingLevel) {
  const std::string prefix = R"({"inner":{"port":1},"items":[],"payload":)";
  const auto ok = text_outcome<Holder>(prefix + nested_arrays(126) + "}");
  EXPECT_TRUE(ok.starts_with("OK ")) << ok;
  EXPECT_EQ(text_outcome<Holder>(prefix + nested_arrays(127) + "}"),
            "ERR recursion limit exceeded at line 1 column 168");
}

TEST(RecordRead, DefaultsComeFromTheDefaultRecord) {
  auto s = from_text<Server>(R"({"name":"n","port":9})");
  ASSERT_TRUE(s) << s.error();
  EXPECT_TRUE(s->enabled);
  EXPECT_FALSE(s->note.has_value());
  EXPECT_TRUE(s->tags.empty());
  EXPECT_EQ(s->theme, Theme::kVelka);
}

TEST(RecordRead, NestedRecordStartsFromItsOwnDefaults) {
  // A member initialiser of the outer record does not leak into a nested
  // record that is read; only an absent nested record keeps it.
  struct Outer {
    Server server = Server{.name = "preset", .port = 1, .enabled = false};
  };
  static const Record<Outer> outer("Outer", {{"server", &Outer::server, kDefault}});
  Outer read;
  TextReader in(R"({"server":{"name":"x","port":2}})");
  ASSERT_TRUE(outer.read_text(in, &read)) << in.failure();
  EXPECT_TRUE(read.server.enabled);
  Outer absent;
  TextReader empty("{}");
  ASSERT_TRUE(outer.read_text(empty, &absent)) << empty.failure();
  EXPECT_EQ(absent.server.name, "preset");
  EXPECT_FALSE(absent.server.enabled);
}

TEST(RecordWrite, CompactAndIndentedKeepDeclaredOrder) {
  Server s{.name = "a\x01/\xC3\xA9", .port = 1, .tags = {"x", "y"}, .env = {{"k", 1}, {"b", 2}}};
  EXPECT_EQ(to_text(s),
            R"({"name":"a\u0001/é","port":1,"enabled":true,"note":null,"tags":["x","y"],)"
            R"("theme":"velka","env":{"b":2,"k":1}})");
  EXPECT_EQ(to_text(s, Layout::kIndented),
            "{\n  \"name\": \"a\\u0001/é\",\n  \"port\": 1,\n  \"enabled\": true,\n  \"note\": "
            "null,\n  \"tags\": [\n    \"x\",\n    \"y\"\n  ],\n  \"theme\": \"velka\",\n  "
            "\"env\": {\n    \"b\": 2,\n    \"k\": 1\n  }\n}");
}

TEST(RecordWrite, ValueListsMembersInKeyOrder) {
  Server s{.name = "a", .port = 1, .tags = {"x"}};
  const Value v = to_value(s);
  EXPECT_EQ(
      to_text(v),
      R"({"enabled":true,"env":{},"name":"a","note":null,"port":1,"tags":["x"],"theme":"velka"})");
  auto back = from_value<Server>(v);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(to_text(*back), to_text(s));
}

TEST(RecordWrite, NestedIndentedAndEmptyContainers) {
  auto h = from_text<Holder>(
      R"({"inner":{"port":1},"items":[{"port":2},[3]],"payload":{"b":1,"a":[1.0,2,{}]},"side":"left"})");
  ASSERT_TRUE(h) << h.error();
  EXPECT_EQ(
      to_text(*h, Layout::kIndented),
      "{\n  \"inner\": {\n    \"port\": 1\n  },\n  \"items\": [\n    {\n      \"port\": 2\n    "
      "},\n    {\n      \"port\": 3\n    }\n  ],\n  \"payload\": {\n    \"a\": [\n      "
      "1.0,\n      2,\n      {}\n    ],\n    \"b\": 1\n  },\n  \"maybe\": null,\n  \"side\": "
      "\"left\"\n}");
  EXPECT_EQ(
      to_text(to_value(*h)),
      R"({"inner":{"port":1},"items":[{"port":2},{"port":3}],"maybe":null,"payload":{"a":[1.0,2,{}],"b":1},"side":"left"})");
  Holder empty;
  EXPECT_EQ(to_text(empty, Layout::kIndented),
            "{\n  \"inner\": {\n    \"port\": 0\n  },\n  \"items\": [],\n  \"payload\": null,\n  "
            "\"maybe\": null,\n  \"side\": null\n}");
}

TEST(RecordWrite, WhatIsWrittenReadsBackEqual) {
  Widths w{.a = 255, .b = 65535, .c = 4294967295u, .d = UINT64_MAX, .e = INT64_MIN, .f = 0.1};
  for (Layout layout : {Layout::kCompact, Layout::kIndented}) {
    auto back = from_text<Widths>(to_text(w, layout));
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(back->d, UINT64_MAX);
    EXPECT_EQ(back->e, INT64_MIN);
    EXPECT_EQ(back->f, 0.1);
  }
  w.f = std::numeric_limits<double>::quiet_NaN();
  EXPECT_EQ(
      to_text(w),
      R"({"a":255,"b":65535,"c":4294967295,"d":18446744073709551615,"e":-9223372036854775808,"f":null})");
  EXPECT_TRUE(to_value(w).find("f")->is_null());
}

TEST(RecordEnum, TextsOfVariants) {
  EXPECT_EQ(enum_text(Theme::kOrx), "orx");
  EXPECT_EQ(to_text(Side::kRight), R"("right")");
  EXPECT_EQ(to_value(Theme::kOpus), Value("opus"));
}

// A field with its own rule: a percentage read as u8 that must not exceed 100.
struct Volume {
  uint8_t percent = 0;
};

Result<uint8_t> checked_percent(uint8_t&& v) {
  if (v > 100)
    return fail("invalid value: integer `" + std::to_string(v) + "`, expected a percentage");
  return v;
}

const Codec& json_codec(const Volume*) {
  static const Mapped<uint8_t, uint8_t> percent(&checked_percent,
                                                [](const uint8_t& v) { return v; });
  static const Record<Volume> r("Volume", {{"percent", &Volume::percent, percent}});
  return r;
}

TEST(RecordCustomField, CheckedAfterReadingWithTheRecordsPosition) {
  EXPECT_EQ(text_outcome<Volume>(R"({"percent":80})"), R"(OK {"percent":80})");
  // The custom failure is placed where the record ends, like the framework's
  // own record-level failures.
  EXPECT_EQ(text_outcome<Volume>(R"({"percent":101})"),
            "ERR invalid value: integer `101`, expected a percentage at line 1 column 15");
  EXPECT_EQ(text_outcome<Volume>(R"({"percent":101 , "x":1})"),
            "ERR invalid value: integer `101`, expected a percentage at line 1 column 15");
  EXPECT_EQ(text_outcome<std::vector<Volume>>(R"([{"percent":101} ])"),
            "ERR invalid value: integer `101`, expected a percentage at line 1 column 16");
  EXPECT_EQ(text_outcome<std::vector<Volume>>(R"([[101] , 1])"),
            "ERR invalid value: integer `101`, expected a percentage at line 1 column 6");
  EXPECT_EQ(value_outcome<Volume>(R"({"percent":101})"),
            "ERR invalid value: integer `101`, expected a percentage");
  // The base kind's own failures are unchanged.
  EXPECT_EQ(text_outcome<Volume>(R"({"percent":300})"),
            "ERR invalid value: integer `300`, expected u8 at line 1 column 14");
}

TEST(RecordDeclaration, MistakesAreRefusedWhenTheRecordIsBuilt) {
  struct Twice {
    std::string a;
    std::string b;
  };
  EXPECT_THROW(Record<Twice>("Twice", {{"a", &Twice::a}, {"a", &Twice::b}}), std::logic_error);
  EXPECT_THROW(Record<Twice>("Twice", {{"a", &Twice::a, kOptional}}), std::logic_error);
}

TEST(RecordRead, TopLevelListsOfRecords) {
  EXPECT_EQ(text_outcome<std::vector<Port>>(R"([{"port":1},[2]])"),
            R"(OK [{"port":1},{"port":2}])");
  EXPECT_EQ(text_outcome<std::vector<Port>>(R"([{"port":1},{"port":2,"port":3}])"),
            "ERR duplicate field `port` at line 1 column 28");
  EXPECT_EQ(text_outcome<std::vector<Port>>(R"({"port":1})"),
            "ERR invalid type: map, expected a sequence at line 1 column 0");
  EXPECT_EQ(value_outcome<std::vector<Port>>(R"([{"port":1},{}])"), "ERR missing field `port`");
}

}  // namespace
}  // namespace velka::json
