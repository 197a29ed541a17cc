// Floods against the real server: what strangers send as fast as loopback takes it costs the
// server a bounded amount of memory, and it goes on serving.
#include <dirent.h>
#include <poll.h>
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include "Common/Network/MessageSerializer.h"
#include "Common/Network/MessageTypes.h"
#include "Support/Process/Cluster.h"
#include "Support/Wire/ClientFrames.h"

namespace e2e {
namespace {

using boost::asio::ip::tcp;
using boost::asio::ip::udp;

// A field of /proc/<pid>/status in kB ("VmHWM", "VmRSS"); -1 when it cannot be read.
long statusKb(pid_t pid, const std::string& field) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);)
        if (line.compare(0, field.size() + 1, field + ":") == 0)
            return std::stol(line.substr(field.size() + 1));
    return -1;
}

// Memory figures of a sanitized process mean nothing.
bool memoryFiguresMeanSomething() {
    const std::string type = REGIONSERVER_BUILD_TYPE;
    return type != "Asan" && type != "Tsan";
}

std::string qportBytes(uint32_t qport) {
    std::string bytes;
    for (int shift = 0; shift < 32; shift += 8)
        bytes.push_back(static_cast<char>((qport >> shift) & 0xFF));
    return bytes;
}

// Three senders, no login, each datagram as many empty RegionUpdate frames (3 bytes, no
// required field: one event each) as a read takes. The server holds at most its two UDP rings
// (the one the I/O thread fills and the one the main thread dispatches, each 50,000 events of
// about 150 bytes with their messages, so some 15 MB), a read's buffers and one datagram's
// events; 40 MB leaves room for the allocator. Before each datagram's events went into the
// ring as it was read, one wake-up could hold 700,000 events, some 130 MB.
TEST(FloodTest, FrameDenseDatagramsKeepTheServerWithinItsEventRings) {
    Cluster cluster;
    ASSERT_NO_FATAL_FAILURE(cluster.startCoordinatorAndServer1());
    const pid_t server = cluster.server(1).processId();
    const long before = statusKb(server, "VmRSS");
    ASSERT_GT(before, 0);

    std::string frames;
    for (int i = 0; i < (2048 - 4) / 3; ++i)
        frames += std::string("\x01\x00\x37", 3);
    boost::asio::io_context io;
    const udp::endpoint to(boost::asio::ip::address_v4::loopback(), cluster.gamePort(1));
    std::vector<udp::socket> senders;
    for (int i = 0; i < 3; ++i)
        senders.emplace_back(io, udp::endpoint(boost::asio::ip::address_v4::loopback(), 0));
    const std::string datagram = qportBytes(7) + frames;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    while (std::chrono::steady_clock::now() < end)
        for (udp::socket& s : senders)
            s.send_to(boost::asio::buffer(datagram), to);

    // Still serving: a fresh client is welcomed.
    TestClient client(cluster.gamePort(1));
    EXPECT_NE(client.loginFirst("after the flood"), nullptr) << cluster.outputs();
    const long peak = statusKb(server, "VmHWM");
    ASSERT_GT(peak, 0);
    RecordProperty("VmRSS before (kB)", static_cast<int>(before));
    RecordProperty("VmHWM after (kB)", static_cast<int>(peak));
    if (memoryFiguresMeanSomething()) {
        EXPECT_LT(peak - before, 40 * 1024) << "resident before " << before << " kB, peak " << peak << " kB";
    }
}

