/*
 * Splits a reply into three runs by member order, with "year" opening the second and "confidence"
 * the third.
 */
#include "identify_reply.hpp"

#include <boost/json/serialize.hpp>

namespace tunvera::testing {

SplitReply split_identify_reply(const boost::json::object& reply) {
    SplitReply split;
    boost::json::object specified;
    bool further = false;
    bool judged = false;
    for (const auto& member : reply) {
        // Both flags stay set once raised, so a member's place decides its group, not its name.
        // `judged` is tested first and wins even if "year" never came.
        further = further || member.key() == "year";
        judged = judged || member.key() == "confidence";
        if (judged) {
            split.judged.emplace_back(member.key());
        } else if (further) {
            split.further.emplace_back(member.key());
            split.further_all_text = split.further_all_text && member.value().is_string();
        } else {
            specified.emplace(member.key(), member.value());
        }
    }
    split.specified = boost::json::serialize(specified);
    return split;
}

}  // namespace tunvera::testing
