/*
 * Wraps POSIX sockets in a small class tree. Socket owns one descriptor and its local address,
 * CommunicatingSocket adds connect, send and recv, and the TCP and UDP classes fix the type and
 * protocol and set the socket up in their constructors. Most failed system calls become a
 * SocketException carrying the call's errno text. recvFrom, recvBatch and acceptConnection instead
 * return -1 and leave errno to the caller. The IPv4 paths work with a 16-byte sockaddr_in. The
 * IPv6 and event-loop classes bind through bindAnyIpv6, and they can adopt a descriptor from
 * outside without touching its options.
 */
#include "reception/PracticalSocket.h"

#include <arpa/inet.h>
#include <linux/sock_diag.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>

#include "core/Numbers.h"

namespace {

// Set by the first successful library start-up and never cleared. Atomic only so that
// sockets made in two threads at once are not a data race; the order of steps is as if
// plain.
std::atomic<bool> initialized{false};

// Linux sockets need no library start-up; the step stays so that the order of creation
// does.
bool startUpLibrary() {
    return true;
}

// Every call below that takes or fills an address record is given this length.
constexpr socklen_t ADDR_LEN = sizeof(sockaddr_in);
static_assert(sizeof(sockaddr_in) == 16, "IPv4 address record is 16 bytes");

std::string errnoText(int err) {
    char buf[256];
    // GNU strerror_r: the same text strerror gives, without its shared buffer.
    return std::string(strerror_r(err, buf, sizeof buf));
}

// Throws message + ": " + the text of errno as the failing call left it.
[[noreturn]] void throwSys(const char* message) {
    // errno is saved first because building the std::string may allocate and disturb it. It is put
    // back just before the exception's constructor reads it.
    const int err = errno;
    std::string text(message);
    errno = err;
    throw SocketException(text, true);
}

std::string dottedDecimal(const in_addr& address) {
    char buf[INET_ADDRSTRLEN];
    // An empty string stands for an address inet_ntop could not format.
    if (inet_ntop(AF_INET, &address, buf, sizeof buf) == nullptr) return std::string();
    return std::string(buf);
}

sockaddr* asSockaddr(sockaddr_in& addr) {
    return reinterpret_cast<sockaddr*>(&addr);
}

// The local (getsockname) or peer (getpeername) address of a socket; `failure` is thrown with
// the system text when the call fails.
sockaddr_in queryName(int (*call)(int, sockaddr*, socklen_t*), int fd, const char* failure) {
    sockaddr_in addr;
    socklen_t addr_len = ADDR_LEN;
    if (call(fd, asSockaddr(addr), &addr_len) < 0) throwSys(failure);
    return addr;
}

// Host name or dotted-decimal text plus port into addr. Only the first address found is
// used; a failed lookup carries no system text.
void fillAddr(const std::string& address, unsigned short port, sockaddr_in& addr) {
    std::memset(&addr, 0, sizeof addr);
    addr.sin_family = AF_INET;
    if (inet_pton(AF_INET, address.c_str(), &addr.sin_addr) != 1) {
        addrinfo hints;
        std::memset(&hints, 0, sizeof hints);
        hints.ai_family = AF_INET;
        addrinfo* found = nullptr;
        if (getaddrinfo(address.c_str(), nullptr, &hints, &found) != 0 || found == nullptr) {
            throw SocketException("Failed to resolve name (gethostbyname())", false);
        }
        // The first record is copied out before the whole list is freed, and `found` was checked
        // for null as well as the return code.
        addr.sin_addr = reinterpret_cast<const sockaddr_in*>(found->ai_addr)->sin_addr;
        freeaddrinfo(found);
    }
    addr.sin_port = htons(port);
}

size_t byteCount(int bufferLen) {
    // Negative lengths map to 0 so the size_t conversion cannot wrap to a huge count.
    return bufferLen < 0 ? 0 : static_cast<size_t>(bufferLen);
}

int receiveBufferSize(int fd, int bytes) {
    // SO_RCVBUFFORCE passes net.core.rmem_max but needs CAP_NET_ADMIN.
    if (setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &bytes, sizeof bytes) < 0 &&
        setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes) < 0) {
        return -1;
    }
    int effective = 0;
    socklen_t len = sizeof effective;
    // The size read back is the kernel's own figure, which on Linux is twice the value asked for
    // and capped by its limits. Callers therefore get what they really have, or -1.
    if (getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &effective, &len) < 0) return -1;
    return effective;
}
}  // namespace

// ---- SocketException ---------------------------------------------------------------------