// Four watchers (an Additional login of a qport nobody holds) stream 5-byte Logout frames as
// fast as loopback takes them. Each connection holds at most its share of the TCP queue (1,000
// events or 256 KiB) and is read again only once the main thread has taken its events, so the
// memory does not follow the senders' rate, and the frames keep running: a fresh client is
// welcomed within a second. The four shares in the two TCP queues (the one filled and the one
// being dispatched) come to about a megabyte; 20 MB leaves room for the allocator and the
// fresh client. Before, the queue grew by the senders' rate, some 12 MB a second here.
TEST(FloodTest, FastTcpStreamsOfWatchersKeepTheServerSmallAndServing) {
    Cluster cluster;
    ASSERT_NO_FATAL_FAILURE(cluster.startCoordinatorAndServer1());
    const pid_t server = cluster.server(1).processId();
    boost::asio::io_context io;
    const tcp::endpoint to(boost::asio::ip::address_v4::loopback(), cluster.gamePort(1));
    std::vector<std::unique_ptr<tcp::socket>> watchers;
    Velmor::Login login;
    login.set_logintype(LoginType::Additional);
    login.set_qport(0x7777);
    for (int i = 0; i < 4; ++i) {
        watchers.emplace_back(new tcp::socket(io));
        watchers.back()->connect(to);
        boost::asio::write(*watchers.back(), boost::asio::buffer(MessageSerializer::serializeMessage(login)));
    }
    ASSERT_NE("", cluster.server(1).nextLine("Adding Watcher")) << cluster.outputs();
    const long before = statusKb(server, "VmRSS");
    ASSERT_GT(before, 0);

    Velmor::Logout logout;
    logout.set_logoutastype(LogoutType::Watcher);
    std::string frames;
    for (int i = 0; i < 4096; ++i)
        frames += MessageSerializer::serializeMessage(logout);
    std::atomic<bool> streaming(true);
    std::atomic<uint64_t> sent(0);
    std::thread writer([&] {
        std::vector<size_t> offsets(watchers.size(), 0);
        std::vector<pollfd> ready;
        for (std::unique_ptr<tcp::socket>& w : watchers) {
            w->non_blocking(true);
            ready.push_back(pollfd{w->native_handle(), POLLOUT, 0});
        }
        while (streaming) {
            ::poll(ready.data(), ready.size(), 10);
            for (size_t i = 0; i < watchers.size(); ++i) {
                boost::system::error_code ec;
                const size_t n = watchers[i]->write_some(
                    boost::asio::buffer(frames.data() + offsets[i], frames.size() - offsets[i]), ec);
                offsets[i] = (offsets[i] + n) % frames.size();
                sent += n;
            }
        }
    });
    const auto streamFor = std::chrono::seconds(4);
    const auto end = std::chrono::steady_clock::now() + streamFor;
    std::this_thread::sleep_until(end - std::chrono::seconds(1));
    const auto asked = std::chrono::steady_clock::now();
    TestClient fresh(cluster.gamePort(1));
    const bool welcomed = fresh.loginFirst("fresh") != nullptr;
    const auto waited = std::chrono::steady_clock::now() - asked;
    std::this_thread::sleep_until(end);
    streaming = false;
    writer.join();

    EXPECT_TRUE(welcomed) << cluster.outputs();
    EXPECT_LT(waited, std::chrono::seconds(1));
    EXPECT_GT(sent.load(), 1000000u) << "the streams hardly ran";
    const long peak = statusKb(server, "VmHWM");
    RecordProperty("VmRSS before (kB)", static_cast<int>(before));
    RecordProperty("VmHWM after (kB)", static_cast<int>(peak));
    RecordProperty("bytes streamed", static_cast<int>(sent.load()));
    if (memoryFiguresMeanSomething()) {
        EXPECT_LT(peak - before, 20 * 1024) << "resident before " << before << " kB, peak " << peak << " kB";
    }
}

