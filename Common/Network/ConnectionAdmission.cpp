#include "Common/Network/ConnectionAdmission.h"

#include <algorithm>
#include <iterator>
#include <vector>

#include "Common/Debug/Debug.h"
#include "Common/Engine/Timer.h"
#include "Common/GameObjects/Player.h"
#include "Common/Network/CommEndpoint.h"
#include "Common/Network/MessageDispatcher.h"
#include "Common/Network/MessageTypes.h"
#include "Common/Network/Network.h"
#include "Common/Network/WatcherManager.h"
#include "Common/Region/ControllingServer.h"
#include "Common/Scene/SceneGraph.h"
#include "Server/ServerRegionHandler.h"

using boost::asio::ip::tcp;

AddressBound::AddressBound(size_t perAddress, size_t inAll) : perAddress_(perAddress), inAll_(inAll) {}

void AddressBound::rank(const std::string& address, const Held& held, bool in) {
    const auto key = std::make_tuple(held.holders.size(), UINT64_MAX - held.reachedAt, address);
    if (in)
        ranking_.insert(key);
    else
        ranking_.erase(key);
}

void AddressBound::add(const void* holder, const std::string& address) {
    if (places_.count(holder))
        return;
    Held& held = byAddress_[address];
    if (!held.holders.empty())
        rank(address, held, false);
    held.holders.push_back(holder);
    held.reachedAt = ++changes_;
    rank(address, held, true);
    places_.emplace(holder, Place{address, std::prev(held.holders.end())});
    ++total_;
}

void AddressBound::remove(const void* holder) {
    const auto place = places_.find(holder);
    if (place == places_.end())
        return;
    // A copy: the place goes before the address's entry is done with.
    const std::string address = place->second.address;
    const auto held = byAddress_.find(address);
    rank(address, held->second, false);
    held->second.holders.erase(place->second.at);
    places_.erase(place);
    --total_;
    if (held->second.holders.empty()) {
        byAddress_.erase(held);
        return;
    }
    held->second.reachedAt = ++changes_;
    rank(address, held->second, true);
}

size_t AddressBound::at(const std::string& address) const {
    const auto held = byAddress_.find(address);
    return held == byAddress_.end() ? 0 : held->second.holders.size();
}

const std::string* AddressBound::addressToGiveWay(const std::string& address) const {
    const auto held = byAddress_.find(address);
    if (held != byAddress_.end() && held->second.holders.size() > perAddress_)
        return &held->first;
    if (total_ > inAll_ && !ranking_.empty())
        return &std::get<2>(*ranking_.rbegin());
    return nullptr;
}

const void* AddressBound::holderToGiveWay(const std::string& address) const {
    const std::string* giving = addressToGiveWay(address);
    return giving ? byAddress_.at(*giving).holders.front() : nullptr;
}

const std::list<const void*>* AddressBound::holdersOf(const std::string& address) const {
    const auto held = byAddress_.find(address);
    return held == byAddress_.end() ? nullptr : &held->second.holders;
}

ConnectionAdmission::ConnectionAdmission(MessageDispatcher* dispatcher) : dispatcher_(dispatcher) {}

boost::system::error_code ConnectionAdmission::awaitLogin(tcp::socket* socket) {
    boost::system::error_code ec;
    const tcp::endpoint peer = socket->remote_endpoint(ec);
    const uint64_t now = Timer::getMonotonicTime();
    const uint64_t order = ++arrivals_;
    accepted_[socket] =
        AcceptedConnection{now, order, now, ec ? std::string("?") : peer.address().to_string(), false, 0};
    waitForLogin(socket, now, order);
    return ec;
}

void ConnectionAdmission::waitForLogin(tcp::socket* socket, uint64_t since, uint64_t order) {
    forgetConnectionWithoutLogin(socket);
    const WithoutLogin key(since, order, socket);
    withoutLogin_.insert(key);
    withoutLoginSince_[socket] = key;
}