SocketException::SocketException(const std::string& message, bool inclSysMsg) noexcept
    : userMessage(message) {
    // errno is read at once, before append can touch it.
    if (inclSysMsg) {
        const int err = errno;
        userMessage.append(": ");
        userMessage.append(errnoText(err));
    }
}

SocketException::~SocketException() noexcept = default;

const char* SocketException::what() const noexcept {
    return userMessage.c_str();
}

// ---- Socket ------------------------------------------------------------------------------

Socket::Socket(int type, int protocol) : sockDesc(-1) {
    // Relaxed order is enough here, because the guarded step does nothing and running it twice
    // from two threads changes nothing.
    if (!initialized.load(std::memory_order_relaxed)) {
        if (!startUpLibrary()) throw SocketException("Unable to load WinSock DLL", false);
        initialized.store(true, std::memory_order_relaxed);
    }
    // SOCK_CLOEXEC keeps the descriptor from leaking into a program the server executes.
    sockDesc = ::socket(AF_INET, type | SOCK_CLOEXEC, protocol);
    if (sockDesc < 0) throwSys("Socket creation failed (socket())");
}

// Adopts an existing descriptor without any check; the destructor will close it.
Socket::Socket(int sockDesc_) : sockDesc(sockDesc_) {}

Socket::Socket(int family, int type, int protocol) : sockDesc(-1) {
    if (!initialized.load(std::memory_order_relaxed)) {
        // The family argument lets the IPv6 and event-loop classes choose AF_INET6 or AF_INET.
        if (!startUpLibrary()) throw SocketException("Unable to load WinSock DLL", false);
        initialized.store(true, std::memory_order_relaxed);
    }
    sockDesc = ::socket(family, type | SOCK_CLOEXEC, protocol);
    if (sockDesc < 0) throwSys("Socket creation failed (socket())");
}

Socket::~Socket() {
    ::close(sockDesc);
    sockDesc = -1;
}

std::string Socket::getLocalAddress() {
    return dottedDecimal(
        queryName(getsockname, sockDesc, "Fetch of local address failed (getsockname())").sin_addr);
}

unsigned short Socket::getLocalPort() {
    return ntohs(
        queryName(getsockname, sockDesc, "Fetch of local port failed (getsockname())").sin_port);
}

void Socket::setLocalPort(unsigned short localPort) {
    sockaddr_in localAddr;
    std::memset(&localAddr, 0, sizeof localAddr);
    localAddr.sin_family = AF_INET;
    // INADDR_ANY binds the port on every local IPv4 address.
    localAddr.sin_addr.s_addr = htonl(INADDR_ANY);
    localAddr.sin_port = htons(localPort);
    if (bind(sockDesc, asSockaddr(localAddr), ADDR_LEN) < 0) {
        throwSys("Set of local port failed (bind())");
    }
}

void Socket::setLocalAddressAndPort(const std::string& localAddress, unsigned short localPort) {
    sockaddr_in localAddr;
    fillAddr(localAddress, localPort, localAddr);
    if (bind(sockDesc, asSockaddr(localAddr), ADDR_LEN) < 0) {
        throwSys("Set of local address and port failed (bind())");
    }
}

unsigned short Socket::resolveService(const std::string& service, const std::string& protocol) {
    servent entry;
    servent* found = nullptr;
    char buf[1024];
    // The reentrant lookup fills `entry` from `buf`. `found` stays null when the service is
    // unknown, and only then is the text read as a number.
    if (getservbyname_r(service.c_str(), protocol.c_str(), &entry, buf, sizeof buf, &found) == 0 &&
        found != nullptr) {
        return ntohs(static_cast<uint16_t>(found->s_port));
    }
    // As atoi reads it, then the low 16 bits: "70000" -> 4464, "-1" -> 65535.
    return atoiPort(service.c_str());
}

// ---- CommunicatingSocket -----------------------------------------------------------------

CommunicatingSocket::CommunicatingSocket(int type, int protocol) : Socket(type, protocol) {}

CommunicatingSocket::CommunicatingSocket(int newConnSD) : Socket(newConnSD) {}

void CommunicatingSocket::connect(const std::string& foreignAddress, unsigned short foreignPort) {
    sockaddr_in destAddr;
    fillAddr(foreignAddress, foreignPort, destAddr);
    // The destination comes from fillAddr as an IPv4 record, so only IPv4 peers are reachable this
    // way.
    if (::connect(sockDesc, asSockaddr(destAddr), ADDR_LEN) < 0) {
        throwSys("Connect failed (connect())");
    }
}

