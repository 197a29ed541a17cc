/*
 * Turns each network event into handler calls. dispatchEvent finds the sender's endpoint, or
 * builds a temporary one from the event's UDP endpoint and TCP socket, applies acceptsFrom,
 * refreshes the UDP endpoint, and then routes connection events and messages by type to
 * per-message handlers. Logins bind a TCP connection to one of four things: a new player with a
 * fresh qport, a waiting player with the same qport and host, a watcher, or a neighbouring
 * server's pool entry. Players without a client sit in playersWhoLackAClient and are indexed in
 * listPlace_, waitingByQport_, waits_ and waitingOn_; startWaiting, stopWaiting and qportWritten
 * keep those indexes in step. Waiting players are removed when their grace runs out or when
 * per-address and total bounds are exceeded. admission_ tracks each connection's login state and
 * also bounds watchers per address.
 */
#include "Common/Network/MessageDispatcher.h"

#include <algorithm>
#include <cassert>
#include <string>
#include <vector>

#include "Common/Debug/Debug.h"
#include "Common/Debug/Logger.h"
#include "Common/Engine/Timer.h"
#include "Common/GameObjects/Player.h"
#include "Common/GameObjects/Projectile.h"
#include "Common/Math/Quaternion.h"
#include "Common/Math/Vector3.h"
#include "Common/Network/CommEndpoint.h"
#include "Common/Network/Limits.h"
#include "Common/Network/Network.h"
#include "Common/Network/Sender.h"
#include "Common/Network/WatcherManager.h"
#include "Common/Protobuf/ProtobufConversion.h"
#include "Common/Region/ControllingServer.h"
#include "Common/Scene/SceneGraph.h"
#include "Common/Scene/SceneObjectFactory.h"
#include "Server/ServerRegionHandler.h"

namespace {

// The message of an event as the class its type byte names, or null when the event holds
// none or another class; the reader pairs them, this only keeps a mismatch from being cast.
template <class M> M* messageAs(google::protobuf::Message* message) {
    // Compares descriptors by pointer: each generated protobuf class has a single descriptor
    // object, so a message of another class never matches, even when its fields look alike.
    if (!message || message->GetDescriptor() != M::descriptor())
        return nullptr;
    return static_cast<M*>(message);
}

// The handler's result for the event's message as class M. An event whose message is missing
// or of another class is reported and skipped.
template <class M, class Handler>
bool withMessage(google::protobuf::Message* message, int messageType, Handler handler) {
    if (M* m = messageAs<M>(message))
        return handler(m);
    DebugLogInput(LogType::Error, "Event of message type %d does not carry that message, skipped\n", messageType);
    // Returns true, the same result the handlers give for a message they ignore, so a mismatched
    // event ends the dispatch quietly.
    return true;
}

// Counts the scene's Player list, or gives 0 when the scene has no such list; each login passes
// this count to admission_.loginDescribed.
size_t playerCount() {
    TransformList* players = SceneGraph::getInstance()->getListOfType(SceneGraphType::Player);
    return players ? players->size() : 0;
}

// Only these kinds are networked objects that take samples.
bool isNetworked(Transform* obj) {
    return obj->type == SceneGraphType::Player || obj->type == SceneGraphType::Projectile ||
           obj->type == SceneGraphType::MotherShip;
}

} // namespace

// lastQPort starts at 1, so the first qport getNextQport tries has a nonzero low half.
MessageDispatcher::MessageDispatcher(boost::asio::io_context* ios_) : lastQPort(1), ios(ios_), admission_(this) {}

MessageDispatcher::~MessageDispatcher() {}

// Admits every message type from every sender; dispatchEvent drops a Message event whenever this
// returns false.
bool MessageDispatcher::acceptsFrom(int /*messageType*/, CommEndpoint* /*sender*/) {
    return true;
}

