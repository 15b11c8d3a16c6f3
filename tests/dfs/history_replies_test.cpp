// The record of history replies that a collection's content reply follows:
// each content reply uses the history reply before it once, the last outcome
// counts, a refused reply leaves none, and past the bound the oldest record
// goes, so that its content reply finds none (and is refused) rather than
// one built from a history that lacks rows.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dfs/history_replies.h"

using Dfs::HistoryReplies;
using Outcome = HistoryReplies::Outcome;

TEST(HistoryReplies, AContentReplyFindsTheOutcomeOfTheHistoryReplyBeforeIt) {
    struct Step {
        char action;  // 'w' written, 'u' unwritten, 'f' forgotten, 't' taken
        char link;
        Outcome taken = Outcome::None;  // what 't' gives
    };
    struct Case {
        const char* name;
        std::vector<Step> steps;
    };
    const std::vector<Case> cases = {
        {"written, then taken once", {{'w', 'a'}, {'t', 'a', Outcome::Written}, {'t', 'a', Outcome::None}}},
        {"unwritten", {{'u', 'a'}, {'t', 'a', Outcome::Unwritten}}},
        {"the last reply counts", {{'w', 'a'}, {'u', 'a'}, {'t', 'a', Outcome::Unwritten}}},
        {"a refused reply leaves none", {{'w', 'a'}, {'f', 'a'}, {'t', 'a', Outcome::None}}},
        {"no reply", {{'t', 'a', Outcome::None}}},
        {"past the bound the oldest goes",
         {{'u', 'a'}, {'w', 'b'}, {'w', 'c'}, {'t', 'a', Outcome::None}, {'t', 'b', Outcome::Written},
          {'t', 'c', Outcome::Written}}},
        {"a reply again makes a record new",
         {{'w', 'a'}, {'w', 'b'}, {'u', 'a'}, {'w', 'c'}, {'t', 'b', Outcome::None}, {'t', 'a', Outcome::Unwritten},
          {'t', 'c', Outcome::Written}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        HistoryReplies replies(2);
        for (const Step& step : c.steps) {
            const Dfs::FileLink link{ActorId(std::string(40, step.link)), std::string(64, step.link)};
            switch (step.action) {
                case 'w': replies.record(link, true); break;
                case 'u': replies.record(link, false); break;
                case 'f': replies.forget(link); break;
                default: EXPECT_EQ(replies.take(link), step.taken) << step.link; break;
            }
            EXPECT_LE(replies.size(), 2u);
        }
    }
}