void CommunicatingSocket::send(const void* buffer, int bufferLen) {
    // MSG_NOSIGNAL: a stream whose peer is gone fails with EPIPE instead of killing the
    // process with SIGPIPE.
    if (bufferLen < 0) {
        errno = EINVAL;
        throwSys("Send failed (send())");
    }
    if (::send(sockDesc, buffer, byteCount(bufferLen), MSG_NOSIGNAL) < 0) {
        throwSys("Send failed (send())");
    }
}

int CommunicatingSocket::recv(void* buffer, int bufferLen) {
    if (bufferLen < 0) {
        errno = EINVAL;
        throwSys("Received failed (recv())");
    }
    // On a stream, 0 means the peer closed its side; only a failed call throws.
    const ssize_t rtn = ::recv(sockDesc, buffer, byteCount(bufferLen), 0);
    if (rtn < 0) throwSys("Received failed (recv())");
    return static_cast<int>(rtn);
}

std::string CommunicatingSocket::getForeignAddress() {
    return dottedDecimal(
        queryName(getpeername, sockDesc, "Fetch of foreign address failed (getpeername())")
            .sin_addr);
}

unsigned short CommunicatingSocket::getForeignPort() {
    return ntohs(
        queryName(getpeername, sockDesc, "Fetch of foreign port failed (getpeername())").sin_port);
}

// ---- TCPSocket ---------------------------------------------------------------------------

TCPSocket::TCPSocket() : CommunicatingSocket(SOCK_STREAM, IPPROTO_TCP) {}

// A throw from connect unwinds the base, which closes the new descriptor.
TCPSocket::TCPSocket(const std::string& foreignAddress, unsigned short foreignPort)
    : CommunicatingSocket(SOCK_STREAM, IPPROTO_TCP) {
    connect(foreignAddress, foreignPort);
}

TCPSocket::TCPSocket(int newConnSD) : CommunicatingSocket(newConnSD) {}

// ---- TCPServerSocket ---------------------------------------------------------------------

TCPServerSocket::TCPServerSocket(unsigned short localPort, int queueLen)
    : Socket(SOCK_STREAM, IPPROTO_TCP) {
    // bind must come before listen, because listening on an unbound socket would give it an
    // ephemeral port.
    setLocalPort(localPort);
    setListen(queueLen);
}

TCPServerSocket::TCPServerSocket(const std::string& localAddress, unsigned short localPort,
                                 int queueLen)
    : Socket(SOCK_STREAM, IPPROTO_TCP) {
    setLocalAddressAndPort(localAddress, localPort);
    setListen(queueLen);
}

TCPSocket* TCPServerSocket::accept() {
    // The peer address is not collected here; getForeignAddress can ask for it later.
    const int newConnSD = ::accept4(sockDesc, nullptr, nullptr, SOCK_CLOEXEC);
    if (newConnSD < 0) throwSys("Accept failed (accept())");
    // The new TCPSocket is heap-allocated and owned by the caller, who must delete it to close the
    // connection.
    return new TCPSocket(newConnSD);
}

void TCPServerSocket::setListen(int queueLen) {
    if (listen(sockDesc, queueLen) < 0) throwSys("Set listening socket failed (listen())");
}

// ---- UDPSocket ---------------------------------------------------------------------------

UDPSocket::UDPSocket() : CommunicatingSocket(SOCK_DGRAM, IPPROTO_UDP) {
    setBroadcast();
}

UDPSocket::UDPSocket(unsigned short localPort) : CommunicatingSocket(SOCK_DGRAM, IPPROTO_UDP) {
    setLocalPort(localPort);
    setBroadcast();
}

UDPSocket::UDPSocket(unsigned short localPort, int receiveBufferBytes)
    : CommunicatingSocket(SOCK_DGRAM, IPPROTO_UDP) {
    // The buffer is sized before bind, so it already has its size when the first datagram can
    // arrive. A refused size is ignored and the default stays.
    receiveBufferSize(sockDesc, receiveBufferBytes);
    setLocalPort(localPort);
    setBroadcast();
}

// An adopted socket is left exactly as handed, with no bind and no broadcast option.
UDPSocket::UDPSocket(AdoptedDescriptor adopted) : CommunicatingSocket(adopted.fd) {}

UDPSocket::UDPSocket(const std::string& localAddress, unsigned short localPort)
    : CommunicatingSocket(SOCK_DGRAM, IPPROTO_UDP) {
    setLocalAddressAndPort(localAddress, localPort);
    setBroadcast();
}

void UDPSocket::setBroadcast() {
    // Refused permission is no failure: the socket works without broadcast.
    int broadcastPermission = 1;
    setsockopt(sockDesc, SOL_SOCKET, SO_BROADCAST, &broadcastPermission,
               sizeof broadcastPermission);
}

