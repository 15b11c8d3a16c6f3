/*
 * Runs one encrypted peer connection over a QWebSocket, from the key exchange to the close. Each
 * side first sends its public key as base64 text, then a prepared handshake message; once that is
 * accepted, binary frames carry the traffic. Frames that arrive earlier wait in early_frames_.
 * Outgoing envelopes go through three priority queues guarded by queue_mutex_, and
 * tryDequeueMessage writes them on the object's own thread as fast as the socket drains. The error
 * signal leads through onError to closeSocket, which discards whatever is still queued and
 * announces the disconnection once.
 */
#include "network/websocket_service.h"

#include <QMetaEnum>
#include <QMutexLocker>
#include <QThread>
#include <QUrl>
#include <QWebSocketProtocol>

#include "network/network_manager.h"
#include "utils/base64.h"
#include "utils/json_convert.h"
#include "utils/logger.h"

namespace {

constexpr quint16 kDefaultServerPort = 17593;
// Shared by all connections and changed through the static setters. A new timeout applies to
// timers armed afterwards, and new limits to a connection when it next runs apply_incoming_limit.
std::atomic<int> handshake_timeout{30000};
std::atomic<quint64> incoming_before_activation{WebSocketService::kMaxIncomingBytesBeforeActivation};
std::atomic<quint64> incoming_active{WebSocketService::kMaxIncomingBytes};

// "SocketError::Name" for the socket errors 0 to 22, "SocketError::" for any
// other value (the unknown error among them).
std::string socket_error_text(QAbstractSocket::SocketError error) {
    std::string text = "SocketError::";
    const int value = static_cast<int>(error);
    if (value >= 0 && value <= 22) {
        const char* key = QMetaEnum::fromType<QAbstractSocket::SocketError>().valueToKey(value);
        if (key != nullptr) text += key;
    }
    return text;
}

// The code of an error notice: exactly "Error " and a decimal number that
// fits a 32-bit value. Anything else is no notice.
std::optional<int32_t> read_error_notice(const QByteArray& text) {
    // At most ten digits are let through, so the sum below cannot overflow 64 bits: "Error
    // 9999999999" is computed correctly and then refused for exceeding INT32_MAX, while "Error 12"
    // gives 12.
    static const QByteArray prefix("Error ");
    if (!text.startsWith(prefix) || text.size() == prefix.size() || text.size() > prefix.size() + 10) {
        return std::nullopt;
    }
    int64_t value = 0;
    for (qsizetype i = prefix.size(); i < text.size(); ++i) {
        const char c = text[i];
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + (c - '0');
    }
    if (value > INT32_MAX) return std::nullopt;
    return static_cast<int32_t>(value);
}

QByteArray head_of(const QByteArray& bytes, qsizetype count) {
    return bytes.size() <= count ? bytes : bytes.left(count);
}

}  // namespace