bool MessageDispatcher::dispatchEvent(networkEventPtr netEvent) {
    // What this event makes the server print counts against its peer's allowance.
    boost::asio::ip::udp::endpoint* source = netEvent->getUdpEndpoint();
    // A TCP-only event has no UDP source, so the peer is then described by the socket alone.
    const DebugInputSource peer(netEvent->getTcpSocket(), source ? source->data() : nullptr);
    // Tries the UDP endpoint with the event's qport first, then the TCP socket.
    CommEndpoint* sender = lookUpCommEndpoint(netEvent);
    // Stands in for a sender that matches no endpoint; ends with this dispatch, and with it
    // nothing but what a handler copied out of it.
    CommEndpoint temporary(CommEndpointTypes::Unknown);
    // With no match, the temporary takes the event's UDP endpoint and qport and/or its TCP socket,
    // so that the login handlers can still read the peer from it.
    if (!sender) {
        sender = &temporary;
        if (boost::asio::ip::udp::endpoint* udpEndpoint = netEvent->getUdpEndpoint()) {
            temporary.setUdpEndpoint(*udpEndpoint);
            temporary.qport = netEvent->qport;
        }
        if (boost::asio::ip::tcp::socket* tcpSocket = netEvent->getTcpSocket())
            temporary.setTcpSocket(tcpSocket);
    }
    // Only Message events are filtered here; new and closed connections pass whatever acceptsFrom
    // would say.
    if (netEvent->eventType == EventTypes::Message && !acceptsFrom(netEvent->messageType, sender)) {
        DebugLogInput(LogType::Error, "Message of type %d from a peer that may not send it dropped\n",
                      netEvent->messageType);
        return true;
    }
    // Runs before the switch, so the stored UDP address of the sender, even a temporary one,
    // becomes the one this event came from.
    updateUdpEndpoint(sender, netEvent);

    switch (netEvent->eventType) {
    case EventTypes::NewConnection:
        return dispatchNewConnection(sender);
    case EventTypes::ClosedConnection:
        // Order: admission_ forgets the connection, a player held open on it starts its grace
        // timer, and only then does the closed-connection handler run.
        admission_.closed(netEvent->getTcpSocket());
        graceStarts(netEvent->getTcpSocket());
        return dispatchClosedConnection(sender);
    case EventTypes::Message:
        break;
    default:
        // Any other event type is ignored.
        return true;
    }

    // A datagram speaks for the connection of the endpoint it was matched to.
    admission_.heardFrom(netEvent->getTcpSocket() ? netEvent->getTcpSocket() : sender->getTcpSocket());

    google::protobuf::Message* message = netEvent->message;
    const int type = netEvent->messageType;
    // Each case checks that the message really is the class its type names before calling the
    // handler; ClientUpdate also receives the event's qport.
    switch (type) {
    case MessageTypes::Logout:
        return withMessage<Velmor::Logout>(message, type, [&](Velmor::Logout* m) { return dispatchLogout(sender, m); });
    case MessageTypes::ObjectInfo:
        return withMessage<Velmor::ObjectInfo>(message, type,
                                               [&](Velmor::ObjectInfo* m) { return dispatchObjectInfo(sender, m); });
    case MessageTypes::ObjectUpdate:
        return withMessage<Velmor::ObjectUpdate>(
            message, type, [&](Velmor::ObjectUpdate* m) { return dispatchObjectUpdate(sender, m); });
    case MessageTypes::ObjectDestroy:
        return withMessage<Velmor::ObjectDestroy>(
            message, type, [&](Velmor::ObjectDestroy* m) { return dispatchObjectDestroy(sender, m); });
    case MessageTypes::ClientUpdate:
        return withMessage<Velmor::ClientUpdate>(
            message, type, [&](Velmor::ClientUpdate* m) { return dispatchClientUpdate(sender, m, netEvent->qport); });
    case MessageTypes::Welcome:
        return withMessage<Velmor::Welcome>(message, type,
                                            [&](Velmor::Welcome* m) { return dispatchWelcome(sender, m); });
    case MessageTypes::Login:
        return withMessage<Velmor::Login>(message, type,
                                          [&](Velmor::Login* m) { return dispatchClientLogin(sender, m); });
    case MessageTypes::ServerWelcome:
        return withMessage<Velmor::ServerWelcome>(
            message, type, [&](Velmor::ServerWelcome* m) { return dispatchServerWelcome(sender, m); });
    case MessageTypes::ConnectToNearBy:
        return withMessage<Velmor::ConnectToNearBy>(
            message, type, [&](Velmor::ConnectToNearBy* m) { return dispatchConnectToNearBy(sender, m); });
    case MessageTypes::TransferControl:
        return withMessage<Velmor::TransferControl>(
            message, type, [&](Velmor::TransferControl* m) { return dispatchTransferControl(sender, m); });
    case MessageTypes::CoordinatorWelcome:
        return withMessage<Velmor::CoordinatorWelcome>(
            message, type, [&](Velmor::CoordinatorWelcome* m) { return dispatchCoordinatorWelcome(sender, m); });
    case MessageTypes::TransferPlayerTo:
        return withMessage<Velmor::TransferPlayerTo>(
            message, type, [&](Velmor::TransferPlayerTo* m) { return dispatchTransferPlayerTo(sender, m); });
    case MessageTypes::RegionUpdate:
        return withMessage<Velmor::RegionUpdate>(
            message, type, [&](Velmor::RegionUpdate* m) { return dispatchRegionUpdate(sender, m); });
    case MessageTypes::ServerStatus:
        return withMessage<Velmor::ServerStatus>(
            message, type, [&](Velmor::ServerStatus* m) { return dispatchServerStatus(sender, m); });
    default:
        // Ping and Pong over TCP, and any other type: ignored.
        return true;
    }
}

// True only for a Login of type First or Additional, the kinds that bind a player or a watcher;
// NearServer logins and messages of a mismatched class give false.
bool MessageDispatcher::isPlayerOrWatcherLogin(const NetworkEvent& event) {
    if (event.eventType != EventTypes::Message || event.messageType != MessageTypes::Login)
        return false;
    const Velmor::Login* login = messageAs<Velmor::Login>(event.message);
    return login && (login->logintype() == LoginType::First || login->logintype() == LoginType::Additional);
}

// Counts no endpoint as a client connection.
bool MessageDispatcher::isClientConnection(CommEndpoint*) {
    return false;
}

