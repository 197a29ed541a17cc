/*
 * Starts and watches the child processes of an end-to-end test: a coordinator, region servers and
 * bots. Each Process reads its child's captured output and hands out matching lines from a cursor,
 * so one line is never matched twice. Cluster owns the processes, keeps each server id's port so a
 * restarted server gets the same one, and gathers all outputs for failure messages. TestClient
 * talks to a game port directly with framed messages, and the free functions pull ids, vectors,
 * times and view figures out of printed lines.
 */
#include "Support/Process/Cluster.h"

#include <algorithm>
#include <cstdio>

#include <gtest/gtest.h>

#include "Common/Protobuf/ProtobufConversion.h"
#include "Support/Wire/FreePort.h"

namespace e2e {

namespace {

// A text that no process prints: reading "until" it just reads for the given time.
const char* const Nothing = "\x01";

} // namespace

Process::Process(const std::string& name_, const std::vector<std::string>& argv) : name(name_), child(argv) {}

// Returns false without reading if the child has already exited. Otherwise it reads and returns
// true.
bool Process::readMore(milliseconds timeout) {
    int status = 0;
    if (child.waitForExit(milliseconds(0), &status))
        return false;
    // Reads for at least a moment, then on while more keeps coming, so a full pipe is emptied.
    size_t before = 0;
    do {
        before = child.output().size();
        // Below 2 ms the wait rounds down to none and reads nothing.
        child.waitForOutput(Nothing, std::max(timeout, milliseconds(2)));
        // Only the first round waits the full timeout. Later rounds wait just the 2 ms floor, so
        // the loop stops at the first round that brings nothing new.
        timeout = milliseconds(0);
    } while (child.output().size() != before);
    return true;
}

// Returns the whole line holding text, found at or after the cursor, and moves the cursor past it.
// For example, with output "a\nfoo bar\n", cursor 0 and text "bar", the match is at 6, the newline
// at 9 and the begin at 2, so it returns "foo bar" and sets the cursor to 10. It returns "" on
// timeout or exit.
std::string Process::nextLine(const std::string& text, milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    // The first pass checks output that is already captured, before any read. Once readMore
    // reports an exit, running stays false.
    for (bool running = true;; running = running && readMore(milliseconds(20))) {
        const std::string& out = child.output();
        const size_t at = out.find(text, cursor);
        // A line counts once it is whole, or when the process ended in the middle of it.
        const size_t end = at == std::string::npos ? at : std::min(out.find('\n', at), running ? out.npos : out.size());
        if (end != std::string::npos) {
            const size_t lineEnd = out.rfind('\n', at);
            // The begin never falls before the cursor, so the part of a line that was already
            // consumed is not returned again.
            const size_t begin = lineEnd == std::string::npos || lineEnd < cursor ? cursor : lineEnd + 1;
            // The min keeps the cursor in range when an unfinished last line ended at the output
            // size.
            cursor = std::min(end + 1, out.size());
            return out.substr(begin, end - begin);
        }
        // A process that has ended prints no more; its last output was drained on the way.
        if (!running || std::chrono::steady_clock::now() >= deadline)
            return "";
    }
}

// Drains what is already waiting, then leaves the search to the child's own wait. This neither
// reads nor moves the cursor.
bool Process::printed(const std::string& text, milliseconds within) {
    readMore(milliseconds(0));
    return child.waitForOutput(text, within);
}

Cluster::~Cluster() {
    // Clients first, so that the servers see them go rather than a server first.
    bots.clear();
    servers.clear();
    // The coordinator goes last, after every server.
    coord.reset();
}

// Zero means no port was chosen yet. The first call picks a free port and keeps it.
uint16_t Cluster::coordinatorPort() {
    if (coordPort == 0)
        coordPort = freeGamePort();
    return coordPort;
}

Process* Cluster::startCoordinator() {
    // coordPort may still be 0 here. The port really in use is read back from the listening line
    // below.
    std::vector<std::string> argv = {STANDIN_COORDINATOR, "--port", std::to_string(coordPort)};
    for (const std::string& region : regions) {
        argv.push_back("--region");
        argv.push_back(region);
    }
    coord.reset(new Process("coordinator", argv));
    const std::string line = coord->nextLine("coordinator listening on 127.0.0.1:");
    if (line.empty()) {
        ADD_FAILURE() << "the coordinator did not start\n" << outputs();
        return nullptr;
    }
    coordPort = static_cast<uint16_t>(std::stoi(line.substr(line.rfind(':') + 1)));
    return coord.get();
}

Process& Cluster::startServer(int id) {
    // Drops any earlier process for this id before launching its replacement, while ports keeps
    // the id's old port.
    servers.erase(id);
    if (!ports.count(id))
        ports[id] = freeGamePort();
    const uint16_t port = ports[id];
    // The serverLauncher words come first, ahead of the binary.
    std::vector<std::string> argv = serverLauncher;
    argv.insert(argv.end(),
                {REGIONSERVER_BINARY, "--server-id=" + std::to_string(id), "--port=" + std::to_string(port),
                 "--coord-port=" + std::to_string(coordinatorPort()), "--enable-console=false", "--log=false"});
    servers[id].reset(new Process("server " + std::to_string(id), argv));
    return *servers[id];
}

Process& Cluster::startBot(int serverId, const std::string& name, const std::string& velocity, double seconds,
                           const std::vector<std::string>& options) {
    char runTime[32];
    // %g writes the seconds compactly, for example 2.5 as "2.5" and 3.0 as "3".
    std::snprintf(runTime, sizeof(runTime), "%g", seconds);
    std::vector<std::string> argv = {STANDIN_BOT, "--port", std::to_string(gamePort(serverId)), "--name", name};
    argv.insert(argv.end(), {"--velocity", velocity, "--seconds", runTime});
    argv.insert(argv.end(), options.begin(), options.end());
    // Bots are only ever appended, so several bots may share a name.
    bots.emplace_back(new Process("bot " + name, argv));
    return *bots.back();
}

void Cluster::startCoordinatorAndServer1() {
    // On failure the ASSERT returns from this function alone, so callers wrap it in
    // ASSERT_NO_FATAL_FAILURE.
    ASSERT_TRUE(startCoordinator());
    startServer(1);
    ASSERT_NE("", coord->nextLine("map sent to server 1")) << outputs();
}

void Cluster::startServer2Linked() {
    startServer(2);
    ASSERT_NE("", server(1).nextLine("] Connected to server 2 " + addressOf(2))) << outputs();
}

void Cluster::startLinkedServers() {
    // Server 2 is not started when the coordinator or server 1 failed.
    ASSERT_NO_FATAL_FAILURE(startCoordinatorAndServer1());
    startServer2Linked();
}

std::string Cluster::outputs() {
    std::string all;
    // The coordinator comes first, then the servers in map order, then the bots in start order.
    auto add = [&all](Process& p) { all += "---- " + p.name + ":\n" + p.output() + "\n"; };
    if (coord)
        add(*coord);
    for (const auto& s : servers)
        add(*s.second);
    for (const auto& b : bots)
        add(*b);
    return all;
}

TestClient::TestClient(uint16_t gamePort) {
    boost::asio::ip::tcp::socket s(io);
    // This blocking connect throws if nothing listens on the loopback port.
    s.connect(boost::asio::ip::tcp::endpoint(boost::asio::ip::address_v4::loopback(), gamePort));
    socket.reset(new peertest::FrameSocket(std::move(s)));
}

std::unique_ptr<Velmor::Welcome> TestClient::loginFirst(const std::string& name) {
    Velmor::Login login;
    login.set_logintype(LoginType::First);
    login.set_name(name);
    socket->send(login);
    // Skips every other message until a Welcome arrives. It returns nullptr once next yields no
    // event within Patience.
    for (networkEventPtr e = socket->next(Patience); e; e = socket->next(Patience)) {
        if (e->messageType != MessageTypes::Welcome)
            continue;
        std::unique_ptr<Velmor::Welcome> welcome(new Velmor::Welcome());
        welcome->CopyFrom(*e->message);
        return welcome;
    }
    return nullptr;
}

std::map<uint64_t, Vector3> TestClient::playersDescribedUntil(uint64_t until, milliseconds timeout) {
    std::map<uint64_t, Vector3> players;
    // Keeps each player's latest position by id. It stops after the message for until, or once no
    // event comes within timeout.
    for (networkEventPtr e = socket->next(timeout); e; e = socket->next(timeout)) {
        if (e->messageType != MessageTypes::ObjectInfo)
            continue;
        // The cast relies on the type check above.
        const Velmor::ObjectInfo& info = *static_cast<Velmor::ObjectInfo*>(e->message);
        if (!info.has_playerdata())
            continue;
        ProtobufConversion::position(&players[info.id()], &info.position());
        if (info.id() == until)
            break;
    }
    return players;
}

uint64_t botIdIn(const std::string& welcomeLine) {
    const size_t at = welcomeLine.find(" id 0x");
    unsigned long long id = 0;
    // Returns 0 when the marker is missing or unreadable, so 0 also means "not found". For
    // example, " id 0x1f" gives 31.
    return at != std::string::npos && std::sscanf(welcomeLine.c_str() + at, " id 0x%llx", &id) == 1 ? id : 0;
}

uint32_t qportIn(const std::string& line) {
    const size_t at = line.find(" qport 0x");
    unsigned int qport = 0;
    return at != std::string::npos && std::sscanf(line.c_str() + at, " qport 0x%x", &qport) == 1 ? qport : 0;
}

std::string hexOf(uint64_t id) {
    char text[32];
    // Lowercase hex with no prefix, for example 31 becomes "1f".
    std::snprintf(text, sizeof(text), "%llx", static_cast<unsigned long long>(id));
    return text;
}

bool vectorIn(const std::string& line, float& x, float& y, float& z) {
    const size_t open = line.find('(');
    // Reads from the first '(' on, for example "(1.5,2,-3)". On a partial match some outputs are
    // set even though the result is false.
    return open != std::string::npos && std::sscanf(line.c_str() + open, "(%f,%f,%f)", &x, &y, &z) == 3;
}

long long timeOf(const std::string& serverLine) {
    long long ms = -1;
    const size_t open = serverLine.find(":[");
    // For example, "...:[1234] ..." gives 1234. A missing or unreadable stamp gives -1.
    if (open == std::string::npos || std::sscanf(serverLine.c_str() + open, ":[%lld]", &ms) != 1)
        return -1;
    return ms;
}

bool viewIn(const std::string& line, BotView& view) {
    const size_t at = line.find("view: ");
    // Returns true only if all six fields parse. On failure, view may still be partly written.
    return at != std::string::npos &&
           std::sscanf(line.c_str() + at,
                       "view: %u ship pairs, %u never updated, longest gap between updates median %lf s, 99th "
                       "percentile %lf s, max %lf s; %u pairs described and never in play",
                       &view.pairs, &view.never, &view.median, &view.p99, &view.max, &view.describedOnly) == 6;
}

} // namespace e2e