void ConnectionAdmission::heardFrom(tcp::socket* socket) {
    if (!socket)
        return;
    auto it = accepted_.find(socket);
    if (it != accepted_.end())
        it->second.lastHeard = Timer::getMonotonicTime();
}

void ConnectionAdmission::loggedIn(tcp::socket* socket) {
    forgetConnectionWithoutLogin(socket);
    auto it = accepted_.find(socket);
    if (it != accepted_.end()) {
        it->second.loggedInOnce = true;
        it->second.loggedInAt = Timer::getMonotonicTime();
    }
}

void ConnectionAdmission::awaitLoginAgain(tcp::socket* socket) {
    auto it = accepted_.find(socket);
    if (it == accepted_.end() || withoutLoginSince_.count(socket))
        return;
    if (it->second.loggedInOnce)
        waitForLogin(socket, Timer::getMonotonicTime(), ++arrivals_);
    else
        waitForLogin(socket, it->second.acceptedAt, it->second.order);
}

void ConnectionAdmission::closed(tcp::socket* socket) {
    forgetConnectionWithoutLogin(socket);
    accepted_.erase(socket);
    lastLogin_.erase(socket);
    eventsThisFrame_.erase(socket);
}

const std::string& ConnectionAdmission::hostOf(tcp::socket* socket) const {
    static const std::string unknown("?");
    const auto it = accepted_.find(socket);
    return it == accepted_.end() ? unknown : it->second.host;
}

void ConnectionAdmission::forgetConnectionWithoutLogin(tcp::socket* socket) {
    auto it = withoutLoginSince_.find(socket);
    if (it == withoutLoginSince_.end())
        return;
    withoutLogin_.erase(it->second);
    withoutLoginSince_.erase(it);
}

void ConnectionAdmission::closeConnectionsWithoutLogin(size_t giveWay) {
    const uint64_t now = Timer::getMonotonicTime();
    // Short of file descriptors, one connection per failed accept makes room at once, so that
    // the login that failed gets through when it is tried again, and no more: first those that
    // have had the time to log in (one accepted a moment ago may be the login that is to get
    // through), then the silent logged-in ones.
    size_t makingRoom = 0;
    if (giveWay > 0) {
        for (const WithoutLogin& waiting : withoutLogin_) {
            if (makingRoom == giveWay || now - std::get<0>(waiting) < LOGIN_ROOM_MS)
                break;
            ++makingRoom;
        }
        if (makingRoom < giveWay)
            giveWayToLogins(giveWay - makingRoom);
    }
    while (!withoutLogin_.empty()) {
        const uint64_t since = std::get<0>(*withoutLogin_.begin());
        tcp::socket* oldest = std::get<2>(*withoutLogin_.begin());
        const std::string host = hostOf(oldest);
        if (makingRoom > 0) {
            --makingRoom;
            DebugLogInput(LogType::Info, "Connection from %s without login closed to make room for logins\n",
                          host.c_str());
        } else if (now - since >= LOGIN_TIMEOUT_MS) {
            DebugLogInput(LogType::Info, "Connection from %s closed: no login within %d seconds\n", host.c_str(),
                          LOGIN_TIMEOUT_MS / 1000);
        } else {
            break;
        }
        forgetConnectionWithoutLogin(oldest);
        accepted_.erase(oldest);
        Network::getInstance()->closeConnection(oldest);
    }
}

