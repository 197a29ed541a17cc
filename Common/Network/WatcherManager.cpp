/*
 * Keeps the registry of watcher endpoints and turns players into watchers. Each watcher sits in
 * the `watchers` list and has a Place recording its list position, an insertion sequence and the
 * socket, IPv4 address and qport it had when indexed. Two indexes, by socket and by qport plus
 * address, hold buckets in sequence order, so a lookup returns the earliest-added match, as a walk
 * of the list would. Conversions are queued by playerToWatcher and carried out in one pass by
 * convertPlayersToWatchers, which creates watchers through add; removeWatcher undoes add and
 * deletes the endpoint.
 */
#include "Common/Network/WatcherManager.h"

#include <algorithm>
#include <cassert>
#include <cstdint>
#include <iterator>
#include <vector>

#include "Common/Debug/Debug.h"
#include "Common/GameObjects/Player.h"
#include "Common/Network/CommEndpoint.h"
#include "Common/Network/Network.h"
#include "Common/Network/Sender.h"
#include "Common/Region/ControllingServer.h"
#include "Common/Region/Region.h"
#include "Common/Scene/SceneGraph.h"
#include "Server/ServerRegionHandler.h"

WatcherManager::WatcherManager() {}

// The registry owns its watchers: any still held are deleted with it.
WatcherManager::~WatcherManager() {
    for (CommEndpoint* ep : watchers)
        delete ep;
}

void WatcherManager::addNewWatcher(CommEndpoint* ep) {
    add(ep);
}

void WatcherManager::add(CommEndpoint* ep) {
    watchers.push_back(ep);
    byQport.added(ep);
    boost::asio::ip::address peer;
    // Only a readable IPv4 peer address counts as known; a watcher without one is never entered in
    // the UDP index, so findByUdpEndpoint cannot find it.
    const bool addressKnown = peerAddressOf(ep->getTcpSocket(), &peer) && peer.is_v4();
    // The sequence numbers only grow, so they give each watcher a fixed rank that stays the same
    // when the watcher later moves between buckets.
    const Place place{std::prev(watchers.end()),
                      nextSequence_++,
                      ep->getTcpSocket(),
                      addressKnown,
                      addressKnown ? peer.to_v4().to_uint() : 0,
                      ep->qport};
    places_[ep] = place;
    enter(bySocket_[reinterpret_cast<uintptr_t>(place.socket)], ep);
    if (addressKnown)
        enter(byQportAndAddress_[udpKey(place.qport, place.address)], ep);
}

// Keeps `bucket` ordered by sequence, walking back from its end. Example: a bucket with sequences
// 3 and 7 takes a watcher of sequence 5 between them; a newly added watcher always lands at the
// end.
void WatcherManager::enter(Bucket& bucket, CommEndpoint* ep) {
    const uint64_t sequence = places_.at(ep).sequence;
    Bucket::iterator at = bucket.end();
    while (at != bucket.begin() && places_.at(*std::prev(at)).sequence > sequence)
        --at;
    bucket.insert(at, ep);
}

// A missing key or a watcher absent from the bucket changes nothing; a bucket left empty is erased
// so the index keeps no empty keys.
void WatcherManager::leave(std::unordered_map<uint64_t, Bucket>& index, uint64_t key, CommEndpoint* ep) {
    const auto bucket = index.find(key);
    if (bucket == index.end())
        return;
    const Bucket::iterator at = std::find(bucket->second.begin(), bucket->second.end(), ep);
    if (at != bucket->second.end())
        bucket->second.erase(at);
    if (bucket->second.empty())
        index.erase(bucket);
}

void WatcherManager::removeWatcher(CommEndpoint* ep) {
    const auto place = places_.find(ep);
    if (place == places_.end()) {
        DebugLog(LogType::Error, "Error could not find watcher to remove\n");
        return;
    }
    // Before anything is freed, the dispatcher and both send queues forget the endpoint, so
    // nothing queued for it outlives the delete.
    Network::getInstance()->wantToDeleteEndpoint(ep);
    // Copied, since erasing the Place below would leave a reference to it dangling while the list
    // entry is erased.
    const Place p = place->second;
    leave(bySocket_, reinterpret_cast<uintptr_t>(p.socket), ep);
    if (p.addressKnown)
        leave(byQportAndAddress_, udpKey(p.qport, p.address), ep);
    places_.erase(place);
    watchers.erase(p.at);
    byQport.removed(ep);
    delete ep;
}

CommEndpoint* WatcherManager::findByTcpSocket(boost::asio::ip::tcp::socket* tcpSocket) {
    CommEndpoint* found = nullptr;
    const auto bucket = bySocket_.find(reinterpret_cast<uintptr_t>(tcpSocket));
    if (bucket != bySocket_.end())
        for (CommEndpoint* ep : bucket->second)
            if (ep->getTcpSocket() == tcpSocket) {
                found = ep;
                break;
            }
#ifndef NDEBUG
    // Debug builds check the index against a plain walk of the list, which reads each watcher's
    // current socket.
    CommEndpoint* walked = nullptr;
    for (CommEndpoint* ep : watchers)
        if (ep->getTcpSocket() == tcpSocket) {
            walked = ep;
            break;
        }
    assert(walked == found && "a watcher's socket was set after it was added");
#endif
    return found;
}

