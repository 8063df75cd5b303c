// Map: error texts; the frame codec; the connection state (wake-ups, message queues, stream
// table, counters); the three tasks of a connection (reader, writer, keepalive) and its end; the
// Dispatcher and MuxStream handles.
//
// Ending a connection. stop() marks it dead, shuts the socket down (both directions, which wakes a
// read or write in progress on any thread without touching the socket object), cancels the
// outgoing queue and the keepalive timer, and wakes the reader. The reader then leaves its loop
// and runs end_streams(), which empties the stream table and ends every stream's queue. A queue
// that ended still hands out what it holds; its receiver reports the end after that.
//
// The queues the reader fills (streams, control, accept) are not Asio channels: in Asio 1.22 a
// cancelled receive on a buffered channel leaves it refusing every later try_send, and receives
// here are cancelled all the time (deadlines, relay aborts). A MessageQueue is a deque under a
// mutex with a timer-based Wakeup for its one receiver; a cancelled wait takes nothing and leaves
// nothing behind. The reader never spins: when a queue or an in-flight budget is full it waits on
// the connection's `reader_room`, which every take, drop and stop() gives.
//
// Channel operations (the outgoing queue) can resume a waiting coroutine inline, so none is
// called with a mutex held.
#include "ivek-cloak/cloak_mux.h"

#include <asio/cancellation_state.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/concurrent_channel.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <atomic>
#include <mutex>
#include <unordered_map>

#include "ivek-base/byte_writer.h"
#include "ivek-cloak/io/wakeup.h"

namespace ivek {

// ---- errors and frame codec -----------------------------------------------------------------

std::string MuxError::to_string() const {
  switch (kind) {
    case Kind::Closed:
      return "dispatcher closed";
    case Kind::TooManyStreams:
      return "per-connection stream limit reached";
    case Kind::Mux:
      if (codec == CodecKind::PayloadTooLarge) {
        return "mux encode/decode: mux payload too large: " + std::to_string(payload_len) + " bytes";
      }
      return "mux encode/decode: mux I/O: " + detail;
    case Kind::Transport:
      return "transport: " + transport.to_string();
    case Kind::ShortFrame:
      return "short mux frame";
    case Kind::LengthMismatch:
      return "frame length mismatch";
    case Kind::WindowExceeded:
      return "stream window exceeded";
    case Kind::WindowOverflow:
      return "stream window overflow";
    case Kind::BadWindowUpdate:
      return "malformed window update";
  }
  return "mux error";
}

std::string_view MuxError::debug_name() const noexcept {
  switch (kind) {
    case Kind::Closed:
      return "MuxError::Closed";
    case Kind::TooManyStreams:
      return "MuxError::TooManyStreams";
    case Kind::Mux:
      return "MuxError::Mux";
    case Kind::Transport:
      return "MuxError::Transport";
    case Kind::ShortFrame:
      return "MuxError::ShortFrame";
    case Kind::LengthMismatch:
      return "MuxError::LengthMismatch";
    case Kind::WindowExceeded:
      return "MuxError::WindowExceeded";
    case Kind::WindowOverflow:
      return "MuxError::WindowOverflow";
    case Kind::BadWindowUpdate:
      return "MuxError::BadWindowUpdate";
  }
  return "MuxError::?";
}

std::expected<std::vector<std::uint8_t>, MuxError> encode_mux_record(std::uint32_t stream_id, std::uint8_t flags,
                                                                   Bytes payload) {
  if (payload.size() > mux::kMaxPayloadLen) {
    return std::unexpected(
        MuxError{.kind = MuxError::Kind::Mux, .codec = MuxError::CodecKind::PayloadTooLarge, .payload_len = payload.size()});
  }
  const auto header = cloak_record_header(mux::kFrameHeaderLen + payload.size());
  if (!header) return std::unexpected(MuxError::of(TransportError::of(header.error())));
  ByteWriter w(kCloakRecordHeaderLen + mux::kFrameHeaderLen + payload.size());
  w.bytes(*header);
  w.u32be(stream_id);
  w.u8(flags);
  w.u32be(static_cast<std::uint32_t>(payload.size()));
  w.bytes(payload);
  return std::move(w).take();
}

std::expected<MuxFrameView, MuxError> decode_mux_frame(Bytes frame) noexcept {
  ByteReader r(frame);
  const auto id = r.u32be();
  const auto flags = r.u8();
  const auto len = r.u32be();
  if (!len) return std::unexpected(MuxError{.kind = MuxError::Kind::ShortFrame});
  if (r.remaining() != *len) return std::unexpected(MuxError{.kind = MuxError::Kind::LengthMismatch});
  return MuxFrameView{*id, *flags, r.take_rest()};
}

std::vector<std::uint8_t> encode_window_update(std::uint32_t stream_id, std::uint32_t increment) {
  ByteWriter payload(mux::kWindowUpdateLen);
  payload.u32be(increment);
  // Nine header bytes and four of payload always fit a record.
  return *encode_mux_record(stream_id, mux::kFlagWindow, std::move(payload).take());
}

std::expected<std::uint32_t, MuxError> decode_window_update(const MuxFrameView& frame) noexcept {
  const auto bad = std::unexpected(MuxError{.kind = MuxError::Kind::BadWindowUpdate});
  if (frame.stream_id == mux::kControlStreamId || frame.flags != mux::kFlagWindow) return bad;
  ByteReader r(frame.payload);
  const auto increment = r.u32be();
  if (!increment || r.remaining() != 0 || *increment == 0) return bad;
  return *increment;
}

// ---- connection state -----------------------------------------------------------------------

namespace {

using asio::experimental::concurrent_channel;

// Most bytes of queued records the writer takes into one socket write.
constexpr std::size_t kWriteBatchLen = 256 * 1024;

struct PeerOpened {
  std::uint32_t id = 0;
  std::shared_ptr<MuxStream::Entry> entry;
  std::vector<std::uint8_t> first_payload{};
};

// Encoded cloak records; an empty one only wakes the writer (keepalive due, handles gone).
using OutgoingQueue = concurrent_channel<void(std::error_code, std::vector<std::uint8_t>)>;

// Adds `n` unless the result would pass `limit`.
bool try_reserve(std::atomic<std::size_t>& counter, std::size_t n, std::size_t limit) noexcept {
  std::size_t current = counter.load(std::memory_order_relaxed);
  do {
    if (current + n > limit) return false;
  } while (!counter.compare_exchange_weak(current, current + n, std::memory_order_relaxed));
  return true;
}

// Subtracts `n`, never below 0.
void release(std::atomic<std::size_t>& counter, std::size_t n) noexcept {
  std::size_t current = counter.load(std::memory_order_relaxed);
  while (!counter.compare_exchange_weak(current, current > n ? current - n : 0, std::memory_order_relaxed)) {
  }
}

// For the writers of the outgoing queue, which stop() wakes by cancelling it.
template <typename Queue, typename T>
asio::awaitable<bool> send_waiting(Queue& queue, T value) {
  std::error_code ec;
  co_await queue.async_send(std::error_code{}, std::move(value), asio::redirect_error(asio::use_awaitable, ec));
  co_return !ec;
}

// How a take from a MessageQueue ended.
enum class Taken : std::uint8_t { kValue, kCancelled, kNothing };

// A bounded queue from the connection's reader to one receiver. The reader offers without
// waiting (it waits for room on the connection's reader_room); the receiver waits for a value.
// end(): nothing more comes, the receiver drains what is queued and then gets kNothing. close():
// the receiver is gone, what is queued is dropped and later offers are refused.
template <typename T>
class MessageQueue {
 public:
  MessageQueue(const asio::any_io_executor& executor, std::size_t capacity)
      : capacity_(capacity), readable_(executor) {}