void ConnectionAdmission::giveWayToLogins(size_t count) {
    // Who holds each connection decides whether and when it gives way: first the connections a
    // client may open at will (watchers, servers the map does not name), then players.
    enum { Readily = 0, Reluctantly = 1, Never = 2 };
    std::unordered_map<tcp::socket*, int> holders;
    Network* network = Network::getInstance();
    if (network->watcherManager)
        for (CommEndpoint* watcher : network->watcherManager->watchers)
            holders[watcher->getTcpSocket()] = Readily;
    if (TransformList* players = SceneGraph::getInstance()->getListOfType(SceneGraphType::Player))
        for (Transform* t : *players)
            if (tcp::socket* socket = static_cast<Player*>(t)->getTcpSocket())
                holders.emplace(socket, Reluctantly);
    for (ControllingServer& server : ServerRegionHandler::getInstance()->serverList)
        if (tcp::socket* socket = server.getTcpSocket())
            holders[socket] = server.host.empty() ? Readily : Never;
    holders[network->coordinator.getTcpSocket()] = Never;

    const uint64_t now = Timer::getMonotonicTime();
    // (rank, last heard, socket): the least eager and most recently heard last.
    std::vector<std::tuple<int, uint64_t, tcp::socket*>> candidates;
    for (const auto& entry : accepted_) {
        // Those without login wait for it (one accepted a moment ago may be the login that is to
        // get through) or make room by their own rule.
        if (withoutLoginSince_.count(entry.first))
            continue;
        auto holder = holders.find(entry.first);
        // Held by nothing: left by a logout as a watcher, or logging in.
        const int rank = holder == holders.end() ? Readily : holder->second;
        if (rank != Never)
            candidates.emplace_back(rank, entry.second.lastHeard, entry.first);
    }
    if (candidates.empty())
        return;
    // The `count` least eager and silent longest, in that order.
    if (candidates.size() > count) {
        std::partial_sort(candidates.begin(), candidates.begin() + static_cast<std::ptrdiff_t>(count),
                          candidates.end());
        candidates.resize(count);
    } else {
        std::sort(candidates.begin(), candidates.end());
    }
    for (const auto& candidate : candidates) {
        tcp::socket* socket = std::get<2>(candidate);
        auto it = accepted_.find(socket);
        DebugLogInput(LogType::Info, "Connection from %s silent for %llu s closed to make room for logins\n",
                      it->second.host.c_str(), static_cast<unsigned long long>((now - std::get<1>(candidate)) / 1000));
        accepted_.erase(it);
        network->closeConnection(socket);
    }
}

ConnectionAdmission::Verdict ConnectionAdmission::verdict(NetworkEvent& event, uint64_t* due) {
    tcp::socket* socket = event.getTcpSocket();
    if (!socket || event.eventType != EventTypes::Message)
        return Verdict::Go;
    CommEndpoint* holder = dispatcher_ ? dispatcher_->lookUpCommEndpointTcp(socket) : nullptr;
    // A login that makes or binds a player, or makes a watcher, describes every player here.
    const bool describes = !holder && MessageDispatcher::isPlayerOrWatcherLogin(event);
    // The client of a player handed over here logs in by the game's rules, not at its will.
    if (describes && dispatcher_ && dispatcher_->bindsPlayerHandedOver(event, hostOf(socket)))
        return Verdict::Go;
    if (!dispatcher_ || dispatcher_->isClientConnection(holder)) {
        const auto mine = eventsThisFrame_.find(socket);
        if (mine != eventsThisFrame_.end() && mine->second >= CLIENT_EVENTS_PER_FRAME)
            return Verdict::OwnShare;
        if (clientEventsThisFrame_ >= CLIENT_EVENTS_PER_FRAME_IN_ALL)
            return Verdict::FrameShare;
    }
    if (describes) {
        const auto last = lastLogin_.find(socket);
        const uint64_t now = Timer::getMonotonicTime();
        if (last != lastLogin_.end() && now - last->second < LOGIN_INTERVAL_MS) {
            if (due)
                *due = last->second + LOGIN_INTERVAL_MS;
            return Verdict::Interval;
        }
        if (loginDescriptions_ >= LOGIN_DESCRIPTIONS_PER_FRAME)
            return Verdict::Budget;
    }
    return Verdict::Go;
}