// A given socket is an accepted connection that is already open, so address, timeout and key are
// handled right here. Without one, a socket is created but stays idle until open is called;
// onConnected then does the same work.
WebSocketService::WebSocketService(QWebSocket* socket, HalvoryNode* node, QObject* parent, bool constant,
                                   bool dedicated)
    : SocketService(node, parent), outgoing_(socket == nullptr) {
    set_constant(constant);
    if (dedicated) set_socket_mode(SocketMode::Dedicated);

    // Queued, so that a signal emitted on another thread is handled on the thread of this object,
    // the only one that may touch the socket.
    connect(this, &WebSocketService::sendMessageInternal, this, &WebSocketService::sendMessageInternalSlot,
            Qt::QueuedConnection);
    connect(this, &WebSocketService::needToTryDequeue, this, &WebSocketService::tryDequeueMessage,
            Qt::QueuedConnection);
    // The own error handler runs before anybody else hears of the error, and
    // is in place before the first frame goes out.
    connect(this, &SocketService::error, this,
            [this](Network::SocketServiceError code, const QString&, const std::string&, const std::string&) {
                onError(code);
            },
            Qt::DirectConnection);
    // A close with a code is turned into an error, so it takes the same path: notice to the peer
    // first, then closeSocket.
    connect(this, &SocketService::close, this,
            [this](Network::SocketServiceError code) {
                Q_EMIT error(code, QString(), ip_text(), identifier_text());
            },
            Qt::DirectConnection);
    connect(this, &WebSocketService::closeSocketSig, this, &WebSocketService::closeSocket, Qt::DirectConnection);

    ping_timer_ = new QTimer(this);
    connect(ping_timer_, &QTimer::timeout, this, &WebSocketService::onPingTimer);

    if (socket != nullptr) {
        stamp_now();
        socket_ = socket;
        socket_->setParent(this);
        apply_incoming_limit();
        connect(socket_, &QWebSocket::pong, this, [this](quint64, const QByteArray&) { missed_pongs_ = 0; });
        set_ip(clean_address(socket_->peerAddress()));
        set_peer_port(socket_->peerPort());
        LOG_UNTAGGED("[WS] New service: {}", ip());
        // The handlers are connected before the key is sent, so an answer cannot arrive unheard.
        connections();
        armHandshakeTimeout();
        send_public_key();
    } else {
        socket_ = new QWebSocket(QStringLiteral("Halvory"), QWebSocketProtocol::Version13, this);
        apply_incoming_limit();
        connect(socket_, &QWebSocket::pong, this, [this](quint64, const QByteArray&) { missed_pongs_ = 0; });
        LOG_UNTAGGED("[WS] Create new ws");
    }
}

// closeSocket may already have run. A second run finds null pointers and disconnect_announced_
// set, so it neither closes nor announces twice.
WebSocketService::~WebSocketService() {
    closeSocket();
    LOG_UNTAGGED("[WS] I'm socket, i'm death: {}", ip());
}

int WebSocketService::handshake_timeout_ms() { return handshake_timeout.load(); }
void WebSocketService::set_handshake_timeout_ms(int milliseconds) { handshake_timeout.store(milliseconds); }

// Zero restores the built-in bound for that phase and does not mean "no limit".
void WebSocketService::set_incoming_limits(quint64 before_activation, quint64 active) {
    incoming_before_activation.store(before_activation != 0 ? before_activation : kMaxIncomingBytesBeforeActivation);
    incoming_active.store(active != 0 ? active : kMaxIncomingBytes);
}

// The bound depends on active_, so this has to run again after activation; otherwise the
// connection would keep the bound meant for peers that have not completed the handshake.
void WebSocketService::apply_incoming_limit() {
    if (socket_ == nullptr) return;
    // A message or frame above the bound makes the socket close with "too
    // much data"; the connection then ends through its disconnection.
    const quint64 limit = active_.load(std::memory_order_acquire) ? incoming_active.load()
                                                                  : incoming_before_activation.load();
    socket_->setMaxAllowedIncomingMessageSize(limit);
    socket_->setMaxAllowedIncomingFrameSize(limit);
}

QString WebSocketService::clean_address(const QHostAddress& address) {
    QString text = address.toString();
    // Removes the 7-character prefix of an IPv4 address mapped into IPv6, so the same peer has the
    // same text whichever kind of socket accepted it.
    if (text.startsWith(QStringLiteral("::ffff:"))) text.remove(0, 7);
    return text;
}

// The parts are set one by one instead of joined as text, so QUrl puts the brackets round an IPv6
// host.
QUrl WebSocketService::peer_url(const QString& host, quint16 port) {
    QUrl url;
    url.setScheme(QStringLiteral("ws"));
    url.setHost(host);
    url.setPort(port);
    return url;
}

bool WebSocketService::is_active() const { return active_.load(std::memory_order_acquire) && !is_closed(); }

quint16 WebSocketService::server_port() const {
    NetworkManager* network = manager();
    return network != nullptr ? network->server_port() : kDefaultServerPort;
}

