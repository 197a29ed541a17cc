#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <set>
#include <string>
#include <tuple>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <boost/asio/ip/tcp.hpp>

#include "Common/Network/Limits.h"
#include "Common/Network/NetworkEvent.h"

class MessageDispatcher;

// What client addresses hold here (players waiting after a logout, watchers, servers the map
// does not name), bounded per address and in all. Each holder counts under one address until
// it is removed. Main thread only.
class AddressBound {
public:
    AddressBound(size_t perAddress, size_t inAll);

    // `holder` counts under `address` from now on, as its newest; nothing when it counts already.
    void add(const void* holder, const std::string& address);
    // `holder` no longer counts; nothing when it does not.
    void remove(const void* holder);
    bool counts(const void* holder) const { return places_.count(holder) != 0; }
    size_t at(const std::string& address) const;
    size_t total() const { return total_; }

    // The address that gives one of its holders up now, or null: `address` when it holds more
    // than the bound per address; else, when all hold more than the bound in all, the address
    // that holds the most (of several, the one that reached that number first). Whoever holds
    // many of them gives way before a client with a few.
    const std::string* addressToGiveWay(const std::string& address) const;
    // The oldest holder of addressToGiveWay(address), or null.
    const void* holderToGiveWay(const std::string& address) const;
    // The holders of `address`, oldest first; null when it holds none.
    const std::list<const void*>* holdersOf(const std::string& address) const;

private:
    struct Held {
        std::list<const void*> holders; // oldest first
        uint64_t reachedAt;             // when it came to its number
    };
    const size_t perAddress_;
    const size_t inAll_;
    size_t total_ = 0;
    uint64_t changes_ = 0;
    std::unordered_map<std::string, Held> byAddress_;
    // Each address by (number held, its order of reaching it, inverted): the last is the one
    // that gives way in all.
    std::set<std::tuple<size_t, uint64_t, std::string>> ranking_;
    struct Place {
        std::string address;
        std::list<const void*>::iterator at;
    };
    std::unordered_map<const void*, Place> places_;

    void rank(const std::string& address, const Held& held, bool in);
};

// The admission policy of the game port, in one place: which accepted connections may stay
// open, which received TCP events a frame dispatches and which wait for a later one, and how
// many players, watchers and servers one client address may leave here. What each message
// costs the main thread, and which of these caps it, is the cost table of docs/SECURITY.md;
// the numbers are in Common/Network/Limits.h. Owned by the dispatcher, which it asks who holds
// a connection and what a login would do. Holds no socket: closing one goes through
// Network::closeConnection and ends with its ClosedConnection event. Main thread only.
class ConnectionAdmission {
public:
    // Without a dispatcher (a test of the connections alone) every connection is held by nothing.
    explicit ConnectionAdmission(MessageDispatcher* dispatcher = nullptr);
    ConnectionAdmission(const ConnectionAdmission&) = delete;
    ConnectionAdmission& operator=(const ConnectionAdmission&) = delete;

    // ---- Connections that must log in

    // Puts an accepted connection among those that must log in in time, from now. Gives the
    // error of reading its peer's address ("?" is kept as its host then).
    boost::system::error_code awaitLogin(boost::asio::ip::tcp::socket* socket);
    // An accepted connection brought something now (a message of its own, or a datagram of the
    // endpoint that holds it); null or a connection not accepted here is ignored.
    void heardFrom(boost::asio::ip::tcp::socket* socket);
    // The connection belongs to a player, a watcher or a server now: it no longer waits for a
    // login, and gives way only by its silence.
    void loggedIn(boost::asio::ip::tcp::socket* socket);
    // Nothing holds the accepted connection any more, nor waits on it (its login was refused, or
    // the player its client left it to has gone): it must log in again, within LOGIN_TIMEOUT_MS
    // of its accept when it never logged in, else from now.
    void awaitLoginAgain(boost::asio::ip::tcp::socket* socket);
    // The connection's ClosedConnection event: it is forgotten.
    void closed(boost::asio::ip::tcp::socket* socket);
    // The peer address of an accepted connection as text, read at its accept; "?" for one not
    // accepted here or whose address could not be read.
    const std::string& hostOf(boost::asio::ip::tcp::socket* socket) const;

    // A connection accepted on the game port must log in (as a player, a watcher or a server)
    // within LOGIN_TIMEOUT_MS: connections that never log in would otherwise hold descriptors
    // and memory for as long as a peer likes. One whose login waits for its turn is logging in,
    // and one left by a logout as a watcher counts as logged in while its player waits on it.
    // Short of descriptors, one without login gives way once it has waited LOGIN_ROOM_MS (one
    // accepted a moment ago has not had the time to log in).
    //
    // Once a frame: closes the accepted connections that have not logged in in time, and
    // `giveWay` more at once (one per accept that failed for want of file descriptors since the
    // last frame), never more: first the oldest of those without login that have waited
    // LOGIN_ROOM_MS, then the logged-in accepted connections that have been silent longest
    // (watchers, connections left by a logout and servers the map does not name before players;
    // servers the map names and the connections this server opened never give way). Each ends
    // with its ClosedConnection event.
    void closeConnectionsWithoutLogin(size_t giveWay);
    // How many accepted connections wait for their login.
    size_t connectionsWithoutLogin() const { return withoutLogin_.size(); }