// One connection writes 10,000 cycles of a login as a new player and a logout as a watcher
// beside 20 playing bots. It makes one player, and its connection ends at its next login's
// turn; a newcomer meanwhile is welcomed and told of the bots, the stranger's one player and
// itself. Before logins were bounded, every cycle made a player.
TEST(FloodTest, LoginCyclesOfOneConnectionMakeOnePlayerWhileBotsPlayAndNewcomersGetIn) {
    Cluster cluster;
    ASSERT_NO_FATAL_FAILURE(cluster.startCoordinatorAndServer1());
    const int bots = 20;
    Process botclient("botclient", {BOTCLIENT, "--bots", std::to_string(bots), "--port",
                                    std::to_string(cluster.gamePort(1)), "--seconds", "30", "--threads", "2"});
    // The players a newcomer is told of, itself among them; it leaves before the next comes.
    const auto playersSeenByANewcomer = [&]() -> int {
        int seen = -1;
        {
            TestClient newcomer(cluster.gamePort(1));
            const std::unique_ptr<Velmor::Welcome> welcome = newcomer.loginFirst("newcomer");
            if (!welcome)
                return -1;
            seen = static_cast<int>(newcomer.playersDescribedUntil(welcome->id()).size());
        }
        EXPECT_NE("", cluster.server(1).nextLine("Player Disconnected.")) << cluster.outputs();
        return seen;
    };
    ASSERT_TRUE(waitUntil([&] { return playersSeenByANewcomer() == bots + 1; })) << cluster.outputs();

    const std::string cycle = firstLoginFrame() + watcherLogoutFrame();
    std::string cycles;
    for (int i = 0; i < 10000; ++i)
        cycles += cycle;
    boost::asio::io_context io;
    tcp::socket stranger(io);
    stranger.connect(tcp::endpoint(boost::asio::ip::address_v4::loopback(), cluster.gamePort(1)));
    // The server reads no more of it than it takes: the write may wait until the end.
    std::thread writer([&] {
        boost::system::error_code ignored;
        boost::asio::write(stranger, boost::asio::buffer(cycles), ignored);
    });
    ASSERT_NE("", cluster.server(1).nextLine("Client of player")) << cluster.outputs();
    EXPECT_EQ(bots + 2, playersSeenByANewcomer()) << cluster.outputs();
    EXPECT_NE("", cluster.server(1).nextLine("closed: it sent more than 4 logins to wait for their turn"))
        << cluster.outputs();
    writer.join();
    EXPECT_EQ(bots + 2, playersSeenByANewcomer()) << cluster.outputs();
}

// The open files of a process; -1 when they cannot be read.
long openFiles(pid_t pid) {
    DIR* fds = ::opendir(("/proc/" + std::to_string(pid) + "/fd").c_str());
    if (!fds)
        return -1;
    long n = 0;
    while (::readdir(fds))
        ++n;
    ::closedir(fds);
    return n - 2; // . and ..
}

// Thousands of watchers from as many addresses, past the bound in all: the oldest give way and
// their connections are closed at their turn, while the attacker's own go as it ends. Every
// connection the attack opened is closed in the end: none is left held back and forgotten (as
// one was whose address a new connection took in the frame its close was done).
TEST(FloodTest, WatchersPastTheirBoundFromManyAddressesLeaveNoConnectionBehind) {
    Cluster cluster;
    ASSERT_NO_FATAL_FAILURE(cluster.startCoordinatorAndServer1());
    const pid_t server = cluster.server(1).processId();
    const long before = openFiles(server);
    ASSERT_GT(before, 0);
    // Fewer under the sanitizers, whose server takes them slowly.
    const std::string attackers = memoryFiguresMeanSomething() ? "6000" : "3000";
    {
        Process attacker("hostile-peer", {HOSTILE_PEER, "watchers", "--port", std::to_string(cluster.gamePort(1)),
                                          "--connections", attackers, "--threads", "4", "--spread", "--seconds", "6"});
        ASSERT_NE("", attacker.nextLine("summary:")) << attacker.output();
    }
    EXPECT_NE("", cluster.server(1).nextLine("watchers, the most of them of its address")) << cluster.outputs();
    // The last to give way are closed 5 s after their logins, and closes take frames of their own.
    // Its output is read meanwhile, lest a full pipe stop the server at a line per watcher.
    const bool back = waitUntil(
        [&] {
            cluster.server(1).output();
            return openFiles(server) <= before;
        },
        std::chrono::seconds(60));
    EXPECT_TRUE(back) << openFiles(server) << " open files against " << before << " before";
}

} // namespace
} // namespace e2e
