#pragma once
// The further values of a recognition match, beside title, artist, album and cover: what
// one answer already carries, so that a save can write a complete tag without asking again.
#include <boost/json/object.hpp>

#include "core/results.hpp"

namespace tunvera::audio_utils {

// From a match's "track". An absent or oddly shaped member gives "" and never fails: these
// values only add to an identification.
//   year         the first four digits of the first SONG section's "Released" entry
//   genre        genres.primary
//   label        the first SONG section's "Label" entry
//   isrc         isrc
//   coverart_hq  images.coverarthq
//   track_key    key
//   lyrics       the first LYRICS section's "text" lines, joined by line feeds
//   web_url      url
MatchExtras match_extras(const boost::json::object& track);

}  // namespace tunvera::audio_utils