// Gives the peer's port unless that equals the server port of this node, in which case the local
// port is returned. With server port 17593, a peer port of 17593 and a local port of 50000 give
// 50000, while a peer port of 50001 is returned as it is.
quint16 WebSocketService::port() const {
    if (socket_ == nullptr) return 0;
    return peer_port_ == server_port() ? socket_->localPort() : peer_port_;
}

bool WebSocketService::socket_ready() const {
    return socket_ != nullptr && socket_->isValid() && socket_->state() == QAbstractSocket::ConnectedState;
}

// The unsent bytes are measured before a frame is written, so the buffer can pass kMaxUnsentBytes
// by the size of one frame.
bool WebSocketService::canSendMore() const {
    return socket_ready() && !socket_error_seen_ && socket_->bytesToWrite() < kMaxUnsentBytes;
}

size_t WebSocketService::early_frame_count() {
    QMutexLocker lock(&queue_mutex_);
    return early_frames_.size();
}

void WebSocketService::flush() {
    if (!socket_ready() || !is_active()) return;
    // Envelopes still queued go first: a flush before a close (when the
    // event loop may no longer run the dequeue) must not lose them.
    QByteArray envelope;
    while (canSendMore() && take_envelope(envelope)) {
        if (!envelope.isEmpty()) sendMessageInternalSlot(envelope);
    }
    if (socket_->bytesToWrite() > 0) socket_->flush();
}

void WebSocketService::connections() {
    connect(socket_, &QWebSocket::connected, this, &WebSocketService::onConnected);
    // Queued like the messages: what the peer sent before it closed is
    // handled before the connection counts as closed.
    connect(socket_, &QWebSocket::disconnected, this, &WebSocketService::closeSocket, Qt::QueuedConnection);
    connect(socket_, &QWebSocket::textMessageReceived, this, &WebSocketService::onTextMessage, Qt::QueuedConnection);
    connect(socket_, &QWebSocket::binaryMessageReceived, this, &WebSocketService::onBinaryMessage,
            Qt::QueuedConnection);
    connect(socket_, QOverload<QAbstractSocket::SocketError>::of(&QWebSocket::error), this,
            &WebSocketService::onSocketError);
    // Restarts sending after tryDequeueMessage paused on a full buffer. While the pause lasts
    // send_message posts no dequeue, so without this connection the queued envelopes would stay
    // where they are.
    connect(socket_, &QWebSocket::bytesWritten, this, [this](qint64) {
        if (dequeue_paused_.load(std::memory_order_acquire)) request_dequeue();
    });
}

// Arms the timer once; later calls change nothing. For an outgoing connection it starts in open,
// so the time to connect counts towards the limit as well.
void WebSocketService::armHandshakeTimeout() {
    if (handshake_timer_ != nullptr) return;
    handshake_timer_ = new QTimer(this);
    handshake_timer_->setSingleShot(true);
    connect(handshake_timer_, &QTimer::timeout, this, [this] {
        if (is_closed() || active_.load(std::memory_order_acquire)) return;
        LOG_UNTAGGED("[WS] No handshake from {} in {} ms, closing", ip(), handshake_timeout_ms());
        closeSocket();
    });
    handshake_timer_->start(handshake_timeout_ms());
}

// Opening a socket that is already connected is treated as an error and closes the existing
// connection.
void WebSocketService::open(const QString& host, quint16 port) {
    if (socket_ == nullptr || is_closed()) return;
    if (socket_->isValid()) {
        LOG_CRITICAL("[WS] Already opened");
        closeSocket();
        return;
    }
    stamp_now();
    const QUrl url = peer_url(host, port);
    LOG_UNTAGGED("[WS] Open {}", url.toString());
    // Connected before the socket opens, so that no signal of the attempt is missed.
    connections();
    socket_->open(url);
    // The host stands in for the address until onConnected replaces it with the real one.
    set_ip(host);
    armHandshakeTimeout();
}

