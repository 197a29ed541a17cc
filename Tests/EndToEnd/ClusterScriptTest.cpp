// scripts/cluster.sh as an operator runs it, on the programs of this build: four servers in a
// grid, the stand-in coordinator and bots that cross borders; no fault, or a stranger's attack
// on one server, so every ship is still there at the end, once; and the picture it draws of the
// servers' measurement files with scripts/plot-stats.py.
#include <signal.h>

#include <chrono>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Support/Process/ChildProcess.h"

namespace e2e {
namespace {

using std::chrono::seconds;

// Whether the file starts as a PNG does.
bool isPng(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    char head[8] = {};
    file.read(head, sizeof(head));
    return file && std::string(head, sizeof(head)) == "\x89PNG\r\n\x1a\n";
}

// Four servers and 20 bots in small cubes, so that they cross borders within the run, with
// further options; the script's output once it has ended, which the test needs it to. The frame
// rate is the benchmark's business (and a sanitized build's is lower): here it only has to show
// the servers were running.
std::string runCluster(const std::vector<std::string>& options) {
    std::vector<std::string> argv = {"/bin/bash", CLUSTER_SCRIPT, "--no-build", "--build", PROGRAMS_DIR};
    for (const char* o : {"--servers", "4", "--bots", "20", "--warmup", "3", "--size", "300", "--min-fps", "10"})
        argv.push_back(o);
    argv.insert(argv.end(), options.begin(), options.end());
    ChildProcess script(argv);
    int status = -1;
    if (!script.waitForExit(seconds(150), &status)) {
        // Its trap stops the cluster's processes; a kill would leave them running.
        script.kill(SIGTERM);
        script.waitForExit(seconds(10), &status);
        ADD_FAILURE() << "the script did not end within 150 s";
    }
    EXPECT_EQ(0, status) << script.output();
    return script.output();
}

// The run held: counted while the bots are at rest, every ship is there once, and the bots
// crossed borders.
void expectEveryShipKept(const std::string& out) {
    EXPECT_NE(std::string::npos, out.find("\ncluster: the run held\n")) << out;
    std::smatch players;
    ASSERT_TRUE(std::regex_search(out, players,
                                  std::regex("players summed over the servers, a second before the count and at it: "
                                             "([0-9]+) ([0-9]+), against 20 bots: ([0-9]+) lost, ([0-9]+) duplicated")))
        << out;
    EXPECT_EQ("0", players[3].str()) << out;
    EXPECT_EQ("0", players[4].str()) << out;

    std::smatch bots;
    ASSERT_TRUE(std::regex_search(
        out, bots, std::regex("cluster: bots: ([0-9]+) welcomed, ([0-9]+) controlled at the end, ([0-9]+) hand-overs")))
        << out;
    EXPECT_EQ("20", bots[1].str()) << out;
    EXPECT_EQ("20", bots[2].str()) << out;
    // Ships crossed borders: the sums above held across hand-overs.
    EXPECT_GT(std::stoi(bots[3].str()), 0) << out;
}

TEST(ClusterScriptTest, FourServersKeepEveryShipOfBotsCrossingTheirBorders) {
    const std::string out = runCluster({"--seconds", "15"});
    ASSERT_NO_FATAL_FAILURE(expectEveryShipKept(out));

    // A picture of the four servers' measurement files, named in the last lines.
    std::smatch picture;
    ASSERT_TRUE(std::regex_search(out, picture, std::regex("cluster: picture of the measurement files: (\\S+)")))
        << out;
    EXPECT_TRUE(isPng(picture[1].str())) << picture[1].str();

    // The picture script itself, on one of those files with a line it cannot read at its end.
    const std::string folder = picture[1].str().substr(0, picture[1].str().rfind('/'));
    const std::string broken = folder + "/broken.csv";
    {
        std::ifstream in(folder + "/server-1.csv");
        std::ofstream copy(broken);
        copy << in.rdbuf() << "not a measurement line\n";
    }
    ChildProcess plot({"/usr/bin/python3", PLOT_SCRIPT, broken, "-o", folder + "/broken.png"});
    int status = -1;
    ASSERT_TRUE(plot.waitForExit(seconds(60), &status)) << plot.output();
    EXPECT_EQ(0, status) << plot.output();
    EXPECT_NE(std::string::npos, plot.output().find("broken.csv:")) << plot.output();
    EXPECT_NE(std::string::npos, plot.output().find("not a measurement line, skipped")) << plot.output();
    EXPECT_TRUE(isPng(folder + "/broken.png")) << plot.output();
}

// Watchers from many addresses held at one server while the bots cross its borders: the bots'
// own watcher logins, which every hand-over needs, still go through, and no ship is lost or
// duplicated. The attack ends at the halt, which lasts 35 s longer for it.
TEST(ClusterScriptTest, FourServersKeepEveryShipWhileStrangersWatchOneOfThem) {
    const std::string out = runCluster({"--seconds", "55", "--attack", "watchers@1:4:--connections 300 --spread"});
    ASSERT_NO_FATAL_FAILURE(expectEveryShipKept(out));
    EXPECT_NE(std::string::npos, out.find("cluster: fault: hostile-peer watchers --connections 300 --spread against "
                                          "server 1 from "))
        << out;
    EXPECT_NE(std::string::npos, out.find("cluster: attack: summary: mode=watchers ")) << out;
    EXPECT_EQ(std::string::npos, out.find(" held_at_end=0 ")) << out;
}

} // namespace
} // namespace e2e