  enum class Offer : std::uint8_t { kTaken, kFull, kRefused };

  // `value` is moved from only when taken. `beyond_capacity`: for a queue whose peer a window
  // bounds instead, which must never be full.
  Offer offer(T& value, bool beyond_capacity = false) {
    {
      const std::lock_guard lock(mutex_);
      if (closed_ || ended_) return Offer::kRefused;
      if (items_.size() >= capacity_ && !beyond_capacity) return Offer::kFull;
      items_.push_back(std::move(value));
      if (!std::exchange(receiver_waiting_, false)) return Offer::kTaken;
    }
    readable_.notify();
    return Offer::kTaken;
  }

  std::optional<T> try_take() {
    const std::lock_guard lock(mutex_);
    if (items_.empty()) return std::nullopt;
    T value = std::move(items_.front());
    items_.pop_front();
    return value;
  }

  // The front value without taking it, for a look at what comes next.
  template <typename F>
  auto peek(F&& f) {
    const std::lock_guard lock(mutex_);
    return f(items_.empty() ? nullptr : &items_.front());
  }

  // The next value into `out`, waiting for one unless the queue has ended. kCancelled when the
  // caller stopped the wait; nothing is taken then, so nothing is lost. The decision to take is
  // made after the wait, with no suspension before the caller resumes, so a deadline raced on
  // one strand (with_deadline) either cancels the wait or sees the value returned.
  asio::awaitable<Taken> take(std::optional<T>& out) {
    for (;;) {
      {
        const std::lock_guard lock(mutex_);
        if (!items_.empty()) {
          out = std::move(items_.front());
          items_.pop_front();
          break;
        }
        if (ended_ || closed_) {
          receiver_waiting_ = false;
          out.reset();
          break;
        }
        receiver_waiting_ = true;
      }
      co_await readable_.wait();
      // Read here, not in a coroutine of its own: once cancelled, Asio throws from every further
      // co_await of an awaitable, and g++ 12 mishandles that throw (the awaitable is destroyed
      // twice).
      const asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
      if (state.cancelled() != asio::cancellation_type::none) co_return Taken::kCancelled;
    }
    co_return out ? Taken::kValue : Taken::kNothing;
  }

  void end() {
    {
      const std::lock_guard lock(mutex_);
      ended_ = true;
    }
    readable_.notify();
  }

  void close() {
    std::deque<T> dropped;
    {
      const std::lock_guard lock(mutex_);
      closed_ = true;
      dropped.swap(items_);
    }
    readable_.notify();
  }

 private:
  std::mutex mutex_;
  std::deque<T> items_;
  const std::size_t capacity_;
  bool ended_ = false;
  bool closed_ = false;
  bool receiver_waiting_ = false;
  Wakeup readable_;
};

using StreamQueue = MessageQueue<StreamMessage>;
using ControlQueue = MessageQueue<std::vector<std::uint8_t>>;
using AcceptQueue = MessageQueue<PeerOpened>;

}  // namespace

struct MuxStream::Entry {
  Entry(const asio::any_io_executor& executor, bool with_window)
      : windowed(with_window), queue(executor, mux::kStreamQueueLen), abandon_wake(executor), credit_wake(executor) {}
  const bool windowed;
  StreamQueue queue;
  std::atomic<std::size_t> inflight{0};
  // Set when the peer reset the stream or the connection ended, before any queued message is
  // taken; abandoned() waits for it.
  std::atomic<bool> abandoned{false};
  Wakeup abandon_wake;