CommEndpoint* WatcherManager::findByUdpEndpoint(boost::asio::ip::udp::endpoint* udpEndpoint, uint32_t qport) {
    if (!udpEndpoint || !udpEndpoint->address().is_v4())
        return nullptr;
    const uint32_t address = udpEndpoint->address().to_v4().to_uint();
    CommEndpoint* found = nullptr;
    const auto bucket = byQportAndAddress_.find(udpKey(qport, address));
    if (bucket != byQportAndAddress_.end())
        for (CommEndpoint* ep : bucket->second)
            if (ep->qport == qport && ep->getTcpSocket()) {
                found = ep;
                break;
            }
#ifndef NDEBUG
    CommEndpoint* walked = nullptr;
    for (CommEndpoint* ep : watchers) {
        const Place& p = places_.at(ep);
        if (ep->qport == qport && ep->getTcpSocket() && p.addressKnown && p.address == address) {
            walked = ep;
            break;
        }
    }
    assert(walked == found && "a write of a watcher's qport was not reported to the registry");
#endif
    return found;
}

void WatcherManager::watcherQportChanged(CommEndpoint* ep) {
    // The qport index is updated on every call; the address index only when the qport really
    // differs from the one recorded.
    byQport.qportChanged(ep);
    const auto place = places_.find(ep);
    if (place == places_.end() || place->second.qport == ep->qport)
        return;
    Place& p = place->second;
    if (p.addressKnown) {
        leave(byQportAndAddress_, udpKey(p.qport, p.address), ep);
        // Re-entered under its old sequence, so its rank among watchers sharing the new key stays
        // that of its adding.
        enter(byQportAndAddress_[udpKey(ep->qport, p.address)], ep);
    }
    p.qport = ep->qport;
}

bool WatcherManager::holdsQport(uint32_t qport) {
    if (const std::vector<CommEndpoint*>* sameQport = byQport.withQport(qport))
        return !sameQport->empty();
    // When the qport index has no entry for `qport`, the answer comes from a walk of every
    // watcher.
    return std::any_of(watchers.begin(), watchers.end(), [qport](CommEndpoint* ep) { return ep->qport == qport; });
}

void WatcherManager::playerToWatcher(Player* p, std::string host, std::string port, Vector3 min, Vector3 max,
                                     int regionId) {
    // Only the first request for a player counts while it is still queued; later ones, with other
    // targets, are ignored.
    for (const convert_to_watcher& queued : convert_to_watchers)
        if (queued.p == p)
            return;
    convert_to_watchers.push_back(convert_to_watcher{regionId, host, port, min, max, p});
}

void WatcherManager::convertPlayersToWatchers() {
    // Each record leaves the queue before it is worked on, so a step that throws cannot make
    // the next frame convert the same players again.
    while (!convert_to_watchers.empty()) {
        convert_to_watcher record = convert_to_watchers.front();
        convert_to_watchers.pop_front();
        Player* p = record.p;
        CommEndpoint* playerEndpoint = p;
        p->setIsReplica(true);

        // The host comes from the UDP address, else from the TCP peer; a player with neither is
        // queued for removal and gets no watcher.
        if (playerEndpoint->getUdpEndpoint()) {
            p->temphost = playerEndpoint->getUdpEndpoint()->address().to_string();
        } else if (playerEndpoint->getTcpSocket()) {
            boost::asio::ip::address peer;
            if (peerAddressOf(playerEndpoint->getTcpSocket(), &peer))
                p->temphost = peer.to_string();
            else
                // The connection broke and its closed event is still queued: the watcher
                // made below takes the socket, and that event then removes the watcher.
                DebugLogInput(LogType::Error, "Error could not read the client address of (id:%llx), keeping host %s\n",
                              idOf(p), DebugEscape(p->temphost).c_str());
        } else {
            SceneGraph::getInstance()->addToRemoveList(p);
            DebugLogInput(LogType::Error,
                          "Error Could not set host string for (id:%llx) when convert to watcher !!!!!!!!!!!!!!!!!! "
                          "ARGH FEHLER !!!!!!!!\n",
                          idOf(p));
            continue;
        }

        // Reached when the player has a UDP address but no TCP socket: its endpoint is forgotten
        // and reset.
        if (!playerEndpoint->getTcpSocket()) {
            // Its connection has closed in this frame: a watcher without one could never be
            // told anything nor ever be removed.
            DebugLogInput(LogType::Error, "Player (id:%llx) has no connection left, no watcher made\n", idOf(p));
            Network::getInstance()->wantToDeleteEndpoint(playerEndpoint);
            playerEndpoint->resetEndpoint(CommEndpointTypes::Unknown);
            continue;
        }

        // The copy is taken before the player's endpoint is reset below, since that reset clears
        // the connection the watcher takes over.
        CommEndpoint* watcher = playerEndpoint->getEndpointCopy();
        watcher->endpointType = CommEndpointTypes::WatcherEndpoint;
        add(watcher);

        // A regionId of -1 marks a change sent by the coordinator; any other value is looked up
        // only for the log line.
        if (record.regionId == -1) {
            DebugLog(LogType::Info, "Chaning active region for player (id:%llx) ( from coordinator )\n", idOf(p));
        } else {
            Region* region = ServerRegionHandler::getInstance()->getRegion(static_cast<unsigned int>(record.regionId));
            if (region)
                DebugLog(LogType::Info, "Chaning active region for player (id:%llx) to region %d and server %d\n",
                         idOf(p), record.regionId, region->parent ? static_cast<int>(region->parent->id) : -1);
            else
                DebugLog(LogType::Info,
                         "Chaning active region for player (id:%llx) (could not find region) BADDDDDD!!!!!!!!\n",
                         idOf(p));
        }

        // Sent to the new watcher, whose queue entry is separate from the player's; the player's
        // own queued packets are then dropped by wantToDeleteEndpoint.
        Network::getInstance()->networkSender->sendChangeActiveRegionTo(record.host, record.port, record.min,
                                                                        record.max, watcher);
        Network::getInstance()->wantToDeleteEndpoint(playerEndpoint);
        playerEndpoint->resetEndpoint(CommEndpointTypes::Unknown);
    }
}
