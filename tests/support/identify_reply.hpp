#pragma once
// An identify reply split in two: the specified members, which stay byte for byte as they
// were, the further values of a match that follow them, and the judgement of the match last.
#include <boost/json/object.hpp>
#include <string>
#include <vector>

namespace tunvera::testing {

inline const std::vector<std::string> FURTHER_KEYS = {
    "year", "genre", "label", "isrc", "coverart_hq", "track_key", "lyrics", "web_url"};

struct SplitReply {
    std::string specified;             // the members before "year", serialised in order
    std::vector<std::string> further;  // the keys from "year" on, in order
    bool further_all_text = true;
    std::vector<std::string> judged;  // the keys from "confidence" on, in order
};

SplitReply split_identify_reply(const boost::json::object& reply);

}  // namespace tunvera::testing