  // Windowed only. What the peer may still send: the reader takes, the receiver gives back
  // before it tells the peer. What this side may still send: the sender takes, the reader adds
  // the peer's credit and wakes a sender waiting for it.
  std::atomic<std::size_t> receive_credit{mux::kStreamWindow};
  std::atomic<std::uint64_t> send_credit{mux::kStreamWindow};
  Wakeup credit_wake;
  // The peer's end was queued; only the reader uses it. A second one is not queued again, so
  // nothing but data (which the window bounds) can grow a windowed stream's queue.
  bool end_queued = false;

  // False (nothing taken) when `cost` is more than the peer may send.
  bool take_receive_credit(std::size_t cost) {
    if (cost > receive_credit.load()) return false;
    receive_credit.fetch_sub(cost);
    return true;
  }
  // False when the credit would lift the window past its largest size.
  bool add_send_credit(std::uint32_t increment) {
    if (send_credit.fetch_add(increment) + increment > mux::kMaxStreamWindow) return false;
    credit_wake.notify();
    return true;
  }

  void abandon() {
    abandoned.store(true);
    abandon_wake.notify();
    credit_wake.notify();
  }
  // Nothing more will come: the connection ended, or the id was taken over.
  void end() {
    queue.end();
    abandon();
  }
};

struct Dispatcher::Connection : std::enable_shared_from_this<Connection> {
  Connection(TlsRecordStream s, MuxSettings st)
      : stream(std::move(s)),
        settings(st),
        executor(stream.socket().get_executor()),
        outgoing(executor, mux::kOutgoingQueueLen),
        control(executor, mux::kControlQueueLen),
        accepted(executor, mux::kAcceptQueueLen),
        next_id(st.first_stream_id != 0 ? st.first_stream_id : st.role == MuxRole::kClient ? 1 : 2),
        stream_limit(st.stream_limit),
        keepalive_strand(asio::make_strand(executor)),
        keepalive_timer(keepalive_strand),
        reader_room(executor) {}

  TlsRecordStream stream;
  const MuxSettings settings;
  asio::any_io_executor executor;
  OutgoingQueue outgoing;
  ControlQueue control;
  AcceptQueue accepted;

  std::mutex table_mutex;  // guards table
  std::unordered_map<std::uint32_t, std::shared_ptr<MuxStream::Entry>> table;
  std::mutex id_mutex;  // guards next_id
  std::uint32_t next_id;  // 0 once every id was used
  std::atomic<std::size_t> stream_limit;
  std::atomic<std::size_t> active{0};
  std::atomic<std::size_t> inflight{0};

  std::atomic<bool> alive{true};
  std::atomic<bool> keepalive_due{false};
  // Streams opened from now on are windowed.
  std::atomic<bool> windows_on{false};
  // Window updates for the writer to send, ahead of the queued frames (a full queue must not
  // hold back the credit its peer waits for).
  std::mutex credit_mutex;  // guards credits
  std::vector<std::pair<std::uint32_t, std::uint32_t>> credits;
  std::atomic<bool> credits_due{false};
  // What the windows of this side's streams grew beyond their initial size, together.
  std::atomic<std::size_t> window_growth{0};
  // Room for one stream's window to grow by `step`: the windows of every registered stream
  // together stay within the connection's in-flight limit.
  bool try_grow_window(std::size_t step) {
    const std::size_t initial = active.load(std::memory_order_relaxed) * mux::kStreamWindow;
    return initial < mux::kConnectionInflightLimit &&
           try_reserve(window_growth, step, mux::kConnectionInflightLimit - initial);
  }
  void grant(std::uint32_t id, std::uint32_t increment) {
    {
      const std::lock_guard lock(credit_mutex);
      credits.emplace_back(id, increment);
    }
    credits_due.store(true);
    // Wakes a writer waiting for frames; a full queue means it is busy and looks again soon.
    outgoing.try_send(std::error_code{}, std::vector<std::uint8_t>{});
  }
  std::atomic<bool> handles_gone{false};
  mutable std::mutex end_mutex;  // guards end_reason
  std::optional<MuxError> end_reason;

  asio::strand<asio::any_io_executor> keepalive_strand;
  asio::steady_timer keepalive_timer;  // used only on keepalive_strand

  // Where the reader waits while a queue or an in-flight budget is full. `reader_waiting` is set
  // before the reader checks again, so a take that makes room after the check sees it and wakes
  // the reader (both sequentially consistent).
  Wakeup reader_room;
  std::atomic<bool> reader_waiting{false};
  void room_made() {
    if (reader_waiting.load()) reader_room.notify();
  }