void WebSocketService::onConnected() {
    if (socket_ == nullptr) return;
    set_ip(clean_address(socket_->peerAddress()));
    set_peer_port(socket_->peerPort());
    send_public_key();
    LOG_UNTAGGED("[WS] New service: {} {}", ip(), port());
}

// The key goes out as plain base64 text, because nothing can be encrypted for the peer before the
// keys are exchanged.
void WebSocketService::send_public_key() {
    if (socket_ == nullptr) return;
    if (!socket_ready()) {
        closeSocket();
        return;
    }
    const auto& key = own_key_.public_key();
    const std::string text = Utils::to_base64(std::span<const uint8_t>(key.data(), key.size()));
    if (socket_->sendTextMessage(QString::fromStdString(text)) <= 0) {
        LOG_CRITICAL("[WS] Handshake send failed");
        raise(Network::SocketServiceError::IncorrectHandshake);
    }
}

// Runs as soon as the peer's key has arrived, on both sides of the connection. The message is sent
// as base64 text, which lets onTextMessage tell it from the binary traffic.
void WebSocketService::handshake() {
    const QByteArray frame = prepareSendMessage(generate_first_message());
    if (frame.isEmpty()) {
        raise(Network::SocketServiceError::IncorrectHandshake);
        return;
    }
    if (socket_ == nullptr) return;
    if (!socket_ready()) {
        closeSocket();
        return;
    }
    const std::string text = Utils::to_base64(std::string_view(frame.constData(), static_cast<size_t>(frame.size())));
    if (socket_->sendTextMessage(QString::fromStdString(text)) <= 0) {
        LOG_CRITICAL("[WS] Handshake send failed");
        raise(Network::SocketServiceError::IncorrectHandshake);
    }
}

// The meaning of a text frame depends on the state: until peer_key_received_ is set it is the bare
// key, afterwards a prepared message holding either an error notice or the handshake JSON.
void WebSocketService::onTextMessage(const QString& text) {
    missed_pongs_ = 0;
    if (text.isEmpty() || is_closed()) return;
    const QByteArray ascii = text.toUtf8();
    const auto decoded = Utils::from_base64(std::string_view(ascii.constData(), static_cast<size_t>(ascii.size())));

    if (!peer_key_received_) {
        // A key of another length would be padded or cut into a different
        // key, which no box with the peer could open.
        std::array<uint8_t, 32> key{};
        // Exactly 32 decoded bytes are accepted, which is 44 characters of base64.
        if (!decoded || decoded->size() != key.size()) {
            raise(Network::SocketServiceError::IncorrectPublicKey);
            return;
        }
        std::copy_n(decoded->begin(), key.size(), key.begin());
        set_peer_key(KeyPublic(key));
        handshake();
        return;
    }

    if (!decoded) {
        raise(Network::SocketServiceError::IncorrectFirstMessage);
        return;
    }
    const QByteArray plain = prepareReceiveMessage(QByteArray::fromStdString(*decoded));
    if (plain.isEmpty()) {
        LOG_UNTAGGED("[WS] Failed to decode message");
        raise(Network::SocketServiceError::IncorrectPublicKey);
        return;
    }

    // Checked before the JSON, which a notice is not. The connection closes without raise, as
    // onError would answer the notice with another one.
    if (const auto code = read_error_notice(plain)) {
        LOG_UNTAGGED("[WS] Error received (from ip: {}, id: {}): {}", ip(), identifier(),
                     error_text(static_cast<Network::SocketServiceError>(*code)));
        closeSocket();
        return;
    }

    auto message = Json::deserialize<SocketService::HandshakeMessage>(
        std::string_view(plain.constData(), static_cast<size_t>(plain.size())));
    if (!message) {
        LOG_UNTAGGED("[WS] Failed to parse handshake message: {}", message.error());
        raise(Network::SocketServiceError::IncorrectFirstMessage);
        return;
    }
    // The frames that came early are handled here in one go. Later ones are still queued in the
    // event loop, so the order in which the peer sent them is kept.
    if (check_first_message(*message)) {
        apply_incoming_limit();
        processCachedMessages();
    }
}