// Answers, without changing anything, whether an Additional login from host would bind a player
// that waits after a hand-over; it matches the way additionalUserLogin picks, where a missing
// qport reads as 0.
bool MessageDispatcher::bindsPlayerHandedOver(const NetworkEvent& event, const std::string& host) {
    const Velmor::Login* login = messageAs<Velmor::Login>(event.message);
    if (!login || login->logintype() != LoginType::Additional)
        return false;
    const uint32_t qport = login->has_qport() ? login->qport() : 0;
    // The first waiting player of that qport and host is the one the login binds.
    for (Player* p : waitingWithQport(qport)) {
        const CommEndpoint* endpoint = p;
        if (endpoint->temphost == host) {
            const auto wait = waits_.find(p);
            // Only the first host match counts, since additionalUserLogin binds only that one; a
            // player without a Wait record counts as not handed over.
            return wait != waits_.end() && wait->second.handedOver;
        }
    }
    return false;
}

// Passes the end of a frame's dispatch on to admission_.
void MessageDispatcher::frameDispatched() {
    admission_.frameDispatched();
}

// A UDP miss falls back to the TCP socket when the event has one; the result is null when neither
// finds an endpoint.
CommEndpoint* MessageDispatcher::lookUpCommEndpoint(networkEventPtr netEvent) {
    if (boost::asio::ip::udp::endpoint* udpEndpoint = netEvent->getUdpEndpoint())
        if (CommEndpoint* found = lookUpCommEndpointUdp(udpEndpoint, netEvent->qport))
            return found;
    if (boost::asio::ip::tcp::socket* tcpSocket = netEvent->getTcpSocket())
        return lookUpCommEndpointTcp(tcpSocket);
    return nullptr;
}

// Returns null for every endpoint and qport, so lookUpCommEndpoint always falls through to the TCP
// socket.
CommEndpoint* MessageDispatcher::lookUpCommEndpointUdp(boost::asio::ip::udp::endpoint*, unsigned int) {
    return nullptr;
}

// Returns null for every socket, which stopWaiting and dispatchClientLogin read as a connection
// that nothing holds.
CommEndpoint* MessageDispatcher::lookUpCommEndpointTcp(boost::asio::ip::tcp::socket*) {
    return nullptr;
}

// Handles nothing and reports the event as handled.
bool MessageDispatcher::dispatchLogout() {
    return true;
}

// A connection event without a TCP socket is ignored; otherwise the connection is registered as
// awaiting its login.
bool MessageDispatcher::dispatchNewConnection(CommEndpoint* sender) {
    boost::asio::ip::tcp::socket* socket = sender->getTcpSocket();
    if (!socket)
        return true;
    // Kept even when it broke meanwhile: its close forgets it.
    const boost::system::error_code ec = admission_.awaitLogin(socket);
    // The receiver's guard reports a connection that broke meanwhile.
    if (ec)
        throw boost::system::system_error(ec);
    DebugLogInput(LogType::Info, "New connection from %s\n", admission_.hostOf(socket).c_str());
    return true;
}

// Puts p on every waiting index at once: the list, its list iterator in listPlace_, the bucket of
// its current qport, and a fresh Wait whose grace starts now. wantToDeleteEndpoint first takes p
// off all of these and out of the watcher and server bounds, so a player that already waits is not
// listed twice.
MessageDispatcher::Wait& MessageDispatcher::startWaiting(Player* p, boost::asio::ip::tcp::socket* heldOpen,
                                                         bool handedOver, bool loggedOut) {
    wantToDeleteEndpoint(p);
    CommEndpoint* endpoint = p;
    playersWhoLackAClient.push_back(p);
    // A std::list iterator stays valid while other nodes are inserted or erased, so listPlace_ can
    // keep it until stopWaiting erases this node.
    listPlace_[endpoint] = std::prev(playersWhoLackAClient.end());
    waitingByQport_[endpoint->qport].push_back(p);
    Wait& wait = waits_[p];
    // Records the qport the player was indexed under, so unindexWaiting finds the right bucket
    // even after the endpoint's qport changes.
    wait = Wait{nullptr, Timer::getMonotonicTime(), handedOver, loggedOut, endpoint->qport};
    if (heldOpen) {
        // One player per connection waits without a time limit: only a login on it comes
        // between two logouts on it, and that started the earlier one's grace already.
        graceStarts(heldOpen);
        // While heldOpen is set, removePlayersWithoutClient never times the player out;
        // graceStarts clears it when that connection closes or a login binds it.
        wait.heldOpen = heldOpen;
        waitingOn_[heldOpen] = p;
    }
    // Only logged-out players count against the logged-out bound, filed under the host their
    // client had.
    if (loggedOut)
        admission_.loggedOutPlayers.add(p, endpoint->temphost);
    return wait;
}

// Used after a logout: the player counts as logged out and may be held open on the connection it
// logged out on. The bounds then run for its client's address and may remove players, possibly
// this one, until they hold.
void MessageDispatcher::waitForClient(Player* p, boost::asio::ip::tcp::socket* heldOpen) {
    startWaiting(p, heldOpen, false, true);
    // A copy: the bounds may remove players.
    const CommEndpoint* endpoint = p;
    const std::string address = endpoint->temphost;
    keepLoggedOutWithinBounds(address);
}

// A handed-over player is not counted as logged out, so the address bound does not apply to it,
// and no connection is held open for it, so its grace runs from now.
void MessageDispatcher::waitForClientAfterHandOver(Player* p) {
    startWaiting(p, nullptr, true, false);
}