void ConnectionAdmission::count(NetworkEvent& event) {
    tcp::socket* socket = event.getTcpSocket();
    if (!socket || event.eventType != EventTypes::Message)
        return;
    if (dispatcher_ && !dispatcher_->isClientConnection(dispatcher_->lookUpCommEndpointTcp(socket)))
        return;
    ++eventsThisFrame_[socket];
    ++clientEventsThisFrame_;
}

bool ConnectionAdmission::admit(NetworkEvent& event) {
    if (verdict(event) != Verdict::Go)
        return false;
    count(event);
    return true;
}

void ConnectionAdmission::loginDescribed(tcp::socket* socket, size_t players) {
    loginDescriptions_ += players;
    if (socket)
        lastLogin_[socket] = Timer::getMonotonicTime();
}

void ConnectionAdmission::frameDispatched() {
    closesThisFrame_ = 0;
    eventsThisFrame_.clear();
    clientEventsThisFrame_ = 0;
    loginDescriptions_ = 0;
}

namespace {

bool isWatcherLogout(const NetworkEvent& event) {
    if (event.eventType != EventTypes::Message || event.messageType != MessageTypes::Logout || !event.message ||
        event.message->GetDescriptor() != Velmor::Logout::descriptor())
        return false;
    return static_cast<const Velmor::Logout*>(event.message)->logoutastype() == LogoutType::Watcher;
}

} // namespace

void ConnectionAdmission::serve(Waiting& w, const std::function<void(const networkEventPtr&)>& dispatch) {
    while (!w.events.empty()) {
        NetworkEvent& head = *w.events.front();
        // An event that cannot be judged goes, and the dispatch's guard reports it.
        bool goes = true;
        try {
            goes = verdict(head) == Verdict::Go;
        } catch (...) {
        }
        if (!goes)
            return;
        count(head);
        const networkEventPtr event = std::move(w.events.front());
        w.events.pop_front();
        if (MessageDispatcher::isPlayerOrWatcherLogin(*event))
            --w.logins;
        dispatch(event);
    }
}

void ConnectionAdmission::unfile(Waiting& w) {
    switch (w.queue) {
    case Queue::Ready:
        ready_.erase(w.inQueue);
        break;
    case Queue::Logins:
        logins_[w.loginKind].erase(w.inQueue);
        break;
    case Queue::Later:
        later_.erase(w.inLater);
        break;
    case Queue::Closing:
        closing_.erase(w.inLater);
        break;
    case Queue::None:
        break;
    }
    w.queue = Queue::None;
}

void ConnectionAdmission::file(Waiting& w) {
    unfile(w);
    if (w.closeAt) {
        if (!w.closed) {
            w.queue = Queue::Closing;
            w.inLater = closing_.emplace(w.closeAt, &w);
        }
        return;
    }
    if (w.events.empty()) {
        stopWaiting(w);
        return;
    }
    NetworkEvent& head = *w.events.front();
    uint64_t due = 0;
    Verdict v = Verdict::Go;
    try {
        v = verdict(head, &due);
    } catch (...) {
    }
    if (v == Verdict::Interval) {
        w.queue = Queue::Later;
        w.inLater = later_.emplace(due, &w);
    } else if (MessageDispatcher::isPlayerOrWatcherLogin(head)) {
        w.queue = Queue::Logins;
        w.loginKind = static_cast<const Velmor::Login*>(head.message)->logintype() == LoginType::First ? 0 : 1;
        std::list<Waiting*>& logins = logins_[w.loginKind];
        w.inQueue = logins.insert(logins.end(), &w);
    } else {
        w.queue = Queue::Ready;
        w.inQueue = ready_.insert(ready_.end(), &w);
    }
}

void ConnectionAdmission::stopWaiting(Waiting& w) {
    unfile(w);
    tcp::socket* socket = w.socket;
    // Its close is done: the receiver need not hold it back.
    closingBegan_.erase(socket);
    waiting_.erase(socket);
}