// Frames that arrive before activation are stored in order, up to kMaxUnsentBytes in total, and
// handed on by processCachedMessages.
void WebSocketService::onBinaryMessage(const QByteArray& frame) {
    missed_pongs_ = 0;
    if (is_closed()) return;
    if (is_active()) {
        processMessage(frame);
        return;
    }
    // The outcome is carried out of the locked block because closeSocket locks queue_mutex_ itself
    // and would deadlock if called inside it.
    size_t count = 0;
    bool over = false;
    {
        QMutexLocker lock(&queue_mutex_);
        if (early_bytes_ + frame.size() > kMaxUnsentBytes) {
            over = true;
        } else {
            early_frames_.push_back(frame);
            early_bytes_ += frame.size();
            count = early_frames_.size();
        }
    }
    if (over) {
        // A peer that sends this much before its handshake is not a peer.
        LOG_UNTAGGED("[WS] Too many messages before activation from {}, closing", ip());
        closeSocket();
        return;
    }
    LOG_UNTAGGED("[WS] Message cached until activation. Cache size: {}", count);
}

// Each frame is taken out under the lock but processed without it, since a bad frame can lead to
// closeSocket, which needs the same mutex. The closed state is checked again for every frame, and
// whatever is left then is dropped.
void WebSocketService::processCachedMessages() {
    while (!is_closed()) {
        QByteArray frame;
        {
            QMutexLocker lock(&queue_mutex_);
            if (early_frames_.empty()) break;
            frame = std::move(early_frames_.front());
            early_frames_.pop_front();
            early_bytes_ -= frame.size();
        }
        LOG_UNTAGGED("-------------------------------- processCachedMessages");
        processMessage(frame);
    }
    QMutexLocker lock(&queue_mutex_);
    early_frames_.clear();
    early_bytes_ = 0;
}

void WebSocketService::processMessage(const QByteArray& frame) {
    const std::string plain = open_frame(frame);
    if (plain.empty()) {
        LOG_CRITICAL("[WS] Message is empty after prepare");
        raise(Network::SocketServiceError::EmptyMessage);
        return;
    }
    if (NetworkManager* network = manager()) {
        network->messageReceived(plain, ip_text(), identifier_text());
    }
}

// Only queues the envelope; writing happens later in tryDequeueMessage. That allows calls from
// other threads, and is why closing is posted to the event loop instead of done here.
void WebSocketService::send_message(const QByteArray& frame, SocketService::Priority priority) {
    if (!is_active() || is_closed()) {
        LOG_UNTAGGED("[WS] Try to send without activation {}", head_of(frame, 35).toStdString());
        return;
    }
    if (frame.isEmpty()) {
        LOG_CRITICAL("[WS] Error send size");
        // The error closes the socket, which only its own thread may touch.
        if (QThread::currentThread() == thread()) {
            raise(Network::SocketServiceError::IncorrectMessage);
        } else {
            QMetaObject::invokeMethod(
                this, [this] { raise(Network::SocketServiceError::IncorrectMessage); }, Qt::QueuedConnection);
        }
        return;
    }
    {
        QMutexLocker lock(&queue_mutex_);
        // An envelope too large for the bound on its own is an honest big
        // answer: it waits beside the others, one at a time.
        const bool oversized = frame.size() > kMaxQueuedBytes;
        // The single oversized envelope is left out of the sum. With a bound of 100, an oversized
        // 300 and 50 in small ones waiting, 350 bytes are queued but 50 count: another 40 fits, 60
        // does not. A second oversized one is refused while the first still waits.
        const qint64 counted = queued_bytes_ - oversized_bytes_;
        if (oversized ? oversized_bytes_ > 0 : counted + frame.size() > kMaxQueuedBytes) {
            const qint64 waiting = queued_bytes_;
            lock.unlock();
            LOG_UNTAGGED("[WS] {} does not read: {} bytes waiting, closing", ip(), waiting);
            QMetaObject::invokeMethod(this, &WebSocketService::closeSocket, Qt::QueuedConnection);
            return;
        }
        switch (priority) {
            case Priority::High: high_queue_.push_back(frame); break;
            case Priority::Normal: normal_queue_.push_back(frame); break;
            case Priority::Low: low_queue_.push_back(frame); break;
            default: return;
        }
        queued_bytes_ += frame.size();
        if (oversized) oversized_bytes_ = frame.size();
    }
    // During a pause the bytesWritten handler posts the next dequeue, once the socket has room
    // again.
    if (!dequeue_paused_.load(std::memory_order_acquire)) request_dequeue();
}

