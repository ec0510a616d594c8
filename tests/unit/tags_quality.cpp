// Which tags can stand without identification: placeholders, garbled text, and 8-bit
// Cyrillic read as ISO-8859-1, against real names with accents that must pass.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tag_utils/tag_quality.hpp"

using namespace tunvera::tag_utils;

namespace {

// A leading word or a lone dot must not be enough: "Track 01" is a placeholder but "Track of the
// Day" is a title, and "Zaycev.net" is a site while "Mr. Big" is an artist. A bare number counts
// as a placeholder, even "1999".
TEST(TagQuality, PlaceholdersAndSiteNamesAreNotUsable) {
    const std::vector<std::pair<std::string, bool>> cases = {
        {"", true},
        {"   ", true},
        {"Unknown Artist", true},
        {"unknown", true},
        {"ARTIST", true},
        {"Title", true},
        {"Track 01", true},
        {"track 7", true},
        {"Audio Track", true},
        {"AudioTrack 03", true},
        {"01", true},
        {"1-01", true},
        {"http://music.example/x", true},
        {"www.mp3-pesni.ru", true},
        {"Zaycev.net", true},
        {"Song - muzofon.com", true},
        {"Track of the Day", false},
        {"The Artist", false},
        {"1999", true},
        {"2 Unlimited", false},
        {"Mr. Big", false},
        {"St. Germain", false},
        {"Dr. Dre", false},
        {"Утекай", false},
        {"Björk", false},
    };
    for (const auto& [text, placeholder] : cases)
        EXPECT_EQ(is_placeholder(text), placeholder) << text;
}

// An accent alone proves nothing, so both kinds of damage stand beside real names. The letter ö is
// C3 B6 in UTF-8, and those two bytes read as ISO-8859-1 give the Ã¶ of the third case.
TEST(TagQuality, GarbledTextIsToldFromNamesWithAccents) {
    const std::vector<std::pair<std::string, bool>> cases = {
        {"Óòåêàé", true},  // windows-1251 read as ISO-8859-1
        {"Ìóìèé Òðîëëü", true},
        {"BjÃ¶rk", true},           // UTF-8 read as ISO-8859-1
        {"Caf\xEF\xBF\xBD", true},  // a replacement character
        {"Björk", false},
        {"Sigur Rós", false},
        {"Ágætis byrjun", false},
        {"Motörhead", false},
        {"Françoise Hardy", false},
        {"Mötley Crüe", false},
        {"Ça plane pour moi", false},
        {"Утекай", false},
        {"東京", false},
    };
    for (const auto& [text, garbled] : cases)
        EXPECT_EQ(looks_garbled(text), garbled) << text;
}

TEST(TagQuality, LegacyCyrillicIsDecodedAndLatinTextIsLeftAlone) {
    struct Case {
        // The fields of one tag are judged together and come back in the same order; an empty one
        // stays empty in its place.
        std::vector<std::string> fields;
        std::string encoding;  // "" for none
        std::vector<std::string> decoded;
    };
    // The encoding has to be told as well as the damage: õ is byte F5, which is У in KOI8-R but х
    // in windows-1251.
    const std::vector<Case> cases = {
        {{"Óòåêàé", "Ìóìèé Òðîëëü", ""}, "windows-1251", {"Утекай", "Мумий Тролль", ""}},
        {{"õÔÅËÁÊ", "íÕÍÉÊ ôÒÏÌÌØ"}, "koi8-r", {"Утекай", "Мумий Тролль"}},
        {{"Björk", "Homogenic"}, "", {}},
        {{"Café del Mar", "Beyoncé"}, "", {}},
        {{"Françoise Hardy", "Tous les garçons"}, "", {}},
        {{"Plain", "ASCII"}, "", {}},
        {{"Утекай", "Мумий Тролль"}, "", {}},  // already Unicode
    };
    for (const auto& c : cases) {
        auto legacy = decode_legacy(c.fields);
        // Without an expected encoding there is no result to look into, so the case ends before
        // the dereferences below.
        if (c.encoding.empty()) {
            EXPECT_FALSE(legacy) << c.fields[0] << " taken for " << legacy->encoding;
            continue;
        }
        ASSERT_TRUE(legacy) << c.fields[0];
        EXPECT_EQ(legacy->encoding, c.encoding);
        EXPECT_EQ(legacy->decoded, c.decoded);
    }
}

TEST(TagQuality, UsableNeedsATitleAndAnArtistThatAreRealText) {
    EXPECT_TRUE(is_usable("Утекай", "Мумий Тролль"));
    EXPECT_TRUE(is_usable("Jóga", "Björk"));
    // One good value does not make up for the other: here the artist is empty, next the title is a
    // placeholder.
    EXPECT_FALSE(is_usable("Jóga", ""));
    EXPECT_FALSE(is_usable("Track 01", "Björk"));
    EXPECT_FALSE(is_usable("Óòåêàé", "Ìóìèé Òðîëëü"));
    EXPECT_FALSE(is_usable("Song", "Unknown Artist"));
}

}  // namespace