void ConnectionAdmission::takeConnectionsToClose(std::vector<tcp::socket*>* toClose) {
    toClose->assign(closingBegan_.begin(), closingBegan_.end());
    closingBegan_.clear();
}

void ConnectionAdmission::queueBehind(Waiting& w, networkEventPtr event) {
    if (w.closeAt)
        return;
    const bool login = MessageDispatcher::isPlayerOrWatcherLogin(*event);
    if (event->eventType == EventTypes::Message && event->messageType == MessageTypes::Login)
        // Logging in: the login wait does not close it while its login waits for its turn.
        forgetConnectionWithoutLogin(w.socket);
    w.events.push_back(std::move(event));
    w.logins += login ? 1 : 0;
    if (w.logins > LOGINS_WAITING) {
        closeAtItsTurn(w, "logins");
    } else if (w.events.size() > CLIENT_EVENTS_WAITING &&
               (!dispatcher_ || dispatcher_->isClientConnection(dispatcher_->lookUpCommEndpointTcp(w.socket)))) {
        closeAtItsTurn(w, "messages");
    }
}

void ConnectionAdmission::closeAtItsTurn(Waiting& w, const char* what) {
    // Read no further meanwhile: what it sends would be dropped.
    closingBegan_.insert(w.socket);
    w.events.clear();
    w.logins = 0;
    w.closedFor = what;
    const uint64_t now = Timer::getMonotonicTime();
    const auto last = lastLogin_.find(w.socket);
    const auto accepted = accepted_.find(w.socket);
    if (last != lastLogin_.end())
        w.closeAt = last->second + LOGIN_INTERVAL_MS;
    else if (accepted != accepted_.end())
        w.closeAt = accepted->second.loggedInOnce ? accepted->second.loggedInAt + LOGIN_INTERVAL_MS
                                                  : accepted->second.acceptedAt + LOGIN_TIMEOUT_MS;
    w.closeAt = std::max(w.closeAt, now);
    // At once when its turn has come, and this frame closes no more than its share; else it
    // waits for them, unread.
    if (w.closeAt <= now && closesThisFrame_ < CLOSES_PER_FRAME)
        closeNow(w);
    file(w);
}

void ConnectionAdmission::closeAtItsTurn(tcp::socket* socket) {
    // A login served from the queues of logins may ask it; it is done once they are left, so
    // that no connection leaves them under the hand that walks them.
    if (walkingLogins_) {
        closesAsked_.push_back(socket);
        return;
    }
    auto found = waiting_.find(socket);
    if (found == waiting_.end()) {
        found = waiting_.emplace(socket, Waiting()).first;
        found->second.socket = socket;
    }
    if (!found->second.closeAt)
        closeAtItsTurn(found->second, nullptr);
}

void ConnectionAdmission::closeNow(Waiting& w) {
    ++closesThisFrame_;
    w.closed = true;
    unfile(w);
    // Closed here, not by the login wait as well.
    forgetConnectionWithoutLogin(w.socket);
    if (w.closedFor) {
        const DebugInputSource source(w.socket, nullptr);
        // One not accepted here (a test's) is named by its peer as it is now.
        boost::asio::ip::address peerAddress;
        const std::string peer = accepted_.count(w.socket)               ? hostOf(w.socket)
                                 : peerAddressOf(w.socket, &peerAddress) ? peerAddress.to_string()
                                                                         : std::string("?");
        const bool logins = w.closedFor[0] == 'l';
        DebugPrintInput("Connection from %s closed: it sent more than %d %s to wait for their turn\n", peer.c_str(),
                        logins ? static_cast<int>(LOGINS_WAITING) : static_cast<int>(CLIENT_EVENTS_WAITING),
                        w.closedFor);
    }
    Network::getInstance()->closeConnection(w.socket);
}

