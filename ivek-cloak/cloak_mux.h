// The stream multiplexer of a cloak connection: many byte streams over one authenticated
// connection, stream 0 being the control channel.
//
//   MuxError                   the multiplexer's errors with their texts
//   encode_mux_record          one frame as one ready-to-write cloak record
//   decode_mux_frame           the socket-free frame decoder (what the reader runs on each record)
//   Dispatcher / MuxStream     the connection and its streams (cloak_mux.cpp drives them)
//
// Frame: [stream id u32 BE][flags u8][payload length u32 BE][payload]; flags 0x01 data (a control
// message on stream 0), 0x02 open, 0x04 end of stream, 0x08 reset, 0x10 window. Each id is used
// once; a side that used its last one opens no more streams on that connection.
//
// Windowed streams (flow control; a client uses them once the server's Caps offered them). An open
// frame with 0x02|0x10 makes a stream windowed in both directions: each side may have at most
// 1 MiB of the stream's data unacknowledged (a data frame counts as its payload length, but at
// least 1024, so tiny frames cannot pile up without limit). The receiver gives credit back
// as its reader takes the data, in batches of at least a quarter of the window, with a
// window-update frame: flags exactly 0x10 on the stream's id, payload the u32 BE increment (1 or
// more). Data beyond the window, a credit that lifts a send window past 2^31 - 1, or a malformed
// or misplaced window update ends the connection with its error. Such a stream never holds the
// connection's reader: the window bounds its queue instead. A stream opened with 0x02 alone
// works as below, and the wire then carries no window frame at all.
//
// Roles. A client dispatcher opens streams (ids 1, 3, 5, ...) and refuses peer-opened ones with a
// reset. A server dispatcher accepts peer-opened streams through its accept queue (16; while it is
// full the reader waits for the acceptor) and refuses them with a reset above its stream limit; it
// may open its own (ids 2, 4, 6, ...). The reader (records in, frames routed to streams) and the
// writer (queued frames out, keepalive) are two tasks that run independently, so a connection
// keeps reading while it writes. Queues: outgoing 64 frames, control 16 payloads, accept 16
// streams, each stream without a window 64 messages. In-flight limits: 1 MiB per stream and 16 MiB
// per connection of data delivered to streams and not yet taken; the reader waits while either is
// full (woken by the take that makes room), which, on a stream without a window, stalls the whole
// connection's input until the slow stream drains (a windowed stream stays within its window, and
// only more than 16 full windows reach the connection's limit). A receive
// cancelled by its caller (a deadline, an abort) leaves its queue as it was: a queue nobody reads
// any more fills up, but never freezes the connection ahead of that.
//
// Thread-safety: Dispatcher is a cheap copyable handle; every operation may be called from any
// task on any thread. A MuxStream is used by one task at a time (sending and receiving may be two
// tasks). Ownership: each handle keeps the connection's memory; the connection ends when its
// reader or writer fails, when close() is called, or when the last Dispatcher and MuxStream handle
// is gone (after the writer sent everything queued).
#pragma once

#include <asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ivek-base/byte_reader.h"
#include "ivek-cloak/tls/tls_record_io.h"
#include "ivek-cloak/transport.h"

