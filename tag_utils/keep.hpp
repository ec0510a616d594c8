#pragma once
// What a file's tags held before a save, kept in the ID3v2.3 tag written: values of its
// ID3v1 and APE tags taken in, ID3v2.4 frames turned into their ID3v2.3 form, and the
// ID3v1 and APE tags at the end brought in line with the new values.
namespace TagLib {
class ByteVector;
class String;
class Tag;
class PropertyMap;
namespace ID3v2 {
class Tag;
}
}  // namespace TagLib

namespace tunvera::tag_utils::id3 {

// Adds to `tag` every value of another tag's `properties` (an ID3v1 or APE tag's: TagLib's
// base class gives only the seven common fields) that `tag` has no frame for.
void take_missing_values(TagLib::ID3v2::Tag& tag, const TagLib::PropertyMap& properties);

// Sets the seven fields of an ID3v1 or APE tag to those of `tag`. ID3v1 holds Latin-1
// only: a field that does not fit is left empty rather than written as wrong letters.
void follow_values(const TagLib::ID3v2::Tag& tag, TagLib::Tag& end_tag, bool latin1_only);

// Turns the frames that ID3v2.3 lacks into their ID3v2.3 form: TDRC into TYER, TDAT and
// TIME, TDOR into TORY (the full text also in a TXXX named after the frame where the
// ID3v2.3 form cannot hold all of it), v2.4's genre lists into v2.3's form, RVA2 and the
// other ID3v2.4 text frames into a TXXX named after the frame; v2.3's own frames that
// TagLib would drop are kept. TIPL and TMCL are left for TagLib, which writes them as IPLS.
void fit_for_v23(TagLib::ID3v2::Tag& tag);

// TagLib 1.13 writes an ID3v2.3 TCON as ISO-8859-1 whatever its text, garbling every
// genre outside it: `rendered`, a whole ID3v2.3 tag, with its TCON frame made anew in
// UTF-16 with a byte-order mark, holding `genre`.
TagLib::ByteVector with_utf16_genre(const TagLib::ByteVector& rendered,
                                    const TagLib::String& genre);

}  // namespace tunvera::tag_utils::id3