  std::shared_ptr<MuxStream::Entry> lookup(std::uint32_t id) {
    const std::lock_guard lock(table_mutex);
    auto it = table.find(id);
    return it == table.end() ? nullptr : it->second;
  }
  bool registered(std::uint32_t id, const std::shared_ptr<MuxStream::Entry>& entry) {
    const std::lock_guard lock(table_mutex);
    auto it = table.find(id);
    return it != table.end() && it->second == entry;
  }
  // `entry` was already counted in `active`. An older entry under the same id (ids saturate at
  // the last value) is no longer registered: it ends and stops counting.
  void register_entry(std::uint32_t id, std::shared_ptr<MuxStream::Entry> entry) {
    std::shared_ptr<MuxStream::Entry> old;
    {
      const std::lock_guard lock(table_mutex);
      old = std::exchange(table[id], std::move(entry));
    }
    if (old) {
      active.fetch_sub(1, std::memory_order_relaxed);
      old->end();
    }
  }
  // Removal happens once per entry, whoever comes first; later calls change nothing.
  void unregister(std::uint32_t id, const std::shared_ptr<MuxStream::Entry>& entry) {
    {
      const std::lock_guard lock(table_mutex);
      auto it = table.find(id);
      if (it == table.end() || it->second != entry) return;
      table.erase(it);
    }
    active.fetch_sub(1, std::memory_order_relaxed);
  }

  // Ids are never reused: a late frame of an old stream would land in the new one. After the last
  // id the connection takes no new streams.
  std::optional<std::uint32_t> take_id() {
    const std::lock_guard lock(id_mutex);
    if (next_id == 0) return std::nullopt;
    const std::uint32_t id = next_id;
    next_id = id > mux::kLastStreamId - 2 ? 0 : id + 2;
    return id;
  }
  bool ids_exhausted() {
    const std::lock_guard lock(id_mutex);
    return next_id == 0;
  }

