#include "Common/ReplicaManager/ReplicaManager.h"

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "Common/GameObjects/Player.h"
#include "Common/GameObjects/Projectile.h"
#include "Common/Protobuf/Object.pb.h"
#include "Support/Wire/FakeClock.h"
#include "Support/World/NetworkFixture.h"

namespace {

using testing::ElementsAre;
using testing::HasSubstr;
using testing::IsEmpty;
using testing::Not;

TEST(ReplicaManagerTest, StartsOwnedWithEmptyListsAndInitKeepsTheLists) {
    ReplicaManager rm;
    EXPECT_FALSE(rm.isReplica);
    EXPECT_FALSE(rm.firstBroadcast);
    EXPECT_EQ(rm.timeSinceTransfer, 0.0f);
    EXPECT_EQ(rm.timeSinceUpdate, 0.0f);
    EXPECT_TRUE(rm.regionsToUpdate.empty());
    EXPECT_TRUE(rm.regionsIsConnectedTo.empty());
    EXPECT_TRUE(ReplicaManager(true).isReplica);

    ReplicaManager used(true);
    used.firstBroadcast = true;
    used.timeSinceTransfer = 3;
    used.timeSinceUpdate = 2;
    used.regionsToUpdate = {4, 5};
    used.regionsIsConnectedTo = {6};
    used.Init();
    EXPECT_FALSE(used.isReplica);
    EXPECT_FALSE(used.firstBroadcast);
    EXPECT_EQ(used.timeSinceTransfer, 0.0f);
    EXPECT_EQ(used.timeSinceUpdate, 0.0f);
    EXPECT_EQ(used.regionsToUpdate.size(), 2u);
    EXPECT_EQ(used.regionsIsConnectedTo.size(), 1u);
}

TEST(ReplicaManagerTest, HundredTransfersPerFrame) {
    ReplicaManager::ResetHasTransfered();
    for (int i = 0; i < 100; ++i) {
        ASSERT_TRUE(ReplicaManager::MayTransfer(nullptr)) << i;
        ReplicaManager::HasTransferedOne(nullptr);
    }
    EXPECT_FALSE(ReplicaManager::MayTransfer(nullptr));
    ReplicaManager::ResetHasTransfered();
    EXPECT_TRUE(ReplicaManager::MayTransfer(nullptr));
}

// This server 1 controls region 1, (-200,0,0)..(100,100,100); its linked neighbour 2
// controls region 2, (100,0,0)..(200,100,100), touching it at x = 100.
class ReplicaRulesTest : public NetworkFixture {
protected:
    void SetUp() override {
        NetworkFixture::SetUp();
        SceneObjectFactory::getInstance()->init(1);
        printedBy([this] {
            me = becomeServer(1);
            me->AddRegion(Vector3(-200, 0, 0), Vector3(100, 100, 100), 1);
            other = ServerRegionHandler::getInstance()->AddServerToPool(2);
        });
        other->AddRegion(Vector3(100, 0, 0), Vector3(200, 100, 100), 2);
        other->host = "10.0.0.2";
        other->port = "21043";
        other->setTcpSocket(pair.connect());
    }

    Player* playerAt(const Vector3& at) {
        Player* p = connectedPlayer("ann", 0x10002);
        p->position = at;
        return p;
    }

    Projectile* shotAt(const Vector3& at) {
        return SceneObjectFactory::getInstance()->createAndAttachProjectile(at, Quaternion(), Vector3(), Team::Red, 0,
                                                                            0);
    }

    // One tick of the rules alone, returning what it printed.
    static std::string tick(NetworkObject* obj, float dt) {
        return printedBy([&] { obj->replicaManager.update(obj, dt); });
    }

    // Takes the socket away from an endpoint without freeing it, quietly.
    static boost::asio::ip::tcp::socket* takeSocket(CommEndpoint* ep) {
        boost::asio::ip::tcp::socket* socket = ep->getTcpSocket();
        printedBy([ep] { ep->setTcpSocket(nullptr); });
        return socket;
    }

    static std::string hex(Transform* t) {
        char text[32];
        std::snprintf(text, sizeof(text), "%llx", static_cast<unsigned long long>(t->id));
        return text;
    }

    bool queuedForRemoval(Transform* t) {
        const TransformList& queued = scene()->removeList2;
        return std::find(queued.begin(), queued.end(), t) != queued.end();
    }