// Removes p from the bucket of qport and drops a bucket that becomes empty, so waitingByQport_
// never keeps an empty vector; a p that is not in the bucket is ignored.
void MessageDispatcher::unindexWaiting(Player* p, uint32_t qport) {
    const auto bucket = waitingByQport_.find(qport);
    if (bucket == waitingByQport_.end())
        return;
    std::vector<Player*>& players = bucket->second;
    const auto at = std::find(players.begin(), players.end(), p);
    if (at != players.end())
        players.erase(at);
    if (players.empty())
        waitingByQport_.erase(bucket);
}

// Takes p off every waiting index and off the logged-out bound, erasing the list node last because
// it is read through it. The player itself stays; removeWaiting is what destroys it.
void MessageDispatcher::stopWaiting(std::list<Player*>::iterator it) {
    Player* p = *it;
    boost::asio::ip::tcp::socket* heldOpen = nullptr;
    auto wait = waits_.find(p);
    if (wait != waits_.end()) {
        heldOpen = wait->second.heldOpen;
        if (heldOpen)
            waitingOn_.erase(heldOpen);
        // Uses the qport the player was indexed under, not the endpoint's current one.
        unindexWaiting(p, wait->second.qport);
        waits_.erase(wait);
    }
    admission_.loggedOutPlayers.remove(p);
    listPlace_.erase(static_cast<CommEndpoint*>(p));
    playersWhoLackAClient.erase(it);
    // A connection left open for it that nothing holds now must log in again.
    if (heldOpen && !lookUpCommEndpointTcp(heldOpen))
        admission_.awaitLoginAgain(heldOpen);
}

// The player pointer is read before stopWaiting erases its list node. The destroy is broadcast
// only when a sender exists, and the scene drops the player later through its remove list.
void MessageDispatcher::removeWaiting(std::list<Player*>::iterator it) {
    Player* player = *it;
    stopWaiting(it);
    if (Sender* sender = Network::getInstance()->networkSender)
        sender->broadcastObjectDestroy(player);
    SceneGraph::getInstance()->addToRemoveList(player);
}

// Equal sizes of listPlace_ and the list mean every waiting player is indexed, so the bucket
// answers; otherwise a player was put on the list without startWaiting, and the whole list is
// scanned.
std::vector<Player*> MessageDispatcher::waitingWithQport(uint32_t qport) {
    std::vector<Player*> found;
    if (listPlace_.size() == playersWhoLackAClient.size()) {
        const auto bucket = waitingByQport_.find(qport);
        if (bucket != waitingByQport_.end())
            for (Player* p : bucket->second)
                // One whose qport was written while it waits is no longer one of them.
                if (static_cast<CommEndpoint*>(p)->qport == qport)
                    found.push_back(p);
        return found;
    }
    for (Player* p : playersWhoLackAClient)
        if (static_cast<CommEndpoint*>(p)->qport == qport)
            found.push_back(p);
    return found;
}

// Uses the saved iterator when p is indexed, and a linear search otherwise; the result is end()
// when p is not on the list at all.
std::list<Player*>::iterator MessageDispatcher::placeOf(Player* p) {
    const CommEndpoint* endpoint = p;
    const auto place = listPlace_.find(endpoint);
    if (place != listPlace_.end())
        return place->second;
    return std::find(playersWhoLackAClient.begin(), playersWhoLackAClient.end(), p);
}

// Of the logged-out players filed under address that still have a Wait, picks the one to remove
// first; the result is null when there is none.
Player* MessageDispatcher::firstToGo(const std::string& address) {
    Player* first = nullptr;
    const Wait* firstWait = nullptr;
    if (const std::list<const void*>* players = admission_.loggedOutPlayers.holdersOf(address)) {
        for (const void* held : *players) {
            Player* p = static_cast<Player*>(const_cast<void*>(held));
            const auto wait = waits_.find(p);
            if (wait == waits_.end())
                continue;
            const Wait& w = wait->second;
            // In its grace before held open; then the longest waiting.
            if (!firstWait || (!w.heldOpen && firstWait->heldOpen) ||
                (!w.heldOpen == !firstWait->heldOpen && w.graceSince < firstWait->graceSince)) {
                // Example: B, in grace since 50, beats A, held open since 10; of two players in
                // grace since 30 and 20, the one since 20 wins; on a tie the player seen earlier
                // stays chosen.
                first = p;
                firstWait = &w;
            }
        }
    }
    return first;
}

// Each pass removes one player of the address the bound names, found through firstToGo, until the
// bound names none. own only tells whether the passed address itself exceeds its per-address
// limit, which picks the log message.
void MessageDispatcher::keepLoggedOutWithinBounds(const std::string& address) {
    AddressBound& bound = admission_.loggedOutPlayers;
    while (const std::string* giving = bound.addressToGiveWay(address)) {
        const bool own = bound.at(address) > LOGGED_OUT_PLAYERS_PER_ADDRESS;
        Player* p = firstToGo(*giving);
        assert(p);
        if (own)
            DebugLogInput(LogType::Info,
                          "Player (id:%llx) removed: more than %d players of its client's address wait for a login\n",
                          idOf(p), LOGGED_OUT_PLAYERS_PER_ADDRESS);
        else
            DebugLogInput(LogType::Info,
                          "Player (id:%llx) removed: more than %d players wait for a login, the most of them of its "
                          "client's address\n",
                          idOf(p), LOGGED_OUT_PLAYERS);
        // removeWaiting calls stopWaiting, which takes p off the bound, so each pass shrinks the
        // bound and the loop ends.
        removeWaiting(placeOf(p));
    }
}

