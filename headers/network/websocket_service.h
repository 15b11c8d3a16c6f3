#pragma once
// WebSocketService: a peer connection over one WebSocket.
//
// Text frames carry short base64 (URL-safe, unpadded):
//   key frame     the 32-byte connection public key, in plain; both ends send
//                 it first, as soon as the socket is connected (any other
//                 length is refused as an incorrect public key)
//   handshake     the encrypted JSON handshake, sent on taking the peer's key
//   error notice  the encrypted text "Error <n>", sent before closing
// Binary frames carry one encrypted envelope and are sent only once the
// connection is active. Binary frames that arrive before activation are kept
// (bounded) and handled right after it, before any later frame.
//
// Outgoing envelopes wait plain in three priority queues and are encrypted
// when written; writing pauses while 10 MiB or more sit unsent in the socket
// and resumes as it drains.
//
// Threads: the object and its socket live on the main thread, where every
// slot runs. send_message may be called from any thread: it appends under the
// queue lock and asks for dequeuing through a queued signal.

#include <deque>

#include <QAbstractSocket>
#include <QByteArray>
#include <QPointer>
#include <QTimer>
#include <QWebSocket>

#include "network/isocket_service.h"

class WebSocketService : public SocketService {
    Q_OBJECT

public:
    // Unsent bytes at which writing pauses; also the bound of the early frames.
    static constexpr qint64 kMaxUnsentBytes = 10485760;
    // Envelopes waiting in the queues at most; a peer that lets more pile up
    // is not reading and is closed. One envelope larger than this on its own
    // (a big sections answer) is queued beside them, not counted.
    static constexpr qint64 kMaxQueuedBytes = 64 * 1048576;
    // An accepted or opened connection that is not active this long after
    // it was made is closed (30 s; tests shorten it).
    static int handshake_timeout_ms();
    static void set_handshake_timeout_ms(int milliseconds);
    // The largest message (and single frame) taken from an active peer. The
    // largest honest message is a compressed sections answer, whose plain
    // form the ledger refuses above 256 MiB; zlib output exceeds its input
    // by well under 1%, and the envelope, signature and box add a few
    // hundred bytes. A quarter on top leaves room for all of that, and
    // anything larger could only be refused after reading it. Below
    // Qt's default of about 2 GiB, a peer cannot make the node buffer
    // gigabytes for one message.
    static constexpr quint64 kMaxIncomingBytes = 320ull * 1048576;
    // Before activation nothing legitimate is large (a key, a handshake
    // and early frames that may not pass kMaxUnsentBytes together), so a
    // peer that has not completed its handshake gets the smaller bound.
    static constexpr quint64 kMaxIncomingBytesBeforeActivation = kMaxUnsentBytes;
    // Both bounds at once (tests lower them); 0 restores the defaults.
    static void set_incoming_limits(quint64 before_activation, quint64 active);

    // socket: the accepted WebSocket of an incoming connection (taken over),
    // or null for an outgoing one. constant: eviction never picks it.
    // dedicated: socket mode 1.
    WebSocketService(QWebSocket* socket, HalvoryNode* node, QObject* parent, bool constant, bool dedicated);
    ~WebSocketService() override;

    QString protocol_string() const override { return QStringLiteral("WebSocket"); }
    Network::Protocol protocol() const override { return Network::Protocol::WebSocket; }
    bool is_active() const override;
    quint16 port() const override;
    quint16 server_port() const override;
    void flush() override;
    void send_message(const QByteArray& frame, SocketService::Priority priority) override;
    bool is_outgoing() const override { return outgoing_; }

    // Opens an outgoing connection to ws://host:port.
    void open(const QString& host, quint16 port);

    QWebSocket* socket() const { return socket_; }
    bool canSendMore() const;
    // Binary frames waiting for activation.
    size_t early_frame_count();

    bool operator==(const WebSocketService& other) const { return socket_ == other.socket_; }

    // "ws://host:port", with an IPv6 host in brackets.
    static QUrl peer_url(const QString& host, quint16 port);

public Q_SLOTS:
    void closeSocket() override;

private Q_SLOTS:
    void onTextMessage(const QString& text);
    void onBinaryMessage(const QByteArray& frame);
    void onConnected();
    void onSocketError(QAbstractSocket::SocketError socketError);
    void sendMessageInternalSlot(const QByteArray& envelope);
    void tryDequeueMessage();

Q_SIGNALS:
    void sendMessageInternal(QByteArray envelope);
    void needToTryDequeue();
    void closeSocketSig();

private:
    void connections();
    void send_public_key();
    void handshake();
    void processCachedMessages();
    // Posts one dequeue unless one is posted already (any thread).
    void request_dequeue();
    // Takes the next envelope, highest priority first; false when none waits.
    bool take_envelope(QByteArray& envelope);
    void processMessage(const QByteArray& frame);
    void onError(Network::SocketServiceError code);
    void onPingTimer();
    void armHandshakeTimeout();
    // Applies the incoming size bound of the connection's state to its socket.
    void apply_incoming_limit();
    bool socket_ready() const;
    // The peer's address without the IPv4-mapped prefix.
    static QString clean_address(const QHostAddress& address);

    QWebSocket* socket_ = nullptr;
    QTimer* ping_timer_ = nullptr;
    QTimer* handshake_timer_ = nullptr;
    int missed_pongs_ = 0;
    bool outgoing_ = false;
    bool socket_error_seen_ = false;
    // Binary frames before activation, still encrypted; under the queue lock.
    std::deque<QByteArray> early_frames_;
    qint64 early_bytes_ = 0;
};