    std::vector<int> typesFor(CommEndpoint* ep) {
        std::vector<int> types;
        for (const QueuedFrame& f : QueuedFrames::tcpFor(ep == other ? *serverQueue : *clientQueue, ep))
            types.push_back(f.type);
        return types;
    }

    ControllingServer* me = nullptr;
    ControllingServer* other = nullptr;
};

TEST_F(ReplicaRulesTest, NothingIsDecidedBeforeTheServerHasItsEntry) {
    Projectile* shot = shotAt(Vector3(5000, 0, 0));
    shot->setIsReplica(true);
    ServerRegionHandler::getInstance()->myself = nullptr;
    tick(shot, 0.1f);
    EXPECT_FALSE(queuedForRemoval(shot));
    EXPECT_EQ(shot->replicaManager.timeSinceTransfer, 0.0f);
}

TEST_F(ReplicaRulesTest, ReplicaStaysWithinTwentyOfMyRegionsOnly) {
    struct {
        const char* what;
        Vector3 at;
        bool removed;
    } cases[] = {
        {"inside my region", Vector3(50, 50, 50), false},
        {"19.5 below my region", Vector3(-219.5f, 50, 50), false},
        {"20.5 below my region", Vector3(-220.5f, 50, 50), true},
        {"inside the neighbour's region, 50 from mine", Vector3(150, 50, 50), true},
        {"inside the neighbour's region, 15 from mine", Vector3(115, 50, 50), false},
    };
    for (const auto& c : cases) {
        Projectile* shot = shotAt(c.at);
        shot->setIsReplica(true);
        shot->replicaManager.timeSinceTransfer = 5;
        EXPECT_EQ(tick(shot, 0.1f), "") << c.what;
        EXPECT_EQ(queuedForRemoval(shot), c.removed) << c.what;
        // Nothing else runs for a replica: no hand-over, no copy, no clock.
        EXPECT_TRUE(shot->isReplica()) << c.what;
        EXPECT_EQ(shot->replicaManager.timeSinceTransfer, 5.0f) << c.what;
        EXPECT_THAT(shot->replicaManager.regionsToUpdate, IsEmpty()) << c.what;
    }
    EXPECT_TRUE(serverQueue->tcpBuffer_.empty());
}

TEST_F(ReplicaRulesTest, ObjectOutsideEveryRegionIsHeldInTheBoxTheSearchFinds) {
    struct {
        const char* what;
        Vector3 at;
        Vector3 held;
    } cases[] = {
        {"50 below my region: my region's box", Vector3(-250, 50, 50), Vector3(-200, 50, 50)},
        {"450 below: found with padding 500", Vector3(-650, 50, 50), Vector3(-200, 50, 50)},
        // Near both: the first of the registry's order, the newer entry, the neighbour's.
        {"50 above both: the neighbour's box", Vector3(90, 150, 50), Vector3(100, 100, 50)},
        {"farther than 900: the +-1000 box", Vector3(5000, -3000, 50), Vector3(1000, -1000, 50)},
        {"farther than 900 below", Vector3(-1150, 50, 50), Vector3(-1000, 50, 50)},
        {"within 1000, not 900: stays", Vector3(-950, 50, -960), Vector3(-950, 50, -960)},
    };
    for (const auto& c : cases) {
        Projectile* shot = shotAt(c.at);
        shot->velocity = Vector3(-3, 0, 0);
        EXPECT_EQ(tick(shot, 0.1f), "") << c.what; // no line for other kinds than players
        expectNear(shot->position, c.held);
        expectNear(shot->velocity, Vector3(-3, 0, 0));
    }

    Player* p = playerAt(Vector3(-250, 50, 150));
    EXPECT_THAT(tick(p, 0.1f), HasSubstr("Stopping " + hex(p) + " from leaving (-200.000000,0.000000,0.000000) " +
                                         "(100.000000,100.000000,100.000000)\n"));
    expectNear(p->position, Vector3(-200, 50, 100));
}

// A player held against a hole (a dead neighbour's regions, say) is reported when its hold
// starts and then once in 10 s with the frames it has been held, not in every tick: a long
// hole costs a few lines, not one per ship and frame.
TEST_F(ReplicaRulesTest, HeldPlayerIsReportedWhenItsHoldStartsThenOnceInTenSeconds) {
    FakeClock clock;
    Player* p = playerAt(Vector3(-250, 50, 50));
    const std::string line =
        "Stopping " + hex(p) + " from leaving (-200.000000,0.000000,0.000000) " + "(100.000000,100.000000,100.000000)";
    // One tick 33 ms after the last, pushed out again as its own motion would; what it printed.
    const auto heldTick = [&] {
        clock.advance(33);
        p->position = Vector3(-250, 50, 50);
        return tick(p, 0.033f);
    };
    const std::string first = heldTick();
    EXPECT_THAT(first, HasSubstr(line + "\n"));
    EXPECT_THAT(first, Not(HasSubstr("held for")));
    std::string printed;
    for (int frame = 2; frame <= 304; ++frame) // the last 9,999 ms after the first line
        printed += heldTick();
    EXPECT_EQ(printed, "");
    EXPECT_THAT(heldTick(), HasSubstr(line + " (held for 305 frames)\n"));

    // A minute more: six lines.
    printed.clear();
    for (int frame = 0; frame < 6 * 304; ++frame)
        printed += heldTick();
    size_t lines = 0;
    for (size_t at = printed.find(line); at != std::string::npos; at = printed.find(line, at + 1))
        ++lines;
    EXPECT_EQ(lines, 6u) << printed;
    EXPECT_THAT(printed, HasSubstr(line + " (held for 2129 frames)\n"));

    // Back in its region the hold ends; the next one starts with the first line again.
    clock.advance(33);
    p->position = Vector3(-150, 50, 50);
    EXPECT_EQ(tick(p, 0.033f), "");
    EXPECT_EQ(p->replicaManager.ticksHeld, 0u);
    const std::string again = heldTick();
    EXPECT_THAT(again, HasSubstr(line + "\n"));
    EXPECT_THAT(again, Not(HasSubstr("held for")));
}

TEST_F(ReplicaRulesTest, HeldOnTheFaceThenCarriedOutByItsOwnMotion) {
    // Through the object's tick: the rules run before the motion step.
    Projectile* shot = shotAt(Vector3(-250, 50, 50));
    shot->velocity = Vector3(-30, 0, 0);
    printedBy([&] { shot->realUpdate(0.1f); });
    expectNear(shot->position, Vector3(-203, 50, 50));
}

TEST_F(ReplicaRulesTest, PlayerIsHandedOverOnlyAfterHalfASecondOfControl) {
    Player* p = playerAt(Vector3(150, 50, 50));
    p->velocity = Vector3(10, 0, 0);
    tick(p, 0.25f);
    tick(p, 0.25f); // exactly 0.5 s: not yet
    EXPECT_FALSE(p->isReplica());
    EXPECT_THAT(typesFor(other), ElementsAre(MessageTypes::ObjectInfo)); // the copy, within 10

    const std::string printed = tick(p, 0.01f);
    EXPECT_THAT(printed, HasSubstr("Sending Transfer control of id:100000002 to server 2"));
    EXPECT_TRUE(p->isReplica());
    EXPECT_EQ(p->replicaManager.timeSinceTransfer, 0.0f);
    EXPECT_EQ(ReplicaManager::numberTransfered, 2);
    EXPECT_THAT(p->replicaManager.regionsToUpdate, IsEmpty());
    EXPECT_THAT(p->replicaManager.regionsIsConnectedTo, IsEmpty());

    std::vector<QueuedFrame> toOther = QueuedFrames::tcpFor(*serverQueue, other);
    ASSERT_EQ(toOther.size(), 2u);
    ASSERT_EQ(toOther[1].type, MessageTypes::TransferControl);
    Velmor::TransferControl transfer = toOther[1].as<Velmor::TransferControl>();
    EXPECT_EQ(transfer.id(), p->id);
    EXPECT_EQ(transfer.playerinfo().host(), "127.0.0.1");
    EXPECT_TRUE(transfer.has_objectinfo());

    ASSERT_EQ(watchers->convert_to_watchers.size(), 1u);
    const convert_to_watcher& record = watchers->convert_to_watchers.front();
    EXPECT_EQ(record.p, p);
    EXPECT_EQ(record.host, "10.0.0.2");
    EXPECT_EQ(record.port, "21043");
    EXPECT_EQ(record.regionId, 2);
    expectNear(record.min, Vector3(100, 0, 0));
    expectNear(record.max, Vector3(200, 100, 100));

    // The first tick's update went to the clients and the copy; the hand-over's tick sends none.
    EXPECT_EQ(QueuedFrames::udpBroadcasts(*clientQueue).size(), 1u);
    EXPECT_EQ(QueuedFrames::udpFor(*serverQueue, other, true).size(), 1u);
}

TEST_F(ReplicaRulesTest, HandOverThroughTheTickSkipsTheMotionStep) {
    Projectile* shot = shotAt(Vector3(150, 50, 50));
    shot->velocity = Vector3(30, 0, 0);
    shot->replicaManager.timeSinceTransfer = 1;
    printedBy([&] { shot->realUpdate(0.1f); });
    EXPECT_TRUE(shot->isReplica());
    // Not moved by velocity x dt: from this tick on its pose is the estimate's, which starts
    // where the shot was handed over, not at the origin.
    expectNear(shot->position, Vector3(150, 50, 50));
    EXPECT_THAT(typesFor(other), ElementsAre(MessageTypes::TransferControl));
    EXPECT_THAT(watchers->convert_to_watchers, IsEmpty());
    // As a copy it flies on with its velocity, as the new owner flies it.
    printedBy([&] { shot->realUpdate(0.1f); });
    expectNear(shot->position, Vector3(153, 50, 50));
}

TEST_F(ReplicaRulesTest, NoHandOverWhileAConditionFails) {
    struct Case {
        const char* what;
        Vector3 at;
        std::string line; // printed; empty for no line at all (the id follows "(id:")
    };
    const Case cases[] = {
        {"in my own region", Vector3(50, 50, 50), ""},
        {"neighbour not linked", Vector3(150, 50, 50), ""},
        {"budget used up", Vector3(150, 50, 50), ""},
        {"player without a client connection", Vector3(150, 50, 50),
         "Cannot transfer now as we lack tcpsocket to player to send change region to (id:"},
        {"client connection broken", Vector3(150, 50, 50),
         "Cannot transfer now as the players connection cannot be read (id:"},
        {"two regions hold it", Vector3(150, 50, 50), "Error overlapping regions was found\n"},
    };
    for (const Case& c : cases) {
        const std::string what = c.what;
        Player* p = playerAt(c.at);
        p->replicaManager.timeSinceTransfer = 1;
        boost::asio::ip::tcp::socket* link = nullptr;
        if (what == "neighbour not linked")
            link = takeSocket(other);
        if (what == "budget used up")
            ReplicaManager::numberTransfered = 100;
        if (what == "player without a client connection")
            p->deleteTcpSocket();
        if (what == "client connection broken") {
            p->deleteTcpSocket();
            auto* broken = new boost::asio::ip::tcp::socket(pair.io);
            broken->open(boost::asio::ip::tcp::v4()); // open but not connected: no peer to read
            p->setTcpSocket(broken);
        }
        if (what == "two regions hold it")
            other->AddRegion(Vector3(140, 40, 40), Vector3(160, 60, 60), 3);

        const std::string printed = tick(p, 0.1f);
        if (what == "two regions hold it")
            EXPECT_THAT(printed, HasSubstr(c.line)) << c.what;
        else if (!c.line.empty())
            EXPECT_THAT(printed, HasSubstr(c.line + hex(p) + ")")) << c.what;
        else
            EXPECT_EQ(printed, "") << c.what;
        EXPECT_THAT(printed, Not(HasSubstr("Sending Transfer control"))) << c.what;
        EXPECT_FALSE(p->isReplica()) << c.what;
        EXPECT_THAT(watchers->convert_to_watchers, IsEmpty()) << c.what;
        for (const QueuedFrame& f : QueuedFrames::tcpFor(*serverQueue, other))
            EXPECT_NE(f.type, MessageTypes::TransferControl) << c.what;

        if (what == "neighbour not linked")
            other->setTcpSocket(link);
        if (what == "two regions hold it")
            other->RemoveRegion(3);
        p->deleteTcpSocket();
        clientQueue->wantToDeleteEndpoint(p);
        printedBy([&] { scene()->addToRemoveList(p); });
        scene()->applyRemoveList();
        serverQueue->wantToDeleteEndpoint(other);
        ReplicaManager::ResetHasTransfered();
    }
}

TEST_F(ReplicaRulesTest, ObjectOfAnotherKindIsReportedAndHandedOverAllTheSame) {
    NetworkObject* odd = new NetworkObject(uint64_t(0x100000007));
    odd->type = SceneGraphType::Billboard;
    scene()->attach(odd);
    odd->position = Vector3(150, 50, 50);
    odd->replicaManager.timeSinceTransfer = 1;
    EXPECT_THAT(tick(odd, 0.1f),
                HasSubstr("Replica manager controls somthing which is not projectile nor player (id:100000007)\n"));
    EXPECT_TRUE(odd->isReplica());
    EXPECT_THAT(typesFor(other), ElementsAre(MessageTypes::TransferControl));
}

TEST_F(ReplicaRulesTest, CopyCreatedWithinTenAndDestroyedOnlyBeyondFifteen) {
    Projectile* shot = shotAt(Vector3(89.5f, 50, 50));
    struct {
        float x;
        std::vector<int> sent; // everything queued for the neighbour so far
        std::vector<uint32_t> copies;
    } steps[] = {
        {89.5f, {}, {}},
        {90.5f, {MessageTypes::ObjectInfo}, {2}},
        {95.0f, {MessageTypes::ObjectInfo}, {2}},
        {85.5f, {MessageTypes::ObjectInfo}, {2}},
        {90.5f, {MessageTypes::ObjectInfo}, {2}},
        {84.5f, {MessageTypes::ObjectInfo, MessageTypes::ObjectDestroy}, {}},
        {85.5f, {MessageTypes::ObjectInfo, MessageTypes::ObjectDestroy}, {}},
        {91.0f, {MessageTypes::ObjectInfo, MessageTypes::ObjectDestroy, MessageTypes::ObjectInfo}, {2}},
    };
    for (const auto& s : steps) {
        shot->position = Vector3(s.x, 50, 50);
        tick(shot, 0.1f);
        EXPECT_EQ(typesFor(other), s.sent) << "at " << s.x;
        EXPECT_EQ(std::vector<uint32_t>(shot->replicaManager.regionsToUpdate.begin(),
                                        shot->replicaManager.regionsToUpdate.end()),
                  s.copies)
            << "at " << s.x;
    }
    EXPECT_EQ(ReplicaManager::numberTransfered, 2);
    EXPECT_EQ(QueuedFrames::tcpFor(*serverQueue, other)[0].as<Velmor::ObjectInfo>().id(), shot->id);
}

TEST_F(ReplicaRulesTest, CopiesAreMadePerRegionAndWaitForTheLink) {
    other->AddRegion(Vector3(100, 100, 0), Vector3(200, 200, 100), 4);
    boost::asio::ip::tcp::socket* link = takeSocket(other);
    Projectile* shot = shotAt(Vector3(95, 95, 50));
    tick(shot, 0.1f);
    EXPECT_THAT(shot->replicaManager.regionsToUpdate, IsEmpty());
    EXPECT_EQ(ReplicaManager::numberTransfered, 0);

    other->setTcpSocket(link);
    tick(shot, 0.1f);
    // Region 4 is the newer, so the first the registry finds.
    EXPECT_THAT(shot->replicaManager.regionsToUpdate, ElementsAre(4u, 2u));
    EXPECT_THAT(typesFor(other), ElementsAre(MessageTypes::ObjectInfo, MessageTypes::ObjectInfo));

    // A region the registry no longer has is dropped without a message.
    other->RemoveRegion(4);
    tick(shot, 0.1f);
    EXPECT_THAT(shot->replicaManager.regionsToUpdate, ElementsAre(2u));
    EXPECT_EQ(typesFor(other).size(), 2u);
}

TEST_F(ReplicaRulesTest, HundredFirstHandOverOrCopyWaitsForTheNextFrame) {
    std::vector<Projectile*> near;
    for (int i = 0; i < 100; ++i)
        near.push_back(shotAt(Vector3(95, 50, 50)));
    Projectile* late = shotAt(Vector3(150, 50, 50));
    late->replicaManager.timeSinceTransfer = 1;
    Projectile* lateCopy = shotAt(Vector3(95, 50, 50));
    for (Projectile* shot : near)
        tick(shot, 0.01f);
    EXPECT_EQ(ReplicaManager::numberTransfered, 100);
    tick(late, 0.01f);
    tick(lateCopy, 0.01f);
    EXPECT_FALSE(late->isReplica());
    EXPECT_THAT(lateCopy->replicaManager.regionsToUpdate, IsEmpty());
    EXPECT_EQ(typesFor(other).size(), 100u);

    // Destroying copies still runs once the budget is used up.
    near.front()->position = Vector3(50, 50, 50);
    tick(near.front(), 0.01f);
    EXPECT_EQ(typesFor(other).back(), MessageTypes::ObjectDestroy);

    ReplicaManager::ResetHasTransfered();
    tick(late, 0.01f);
    tick(lateCopy, 0.01f);
    EXPECT_TRUE(late->isReplica());
    EXPECT_THAT(lateCopy->replicaManager.regionsToUpdate, ElementsAre(2u));
    EXPECT_EQ(ReplicaManager::numberTransfered, 2);
}

TEST_F(ReplicaRulesTest, ClientToldToWatchWithinHundredAndForgetsBeyondHundredTen) {
    Player* p = playerAt(Vector3(-0.5f, 50, 50));
    struct {
        float x;
        size_t told; // ConnectToNearBy queued for the client so far
        std::vector<uint32_t> watching;
    } steps[] = {
        {-0.5f, 0, {}}, {0.5f, 1, {2}}, {-9.5f, 1, {2}}, {0.5f, 1, {2}}, {-10.5f, 1, {}}, {0.5f, 2, {2}},
    };
    for (const auto& s : steps) {
        p->position = Vector3(s.x, 50, 50);
        tick(p, 0.01f);
        EXPECT_EQ(typesFor(p), std::vector<int>(s.told, MessageTypes::ConnectToNearBy)) << "at " << s.x;
        EXPECT_EQ(std::vector<uint32_t>(p->replicaManager.regionsIsConnectedTo.begin(),
                                        p->replicaManager.regionsIsConnectedTo.end()),
                  s.watching)
            << "at " << s.x;
    }
    Velmor::ConnectToNearBy told = QueuedFrames::tcpFor(*clientQueue, p)[0].as<Velmor::ConnectToNearBy>();
    EXPECT_EQ(told.host(), "10.0.0.2");
    EXPECT_EQ(told.port(), "21043");
    EXPECT_FALSE(told.isyournewmaster());
    EXPECT_EQ(told.min().x(), 100.0f);
    EXPECT_EQ(told.max().y(), 100.0f);
    EXPECT_EQ(ReplicaManager::numberTransfered, 0); // not counted in the budget
    EXPECT_THAT(typesFor(other), IsEmpty());

    // A player whose client is not connected here is told once it is.
    Player* waiting = playerAt(Vector3(0.5f, 50, 50));
    boost::asio::ip::tcp::socket* socket = takeSocket(waiting);
    tick(waiting, 0.01f);
    EXPECT_THAT(waiting->replicaManager.regionsIsConnectedTo, IsEmpty());
    waiting->setTcpSocket(socket);
    tick(waiting, 0.01f);
    EXPECT_THAT(waiting->replicaManager.regionsIsConnectedTo, ElementsAre(2u));
}

TEST_F(ReplicaRulesTest, PlayerUpdateAfterASecondOrADriftAboveOneUnit) {
    FakeClock clock;
    Player* p = playerAt(Vector3(95, 50, 50));
    tick(p, 0.01f); // the estimate starts far away at the origin: an update at once
    ASSERT_EQ(QueuedFrames::udpBroadcasts(*clientQueue).size(), 1u);
    expectNear(p->predictionManager.clientEstimatedPosition, p->position); // snapped to what was sent
    EXPECT_EQ(p->predictionManager.lastTimestamp[0], Timer::getCurSyncedTime());

    struct {
        const char* what;
        float dt;
        Vector3 at;
        size_t updates;
    } steps[] = {
        {"standing, 0.5 s", 0.5f, Vector3(95, 50, 50), 1},
        {"standing, 1.0 s", 0.5f, Vector3(95, 50, 50), 1},
        {"standing, just over 1.0 s", 0.01f, Vector3(95, 50, 50), 2},
        {"drift of exactly 1.0", 0.01f, Vector3(96, 50, 50), 2},
        {"drift of 1.5", 0.01f, Vector3(96.5f, 50, 50), 3},
    };
    for (const auto& s : steps) {
        FakeClock::advance(static_cast<int64_t>(s.dt * 1000));
        p->position = s.at;
        tick(p, s.dt);
        EXPECT_EQ(QueuedFrames::udpBroadcasts(*clientQueue).size(), s.updates) << s.what;
    }
    EXPECT_EQ(p->replicaManager.timeSinceUpdate, 0.0f);
    EXPECT_FALSE(p->replicaManager.firstBroadcast);

    // Each update also goes, by UDP with this server's qport, to the server holding a copy.
    std::vector<uint32_t> qports;
    std::vector<QueuedFrame> toOther = QueuedFrames::udpFor(*serverQueue, other, true, &qports);
    ASSERT_EQ(toOther.size(), 3u);
    EXPECT_EQ(toOther[0].type, MessageTypes::ObjectUpdate);
    Velmor::ObjectUpdate last = toOther[2].as<Velmor::ObjectUpdate>();
    EXPECT_EQ(last.id(), p->id);
    EXPECT_EQ(last.position().x(), 96.5f);
    EXPECT_THAT(qports, testing::Each(0x30001u));
}

// A state whose broadcast the send step shed never reached the clients: the next tick sends it
// to them again, although it neither drifted nor aged. The copy's server had it: its updates
// keep the rule of drift or age. A standing player, every step past its budget for a second:
// the clients' broadcast carries it in every step, its neighbour gets at most two updates.
TEST_F(ReplicaRulesTest, PlayerUpdateAgainAfterItsBroadcastWasShed) {
    FakeClock clock;
    Player* p = playerAt(Vector3(95, 50, 50));
    CommEndpoint watcher(CommEndpointTypes::WatcherEndpoint); // a recipient with an address
    boost::asio::ip::udp::endpoint nowhere(boost::asio::ip::address_v4::loopback(), 9);
    watcher.setUdpEndpoint(nowhere);
    static uint64_t readings;
    int carried = 0;
    for (int step = 0; step < 30; ++step) {
        tick(p, 1.0f / 30);
        const std::vector<QueuedFrame> broadcast = QueuedFrames::udpBroadcasts(*clientQueue);
        carried += broadcast.size() == 1 && broadcast[0].as<Velmor::ObjectUpdate>().id() == p->id;
        // The step finds its budget spent before its first packet.
        readings = 0;
        Timer::setTimeSource([]() -> uint64_t { return readings++ == 0 ? 5000 : 5011; });
        printedBy([&] { clientQueue->sendQueuedBroadcastMessages({&watcher}); });
        Timer::setTimeSource(nullptr);
    }
    EXPECT_EQ(carried, 30);
    const std::vector<QueuedFrame> toNeighbour = QueuedFrames::udpFor(*serverQueue, other, true);
    EXPECT_GE(toNeighbour.size(), 1u);
    EXPECT_LE(toNeighbour.size(), 2u);

    // Within the budget this time (the fixture has no socket to send by: its start fails, which
    // is not a drop): nothing more until it drifts or ages.
    printedBy([&] { clientQueue->sendQueuedBroadcastMessages({&watcher}); });
    tick(p, 0.01f);
    EXPECT_TRUE(clientQueue->udpBroadcastBuffer_.empty());
}

TEST_F(ReplicaRulesTest, DeadPlayersAndPlayerZeroGetNoUpdates) {
    Player* dead = playerAt(Vector3(-250, 50, 50));
    dead->isDead = true;
    EXPECT_EQ(tick(dead, 2.0f), "");
    expectNear(dead->position, Vector3(-250, 50, 50)); // not even held
    EXPECT_EQ(dead->replicaManager.timeSinceTransfer, 0.0f);

    Player* zero = playerAt(Vector3(95, 50, 50));
    zero->id = 0;
    tick(zero, 2.0f);
    EXPECT_EQ(zero->replicaManager.timeSinceUpdate, 0.0f);
    EXPECT_TRUE(clientQueue->udpBroadcastBuffer_.empty());
    EXPECT_THAT(zero->replicaManager.regionsToUpdate, ElementsAre(2u)); // the other rules run
}

} // namespace
