/*
 * Pins the exact text that settings are written as, and which texts are accepted when read. The
 * layout tests compare whole strings, so a change of indent, member order or escaping fails them.
 * One test sends a written object back through the reader and expects an equal one. The reader's
 * own tests feed it malformed input, which gives an empty result, and a repeated key.
 */
#include <gtest/gtest.h>

#include "config_store/config_store.hpp"

namespace tunvera {
namespace {

namespace json = boost::json;

TEST(SettingsLayout, DefaultsAreTheFixedSevenLines) {
    std::string text = config_store::layout_json(config_store::DEFAULT_CONFIG());
    EXPECT_EQ(text,
              "{\n"
              "    \"workflow_mode\": \"manual\",\n"
              "    \"rename_format\": \"\",\n"
              "    \"save_dest_type\": \"inplace\",\n"
              "    \"snippet_start\": 15,\n"
              "    \"snippet_duration\": 10\n"
              "}");
}

TEST(SettingsLayout, EscapesEverythingOutsidePrintableAscii) {
    json::object o{{"k", "\"\\/\b\f\n\r\t\x01\x1f\x7f é€😀"}};
    EXPECT_EQ(config_store::layout_json(o),
              "{\n    \"k\": \"\\\"\\\\/\\b\\f\\n\\r\\t\\u0001\\u001f\\u007f "
              "\\u00e9\\u20ac\\ud83d\\ude00\"\n}");
    // Keys are escaped by the same rule as values, and members come out in the order they were put
    // in, not sorted.
    json::object keyed{{"ü", nullptr}, {"b", true}, {"n", -3}, {"f", false}};
    EXPECT_EQ(config_store::layout_json(keyed),
              "{\n    \"\\u00fc\": null,\n    \"b\": true,\n    \"n\": -3,\n    \"f\": false\n}");
}

TEST(SettingsLayout, NestsOneLevelDeeperPerContainer) {
    json::object o{{"a", json::array{1, json::object{{"x", json::array{}}}, json::object{}}},
                   {"b", json::object{{"c", "d"}}}};
    EXPECT_EQ(config_store::layout_json(o),
              "{\n"
              "    \"a\": [\n"
              "        1,\n"
              "        {\n"
              "            \"x\": []\n"
              "        },\n"
              "        {}\n"
              "    ],\n"
              "    \"b\": {\n"
              "        \"c\": \"d\"\n"
              "    }\n"
              "}");
}

TEST(SettingsLayout, ReadsBackWhatItWrites) {
    json::object o{{"rename_format", "Ⅻ {artist} – 日本 😀"}, {"x", 1.5}, {"y", 2.0}, {"z", 1e300}};
    // A number too large for a double reads as infinity and must be written as valid JSON.
    auto huge = config_store::parse_settings_text(R"({"e": 2e308, "m": -2e308})");
    ASSERT_TRUE(huge);
    o["e"] = huge->at("e");
    o["m"] = huge->at("m");
    auto back = config_store::parse_settings_text(config_store::layout_json(o));
    ASSERT_TRUE(back);
    // Infinity equals itself, so this also covers "e" and "m". JSON has no word for infinity, so
    // they have to be written as numbers that overflow again on reading.
    EXPECT_EQ(*back, o);
    EXPECT_TRUE(back->at("y").is_double());
}

TEST(SettingsText, MalformedFilesAreRefused) {
    // Besides broken syntax this refuses a byte order mark, a byte that is not UTF-8, text after
    // the object, and valid JSON whose top level is not an object.
    const char* bad[] = {"",
                         "   ",
                         "\xef\xbb\xbf{}",
                         "[1]",
                         "{\"a\": 1} x",
                         "{\"a\": }",
                         "{\"a\": \"\xff\"}",
                         "null",
                         "\"text\""};
    for (const char* text : bad)
        EXPECT_FALSE(config_store::parse_settings_text(text)) << text;
    EXPECT_TRUE(config_store::parse_settings_text(" \n{\"a\": 1}\n\t"));
}

TEST(SettingsText, LastDuplicateWinsAtTheFirstPlace) {
    auto o = config_store::parse_settings_text(
        R"({"snippet_start": 1, "other": 0, "snippet_start": 30})");
    ASSERT_TRUE(o);
    EXPECT_EQ(o->at("snippet_start"), 30);
    EXPECT_EQ(o->begin()->key(), "snippet_start");
}

}  // namespace
}  // namespace tunvera