  void fail(MuxError reason) {
    {
      const std::lock_guard lock(end_mutex);
      if (alive.load() && !end_reason) end_reason = std::move(reason);
    }
    stop();
  }
  void stop();
  void end_streams();
  asio::awaitable<void> run_reader(std::shared_ptr<Connection> self);
  asio::awaitable<void> run_writer(std::shared_ptr<Connection> self);
  asio::awaitable<void> run_keepalive(std::shared_ptr<Connection> self);
  asio::awaitable<void> dispatch(MuxFrameView frame);
  asio::awaitable<void> peer_open(MuxFrameView frame);
  asio::awaitable<bool> reserve(std::uint32_t id, const std::shared_ptr<MuxStream::Entry>& entry, std::size_t n);
  template <typename T>
  asio::awaitable<bool> deliver(MessageQueue<T>& queue, T value);
  asio::awaitable<bool> deliver_to_stream(MuxStream::Entry& entry, StreamMessage message);
  void window_update(MuxFrameView frame);
  asio::awaitable<void> queue_reset(std::uint32_t id);
  void reset_without_waiting(std::uint32_t id);
};

// Every handle (Dispatcher and MuxStream) shares one of these; when the last is gone the writer
// sends what is queued and ends the connection.
struct Dispatcher::Senders {
  explicit Senders(std::shared_ptr<Connection> c) : conn(std::move(c)) {}
  ~Senders() {
    conn->handles_gone.store(true, std::memory_order_release);
    conn->outgoing.try_send(std::error_code{}, std::vector<std::uint8_t>{});
  }
  Senders(const Senders&) = delete;
  Senders& operator=(const Senders&) = delete;
  std::shared_ptr<Connection> conn;
};

void Dispatcher::Connection::stop() {
  alive.store(false);
  std::error_code ignored;
  stream.socket().shutdown(asio::socket_base::shutdown_both, ignored);
  outgoing.cancel();
  outgoing.close();
  asio::post(keepalive_strand, [self = shared_from_this()] { self->keepalive_timer.cancel(); });
  reader_room.notify();
}

void Dispatcher::Connection::end_streams() {
  std::unordered_map<std::uint32_t, std::shared_ptr<MuxStream::Entry>> entries;
  {
    const std::lock_guard lock(table_mutex);
    entries.swap(table);
  }
  active.fetch_sub(entries.size(), std::memory_order_relaxed);
  for (auto& [id, entry] : entries) entry->end();
  control.end();
  // Streams the acceptor has not taken yet would only be dead ones.
  accepted.close();
}

// ---- the reader -----------------------------------------------------------------------------

asio::awaitable<void> Dispatcher::Connection::run_reader(std::shared_ptr<Connection>) {
  CloakRecordReader records;
  for (;;) {
    auto frame = co_await read_cloak_frame(stream, records);
    if (!frame) {
      fail(MuxError::of(std::move(frame.error())));
      break;
    }
    auto decoded = decode_mux_frame(*frame);
    if (!decoded) {
      fail(std::move(decoded.error()));
      break;
    }
    co_await dispatch(*decoded);
    if (!alive.load()) break;
  }
  stop();
  end_streams();
}

asio::awaitable<void> Dispatcher::Connection::dispatch(MuxFrameView frame) {
  if ((frame.flags & (mux::kFlagWindow | mux::kFlagOpen)) == mux::kFlagWindow) co_return window_update(frame);
  if (frame.stream_id == mux::kControlStreamId) {
    // Empty control frames are the peer's keepalives.
    if ((frame.flags & mux::kFlagData) && !frame.payload.empty()) {
      (void)co_await deliver(control, std::vector<std::uint8_t>(frame.payload.begin(), frame.payload.end()));
    }
    co_return;
  }
  if (frame.flags & mux::kFlagOpen) co_return co_await peer_open(frame);
  const std::shared_ptr<MuxStream::Entry> entry = lookup(frame.stream_id);
  if (!entry) co_return;  // never opened, or already gone
  if (frame.flags & mux::kFlagReset) {
    // Told at once, not behind the messages queued before it: a relay stuck writing what came
    // before must be able to give up.
    entry->abandon();
    (void)co_await deliver_to_stream(*entry, StreamMessage{.kind = StreamMessage::Kind::kReset, .data = {}});
    unregister(frame.stream_id, entry);
    co_return;
  }
  if ((frame.flags & mux::kFlagData) && !frame.payload.empty()) {
    const std::size_t n = frame.payload.size();
    if (entry->windowed && !entry->take_receive_credit(mux::frame_cost(n))) {
      fail(MuxError{.kind = MuxError::Kind::WindowExceeded});
      co_return;
    }
    if (!co_await reserve(frame.stream_id, entry, n)) co_return;
    StreamMessage data{.kind = StreamMessage::Kind::kData, .data = {frame.payload.begin(), frame.payload.end()}};
    if (!co_await deliver_to_stream(*entry, std::move(data))) {
      // Its handle is gone (or the connection is stopping): nobody will take what was reserved.
      release(inflight, entry->inflight.exchange(0));
      unregister(frame.stream_id, entry);
      co_return;
    }
  }
  if ((frame.flags & mux::kFlagEnd) && !std::exchange(entry->end_queued, entry->windowed)) {
    (void)co_await deliver_to_stream(*entry, StreamMessage{.kind = StreamMessage::Kind::kEnd, .data = {}});
  }
}

// A windowed stream's queue is bounded by its window and never makes the reader wait; any other
// waits for room.
asio::awaitable<bool> Dispatcher::Connection::deliver_to_stream(MuxStream::Entry& entry, StreamMessage message) {
  if (entry.windowed) co_return entry.queue.offer(message, true) == StreamQueue::Offer::kTaken;
  co_return co_await deliver(entry.queue, std::move(message));
}

// Credit for a stream that is gone (its frames crossed our reset) changes nothing.
void Dispatcher::Connection::window_update(MuxFrameView frame) {
  const auto increment = decode_window_update(frame);
  if (!increment) return fail(increment.error());
  const std::shared_ptr<MuxStream::Entry> entry = lookup(frame.stream_id);
  if (!entry) return;
  if (!entry->windowed) return fail(MuxError{.kind = MuxError::Kind::BadWindowUpdate});
  if (!entry->add_send_credit(*increment)) fail(MuxError{.kind = MuxError::Kind::WindowOverflow});
}

// Offers `value` until the queue takes it, waiting for room on reader_room; false when its
// receiver closed it or the connection stopped.
template <typename T>
asio::awaitable<bool> Dispatcher::Connection::deliver(MessageQueue<T>& queue, T value) {
  for (;;) {
    reader_waiting.store(true);
    const auto offered = queue.offer(value);
    if (offered != MessageQueue<T>::Offer::kFull || !alive.load()) {
      reader_waiting.store(false);
      co_return offered == MessageQueue<T>::Offer::kTaken;
    }
    co_await reader_room.wait();
  }
}

// Reserves on the connection's budget first and the stream's second, so a handle dropped in
// between can hand back exactly what its entry holds (see MuxStream::drop). Waits on reader_room
// while either is full; false (the payload is dropped) once the stream left the table or the
// connection stopped.
asio::awaitable<bool> Dispatcher::Connection::reserve(std::uint32_t id, const std::shared_ptr<MuxStream::Entry>& entry,
                                                     std::size_t n) {
  for (;;) {
    reader_waiting.store(true);
    if (try_reserve(inflight, n, mux::kConnectionInflightLimit)) {
      // A windowed stream's own credit already bounds what it holds.
      if (try_reserve(entry->inflight, n, entry->windowed ? mux::kGrownStreamWindow : mux::kStreamInflightLimit)) break;
      release(inflight, n);
    }
    if (!alive.load() || !registered(id, entry)) {
      reader_waiting.store(false);
      co_return false;
    }
    co_await reader_room.wait();
  }
  reader_waiting.store(false);
  co_return true;
}

asio::awaitable<void> Dispatcher::Connection::queue_reset(std::uint32_t id) {
  auto record = encode_mux_record(id, mux::kFlagReset, {});
  (void)co_await send_waiting(outgoing, std::move(*record));
}

// A dropped stream must not wait, yet its peer must learn of the end: a peer whose streams were
// never reset keeps them registered, and once its own stream limit is full it refuses every new
// stream on this connection. So a reset that finds the queue full is queued by a task of its own,
// which waits for room behind the frames already queued (never ahead of the stream's own open
// frame or data) and ends when the connection does.
void Dispatcher::Connection::reset_without_waiting(std::uint32_t id) {
  auto record = *encode_mux_record(id, mux::kFlagReset, {});
  if (outgoing.try_send(std::error_code{}, std::move(record)) || !alive.load()) return;
  asio::co_spawn(
      executor,
      [](std::shared_ptr<Connection> self, std::vector<std::uint8_t> r) -> asio::awaitable<void> {
        (void)co_await send_waiting(self->outgoing, std::move(r));
      }(shared_from_this(), std::move(record)),  // a refused try_send leaves it untouched
      asio::detached);
}

asio::awaitable<void> Dispatcher::Connection::peer_open(MuxFrameView frame) {
  if (settings.role == MuxRole::kClient || !try_reserve(active, 1, stream_limit.load())) {
    co_return co_await queue_reset(frame.stream_id);
  }
  auto entry = std::make_shared<MuxStream::Entry>(executor, (frame.flags & mux::kFlagWindow) != 0);
  register_entry(frame.stream_id, entry);
  // A burst of opens waits for the acceptor instead of being refused; only a connection that
  // nobody accepts on any more refuses them.
  PeerOpened opened{frame.stream_id, entry, {frame.payload.begin(), frame.payload.end()}};
  if (!co_await deliver(accepted, std::move(opened))) {
    unregister(frame.stream_id, entry);
    co_await queue_reset(frame.stream_id);
  }
}

// ---- the writer and the keepalive -----------------------------------------------------------

asio::awaitable<void> Dispatcher::Connection::run_writer(std::shared_ptr<Connection>) {
  const std::vector<std::uint8_t> keepalive = *encode_mux_record(mux::kControlStreamId, mux::kFlagData, {});
  // Records queued while a write was in progress leave together in one socket write: under load
  // that saves most of the system calls and wake-ups, and an idle stream's record still leaves
  // at once.
  std::vector<std::vector<std::uint8_t>> batch;
  std::vector<std::vector<std::uint8_t>> updates;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> granted;
  std::vector<Bytes> pieces;
  const auto take_queued = [&] {
    std::size_t len = 0;
    for (const auto& r : batch) len += r.size();
    while (len < kWriteBatchLen) {
      bool got = false;
      outgoing.try_receive([&](std::error_code ec, std::vector<std::uint8_t> r) {
        if (ec) return;
        got = true;
        len += r.size();
        if (!r.empty()) batch.push_back(std::move(r));
      });
      if (!got) return;
    }
  };
  for (;;) {
    const bool last_round = handles_gone.load(std::memory_order_acquire);
    batch.clear();
    take_queued();
    if (batch.empty() && !keepalive_due.load() && !credits_due.load()) {
      if (last_round) break;  // every handle is gone and everything they queued is written
      std::error_code ec;
      auto record = co_await outgoing.async_receive(asio::redirect_error(asio::use_awaitable, ec));
      if (ec) break;  // stopped
      if (!record.empty()) batch.push_back(std::move(record));
      take_queued();
    }
    pieces.clear();
    // The keepalive is written here, not queued, so a full queue never holds it back; ticks that
    // came while a write was in progress collapse into one.
    if (keepalive_due.exchange(false)) pieces.emplace_back(keepalive);
    updates.clear();
    if (credits_due.exchange(false)) {
      {
        const std::lock_guard lock(credit_mutex);
        granted.swap(credits);
      }
      for (const auto& [id, increment] : granted) {
        pieces.emplace_back(updates.emplace_back(encode_window_update(id, increment)));
      }
      granted.clear();
    }
    for (const auto& r : batch) pieces.emplace_back(r);
    if (pieces.empty()) continue;
    if (auto w = co_await write_cloak_batch(stream, pieces); !w) {
      fail(MuxError{.kind = MuxError::Kind::Mux, .detail = std::move(w.error().detail)});
      break;
    }
  }
  stop();
}

// Runs on keepalive_strand; stop() cancels the timer there, and a check of `alive` before each
// wait closes the gap before the first one. Each tick is counted from the previous one, so a late
// tick moves the following ones instead of bunching them.
asio::awaitable<void> Dispatcher::Connection::run_keepalive(std::shared_ptr<Connection>) {
  for (;;) {
    if (!alive.load()) co_return;
    keepalive_timer.expires_after(settings.keepalive_interval);
    std::error_code ec;
    co_await keepalive_timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    if (ec || !alive.load()) co_return;
    keepalive_due.store(true);
    outgoing.try_send(std::error_code{}, std::vector<std::uint8_t>{});
  }
}

// ---- Dispatcher -----------------------------------------------------------------------------

Dispatcher Dispatcher::create(TlsRecordStream stream, MuxSettings settings) {
  auto conn = std::make_shared<Connection>(std::move(stream), settings);
  auto senders = std::make_shared<Senders>(conn);
  asio::co_spawn(conn->executor, conn->run_reader(conn), asio::detached);
  asio::co_spawn(conn->executor, conn->run_writer(conn), asio::detached);
  asio::co_spawn(conn->keepalive_strand, conn->run_keepalive(conn), asio::detached);
  return Dispatcher(std::move(conn), std::move(senders));
}

asio::awaitable<std::expected<MuxStream, MuxError>> Dispatcher::open_stream(std::vector<std::uint8_t> first_payload) {
  Connection& c = *conn_;
  if (!c.alive.load()) co_return std::unexpected(MuxError{.kind = MuxError::Kind::Closed});
  if (!try_reserve(c.active, 1, c.stream_limit.load())) {
    co_return std::unexpected(MuxError{.kind = MuxError::Kind::TooManyStreams});
  }
  const std::optional<std::uint32_t> taken = c.take_id();
  if (!taken) {
    release(c.active, 1);
    co_return std::unexpected(MuxError{.kind = MuxError::Kind::TooManyStreams});
  }
  const std::uint32_t id = *taken;
  const bool windowed = c.windows_on.load();
  auto record = encode_mux_record(id, windowed ? mux::kFlagOpen | mux::kFlagWindow : mux::kFlagOpen, first_payload);
  if (!record) {
    release(c.active, 1);
    co_return std::unexpected(std::move(record.error()));
  }
  auto entry = std::make_shared<MuxStream::Entry>(c.executor, windowed);
  c.register_entry(id, entry);
  if (!co_await send_waiting(c.outgoing, std::move(*record))) {
    c.unregister(id, entry);
    co_return std::unexpected(MuxError{.kind = MuxError::Kind::Closed});
  }
  co_return MuxStream(conn_, senders_, std::move(entry), id);
}

asio::awaitable<std::expected<void, MuxError>> Dispatcher::send_control(std::vector<std::uint8_t> payload) {
  auto record = encode_mux_record(mux::kControlStreamId, mux::kFlagData, payload);
  if (!record) co_return std::unexpected(std::move(record.error()));
  if (!conn_->alive.load() || !co_await send_waiting(conn_->outgoing, std::move(*record))) {
    co_return std::unexpected(MuxError{.kind = MuxError::Kind::Closed});
  }
  co_return std::expected<void, MuxError>{};
}

asio::awaitable<std::optional<std::vector<std::uint8_t>>> Dispatcher::receive_control() {
  std::optional<std::vector<std::uint8_t>> got;
  if (co_await conn_->control.take(got) != Taken::kValue) co_return std::nullopt;
  conn_->room_made();
  co_return got;
}

asio::awaitable<std::optional<AcceptedMuxStream>> Dispatcher::accept() {
  std::optional<PeerOpened> opened;
  if (co_await conn_->accepted.take(opened) != Taken::kValue) co_return std::nullopt;
  conn_->room_made();
  co_return AcceptedMuxStream{MuxStream(conn_, senders_, std::move(opened->entry), opened->id),
                              std::move(opened->first_payload)};
}

void Dispatcher::enable_stream_windows() noexcept { conn_->windows_on.store(true); }

bool Dispatcher::is_alive() const noexcept { return conn_->alive.load(); }

std::optional<MuxError> Dispatcher::end_reason() const {
  const std::lock_guard lock(conn_->end_mutex);
  return conn_->end_reason;
}

std::size_t Dispatcher::active_streams() const noexcept { return conn_->active.load(); }

std::size_t Dispatcher::stream_limit() const noexcept { return conn_->stream_limit.load(); }

void Dispatcher::lower_stream_limit(std::size_t limit) noexcept {
  std::size_t current = conn_->stream_limit.load();
  while (limit < current && !conn_->stream_limit.compare_exchange_weak(current, limit)) {
  }
}

bool Dispatcher::ids_exhausted() const { return conn_->ids_exhausted(); }

std::size_t Dispatcher::table_size() const {
  const std::lock_guard lock(conn_->table_mutex);
  return conn_->table.size();
}

std::size_t Dispatcher::inflight_bytes() const noexcept { return conn_->inflight.load(); }

void Dispatcher::close() { conn_->stop(); }

// ---- MuxStream ------------------------------------------------------------------------------

MuxStream::MuxStream(std::shared_ptr<Dispatcher::Connection> c, std::shared_ptr<Dispatcher::Senders> s,
                     std::shared_ptr<Entry> e, std::uint32_t id)
    : conn_(std::move(c)), senders_(std::move(s)), entry_(std::move(e)), id_(id) {}

MuxStream::MuxStream(MuxStream&& other) noexcept
    : conn_(std::move(other.conn_)),
      senders_(std::move(other.senders_)),
      entry_(std::move(other.entry_)),
      id_(other.id_),
      end_sent_(other.end_sent_),
      end_received_(other.end_received_),
      finished_(other.finished_),
      unacknowledged_(other.unacknowledged_),
      window_(other.window_),
      starved_(other.starved_) {}

MuxStream& MuxStream::operator=(MuxStream&& other) noexcept {
  if (this != &other) {
    drop();
    conn_ = std::move(other.conn_);
    senders_ = std::move(other.senders_);
    entry_ = std::move(other.entry_);
    id_ = other.id_;
    end_sent_ = other.end_sent_;
    end_received_ = other.end_received_;
    finished_ = other.finished_;
    unacknowledged_ = other.unacknowledged_;
    window_ = other.window_;
    starved_ = other.starved_;
  }
  return *this;
}

MuxStream::~MuxStream() { drop(); }

void MuxStream::drop() noexcept {
  if (!conn_) return;  // moved from
  // A stream that ended in one direction only is still open at the peer, whose relay would go on
  // sending into nothing and keep its stream slot: it is reset unless both directions ended (or
  // the peer reset it, or the connection is gone).
  if (!finished_ && !(end_sent_ && end_received_)) conn_->reset_without_waiting(id_);
  entry_->queue.close();
  release(conn_->inflight, entry_->inflight.exchange(0));
  release(conn_->window_growth, window_ - mux::kStreamWindow);
  conn_->unregister(id_, entry_);
  conn_->room_made();
  entry_.reset();
  senders_.reset();  // may end the connection: do it while conn_ still holds it
  conn_.reset();
}

asio::awaitable<std::expected<void, MuxError>> MuxStream::send(Bytes payload) {
  if (!entry_->windowed || payload.empty()) co_return co_await queue_data(payload);
  // Refused whole, as on a stream without a window, before any piece leaves.
  if (payload.size() > kMaxCloakFrameLen - mux::kFrameHeaderLen) co_return co_await queue_data(payload);
  while (!payload.empty()) {
    auto allowed = co_await wait_for_credit(payload.size());
    if (!allowed) co_return std::unexpected(std::move(allowed.error()));
    if (auto queued = co_await queue_data(payload.first(*allowed)); !queued) co_return queued;
    payload = payload.subspan(*allowed);
  }
  co_return std::expected<void, MuxError>{};
}

asio::awaitable<std::expected<bool, MuxError>> MuxStream::send_datagram(Bytes payload) {
  if (entry_->windowed && !entry_->abandoned.load()) {
    const std::uint64_t cost = mux::frame_cost(payload.size());
    // Only this sender takes credit, so what it sees stays there.
    if (entry_->send_credit.load() < cost) co_return false;
    entry_->send_credit.fetch_sub(cost);
  }
  auto queued = co_await queue_data(payload);
  if (!queued) co_return std::unexpected(std::move(queued.error()));
  co_return true;
}

asio::awaitable<std::expected<void, MuxError>> MuxStream::queue_data(Bytes payload) {
  auto record = encode_mux_record(id_, mux::kFlagData, payload);
  if (!record) co_return std::unexpected(std::move(record.error()));
  if (!co_await send_waiting(conn_->outgoing, std::move(*record))) {
    co_return std::unexpected(MuxError{.kind = MuxError::Kind::Closed});
  }
  co_return std::expected<void, MuxError>{};
}

// A piece as large as the credit allows, once there is enough for a frame of at least the least
// cost (or for all of `wanted`). A stream the peer reset, or whose connection ended, waits for
// nothing: its frames are ignored or never leave, as on a stream without a window.
asio::awaitable<std::expected<std::size_t, MuxError>> MuxStream::wait_for_credit(std::size_t wanted) {
  for (;;) {
    if (!conn_->alive.load()) co_return std::unexpected(MuxError{.kind = MuxError::Kind::Closed});
    if (entry_->abandoned.load()) co_return wanted;
    // Only this sender takes credit, so what it sees stays there.
    const std::uint64_t credit = entry_->send_credit.load();
    const auto allowed = static_cast<std::size_t>(std::min<std::uint64_t>(wanted, credit));
    if (allowed > 0 && mux::frame_cost(allowed) <= credit) {
      entry_->send_credit.fetch_sub(mux::frame_cost(allowed));
      co_return allowed;
    }
    co_await entry_->credit_wake.wait();
    // As in MessageQueue::take: no further co_await of an awaitable once cancelled.
    const asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
    if (state.cancelled() != asio::cancellation_type::none) {
      co_return std::unexpected(MuxError{.kind = MuxError::Kind::Closed});
    }
  }
}

asio::awaitable<std::expected<void, MuxError>> MuxStream::shutdown() {
  if (end_sent_) co_return std::expected<void, MuxError>{};
  auto record = encode_mux_record(id_, mux::kFlagEnd, {});
  if (!co_await send_waiting(conn_->outgoing, std::move(*record))) {
    co_return std::unexpected(MuxError{.kind = MuxError::Kind::Closed});
  }
  end_sent_ = true;
  co_return std::expected<void, MuxError>{};
}

asio::awaitable<std::optional<StreamMessage>> MuxStream::receive() {
  if (finished_) co_return std::nullopt;
  if (entry_->windowed && entry_->queue.peek([](const StreamMessage* next) { return next == nullptr; })) {
    starved_ = true;
  }
  std::optional<StreamMessage> got;
  const Taken taken = co_await entry_->queue.take(got);
  // A wait that its caller cancelled (a deadline) is not the end of the stream: the next receive
  // waits again.
  if (taken == Taken::kCancelled) co_return std::nullopt;
  if (taken == Taken::kNothing) {
    finished_ = true;
    co_return std::nullopt;
  }
  co_return hand_out(std::move(*got));
}

asio::awaitable<std::optional<StreamBatch>> MuxStream::receive_batch(std::size_t max_len) {
  auto first = co_await receive();
  if (!first) co_return std::nullopt;
  StreamBatch batch{.kind = first->kind, .data = {}};
  if (first->kind != StreamMessage::Kind::kData) co_return batch;
  std::size_t len = first->data.size();
  batch.data.push_back(std::move(first->data));
  // What stops the gathering (an end, a reset, the limit) stays queued for the next receive.
  while (entry_->queue.peek([&](const StreamMessage* next) {
    return next != nullptr && next->kind == StreamMessage::Kind::kData && len + next->data.size() <= max_len;
  })) {
    // Only this receiver takes, so the value seen is the one taken.
    std::optional<StreamMessage> next = entry_->queue.try_take();
    len += next->data.size();
    batch.data.push_back(hand_out(std::move(*next)).data);
  }
  co_return batch;
}

// In batches, so that updates stay a small share of the traffic; the window is open again here
// before the peer can hear of it. A window that held back a reader that keeps up grows with it.
void MuxStream::return_credit(std::size_t cost) {
  unacknowledged_ += cost;
  if (unacknowledged_ < window_ / 4) return;  // kCreditBatch until the window grows
  std::size_t increment = std::exchange(unacknowledged_, 0);
  if (std::exchange(starved_, false) && window_ < mux::kGrownStreamWindow && conn_->try_grow_window(window_)) {
    increment += window_;
    window_ *= 2;
  }
  entry_->receive_credit.fetch_add(increment);
  conn_->grant(id_, static_cast<std::uint32_t>(increment));
}

asio::awaitable<void> MuxStream::abandoned() {
  while (!entry_->abandoned.load()) {
    co_await entry_->abandon_wake.wait();
    // As in MessageQueue::take: no further co_await of an awaitable once cancelled.
    const asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
    if (state.cancelled() != asio::cancellation_type::none) co_return;
  }
}

StreamMessage MuxStream::hand_out(StreamMessage got) {
  if (got.kind == StreamMessage::Kind::kData) {
    release(entry_->inflight, got.data.size());
    release(conn_->inflight, got.data.size());
    if (entry_->windowed) return_credit(mux::frame_cost(got.data.size()));
  } else if (got.kind == StreamMessage::Kind::kReset) {
    finished_ = true;  // nothing follows a reset
  } else {
    end_received_ = true;
  }
  conn_->room_made();
  return got;
}

}  // namespace ivek