namespace ivek {

namespace mux {
inline constexpr std::size_t kFrameHeaderLen = 9;
inline constexpr std::size_t kMaxPayloadLen = 65535;
inline constexpr std::uint8_t kFlagData = 0x01;
inline constexpr std::uint8_t kFlagOpen = 0x02;
inline constexpr std::uint8_t kFlagEnd = 0x04;
inline constexpr std::uint8_t kFlagReset = 0x08;
inline constexpr std::uint8_t kFlagWindow = 0x10;
inline constexpr std::uint32_t kControlStreamId = 0;
inline constexpr std::uint32_t kLastStreamId = 0xFFFFFFFF;

inline constexpr std::size_t kOutgoingQueueLen = 64;
inline constexpr std::size_t kControlQueueLen = 16;
inline constexpr std::size_t kAcceptQueueLen = 16;
inline constexpr std::size_t kStreamQueueLen = 64;
inline constexpr std::size_t kStreamInflightLimit = 1048576;
inline constexpr std::size_t kConnectionInflightLimit = 16777216;
inline constexpr std::chrono::seconds kKeepaliveInterval{15};

// Windowed streams: the initial window of each direction, the least a data frame counts against
// it, the increment a receiver waits for before it returns credit, and the largest window a
// sender may be given (as in HTTP/2, RFC 9113 §6.9.1). The initial window is the per-stream
// in-flight limit, so a paused stream holds no more than it could without windows; a window of
// 256 KiB (the client's max_inflight_bytes) capped one stream at 256 KiB per credit round trip,
// which cost a loopback upload a third of its speed, and would cost a stream across a real network
// far more.
inline constexpr std::size_t kStreamWindow = kStreamInflightLimit;
inline constexpr std::size_t kMinFrameCost = 1024;
inline constexpr std::size_t kCreditBatch = kStreamWindow / 4;
inline constexpr std::uint64_t kMaxStreamWindow = 0x7fffffff;
// A receiver whose application waited for data since it last returned credit doubles the stream's
// window, up to this size, with the extra credit, and then returns credit in batches of a quarter
// of the grown window: a stream that is read as fast as it arrives is held back by its window
// less often, and costs half the updates. A stream whose application reads slowly or not at all
// keeps the initial window. Windows grow only while the windows of every stream together stay
// within the connection's in-flight limit, so a peer that keeps to its windows still never
// reaches it. Twice the initial window, not more: a full window is memory of the receiver's, and
// 4 MiB lifted the client's resident memory under a bulk download from 13 to 16.5 MB.
inline constexpr std::size_t kGrownStreamWindow = 2 * kStreamWindow;
inline constexpr std::size_t kWindowUpdateLen = 4;
// What a data frame of `payload_len` bytes counts against a window.
constexpr std::size_t frame_cost(std::size_t payload_len) noexcept {
  return payload_len == 0 ? 0 : payload_len < kMinFrameCost ? kMinFrameCost : payload_len;
}
// A single frame always fits an empty window, and credit is returned before a sender can starve.
static_assert(kStreamWindow - kCreditBatch >= kMaxPayloadLen);
static_assert(kGrownStreamWindow % kStreamWindow == 0 && kGrownStreamWindow <= kConnectionInflightLimit);
// 16 streams with full windows (twice the client's default streams per connection) stay within
// the connection's in-flight limit.
static_assert(16 * kStreamWindow <= kConnectionInflightLimit);
}  // namespace mux

struct MuxError {
  enum class Kind : std::uint8_t {
    Closed,          // "dispatcher closed"
    TooManyStreams,  // "per-connection stream limit reached"
    Mux,             // "mux encode/decode: mux I/O: <error>" or "... mux payload too large: <n> bytes"
    Transport,       // "transport: <TransportError>"
    ShortFrame,      // "short mux frame"
    LengthMismatch,  // "frame length mismatch"
    WindowExceeded,  // "stream window exceeded": more data than the stream's window allowed
    WindowOverflow,  // "stream window overflow": credit beyond the largest window
    BadWindowUpdate, // "malformed window update"
  };
  enum class CodecKind : std::uint8_t { Io, PayloadTooLarge };

  Kind kind = Kind::Closed;
  CodecKind codec = CodecKind::Io;  // Mux only
  std::size_t payload_len = 0;      // Mux PayloadTooLarge
  std::string detail{};             // Mux Io message
  TransportError transport{};       // Transport only