void UDPSocket::disconnect() {
    sockaddr_in nullAddr;
    std::memset(&nullAddr, 0, sizeof nullAddr);
    nullAddr.sin_family = AF_UNSPEC;
    // An address of family AF_UNSPEC dissolves the association set by connect. EAFNOSUPPORT from
    // this call is not counted as a failure.
    if (::connect(sockDesc, asSockaddr(nullAddr), ADDR_LEN) < 0 && errno != EAFNOSUPPORT) {
        throwSys("Disconnect failed (connect())");
    }
}

void UDPSocket::sendTo(const void* buffer, int bufferLen, const std::string& foreignAddress,
                       unsigned short foreignPort) {
    sockaddr_in destAddr;
    fillAddr(foreignAddress, foreignPort, destAddr);
    if (bufferLen < 0) {
        errno = EINVAL;
        throwSys("Send failed (sendto())");
    }
    const ssize_t sent = ::sendto(sockDesc, buffer, byteCount(bufferLen), MSG_NOSIGNAL,
                                  asSockaddr(destAddr), ADDR_LEN);
    // A partial send is treated like a failed one: anything other than the full length throws.
    if (sent != bufferLen) throwSys("Send failed (sendto())");
}

int UDPSocket::recvFrom(void* buffer, int bufferLen, std::string& sourceAddress,
                        unsigned short& sourcePort) {
    sockaddr_in clntAddr;
    socklen_t addrLen = ADDR_LEN;
    ssize_t rtn;
    if (bufferLen < 0) {
        errno = EINVAL;
        rtn = -1;
    } else {
        // The kernel fills clntAddr only on success, which is why the failure branch clears the
        // outputs instead of reading it.
        rtn = ::recvfrom(sockDesc, buffer, byteCount(bufferLen), 0, asSockaddr(clntAddr), &addrLen);
    }
    if (rtn < 0) {
        // The sender record is not filled on a failed receive; keep errno for the caller.
        const int err = errno;
        sourceAddress.clear();
        sourcePort = 0;
        errno = err;
        return static_cast<int>(rtn);
    }
    sourceAddress = dottedDecimal(clntAddr.sin_addr);
    sourcePort = ntohs(clntAddr.sin_port);
    return static_cast<int>(rtn);
}

void UDPSocket::setMulticastTTL(unsigned char multicastTTL) {
    // IP_MULTICAST_TTL is passed a single byte here, the size of multicastTTL.
    if (setsockopt(sockDesc, IPPROTO_IP, IP_MULTICAST_TTL, &multicastTTL, 1) < 0) {
        throwSys("Multicast TTL set failed (setsockopt())");
    }
}

namespace {
ip_mreq groupRequest(const std::string& multicastGroup) {
    ip_mreq multicastRequest;
    std::memset(&multicastRequest, 0, sizeof multicastRequest);
    // No lookup: anything not dotted-decimal becomes INADDR_NONE and the kernel refuses it.
    multicastRequest.imr_multiaddr.s_addr = inet_addr(multicastGroup.c_str());
    // INADDR_ANY lets the kernel pick the interface for the membership.
    multicastRequest.imr_interface.s_addr = htonl(INADDR_ANY);
    return multicastRequest;
}
}  // namespace

void UDPSocket::joinGroup(const std::string& multicastGroup) {
    const ip_mreq multicastRequest = groupRequest(multicastGroup);
    if (setsockopt(sockDesc, IPPROTO_IP, IP_ADD_MEMBERSHIP, &multicastRequest,
                   sizeof multicastRequest) < 0) {
        throwSys("Multicast group join failed (setsockopt())");
    }
}

void UDPSocket::leaveGroup(const std::string& multicastGroup) {
    const ip_mreq multicastRequest = groupRequest(multicastGroup);
    if (setsockopt(sockDesc, IPPROTO_IP, IP_DROP_MEMBERSHIP, &multicastRequest,
                   sizeof multicastRequest) < 0) {
        throwSys("Multicast group leave failed (setsockopt())");
    }
}

int UDPSocket::setReceiveBufferSize(int bytes) {
    return receiveBufferSize(sockDesc, bytes);
}

