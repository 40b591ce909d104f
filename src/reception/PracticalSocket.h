// A small class layer over IPv4 BSD sockets: one exception type, a base that owns the
// descriptor, a datagram socket and the stream pair (connecting socket, listening socket).
// Addresses travel as dotted-decimal text or host names, ports as host-order numbers.
#pragma once

#include <exception>
#include <string>

struct mmsghdr;
struct sockaddr_storage;

// A descriptor that is already bound (a service manager handed it over): a socket object
// given one owns it from then on and binds nothing.
struct AdoptedDescriptor {
    int fd;
};

// Every failure of the layer. what() is the fixed text of the failed operation, plus
// ": " and the system's error text when a system call failed:
//   "Set of local port failed (bind()): Address already in use"
class SocketException : public std::exception {
  public:
    // inclSysMsg appends ": " + the text of the current errno, so build it right after
    // the failing call.
    SocketException(const std::string& message, bool inclSysMsg) noexcept;
    ~SocketException() noexcept override;
    const char* what() const noexcept override;

  private:
    std::string userMessage;
};

// Owns one descriptor from the end of its constructor to its destructor.
class Socket {
  public:
    ~Socket();

    std::string getLocalAddress();
    unsigned short getLocalPort();
    void setLocalPort(unsigned short localPort);  // bind to every local interface
    void setLocalAddressAndPort(const std::string& localAddress, unsigned short localPort);

    // Service name to port: "echo"/"udp" -> 7; a number is taken as it is, cut to 16 bits
    // ("70000" -> 4464); anything else -> 0.
    static unsigned short resolveService(const std::string& service, const std::string& protocol);

  protected:
    Socket(int type, int protocol);
    explicit Socket(int sockDesc);
    // A socket of another family (AF_INET6), with the same start-up and failure as above.
    Socket(int family, int type, int protocol);

    int sockDesc;

  private:
    Socket(const Socket& sock) = delete;
    Socket& operator=(const Socket& sock) = delete;
};

// A socket with a peer: a connected stream, or a datagram socket with a default peer.
class CommunicatingSocket : public Socket {
  public:
    void connect(const std::string& foreignAddress, unsigned short foreignPort);
    // One send call; a short count is accepted and the rest is not resent.
    void send(const void* buffer, int bufferLen);
    // One receive call; 0 when a stream peer has closed its side.
    int recv(void* buffer, int bufferLen);
    std::string getForeignAddress();
    unsigned short getForeignPort();

  protected:
    CommunicatingSocket(int type, int protocol);
    explicit CommunicatingSocket(int newConnSD);
};

class TCPSocket : public CommunicatingSocket {
  public:
    TCPSocket();
    TCPSocket(const std::string& foreignAddress, unsigned short foreignPort);

  private:
    friend class TCPServerSocket;
    explicit TCPSocket(int newConnSD);
};

class TCPServerSocket : public Socket {
  public:
    TCPServerSocket(unsigned short localPort, int queueLen);
    TCPServerSocket(const std::string& localAddress, unsigned short localPort, int queueLen);

    // Blocks for the next connection; the caller owns (and deletes) the result.
    TCPSocket* accept();

  private:
    void setListen(int queueLen);
};

class UDPSocket : public CommunicatingSocket {
  public:
    UDPSocket();
    explicit UDPSocket(unsigned short localPort);
    // As UDPSocket(localPort), with the kernel receive buffer of setReceiveBufferSize asked
    // for before the bind: a burst that comes the moment the port is open finds it in place.
    UDPSocket(unsigned short localPort, int receiveBufferBytes);
    explicit UDPSocket(AdoptedDescriptor adopted);
    UDPSocket(const std::string& localAddress, unsigned short localPort);

    // Removes the default peer set by connect.
    void disconnect();
    // Resolves foreignAddress on every call; a short send is a failure.
    void sendTo(const void* buffer, int bufferLen, const std::string& foreignAddress,
                unsigned short foreignPort);
    // Never throws. Returns the receive's result: bytes placed (at most bufferLen, no
    // terminating zero), or negative with errno set, sourceAddress "" and sourcePort 0.
    int recvFrom(void* buffer, int bufferLen, std::string& sourceAddress,
                 unsigned short& sourcePort);

    void setMulticastTTL(unsigned char multicastTTL);
    void joinGroup(const std::string& multicastGroup);   // dotted-decimal only, no lookup
    void leaveGroup(const std::string& multicastGroup);  // likewise

    // For the server's receiver; none of these throws.
    // Asks for a kernel receive buffer of `bytes` (forced past the limit where allowed);
    // returns the size the kernel then reports (Linux doubles the request), or -1.
    int setReceiveBufferSize(int bytes);
    // A blocking receive gives up after this long: -1 with errno EAGAIN. 0 waits forever.
    void setReceiveTimeout(int milliseconds);
    // recvmmsg over the caller's prepared array; result and errno unchanged.
    int recvBatch(struct mmsghdr* msgs, unsigned int count, int flags);
    // Datagrams the kernel has dropped on this socket so far (its receive buffer was full),
    // or -1 when the kernel does not say. One system call: not for the per-message path.
    long droppedDatagrams() const;
    int getDescriptor() const { return sockDesc; }

  private:
    void setBroadcast();
};

// ---- Beside the IPv4 layer: what the server's receivers need for IPv6 and for streams read
// in an event loop. An IPv6 socket here takes IPv6 only (IPV6_V6ONLY), so it shares its port
// number with the IPv4 socket of the same kind, which stays as the layer above makes it.

// An IPv6 datagram socket bound to `localPort` on every local IPv6 address; failures as
// UDPSocket(localPort).
class UDP6Socket : public Socket {
  public:
    explicit UDP6Socket(unsigned short localPort);
    UDP6Socket(unsigned short localPort, int receiveBufferBytes);  // as UDPSocket's
    explicit UDP6Socket(AdoptedDescriptor adopted);
    // As UDPSocket's.
    int setReceiveBufferSize(int bytes);
    int recvBatch(struct mmsghdr* msgs, unsigned int count, int flags);
    long droppedDatagrams() const;
    int getDescriptor() const { return sockDesc; }
};

// A listening stream socket for an event loop, IPv4 or IPv6, bound to `localPort` on every
// local address of its family, non-blocking. It binds with SO_REUSEADDR, so that a restart
// binds at once while connections of the run before linger in TIME_WAIT. Failures as
// TCPServerSocket(localPort, queueLen).
class TCPListenSocket : public Socket {
  public:
    TCPListenSocket(bool ipv6, unsigned short localPort, int queueLen);
    // A listening socket handed over; it must already be non-blocking.
    explicit TCPListenSocket(AdoptedDescriptor adopted);
    // The next pending connection, non-blocking and close-on-exec, with its peer's address;
    // -1 with errno (EAGAIN: none pending). Never throws.
    int acceptConnection(struct sockaddr_storage& peer);
    int getDescriptor() const { return sockDesc; }
};