// Same scheme for watchers: the bound names the watcher that gives way, and removing it from the
// bound on each pass ends the loop.
void MessageDispatcher::keepWatchersWithinBounds(const std::string& address) {
    AddressBound& bound = admission_.watchers;
    while (const void* held = bound.holderToGiveWay(address)) {
        CommEndpoint* watcher = static_cast<CommEndpoint*>(const_cast<void*>(held));
        if (bound.at(address) > WATCHERS_PER_ADDRESS)
            DebugLogInput(LogType::Info, "Watcher (qport:%x) removed: more than %d watchers of its address\n",
                          watcher->qport, WATCHERS_PER_ADDRESS);
        else
            DebugLogInput(LogType::Info,
                          "Watcher (qport:%x) removed: more than %d watchers, the most of them of its address\n",
                          watcher->qport, WATCHERS);
        // Gone at once (and so no longer counted); its connection, held by nothing now, is closed
        // at its next login's turn, so that a peer opening it again logs in at most so often.
        boost::asio::ip::tcp::socket* socket = watcher->getTcpSocket();
        Network::getInstance()->watcherManager->removeWatcher(watcher);
        bound.remove(watcher);
        if (socket)
            admission_.closeAtItsTurn(socket);
    }
}

// Ends the unlimited wait of the player held open on socket: its grace timer restarts now and the
// socket no longer maps to it. A null socket, or one that nothing waits on, is ignored.
void MessageDispatcher::graceStarts(boost::asio::ip::tcp::socket* socket) {
    if (!socket)
        return;
    auto waiting = waitingOn_.find(socket);
    if (waiting == waitingOn_.end())
        return;
    auto wait = waits_.find(waiting->second);
    if (wait != waits_.end()) {
        wait->second.heldOpen = nullptr;
        wait->second.graceSince = Timer::getMonotonicTime();
    }
    waitingOn_.erase(waiting);
}

// Sweeps the list once, keeping players that are held open or still within CLIENT_GRACE_MS of
// their grace start, and removing the rest.
void MessageDispatcher::removePlayersWithoutClient() {
    const uint64_t now = Timer::getMonotonicTime();
    for (std::list<Player*>::iterator it = playersWhoLackAClient.begin(); it != playersWhoLackAClient.end();) {
        // A player put on the list by other means waits from now.
        const Wait& wait =
            waits_.emplace(*it, Wait{nullptr, now, false, false, static_cast<CommEndpoint*>(*it)->qport}).first->second;
        // emplace leaves an existing Wait untouched. Example: with graceSince t and now at t +
        // CLIENT_GRACE_MS, the difference equals the limit, so the player goes; one unit earlier
        // it stays.
        if (wait.heldOpen || now - wait.graceSince < CLIENT_GRACE_MS) {
            ++it;
            continue;
        }
        DebugLogInput(LogType::Info, "Player (id:%llx) removed: no client logged in for it within %d seconds\n",
                      idOf(*it), CLIENT_GRACE_MS / 1000);
        // it++ moves past the node before removeWaiting erases it, so the loop's iterator stays
        // valid.
        removeWaiting(it++);
    }
}

bool MessageDispatcher::dispatchClosedConnection(CommEndpoint*) {
    return true;
}

bool MessageDispatcher::dispatchWelcome(CommEndpoint*, Velmor::Welcome*) {
    return true;
}

// Updates the health of an object already in the scene, or creates a replica player or projectile
// for an id not seen yet; other object types, and creation data missing required fields, are
// ignored.
bool MessageDispatcher::dispatchObjectInfo(CommEndpoint*, Velmor::ObjectInfo* message) {
    Vector3 position;
    Quaternion orientation;
    ProtobufConversion::position(&position, &message->position());
    ProtobufConversion::orientation(&orientation, &message->orientation());

    const uint64_t id = message->id();
    if (id == 0)
        DebugLog(LogType::Error, "Error id in object info is 0 !!!!!!!!!!!!!!!!!######\n");

    Transform* obj = SceneGraph::getInstance()->getOBjectById(static_cast<int64_t>(id));
    if (obj) {
        // An existing object takes only a player's health from this message; the pose it carries
        // is not applied.
        if (obj->type == SceneGraphType::Player && message->has_playerdata())
            static_cast<Player*>(obj)->health = message->playerdata().health();
        return true;
    }
    // The factory reads id 0 as "allocate one of ours": a replica must never get one.
    if (id == 0)
        return true;

    SceneObjectFactory* factory = SceneObjectFactory::getInstance();
    switch (message->objecttype()) {
    case SceneGraphType::Player: {
        if (!message->has_playerdata())
            break;
        const Velmor::PlayerData& data = message->playerdata();
        // Without a team or a name no player is made; a missing health reads as the field's
        // default.
        if (!data.has_blueteam() || !data.has_name())
            break;
        Player* player = factory->createAndAttachPlayer(data.name(), position, orientation, data.health(),
                                                        data.blueteam() ? Team::Blue : Team::Red, id);
        // Seeds the replica with the info's pose at the message's timestamp, passing true where
        // ObjectUpdate passes false.
        player->newUpdateMessage(message->timestamp(), position, orientation, true);
        player->setIsReplica(true);
        // The player's construction gives it full health.
        player->health = data.health();
        break;
    }
    case SceneGraphType::Projectile: {
        if (!message->has_projectiledata())
            break;
        const Velmor::ProjectileData& data = message->projectiledata();
        Vector3 velocity;
        ProtobufConversion::position(&velocity, &data.velocity());
        // The shooter is 0 when absent; a missing blueteam reads as false and so gives Red.
        const uint64_t shooter = data.has_shooterid() ? data.shooterid() : 0;
        Projectile* projectile = factory->createAndAttachProjectile(
            position, orientation, velocity, data.blueteam() ? Team::Blue : Team::Red, id, shooter);
        projectile->startEstimateFromOwnPose(message->timestamp());
        projectile->setIsReplica(true);
        break;
    }
    default:
        break;
    }
    return true;
}

