/*
 * Holds one peer's socket pointer, UDP address, kind and qport. Every change of the socket pointer
 * goes through holdSocket, which raises a process-wide counter only when the endpoint is indexed
 * by socket and the pointer really changes, so an index by socket can tell it is stale. Copies
 * share the pointer; only deleteTcpSocket closes and frees the socket.
 */
#include "Common/Network/CommEndpoint.h"

#include <atomic>

#include "Common/Debug/Debug.h"

namespace {

// Relaxed: it only tells the main thread's indexes that they are stale.
std::atomic<uint64_t> socketWriteCount{0};

} // namespace

CommEndpoint::CommEndpoint(CommEndpointTypes::CommEndpoint type)
    : endpointType(type), qport(0), tcpSocket(nullptr), udpEndpointIsSet(false),
      udpEndpoint(boost::asio::ip::address_v4::any(), 0) {}

CommEndpoint::CommEndpoint(CommEndpointTypes::CommEndpoint type, bool indexedBySocket) : CommEndpoint(type) {
    // Set after the delegated constructor, whose plain store of a null socket is not counted.
    indexedBySocket_ = indexedBySocket;
}

void CommEndpoint::copyFromOther(CommEndpoint* ep) {
    // A counted write: an indexed endpoint taking socket S in place of null moves the count from n
    // to n+1, while taking S again leaves it at n.
    holdSocket(ep->tcpSocket);
    udpEndpoint = ep->udpEndpoint;
    endpointType = ep->endpointType;
    qport = ep->qport;
    udpEndpointIsSet = ep->udpEndpointIsSet;
}

void CommEndpoint::resetEndpoint(CommEndpointTypes::CommEndpoint type) {
    holdSocket(nullptr);
    udpEndpointIsSet = false;
    endpointType = type;
}

CommEndpoint* CommEndpoint::getEndpointCopy() {
    // Built with the plain constructor, so the copy is not indexed and its socket writes are never
    // counted.
    CommEndpoint* copy = new CommEndpoint(endpointType);
    copy->copyFromOther(this);
    return copy;
}

void CommEndpoint::setTcpSocket(boost::asio::ip::tcp::socket* socket) {
    if (tcpSocket)
        DebugLog(LogType::Error, "Error tcp socket is getting set twice\n");
    holdSocket(socket);
}

boost::asio::ip::tcp::socket* CommEndpoint::getTcpSocket() {
    return tcpSocket;
}

void CommEndpoint::deleteTcpSocket() {
    if (!tcpSocket)
        return;
    // A socket the peer already reset may refuse the close; it is freed all the same.
    boost::system::error_code ignored;
    tcpSocket->close(ignored);
    delete tcpSocket;
    // Clearing the pointer makes a second call return early instead of freeing the socket twice.
    holdSocket(nullptr);
}

uint64_t CommEndpoint::socketWrites() {
    return socketWriteCount.load(std::memory_order_relaxed);
}

void CommEndpoint::holdSocket(boost::asio::ip::tcp::socket* socket) {
    if (indexedBySocket_ && socket != tcpSocket)
        socketWriteCount.fetch_add(1, std::memory_order_relaxed);
    tcpSocket = socket;
}

void CommEndpoint::setUdpEndpoint(boost::asio::ip::udp::endpoint& endpoint) {
    udpEndpoint = endpoint;
    udpEndpointIsSet = true;
}

boost::asio::ip::udp::endpoint* CommEndpoint::getUdpEndpoint() {
    return udpEndpointIsSet ? &udpEndpoint : nullptr;
}

bool peerAddressOf(boost::asio::ip::tcp::socket* socket, boost::asio::ip::address* address) {
    if (!socket)
        return false;
    boost::system::error_code error;
    // The error_code overload reports a broken connection as false rather than throwing.
    const boost::asio::ip::tcp::endpoint peer = socket->remote_endpoint(error);
    if (error)
        return false;
    *address = peer.address();
    return true;
}
