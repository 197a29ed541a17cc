// What the load generator reports of the clients' view: the longest time each bot went without
// a state update of each ship it was told of. The rules of the window on made-up times, then
// the figures of a few bots at a real server.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "Peers/ShipView.h"
#include "Support/Process/Cluster.h"
#include "Support/Wire/CaseName.h"

namespace {

using Clock = ShipView::Clock;

Clock::time_point at(double seconds) {
    return Clock::time_point(std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds)));
}

struct Event {
    enum Kind { ToldOf, Updated, Destroyed, Start, End } kind;
    double time;
    uint64_t id;
};

struct ViewCase {
    const char* what;
    std::vector<Event> events;
    std::vector<double> longestGaps; // sorted
    unsigned long neverUpdated;
    unsigned long describedOnly;
};
PRINT_CASE_AS_WHAT(ViewCase)

class ShipViewTest : public ::testing::TestWithParam<ViewCase> {};

TEST_P(ShipViewTest, LongestGapsAndShipsNeverUpdated) {
    ShipView view;
    for (const Event& e : GetParam().events) {
        switch (e.kind) {
        case Event::ToldOf:
            view.toldOf(e.id, at(e.time));
            break;
        case Event::Updated:
            view.updated(e.id, at(e.time));
            break;
        case Event::Destroyed:
            view.destroyed(e.id, at(e.time));
            break;
        case Event::Start:
            view.startWindow(at(e.time));
            break;
        case Event::End:
            view.endWindow(at(e.time));
            break;
        }
    }
    std::vector<double> gaps;
    unsigned long never = 0, describedOnly = 0;
    view.collect(gaps, never, describedOnly);
    std::sort(gaps.begin(), gaps.end());
    ASSERT_EQ(GetParam().longestGaps.size(), gaps.size());
    for (size_t i = 0; i < gaps.size(); ++i)
        EXPECT_NEAR(GetParam().longestGaps[i], gaps[i], 1e-6) << i;
    EXPECT_EQ(GetParam().neverUpdated, never);
    EXPECT_EQ(GetParam().describedOnly, describedOnly);
}

const ViewCase ViewCases[] = {
    // Updates before the window do not count; its start and end do.
    {"WindowEdgesCount",
     {{Event::Updated, 1, 7},
      {Event::Start, 10, 0},
      {Event::Updated, 13, 7},
      {Event::Updated, 14, 7},
      {Event::End, 20, 0}},
     {6},
     0,
     0},
    // Told of before the window and never updated in it: the whole window, and counted.
    {"FrozenShip", {{Event::ToldOf, 1, 7}, {Event::Start, 10, 0}, {Event::End, 30, 0}}, {20}, 1, 0},
    // Told of late in the window: its gap starts at the description and ends at its first
    // update; not counted as frozen, since it was not there all along.
    {"DescribedInTheWindow",
     {{Event::Start, 10, 0}, {Event::ToldOf, 20, 7}, {Event::Updated, 28, 7}, {Event::End, 30, 0}},
     {8},
     0,
     0},
    // Described in the window and never updated (a dead player, destroyed or not): never in
    // play, so no gap, and counted apart; a frozen ship of the window's start still counts.
    {"DescribedAndNeverInPlay",
     {{Event::ToldOf, 1, 8},
      {Event::Start, 10, 0},
      {Event::ToldOf, 12, 7},
      {Event::ToldOf, 13, 9},
      {Event::Destroyed, 15, 9},
      {Event::Destroyed, 16, 8},
      {Event::End, 30, 0}},
     {6},
     0,
     2},
    // Destroyed: its gap ends there; described again, a new gap starts, not the time it was gone.
    {"DestroyedAndDescribedAgain",
     {{Event::ToldOf, 1, 7},
      {Event::Start, 10, 0},
      {Event::Updated, 11, 7},
      {Event::Destroyed, 14, 7},
      {Event::ToldOf, 24, 7},
      {Event::Updated, 26, 7},
      {Event::End, 27, 0}},
     {3},
     0,
     0},
    // A ship destroyed before the window is forgotten; a shot's destruction is ignored.
    {"GoneBeforeTheWindow",
     {{Event::ToldOf, 1, 7},
      {Event::Destroyed, 2, 7},
      {Event::Destroyed, 3, 99},
      {Event::Start, 10, 0},
      {Event::End, 20, 0}},
     {},
     0,
     0},
    // Nothing after the end changes the figures; without an end there are none.
    {"AfterTheEnd",
     {{Event::Start, 0, 0}, {Event::Updated, 1, 7}, {Event::End, 2, 0}, {Event::Updated, 9, 7}, {Event::ToldOf, 9, 8}},
     {1},
     0,
     0},
    {"NoEnd", {{Event::Start, 0, 0}, {Event::Updated, 1, 7}}, {}, 0, 0},
    // A window that starts again at the end of the last one counts afresh: the gaps, the ships
    // never updated and those destroyed before are the new window's alone.
    {"ConsecutiveWindows",
     {{Event::ToldOf, 1, 7},
      {Event::ToldOf, 1, 8},
      {Event::ToldOf, 1, 9},
      {Event::Start, 5, 0},
      {Event::Updated, 14, 7},
      {Event::Updated, 14, 8},
      {Event::Destroyed, 13, 9},
      {Event::End, 15, 0},
      {Event::Start, 15, 0},
      {Event::Updated, 16, 7},
      {Event::End, 20, 0}},
     {4, 5},
     1,
     0},
};