// Only the caller that turns the flag from false to true posts the signal, so ten sends within one
// turn of the event loop cause a single dequeue.
void WebSocketService::request_dequeue() {
    // The envelope is queued before this: a dequeue that already started
    // cleared the flag first, so either it takes the envelope or a new one
    // is posted.
    if (!dequeue_requested_.exchange(true, std::memory_order_acq_rel)) Q_EMIT needToTryDequeue();
}

// Strict priority: a lower queue is served only while those above it are empty, and within a queue
// the oldest goes first. Returns false when all three are empty.
bool WebSocketService::take_envelope(QByteArray& envelope) {
    QMutexLocker lock(&queue_mutex_);
    for (auto* queue : {&high_queue_, &normal_queue_, &low_queue_}) {
        if (queue->empty()) continue;
        envelope = std::move(queue->front());
        queue->pop_front();
        queued_bytes_ -= envelope.size();
        // Since send_message admits one oversized envelope at a time, taking it out always brings
        // the count back to zero.
        if (envelope.size() > kMaxQueuedBytes) oversized_bytes_ = 0;
        return true;
    }
    return false;
}

void WebSocketService::tryDequeueMessage() {
    dequeue_requested_.store(false, std::memory_order_release);
    // Several envelopes per turn of the event loop, each written before the
    // socket is measured again for the next; past kDequeueBurst the rest
    // waits for the next turn, so other work is not held up.
    constexpr int kDequeueBurst = 64;
    for (int sent = 0; sent < kDequeueBurst; ++sent) {
        if (is_closed()) return;
        // Tested before an envelope is taken, so a full socket leaves it in its queue, in its
        // place.
        if (!canSendMore()) {
            dequeue_paused_.store(true, std::memory_order_release);
            return;
        }
        // Cleared before the queues are looked at. If the pause outlasted the last envelope, the
        // next send_message would post no dequeue of its own.
        dequeue_paused_.store(false, std::memory_order_release);
        QByteArray envelope;
        if (!take_envelope(envelope)) return;
        if (!envelope.isEmpty()) sendMessageInternalSlot(envelope);
    }
    // Reached only after a full burst: 150 waiting envelopes go out as 64, 64 and 22 in three
    // turns.
    request_dequeue();
}

// Envelopes are prepared only here, on their way out, so the queue bounds count their sizes before
// preparation. One that prepares to nothing is dropped without an error.
void WebSocketService::sendMessageInternalSlot(const QByteArray& envelope) {
    if (envelope.isEmpty() || is_closed()) return;
    const QByteArray frame = prepareSendMessage(envelope);
    if (frame.isEmpty()) return;
    if (!socket_ready() || !is_active()) return;
    if (socket_->sendBinaryMessage(frame) < 0) {
        LOG_CRITICAL("[WS] Failed to send message");
        raise(Network::SocketServiceError::CantSend);
    }
}