// Feeds a pose sample to a networked object; unknown ids and kinds that do not take samples are
// dropped.
bool MessageDispatcher::dispatchObjectUpdate(CommEndpoint*, Velmor::ObjectUpdate* message) {
    Transform* obj = SceneGraph::getInstance()->getOBjectById(static_cast<int64_t>(message->id()));
    if (!obj || !isNetworked(obj))
        return true;
    Quaternion orientation;
    Vector3 position;
    // A missing orientation or position is passed on as a default-constructed value rather than
    // skipped.
    if (message->has_orientation())
        ProtobufConversion::orientation(&orientation, &message->orientation());
    if (message->has_position())
        ProtobufConversion::position(&position, &message->position());
    static_cast<NetworkObject*>(obj)->newUpdateMessage(message->timestamp(), position, orientation, false);
    // Only an update about this process's own object passes its latency serial on to the logger.
    if (message->has_latency_serial_num() && obj->id == Network::getInstance()->ownId)
        Logger::getInstance()->received_latency_serial(message->latency_serial_num());
    return true;
}

// The object leaves the scene when the remove list is processed, not during this dispatch.
bool MessageDispatcher::dispatchObjectDestroy(CommEndpoint*, Velmor::ObjectDestroy* message) {
    if (Transform* obj = SceneGraph::getInstance()->getOBjectById(static_cast<int64_t>(message->id())))
        SceneGraph::getInstance()->addToRemoveList(obj);
    return true;
}

// Only a client endpoint's update counts, and only as a sign of life: the player bound to that
// endpoint has its silence counter reset, while the message contents and the qport go unused.
bool MessageDispatcher::dispatchClientUpdate(CommEndpoint* sender, Velmor::ClientUpdate*, unsigned int) {
    if (sender->endpointType != CommEndpointTypes::ClientEndpoint)
        return true;
    if (Player* player = SceneGraph::getInstance()->players().ofEndpoint(sender))
        player->timeSinceLastHeardFromPlayer = 0;
    return true;
}

bool MessageDispatcher::dispatchClientLogin(CommEndpoint* sender, Velmor::Login* message) {
    // Every login binds a TCP connection that nothing holds yet. One without a connection (a
    // datagram) would leave an entity that no closed connection ever removes, and one on a
    // bound connection would give its socket a second holder.
    if (!sender->getTcpSocket()) {
        DebugLogInput(LogType::Error, "Login of type %u without a TCP connection ignored\n", message->logintype());
        return true;
    }
    if (sender->endpointType != CommEndpointTypes::Unknown) {
        DebugLogInput(LogType::Error, "Login of type %u on a connection that is already logged in ignored\n",
                      message->logintype());
        return true;
    }
    boost::asio::ip::tcp::socket* socket = sender->getTcpSocket();
    // Logged in once the connection belongs to a player, a watcher or a server; also when a
    // handler failed after binding it. A player left waiting on it by a logout, and not bound
    // by this login, has lost its client's connection.
    const auto forgetOnceLoggedIn = [this, socket] {
        if (lookUpCommEndpointTcp(socket)) {
            admission_.loggedIn(socket);
            graceStarts(socket);
        } else if (!waitingOn_.count(socket)) {
            // Refused, or its login waited and then came to nothing: it must log in in time.
            admission_.awaitLoginAgain(socket);
        }
    };
    // A login type outside the three leaves result true and binds nothing, so forgetOnceLoggedIn
    // sends the connection back to await a login.
    bool result = true;
    try {
        switch (message->logintype()) {
        case LoginType::First:
            result = newUserLogin(sender, message);
            break;
        case LoginType::Additional:
            result = additionalUserLogin(sender, message);
            break;
        case LoginType::NearServer:
            result = nearServerUserLogin(sender, message);
            break;
        default:
            break;
        }
    } catch (...) {
        forgetOnceLoggedIn();
        throw;
    }
    forgetOnceLoggedIn();
    return result;
}

bool MessageDispatcher::dispatchServerWelcome(CommEndpoint*, Velmor::ServerWelcome*) {
    return true;
}

bool MessageDispatcher::dispatchConnectToNearBy(CommEndpoint*, Velmor::ConnectToNearBy*) {
    return true;
}

bool MessageDispatcher::dispatchCoordinatorWelcome(CommEndpoint*, Velmor::CoordinatorWelcome*) {
    return true;
}

bool MessageDispatcher::dispatchTransferPlayerTo(CommEndpoint*, Velmor::TransferPlayerTo*) {
    return true;
}

bool MessageDispatcher::dispatchTransferControl(CommEndpoint*, Velmor::TransferControl*) {
    return true;
}