void ConnectionAdmission::closeWaiting(Waiting& w, const networkEventPtr& event,
                                       const std::function<void(const networkEventPtr&)>& dispatch) {
    // What it still has waiting needs no doing on a closed connection, but a logout as a watcher:
    // its player waits its grace instead of leaving with its connection.
    const auto logout =
        std::find_if(w.events.begin(), w.events.end(), [](const networkEventPtr& e) { return isWatcherLogout(*e); });
    const networkEventPtr kept = logout == w.events.end() ? networkEventPtr() : *logout;
    stopWaiting(w);
    if (kept)
        dispatch(kept);
    dispatch(event);
}

void ConnectionAdmission::dispatchTcpEvents(std::list<networkEventPtr>& taken,
                                            const std::function<void(const networkEventPtr&)>& dispatch) {
    // Those whose time has come: to be closed, as many as a frame closes, or their login's
    // interval passed.
    const uint64_t now = Timer::getMonotonicTime();
    while (!closing_.empty() && closing_.begin()->first <= now && closesThisFrame_ < CLOSES_PER_FRAME)
        closeNow(*closing_.begin()->second);
    while (!later_.empty() && later_.begin()->first <= now)
        file(*later_.begin()->second);
    // The connections that waited come first: their events are older than any taken now. Each
    // gets its share in turn while the frame's lasts, and goes behind the others.
    for (size_t turns = ready_.size(); turns > 0 && clientEventsThisFrame_ < CLIENT_EVENTS_PER_FRAME_IN_ALL; --turns) {
        Waiting& w = *ready_.front();
        serve(w, dispatch);
        file(w);
    }
    // Logins of each kind in the order they came, the kinds in turn, while the frame's budget of
    // descriptions lasts; one whose connection had its share of this frame keeps its place.
    std::list<Waiting*>::iterator next[2] = {logins_[0].begin(), logins_[1].begin()};
    const size_t toServe[2] = {logins_[0].size(), logins_[1].size()};
    size_t looked[2] = {0, 0};
    firstKind_ = 1 - firstKind_;
    walkingLogins_ = true;
    for (int kind = firstKind_;; kind = 1 - kind) {
        if (looked[kind] == toServe[kind])
            kind = 1 - kind;
        if (looked[kind] == toServe[kind])
            break;
        Waiting& w = **next[kind];
        ++next[kind];
        ++looked[kind];
        Verdict v = Verdict::Go;
        try {
            v = verdict(*w.events.front());
        } catch (...) {
        }
        if (v == Verdict::Budget || v == Verdict::FrameShare)
            break;
        if (v == Verdict::OwnShare)
            continue;
        serve(w, dispatch);
        file(w);
    }
    walkingLogins_ = false;
    std::vector<tcp::socket*> asked;
    asked.swap(closesAsked_);
    for (tcp::socket* socket : asked)
        closeAtItsTurn(socket);
    while (!taken.empty()) {
        // Released once it is dispatched, so that what the I/O thread queues meanwhile does not
        // add to a whole taken queue.
        networkEventPtr event = std::move(taken.front());
        taken.pop_front();
        tcp::socket* socket = event->getTcpSocket();
        const auto found = socket ? waiting_.find(socket) : waiting_.end();
        if (found != waiting_.end()) {
            Waiting& w = found->second;
            if (event->eventType == EventTypes::ClosedConnection)
                closeWaiting(w, event, dispatch);
            else
                queueBehind(w, std::move(event));
            continue;
        }
        Verdict v = Verdict::Go;
        if (socket && event->eventType == EventTypes::Message) {
            try {
                v = verdict(*event);
            } catch (...) {
            }
        }
        if (v == Verdict::Go) {
            count(*event);
            dispatch(event);
            continue;
        }
        Waiting& w = waiting_[socket];
        w.socket = socket;
        queueBehind(w, std::move(event));
        if (w.queue == Queue::None && !w.closed)
            file(w);
    }
}