// Tells the peer why the connection ends, as the "Error " text that read_error_notice parses on
// the other side, then closes. If the notice cannot be prepared it is only logged, and the
// connection closes all the same.
void WebSocketService::onError(Network::SocketServiceError code) {
    if (socket_ == nullptr) return;
    if (!socket_ready()) {
        closeSocket();
        return;
    }
    const QByteArray notice = QByteArray("Error ") + QByteArray::number(static_cast<int>(code));
    const QByteArray frame = prepareSendMessage(notice);
    if (!frame.isEmpty()) {
        socket_->sendTextMessage(QString::fromStdString(
            Utils::to_base64(std::string_view(frame.constData(), static_cast<size_t>(frame.size())))));
        socket_->flush();
    } else {
        LOG_UNTAGGED("[WS] Error not sended (to ip: {}, id: {}): {}", ip(), identifier(), error_text(code));
    }
    // Connected directly, so the socket is already closed when this returns.
    Q_EMIT closeSocketSig();
}

void WebSocketService::onSocketError(QAbstractSocket::SocketError socketError) {
    socket_error_seen_ = true;
    LOG_UNTAGGED("[WS] Socket error: {}, {}", socket_error_text(socketError), ip());
    // After the messages already received (a peer that closed sent them
    // first); nothing is sent meanwhile, as the error is noted.
    QMetaObject::invokeMethod(this, &WebSocketService::closeSocket, Qt::QueuedConnection);
}

void WebSocketService::onPingTimer() {
    if (!socket_ready() || !is_active()) return;
    // Three pings may stay unanswered: ticks one to three send a ping each and raise the count to
    // 3, and the fourth tick gives up. A pong resets the count, and so does any text or binary
    // frame.
    if (missed_pongs_ >= 3) {
        LOG_UNTAGGED("[WS] Connection lost (no pong) from {}", ip());
        raise(Network::SocketServiceError::PongLost, QStringLiteral("No pong response"));
        return;
    }
    socket_->ping(QByteArray());
    ++missed_pongs_;
}

// Can be entered again, for instance by a handler of disconnected; the state is therefore changed
// before signals go out. closed_ is set ahead of clearing the queues, so that later sends are
// turned away.
void WebSocketService::closeSocket() {
    SocketService::closeSocket();
    dequeue_paused_.store(false, std::memory_order_release);
    closed_.store(true, std::memory_order_release);
    {
        QMutexLocker lock(&queue_mutex_);
        high_queue_.clear();
        normal_queue_.clear();
        low_queue_.clear();
        // The byte counts must be reset together with the queues, or the bounds in send_message
        // and onBinaryMessage would count envelopes that are gone.
        queued_bytes_ = 0;
        oversized_bytes_ = 0;
        early_frames_.clear();
        early_bytes_ = 0;
    }
    if (socket_ != nullptr) {
        QWebSocket* socket = socket_;
        // The member is cleared first, so whatever runs during the close sees no socket and leaves
        // it alone.
        socket_ = nullptr;
        // No signal of the socket reaches this connection any more.
        socket->disconnect(this);
        if (socket->state() == QAbstractSocket::ConnectedState) {
            LOG_UNTAGGED("[WS] Close socket");
            socket->close(QWebSocketProtocol::CloseCodeNormal, QString());
            // Hand what is written (an error notice, the close frame) to the
            // system before the socket goes away.
            socket->flush();
        }
        socket->deleteLater();
    }
    if (!disconnect_announced_) {
        disconnect_announced_ = true;
        Q_EMIT disconnected();
    }
    if (ping_timer_ != nullptr) {
        // Deleted later and not at once, because closeSocket can be running inside the timeout
        // handler of this very timer; the same holds for the handshake timer below.
        ping_timer_->stop();
        ping_timer_->deleteLater();
        ping_timer_ = nullptr;
    }
    if (handshake_timer_ != nullptr) {
        handshake_timer_->stop();
        handshake_timer_->deleteLater();
        handshake_timer_ = nullptr;
    }
}