    // ---- The frame's TCP events

    // Once a frame: dispatches the frame's TCP events, `taken` in the order they came, through
    // `dispatch`, after those of the connections that waited. An event of a client's connection
    // (one the coordinator or a server the map names does not hold) waits for a later frame
    // when that connection has had CLIENT_EVENTS_PER_FRAME events in this frame, or all such
    // connections CLIENT_EVENTS_PER_FRAME_IN_ALL. A login that makes or binds a player or makes
    // a watcher waits too while its connection logged in so less than LOGIN_INTERVAL_MS ago, or
    // once this frame's logins have described LOGIN_DESCRIPTIONS_PER_FRAME players; one that
    // binds a player handed over here never waits. Every later event of a connection waits
    // behind its first waiting one, in order: nothing is lost. The receiver reads on at the
    // connection's share meanwhile, so that a close comes while a login waits. Connections that
    // wait are served in turn, each its share; their logins of each kind (as a new player, and
    // the others) in the order they came, the two kinds in turn. A frame's work here is what it
    // dispatches and what begins or ends waiting, however many connections wait.
    //
    // A connection with more than LOGINS_WAITING such logins or CLIENT_EVENTS_WAITING events
    // waiting sends what no client sends: what it sent is dropped, it is read no further, and it
    // is closed, with one line, at its next login's turn: LOGIN_INTERVAL_MS after its last
    // login, or, for one that never logged in, at the end of its login wait. So a peer that
    // opens its connections again logs in at most every LOGIN_INTERVAL_MS per connection, and
    // one that streams before its login is held as an idle one is. A connection's
    // close drops what waits of it but its first logout as a watcher, which decides what the
    // close does to its player: a connection closed meanwhile makes and binds nothing.
    void dispatchTcpEvents(std::list<networkEventPtr>& taken,
                           const std::function<void(const networkEventPtr&)>& dispatch);
    // The connections that came to be closed at their turn since the last call, and are not
    // closed yet, so that the receiver reads no more from them.
    void takeConnectionsToClose(std::vector<boost::asio::ip::tcp::socket*>* toClose);
    // A connection whose holder gave way to a bound: what it sends is dropped from now on, it is
    // read no further, and it is closed at its next login's turn, as one that sent too much.
    void closeAtItsTurn(boost::asio::ip::tcp::socket* socket);
    // Whether `socket` has events waiting here (or waits to be closed).
    bool isWaiting(boost::asio::ip::tcp::socket* socket) const { return waiting_.count(socket) != 0; }
    // Whether the event may be dispatched now by the shares and budgets above; when it may, it
    // is counted against them.
    bool admit(NetworkEvent& event);
    // A login on `socket` described `players` players to its client: counted against the
    // frame's budget, and the connection's next such login waits LOGIN_INTERVAL_MS from now.
    void loginDescribed(boost::asio::ip::tcp::socket* socket, size_t players);
    // Once a frame, after its events are dispatched: the frame's shares and budgets start again.
    void frameDispatched();

    // ---- What client addresses hold here

    // Players that wait after their own client's logout, by the client's address.
    AddressBound loggedOutPlayers{LOGGED_OUT_PLAYERS_PER_ADDRESS, LOGGED_OUT_PLAYERS};
    // Watchers made by a client's login (not those a hand-over leaves), by the peer's address.
    AddressBound watchers{WATCHERS_PER_ADDRESS, WATCHERS};
    // Pool entries of servers the map does not name, bound by their own login.
    AddressBound unnamedServers{UNNAMED_SERVERS_PER_ADDRESS, UNNAMED_SERVERS};

private:
    MessageDispatcher* dispatcher_; // not owned; the owner

    // -- Connections
    void forgetConnectionWithoutLogin(boost::asio::ip::tcp::socket* socket);
    // Puts it among those without login, waiting since `since`, after those of the same time
    // that came before `order`.
    void waitForLogin(boost::asio::ip::tcp::socket* socket, uint64_t since, uint64_t order);
    // Closes at most `count` of the logged-in accepted connections, those silent longest (see
    // closeConnectionsWithoutLogin).
    void giveWayToLogins(size_t count);