void UDPSocket::setReceiveTimeout(int milliseconds) {
    // Worked: 1500 ms gives 1 s and 500000 µs. A negative value becomes 0, which for SO_RCVTIMEO
    // means no timeout at all, so the receive blocks.
    if (milliseconds < 0) milliseconds = 0;
    timeval timeout;
    timeout.tv_sec = milliseconds / 1000;
    timeout.tv_usec = static_cast<suseconds_t>((milliseconds % 1000) * 1000);
    setsockopt(sockDesc, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
}

int UDPSocket::recvBatch(struct mmsghdr* msgs, unsigned int count, int flags) {
    // With a null timeout, the socket's blocking mode and SO_RCVTIMEO decide how long recvmmsg
    // waits. It returns the number of messages filled, or -1 with errno.
    return ::recvmmsg(sockDesc, msgs, count, flags, nullptr);
}

namespace {
// The kernel's own count of datagrams it dropped for a socket, the "drops" column of
// /proc/net/udp (and udp6).
long socketDrops(int fd) {
    uint32_t meminfo[SK_MEMINFO_VARS] = {};
    socklen_t len = sizeof meminfo;
    // A failed option, or a record too short to hold the drop counter, yields -1, which callers
    // can tell apart from a real count of 0.
    if (getsockopt(fd, SOL_SOCKET, SO_MEMINFO, meminfo, &len) < 0 ||
        len < (SK_MEMINFO_DROPS + 1) * sizeof meminfo[0])
        return -1;
    return static_cast<long>(meminfo[SK_MEMINFO_DROPS]);
}
}  // namespace

long UDPSocket::droppedDatagrams() const {
    return socketDrops(sockDesc);
}

long UDP6Socket::droppedDatagrams() const {
    return socketDrops(sockDesc);
}

// ---- IPv6 and the event loop's listening sockets ------------------------------------------

namespace {
// Binds `fd` to `localPort` on every local address of its family: in6addr_any, IPv6 only.
void bindAnyIpv6(int fd, unsigned short localPort) {
    int on = 1;
    // IPV6_V6ONLY has to be set before bind; with it, an IPv4 socket can bind the same port beside
    // this one.
    setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
    sockaddr_in6 localAddr;
    std::memset(&localAddr, 0, sizeof localAddr);
    localAddr.sin6_family = AF_INET6;
    localAddr.sin6_addr = in6addr_any;
    localAddr.sin6_port = htons(localPort);
    if (bind(fd, reinterpret_cast<sockaddr*>(&localAddr), sizeof localAddr) < 0)
        throwSys("Set of local port failed (bind())");
}
}  // namespace

UDP6Socket::UDP6Socket(unsigned short localPort) : Socket(AF_INET6, SOCK_DGRAM, IPPROTO_UDP) {
    bindAnyIpv6(sockDesc, localPort);
}

UDP6Socket::UDP6Socket(unsigned short localPort, int receiveBufferBytes)
    : Socket(AF_INET6, SOCK_DGRAM, IPPROTO_UDP) {
    // The buffer is sized before bindAnyIpv6 for the same reason as in UDPSocket.
    receiveBufferSize(sockDesc, receiveBufferBytes);
    bindAnyIpv6(sockDesc, localPort);
}

// Like UDPSocket's adopting constructor, this keeps the handed socket's options and binding as
// they are.
UDP6Socket::UDP6Socket(AdoptedDescriptor adopted) : Socket(adopted.fd) {}

int UDP6Socket::setReceiveBufferSize(int bytes) {
    return receiveBufferSize(sockDesc, bytes);
}

int UDP6Socket::recvBatch(struct mmsghdr* msgs, unsigned int count, int flags) {
    return ::recvmmsg(sockDesc, msgs, count, flags, nullptr);
}

TCPListenSocket::TCPListenSocket(bool ipv6, unsigned short localPort, int queueLen)
    : Socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_NONBLOCK, IPPROTO_TCP) {
    // SO_REUSEADDR lets a restarted server bind the port while connections from the previous run
    // still linger in TIME_WAIT.
    int on = 1;
    setsockopt(sockDesc, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (ipv6)
        bindAnyIpv6(sockDesc, localPort);
    else
        setLocalPort(localPort);
    if (listen(sockDesc, queueLen) < 0) throwSys("Set listening socket failed (listen())");
}

TCPListenSocket::TCPListenSocket(AdoptedDescriptor adopted) : Socket(adopted.fd) {}

int TCPListenSocket::acceptConnection(struct sockaddr_storage& peer) {
    // The socket is non-blocking, so when nothing is pending this returns -1 with EAGAIN or
    // EWOULDBLOCK instead of waiting. The accepted socket is also non-blocking and close-on-exec,
    // and `peer` receives its address.
    socklen_t length = sizeof peer;
    return ::accept4(sockDesc, reinterpret_cast<sockaddr*>(&peer), &length,
                     SOCK_NONBLOCK | SOCK_CLOEXEC);
}