// Creates a fresh player at the origin with health 100 and no team, copies the connection into it
// as a client endpoint with a new qport, and announces it.
bool MessageDispatcher::newUserLogin(CommEndpoint* sender, Velmor::Login* message) {
    const uint32_t qport = getNextQport();
    // 0 is getNextQport's sign that every qport is taken; the connection is closed and nothing is
    // created.
    if (qport == 0) {
        DebugLogInput(LogType::Error, "Login refused: every qport of this server is in use\n");
        if (boost::asio::ip::tcp::socket* socket = sender->getTcpSocket())
            Network::getInstance()->closeConnection(socket);
        return true;
    }
    const std::string name = message->has_name() ? message->name() : "Player";
    Player* player =
        SceneObjectFactory::getInstance()->createAndAttachPlayer(name, Vector3(), Quaternion(), 100.0f, Team::None, 0);
    CommEndpoint* endpoint = player;
    endpoint->copyFromOther(sender);
    endpoint->endpointType = CommEndpointTypes::ClientEndpoint;
    endpoint->qport = qport;
    // Must follow the qport write, so the scene's qport index sees the new qport.
    qportWritten(player);

    player->respawn();
    player->justDied();
    DebugLogInput(LogType::ReceivedMessage, "Player connected qport:%x (id:%llx)\n", endpoint->qport, idOf(player));

    admission_.loginDescribed(endpoint->getTcpSocket(), playerCount());

    Sender* sender_ = Network::getInstance()->networkSender;
    // Sends the welcome first, then the existing players to the new client, then the new player to
    // everyone.
    sender_->sendWelcome(player);
    sender_->sendPlayerUpdateAboutExistingPlayers(endpoint);
    sender_->broadcastCreateObject(player);
    return true;
}

// Binds the connection to the first waiting player whose qport matches and whose recorded host
// equals the peer's address; when none matches, the connection becomes a watcher with that qport.
bool MessageDispatcher::additionalUserLogin(CommEndpoint* sender, Velmor::Login* message) {
    uint32_t qport = message->has_qport() ? message->qport() : 0;
    if (qport == 0)
        DebugLogInput(LogType::Error, "argh watcher did not send qport\n");
    boost::asio::ip::tcp::socket* socket = sender->getTcpSocket();

    // Read once, at the first waiting player with this qport; throws when the connection
    // broke meanwhile, before anything has changed.
    bool peerRead = false;
    std::string peerHost;
    for (Player* player : waitingWithQport(qport)) {
        CommEndpoint* endpoint = player;
        if (!peerRead) {
            peerHost = socket->remote_endpoint().address().to_string();
            peerRead = true;
        }
        // Players of this qport from another address are passed over, so a matching qport alone
        // binds no player.
        if (peerHost != endpoint->temphost)
            continue;
        endpoint->copyFromOther(sender);
        endpoint->qport = qport;
        // Runs while the player still has its Wait, so the wait index moves with the qport before
        // stopWaiting clears it.
        qportWritten(player);
        endpoint->endpointType = CommEndpointTypes::ClientEndpoint;
        // A client that logged out as a watcher and in again does so at will: bounded as input.
        const auto wait = waits_.find(player);
        if ((wait != waits_.end() && wait->second.handedOver) ||
            DebugInputAllowed("Yay we found a client for a player"))
            DebugPrint("Yay we found a client for a player (id:%llx) (qport: %x %s)\n", idOf(player), qport,
                       DebugEscape(endpoint->temphost).c_str());
        // Ends the wait; placeOf finds the player's list node.
        stopWaiting(placeOf(player));
        admission_.loginDescribed(socket, playerCount());
        Network::getInstance()->networkSender->sendPlayerUpdateAboutExistingPlayers(endpoint);
        return true;
    }

    DebugLogInput(LogType::Info, "Adding Watcher (qport:%x )\n", qport);
    // Taken with getEndpointCopy, since the sender may be dispatchEvent's temporary, which ends
    // with the dispatch.
    CommEndpoint* watcher = sender->getEndpointCopy();
    watcher->endpointType = CommEndpointTypes::WatcherEndpoint;
    watcher->qport = qport;
    Network::getInstance()->watcherManager->addNewWatcher(watcher);
    admission_.loginDescribed(socket, playerCount());
    Network::getInstance()->networkSender->sendPlayerUpdateAboutExistingPlayers(watcher);
    // A copy: the bounds may close watchers.
    const std::string address = admission_.hostOf(socket);
    admission_.watchers.add(watcher, address);
    keepWatchersWithinBounds(address);
    return true;
}