  [[nodiscard]] static MuxError of(TransportError e) { return {.kind = Kind::Transport, .transport = std::move(e)}; }
  [[nodiscard]] std::string to_string() const;
  // "MuxError::<Kind>".
  [[nodiscard]] std::string_view debug_name() const noexcept;
};

// One frame as a whole cloak record, header included, ready for the TLS layer. Refused before
// anything is built: a payload above 65535 bytes (Mux PayloadTooLarge) or a frame above 65535
// bytes, i.e. a payload above 65526 (Transport Record FrameTooLarge).
[[nodiscard]] std::expected<std::vector<std::uint8_t>, MuxError> encode_mux_record(std::uint32_t stream_id,
                                                                                 std::uint8_t flags, Bytes payload);

struct MuxFrameView {
  std::uint32_t stream_id;
  std::uint8_t flags;
  Bytes payload;
};

// One frame (the content of one cloak record). ShortFrame below 9 bytes, LengthMismatch when the
// length field + 9 differs from the size.
[[nodiscard]] std::expected<MuxFrameView, MuxError> decode_mux_frame(Bytes frame) noexcept;

// A window update granting `increment` (at least 1) more bytes on `stream_id`, as a whole record.
[[nodiscard]] std::vector<std::uint8_t> encode_window_update(std::uint32_t stream_id, std::uint32_t increment);

// The increment of a frame that carries the window flag without the open flag. BadWindowUpdate
// unless the stream id is not 0, the flags are exactly 0x10, and the payload is 4 bytes holding
// an increment of at least 1.
[[nodiscard]] std::expected<std::uint32_t, MuxError> decode_window_update(const MuxFrameView& frame) noexcept;

enum class MuxRole : std::uint8_t { kClient, kServer };

struct MuxSettings {
  MuxRole role = MuxRole::kClient;
  // Most streams registered at once, opened by either side.
  std::size_t stream_limit = 64;
  // Time between keepalive frames; tests shorten it.
  std::chrono::steady_clock::duration keepalive_interval = mux::kKeepaliveInterval;
  // The id of the first stream this side opens; 0 picks the role's (1 client, 2 server). Tests
  // start near the end of the id space.
  std::uint32_t first_stream_id = 0;
};

// A message taken from a stream.
struct StreamMessage {
  enum class Kind : std::uint8_t { kData, kEnd, kReset };
  Kind kind = Kind::kData;
  std::vector<std::uint8_t> data;  // kData only, never empty
};

// Messages taken from a stream together: data messages in order (never empty), or one end or
// reset (no data).
struct StreamBatch {
  StreamMessage::Kind kind = StreamMessage::Kind::kData;
  std::vector<std::vector<std::uint8_t>> data;
};

class MuxStream;
struct AcceptedMuxStream;

class Dispatcher {
 public:
  // Takes over an authenticated connection and starts its reader and writer on the socket's
  // executor.
  [[nodiscard]] static Dispatcher create(TlsRecordStream stream, MuxSettings settings);

  // Opens a stream whose open frame carries `first_payload` (for VLXP, the encoded Open frame);
  // waits while the outgoing queue is full. Closed once the connection ended, TooManyStreams at
  // the limit or once the ids ran out, or the encoding errors of encode_mux_record.
  [[nodiscard]] asio::awaitable<std::expected<MuxStream, MuxError>> open_stream(std::vector<std::uint8_t> first_payload);

  // Queues `payload` on the control channel (stream 0, flags 0x01); Closed once the connection
  // ended.
  [[nodiscard]] asio::awaitable<std::expected<void, MuxError>> send_control(std::vector<std::uint8_t> payload);

  // The next non-empty control payload from the peer; nullopt once the connection ended and every
  // payload received before was taken, or when the caller cancelled the wait (which takes
  // nothing: a payload that arrives later is there for the next receive). One receiver at a time.
  [[nodiscard]] asio::awaitable<std::optional<std::vector<std::uint8_t>>> receive_control();

  // Server role: the next stream the peer opened, with the payload of its open frame; nullopt once
  // the connection ended. Never returns for a client dispatcher until the connection ends.
  [[nodiscard]] asio::awaitable<std::optional<AcceptedMuxStream>> accept();

  // Streams opened from now on are windowed (flow control); for a client once the server's Caps
  // offered it, before the first open.
  void enable_stream_windows() noexcept;

  // False once the connection ended.
  [[nodiscard]] bool is_alive() const noexcept;
  // Why it ended (framing, transport or write error); nullopt while alive, after close(), or when
  // it ended because every handle was gone.
  [[nodiscard]] std::optional<MuxError> end_reason() const;
  // Registered streams (the count the limit applies to) and stream-table entries; both are 0 once
  // every stream is gone.
  [[nodiscard]] std::size_t active_streams() const noexcept;
  // Most streams registered at once: the settings' limit, or a lower one set later.
  [[nodiscard]] std::size_t stream_limit() const noexcept;
  // Lowers the stream limit to `limit` (the peer's, once known); never raises it. Streams open
  // above it stay open.
  void lower_stream_limit(std::size_t limit) noexcept;
  // True once this side used its last stream id (ids are never reused): every later open fails
  // with TooManyStreams, and the connection is worth keeping only for the streams still open.
  [[nodiscard]] bool ids_exhausted() const;
  [[nodiscard]] std::size_t table_size() const;
  // Payload bytes delivered to streams and not yet taken.
  [[nodiscard]] std::size_t inflight_bytes() const noexcept;

  // Ends the connection now: queued frames are dropped, the socket is shut down, every stream's
  // receive returns nullopt once its queue is drained.
  void close();

  struct Connection;

