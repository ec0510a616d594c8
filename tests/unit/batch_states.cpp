// The batch module's states: which file states are final, the state a batch is shown in,
// and the one spelling of each.
#include <gtest/gtest.h>

#include "batch/batches.hpp"

namespace tunvera::batch {
namespace {

TEST(BatchStates, FinalStatesAndTheShownState) {
    for (auto s : {FileState::queued, FileState::working})
        EXPECT_FALSE(is_final(s)) << name_of(s);
    for (auto s : {FileState::identified, FileState::saved, FileState::not_recognised,
                   FileState::failed, FileState::skipped, FileState::cancelled})
        EXPECT_TRUE(is_final(s)) << name_of(s);
    EXPECT_EQ(shown_state(State::running, true, true), "waiting");
    EXPECT_EQ(shown_state(State::running, false, true), "running");  // not asking: not held up
    EXPECT_EQ(shown_state(State::running, true, false), "running");
    EXPECT_EQ(shown_state(State::paused, true, true), "paused");
    EXPECT_EQ(shown_state(State::cancelled, true, true), "cancelled");
}

TEST(BatchStates, EachStateHasTheSpellingTheEventsUse) {
    EXPECT_EQ(name_of(FileState::not_recognised), "not_recognised");
    EXPECT_EQ(name_of(Kind::identify_and_save), "identify_and_save");
    for (auto k : {Kind::identify, Kind::save, Kind::identify_and_save, Kind::check})
        EXPECT_EQ(kind_named(name_of(k)), k);
    EXPECT_EQ(kind_named("rename"), std::nullopt);
}

}  // namespace
}  // namespace tunvera::batch
