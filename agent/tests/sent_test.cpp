// The sent table against a plain model: marking, adding, sweeping and
// clearing give the same ids, through growth of its slots and text and the
// shrinking after a tree that lost most of its ids.
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "Cadmeter.h"

namespace {

struct Sent {
    Sent() : s(sentCreate()) {}
    ~Sent() { sentDelete(s); }
    SentIds *s;
};

void collectGone(const char *id, void *context) {
    static_cast<std::vector<std::string> *>(context)->push_back(id);
}

// Ids as the tree gives them, and the texts that try the set's edges: the
// empty id, bytes of 0x80 and more, ids that are prefixes of one another.
std::string idFor(unsigned n) {
    switch (n % 7) {
    case 0:
        return "C10041_" + std::to_string(n);
    case 1:
        return "10040_" + std::to_string(n);
    case 2:
        return std::string("10101_/mnt/\xE9t\xE9_") + std::to_string(n);
    case 3:
        return n % 2 ? "" : "C";
    case 4:
        return "C" + std::to_string(n / 7);
    default:
        return std::string(n % 90 + 1, static_cast<char>('a' + n % 26));
    }
}

// What the model knows of a held id.
struct Held {
    bool met;       // by the current tree pass
    bool described; // in the current monitoring period
};

void expectSame(const SentIds *s, const std::map<std::string, Held> &model, unsigned universe) {
    ASSERT_EQ(s->count, model.size());
    for (unsigned n = 0; n < universe; ++n) {
        std::string id = idFor(n);
        EXPECT_EQ(sentContains(s, id.c_str()), model.count(id) ? 1 : 0) << n;
    }
}

// Tree passes of varying size, each met id marked (and added when selected),
// then a sweep: the set and its model agree, and the sweep hands over
// exactly the ids that were left unmarked. A new monitoring period on the
// way holds every id on, to be described again.
TEST(SentIds, FollowsAModelThroughGrowthSweepsRestartsAndClears) {
    const struct {
        unsigned universe, passes, meetPercent;
    } cases[] = {
        {50, 40, 70},    // small: stays within the first slots
        {5000, 30, 60},  // grows the slots and text many times
        {20000, 12, 20}, // most ids gone at each pass: shrinks
        {3000, 20, 100}, // nothing ever gone: the sweep only unmarks
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.universe);
        std::mt19937 random(c.universe);
        Sent sent;
        std::map<std::string, Held> model;
        for (unsigned pass = 0; pass < c.passes; ++pass) {
            unsigned meet = (pass % 3 == 2 ? c.universe / 10 : c.universe) * c.meetPercent / 100;
            for (unsigned k = 0; k < meet; ++k) {
                std::string id = idFor(random() % c.universe);
                bool add = random() % 2 == 0;
                auto it = model.find(id);
                EXPECT_EQ(sentMark(sent.s, id.c_str(), add),
                          it != model.end() && it->second.described ? 1 : 0)
                    << id;
                if (it != model.end())
                    it->second = Held{true, it->second.described || add};
                else if (add)
                    model.emplace(id, Held{true, true});
            }
            std::vector<std::string> gone;
            sentSweep(sent.s, collectGone, &gone);
            std::set<std::string> expectedGone;
            for (auto it = model.begin(); it != model.end();) {
                if (!it->second.met) {
                    expectedGone.insert(it->first);
                    it = model.erase(it);
                } else {
                    it++->second.met = false;
                }
            }
            EXPECT_EQ(std::set<std::string>(gone.begin(), gone.end()), expectedGone);
            EXPECT_EQ(gone.size(), expectedGone.size()); // each handed over once
            expectSame(sent.s, model, c.universe);
            if (pass == c.passes / 3 || pass == c.passes / 3 + 1) {
                sentRestart(sent.s);
                for (auto &held : model)
                    held.second.described = false;
            }
            if (pass == c.passes / 2) {
                sentClear(sent.s);
                model.clear();
                expectSame(sent.s, model, c.universe);
            }
        }
    }
}

TEST(SentIds, SweepOfAnUnmarkedSetEmptiesIt) {
    Sent sent;
    for (unsigned n = 0; n < 1000; ++n)
        sentMark(sent.s, idFor(n).c_str(), 1);
    sentSweep(sent.s, nullptr, nullptr); // all were marked: kept, unmarked
    EXPECT_GT(sent.s->count, 0u);
    std::vector<std::string> gone;
    sentSweep(sent.s, collectGone, &gone);
    EXPECT_EQ(sent.s->count, 0u);
    EXPECT_EQ(sent.s->textSize, 0u); // its memory given back
    EXPECT_EQ(sentContains(sent.s, idFor(0).c_str()), 0);
    EXPECT_EQ(sentMark(sent.s, "C10016", 0), 0); // a mark alone adds nothing
    EXPECT_EQ(sent.s->count, 0u);
}

} // namespace