    // Every connection accepted on the game port until it is closed.
    struct AcceptedConnection {
        uint64_t acceptedAt;
        uint64_t order;     // of its accept
        uint64_t lastHeard; // when it last brought anything (Timer::getMonotonicTime)
        std::string host;
        bool loggedInOnce;
        uint64_t loggedInAt; // its last login that bound it
    };
    std::unordered_map<boost::asio::ip::tcp::socket*, AcceptedConnection> accepted_;
    // Those that must log in, by since when and in order of coming: the oldest first.
    typedef std::tuple<uint64_t, uint64_t, boost::asio::ip::tcp::socket*> WithoutLogin;
    std::set<WithoutLogin> withoutLogin_;
    std::unordered_map<boost::asio::ip::tcp::socket*, WithoutLogin> withoutLoginSince_;
    uint64_t arrivals_ = 0;

    // -- Events
    // Why an event may not go now.
    enum class Verdict {
        Go,
        OwnShare,   // its connection had its share of this frame
        FrameShare, // the client connections had theirs
        Budget,     // this frame's logins described their budget of players
        Interval,   // its connection logged in less than LOGIN_INTERVAL_MS ago
    };
    // The verdict on `event`, counting nothing; for Interval, when it may go.
    Verdict verdict(NetworkEvent& event, uint64_t* due = nullptr);
    // Counts an event that goes.
    void count(NetworkEvent& event);

    // A connection with events waiting, oldest first, in one queue by what its first event
    // waits for: `ready` its turn in a frame with budget left, `logins` the frame's budget of
    // descriptions, `later` its login's interval; or, `closeAt` set, in `closing` for its close
    // (what it sends is dropped meanwhile); in none once closed, until its ClosedConnection
    // event comes.
    enum class Queue { None, Ready, Logins, Later, Closing };
    struct Waiting {
        boost::asio::ip::tcp::socket* socket; // not owned
        std::list<networkEventPtr> events;
        size_t logins = 0; // logins that may make or bind a player or make a watcher
        uint64_t closeAt = 0;
        const char* closedFor = nullptr; // what it sent too much of; null when it gave way
        bool closed = false;
        Queue queue = Queue::None;
        int loginKind = 0;                                   // which of `logins_`
        std::list<Waiting*>::iterator inQueue;               // in `ready_` or `logins_`
        std::multimap<uint64_t, Waiting*>::iterator inLater; // in `later_` or `closing_`
    };
    // Dispatches `w`'s events while they may go.
    void serve(Waiting& w, const std::function<void(const networkEventPtr&)>& dispatch);
    // Puts `w` into the queue its first event waits for, at its end; it stops waiting when it
    // has none.
    void file(Waiting& w);
    void unfile(Waiting& w);
    // Adds `event` behind `w`'s events, or drops it when `w` is to be closed.
    void queueBehind(Waiting& w, networkEventPtr event);
    // Drops what `w` sent and closes it at its next login's turn: it sent too many `what`.
    void closeAtItsTurn(Waiting& w, const char* what);
    // Closes `w` now, with its one line.
    void closeNow(Waiting& w);
    // The connection's close: what waits of it is dropped but its first logout as a watcher, then
    // the close is dispatched, and it waits no more.
    void closeWaiting(Waiting& w, const networkEventPtr& event,
                      const std::function<void(const networkEventPtr&)>& dispatch);
    void stopWaiting(Waiting& w);

    std::unordered_map<boost::asio::ip::tcp::socket*, Waiting> waiting_;
    std::list<Waiting*> ready_;
    // Logins as a new player, and the others (taking a player back, watching), each in the
    // order they came; a frame's budget goes to both in turn, so that neither kind, flooded,
    // holds up the other.
    std::list<Waiting*> logins_[2];
    int firstKind_ = 0; // whose turn comes first in a frame: each in turn
    // While the queues of logins are walked, the connections asked to be closed at their turn.
    bool walkingLogins_ = false;
    std::vector<boost::asio::ip::tcp::socket*> closesAsked_;
    std::multimap<uint64_t, Waiting*> later_;
    // Those to be closed, by when: CLOSES_PER_FRAME a frame, the earliest first.
    std::multimap<uint64_t, Waiting*> closing_;
    size_t closesThisFrame_ = 0;
    // Since the last takeConnectionsToClose.
    std::unordered_set<boost::asio::ip::tcp::socket*> closingBegan_;
    // This frame's events of each client connection, and of all of them.
    std::unordered_map<boost::asio::ip::tcp::socket*, size_t> eventsThisFrame_;
    size_t clientEventsThisFrame_ = 0;
    // The players this frame's logins described to their clients.
    size_t loginDescriptions_ = 0;
    // When each open connection last logged in so (Timer::getMonotonicTime); forgotten with its close.
    std::unordered_map<boost::asio::ip::tcp::socket*, uint64_t> lastLogin_;
};