// Binds the connection to the pool entry of the named server, creating the entry when none exists,
// and answers with this server's qport.
bool MessageDispatcher::nearServerUserLogin(CommEndpoint* sender, Velmor::Login* message) {
    if (!message->has_serverid()) {
        DebugLogInput(LogType::Error, "Server login without a server id ignored\n");
        return true;
    }
    const unsigned int serverId = message->serverid();
    ServerRegionHandler* registry = ServerRegionHandler::getInstance();
    // Binding this server's own entry to a peer would make it a neighbour of itself.
    if (registry->myself && registry->myself->id == serverId) {
        DebugLogInput(LogType::Error, "Server login with this server's own id %u ignored\n", serverId);
        return true;
    }
    DebugLogInput(LogType::Info, "Server %u has connected to us\n", serverId);

    ControllingServer* entry = registry->getControllingServer(serverId);
    if (!entry)
        entry = registry->AddServerToPool(serverId);
    // A server's newest connection is its connection. The one it replaces (broken without a
    // close seen yet, or a peer's login under the same id) would otherwise stay open with
    // nothing holding it; it ends with its ClosedConnection event.
    if (boost::asio::ip::tcp::socket* previous = entry->getTcpSocket()) {
        DebugLogInput(LogType::Info, "Server %u logged in again, its earlier connection closed\n", serverId);
        Network::getInstance()->closeConnection(previous);
    }
    CommEndpoint* endpoint = entry;
    endpoint->copyFromOther(sender);
    endpoint->endpointType = CommEndpointTypes::ServerEndpoint;
    // A server that sends no qport gets 0.
    endpoint->qport = message->has_qport() ? message->qport() : 0;

    Network::getInstance()->networkSender->sendServerWelcome(Network::getInstance()->myQport, endpoint);
    return true;
}

bool MessageDispatcher::dispatchLogout(CommEndpoint*, Velmor::Logout*) {
    return true;
}

bool MessageDispatcher::dispatchRegionUpdate(CommEndpoint*, Velmor::RegionUpdate*) {
    return true;
}

bool MessageDispatcher::dispatchServerStatus(CommEndpoint*, Velmor::ServerStatus*) {
    return true;
}

// Overwrites the endpoint's UDP address with the event's whenever the event has one; TCP-only
// events leave it as it is.
void MessageDispatcher::updateUdpEndpoint(CommEndpoint* commEndpoint, networkEventPtr netEvent) {
    if (boost::asio::ip::udp::endpoint* udpEndpoint = netEvent->getUdpEndpoint())
        commEndpoint->setUdpEndpoint(*udpEndpoint);
}

// A qport is the server id in the upper 16 bits and a counter in the lower bits, tried in turn
// until one is free. Example: server 3 with lastQPort 7 tries 0x30007, then 0x30008.
uint32_t MessageDispatcher::getNextQport() {
    ControllingServer* myself = ServerRegionHandler::getInstance()->myself;
    const uint32_t serverId = myself ? myself->id : 0;
    // Every qport a datagram could be matched by: the scene's players (controlled, waiting or
    // replicas, whose clients may watch here), the watchers and this server's own, each found
    // through the indexes by qport that the sender lookups use.
    Network* network = Network::getInstance();
    SceneGraph* scene = SceneGraph::getInstance();
    const auto inUse = [network, scene](uint32_t qport) {
        if (qport == network->myQport || (network->watcherManager && network->watcherManager->holdsQport(qport)))
            return true;
        // The scene's qport index answers when it has an entry for qport; otherwise the Player
        // list is scanned.
        if (const std::vector<CommEndpoint*>* players = scene->players().withQport(qport))
            return !players->empty();
        TransformList* players = scene->getListOfType(SceneGraphType::Player);
        return players && std::any_of(players->begin(), players->end(),
                                      [qport](Transform* t) { return static_cast<Player*>(t)->qport == qport; });
    };
    // At most 0x10000 tries; 0 comes back only when every one of them was in use or zero, and
    // newUserLogin then refuses the login.
    for (unsigned int tried = 0; tried <= 0xFFFF; ++tried) {
        const uint32_t qport = (serverId << 16) | lastQPort;
        ++lastQPort;
        // 0 is skipped because it is the failure value.
        if (qport != 0 && !inUse(qport))
            return qport;
    }
    return 0;
}

// Drops ep from the watcher and unnamed-server bounds and from the waiting indexes, so nothing
// here refers to it afterwards.
void MessageDispatcher::wantToDeleteEndpoint(CommEndpoint* ep) {
    admission_.watchers.remove(ep);
    admission_.unnamedServers.remove(ep);
    const auto place = listPlace_.find(ep);
    if (place != listPlace_.end()) {
        stopWaiting(place->second);
        return;
    }
    // When every waiting player is indexed, an ep missing from listPlace_ is not waiting;
    // otherwise the list is searched.
    if (listPlace_.size() == playersWhoLackAClient.size())
        return;
    for (std::list<Player*>::iterator it = playersWhoLackAClient.begin(); it != playersWhoLackAClient.end(); ++it) {
        if (static_cast<CommEndpoint*>(*it) == ep) {
            stopWaiting(it);
            return;
        }
    }
}

// Called after each write to a player's qport: refreshes the scene's qport index and, while the
// player waits, moves it to the bucket of its new qport.
void MessageDispatcher::qportWritten(Player* p) {
    SceneGraph::getInstance()->players().qportChanged(p);
    auto wait = waits_.find(p);
    const CommEndpoint* endpoint = p;
    if (wait == waits_.end() || wait->second.qport == endpoint->qport)
        return;
    // Still waiting: among those of its new qport in the order of the list.
    unindexWaiting(p, wait->second.qport);
    wait->second.qport = endpoint->qport;
    std::vector<Player*>& bucket = waitingByQport_[endpoint->qport];
    // The bucket is rebuilt rather than appended to, taking from the list only players indexed in
    // listPlace_ whose Wait names the new qport, p among them.
    bucket.clear();
    for (Player* q : playersWhoLackAClient) {
        const auto w = waits_.find(q);
        if (w != waits_.end() && w->second.qport == endpoint->qport && listPlace_.count(q))
            bucket.push_back(q);
    }
}