INSTANTIATE_TEST_SUITE_P(Cases, ShipViewTest, ::testing::ValuesIn(ViewCases), caseName<ViewCase>);

// A handful of bots at one server: each is told of every ship, its own included, and the
// server keeps every one of them moving on every client, over the run after the warm-up and
// over each of the windows asked for, whose pings are all answered.
TEST(BotClientViewTest, EveryBotSeesEveryShipUpdated) {
    e2e::Cluster cluster;
    ASSERT_NO_FATAL_FAILURE(cluster.startCoordinatorAndServer1());
    const int bots = 4;
    e2e::Process botclient("botclient", {BOTCLIENT, "--bots", std::to_string(bots), "--port",
                                         std::to_string(cluster.gamePort(1)), "--seconds", "10", "--warmup", "3",
                                         "--windows", "3,6,9", "--threads", "2", "--speed", "10"});
    const std::string windows[] = {botclient.nextLine("window 3-6 s: ", std::chrono::seconds(60)),
                                   botclient.nextLine("window 6-9 s: ")};
    const std::string summary = botclient.nextLine("summary: ");
    ASSERT_NE("", summary) << cluster.outputs() << botclient.output();
    const struct {
        const std::string& line;
        // A ship left frozen would show the whole window.
        double window;
    } spans[] = {{summary, 7}, {windows[0], 3}, {windows[1], 3}};
    for (const auto& span : spans) {
        e2e::BotView v;
        ASSERT_TRUE(e2e::viewIn(span.line, v)) << span.line << "\n" << botclient.output();
        EXPECT_EQ(unsigned(bots * bots), v.pairs) << span.line;
        EXPECT_EQ(0u, v.never) << span.line;
        EXPECT_EQ(0u, v.describedOnly) << span.line;
        EXPECT_LE(v.median, v.p99) << span.line;
        EXPECT_LE(v.p99, v.max) << span.line;
        EXPECT_GT(v.max, 0.0) << span.line;
        EXPECT_LT(v.max, span.window - 1.0) << span.line;
    }
    for (const std::string& line : windows) {
        unsigned long pings = 0, answered = 0;
        ASSERT_EQ(2, std::sscanf(line.c_str() + line.find(": ") + 2, "%lu pings, %lu answered", &pings, &answered))
            << line;
        EXPECT_GT(pings, 0u) << line;
        EXPECT_EQ(pings, answered) << line;
    }
}

} // namespace