 private:
  struct Senders;
  Dispatcher(std::shared_ptr<Connection> c, std::shared_ptr<Senders> s) : conn_(std::move(c)), senders_(std::move(s)) {}
  std::shared_ptr<Connection> conn_;
  std::shared_ptr<Senders> senders_;
  friend class MuxStream;
};

class MuxStream {
 public:
  MuxStream(MuxStream&&) noexcept;
  MuxStream& operator=(MuxStream&&) noexcept;
  MuxStream(const MuxStream&) = delete;
  MuxStream& operator=(const MuxStream&) = delete;
  // Unless both directions ended (this side's shutdown sent, the peer's end taken) or the stream
  // was reset by the peer, sends a reset without waiting: queued when the outgoing queue has
  // room, else queued by a task of its own once there is room, behind the frames already queued (a
  // reset is never skipped, so the peer's stream table cannot fill up). Then leaves the
  // stream table and returns the in-flight budget of its unread data to the connection.
  ~MuxStream();

  [[nodiscard]] std::uint32_t id() const noexcept { return id_; }

  // Queues one data frame; waits while the outgoing queue is full. Closed once the connection
  // ended. A payload that cannot fit one cloak record (above 65526 bytes) is refused with the
  // encoding error, for this send only: nothing is queued and the connection carries on. On a
  // windowed stream the payload leaves in as many frames as the send window lets through, and the
  // send waits while the window is empty (Closed also when the caller cancels that wait; pieces
  // queued before stay queued); after a reset from the peer the window no longer applies.
  [[nodiscard]] asio::awaitable<std::expected<void, MuxError>> send(Bytes payload);

  // As send(), for a message that must arrive whole (a datagram frame): on a windowed stream whose
  // window cannot take it now, nothing is queued and the result is false (dropped, as UDP may
  // drop). True once queued.
  [[nodiscard]] asio::awaitable<std::expected<bool, MuxError>> send_datagram(Bytes payload);

  // Queues the end of this direction (an empty frame with flags 0x04), once; later calls succeed
  // without sending.
  [[nodiscard]] asio::awaitable<std::expected<void, MuxError>> shutdown();

  // The next message: data, end of stream or reset; nullopt once the connection ended and every
  // message received before was taken. Taking data returns its size to the in-flight budgets.
  // A wait cancelled by the caller (a deadline around it) also gives nullopt, but the stream goes
  // on: a later receive delivers what arrives next, including a message that arrived in the same
  // instant as the cancellation (a cancelled wait takes nothing).
  [[nodiscard]] asio::awaitable<std::optional<StreamMessage>> receive();

  // As receive(), but data comes with the data of the messages that had already arrived behind it,
  // as long as the total stays within `max_len` (the first message alone may be larger): a relay
  // under load then writes many messages with one call, without copying them together. Never
  // waits past the first message; an end or reset behind the data stays queued for the next call.
  [[nodiscard]] asio::awaitable<std::optional<StreamBatch>> receive_batch(std::size_t max_len);

  // Completes once the peer reset this stream or the connection ended, even while messages that
  // came before are still queued, or when the caller cancels the wait. For a relay that may be
  // waiting elsewhere (a write to a target that reads nothing) when its stream is given up. One
  // waiter at a time, beside the receiver.
  [[nodiscard]] asio::awaitable<void> abandoned();

  struct Entry;

 private:
  friend class Dispatcher;
  // A message taken from the queue, as the caller gets it: returns its data's in-flight budget
  // (waking the connection's reader if it waits for room) and marks the stream finished after a
  // reset.
  StreamMessage hand_out(StreamMessage got);
  void return_credit(std::size_t cost);
  asio::awaitable<std::expected<void, MuxError>> queue_data(Bytes payload);
  asio::awaitable<std::expected<std::size_t, MuxError>> wait_for_credit(std::size_t wanted);
  MuxStream(std::shared_ptr<Dispatcher::Connection> c, std::shared_ptr<Dispatcher::Senders> s,
            std::shared_ptr<Entry> e, std::uint32_t id);
  void drop() noexcept;

  std::shared_ptr<Dispatcher::Connection> conn_;
  std::shared_ptr<Dispatcher::Senders> senders_;
  std::shared_ptr<Entry> entry_;
  std::uint32_t id_ = 0;
  bool end_sent_ = false;
  bool end_received_ = false;
  bool finished_ = false;
  // Windowed: what the caller took and the peer has not been given back yet; the window the peer
  // was given; whether a receive found nothing to take since credit was last returned.
  std::size_t unacknowledged_ = 0;
  std::size_t window_ = mux::kStreamWindow;
  bool starved_ = false;
};

struct AcceptedMuxStream {
  MuxStream stream;
  std::vector<std::uint8_t> first_payload;
};

}  // namespace ivek
