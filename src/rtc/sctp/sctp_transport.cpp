// SCTP over DTLS with usrsctp on an AF_CONN socket.
//
// Lifetime: usrsctp knows this transport only by its registry id (the
// AF_CONN address and the upcall argument). close() aborts the association
// with the registration still live (so the ABORT goes out), then
// deregisters the address and removes the id; removal waits until no
// usrsctp callback is inside the transport. The socket pointer is guarded by
// a shared mutex: senders on other threads hold it shared around
// usrsctp_sendv, close() holds it exclusively around usrsctp_close.
#include "sctp/sctp_transport.hpp"

#include <arpa/inet.h>
#include <sys/socket.h>
#include <usrsctp.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <utility>

#include "log.hpp"
#include "sctp/crc32c.hpp"
#include "sctp/errno_text.hpp"
#include "sctp/instance_registry.hpp"
#include "sctp/ordered_output.hpp"
#include "sctp/send_rate.hpp"
#include "sctp/usrsctp_library.hpp"

namespace rtc::sctp {

namespace {

namespace net = boost::asio;

// The send-buffer use query of the SCTP socket API (FreeBSD sctp.h): usrsctp
// implements it, but its public header leaves it out.
constexpr int kSctpGetSndbufUse = 0x00001101;
struct SctpSockstat {
  sctp_assoc_t ss_assoc_id;
  std::uint32_t ss_total_sndbuf;
  std::uint32_t ss_total_recv_buf;
};

// The aggregate of every PR-SCTP policy in the abandoned-message counts
// (FreeBSD sctp_uio.h; not in usrsctp's public header).
constexpr std::uint16_t kSctpPrSctpAll = 0x000f;

// While the send buffer may hold more than the smallest budget, its use is
// read at least this often, so the age of what waits there stays known.
constexpr std::chrono::milliseconds kReadingInterval{2};
// A smaller buffer is read this often, and its oldest message not sent yet
// may be kSmallBufferStaleAfter older than the age limit: a path that sends
// nothing would otherwise take messages for as long as its few bytes last.
constexpr std::chrono::milliseconds kSmallBufferReadingInterval{100};
constexpr std::chrono::milliseconds kSmallBufferStaleAfter{500};
// The most user data one DATA chunk carries in our packets.
constexpr std::size_t kMaxChunkPayload = kSctpMtu - kSctpCommonHeaderSize - 16;

// At most this many send marks are kept between readings; more forces one.
constexpr std::size_t kMaxSendMarks = 4096;

// Read size per usrsctp_recvv call; larger messages arrive in pieces and are
// joined here.
constexpr std::size_t kReceiveChunk = 65536;

// The transport whose usrsctp_conninput runs on this thread (upcalls during
// our own input need no extra post: the drain follows the input).
thread_local const void* t_inputting = nullptr;

// The transport whose input or send runs on this thread: what usrsctp
// writes meanwhile is sent once its call has returned (ordered_output.hpp).
thread_local const void* t_deferring = nullptr;

// Names `transport` in one of the marks above while it lives.
class ThreadMark {
 public:
  ThreadMark(const void*& mark, const void* transport) : mark_(mark), previous_(std::exchange(mark, transport)) {}
  ThreadMark(const ThreadMark&) = delete;
  ThreadMark& operator=(const ThreadMark&) = delete;
  ~ThreadMark() { mark_ = previous_; }

 private:
  const void*& mark_;
  const void* previous_;
};

class SctpTransportImpl final : public SctpTransport,
                                public RegisteredTransport,
                                public std::enable_shared_from_this<SctpTransportImpl> {
 public:
  SctpTransportImpl(SctpConfig config, SctpCallbacks callbacks)
      : config_(config), callbacks_(std::move(callbacks)), receive_buffer_(kReceiveChunk), log_(stack_logger()) {}

  ~SctpTransportImpl() override { close(); }

  [[nodiscard]] base::Status init();

  [[nodiscard]] base::Status connect() override;
  void receive_packet(std::span<const std::byte> packet) override;
  [[nodiscard]] base::Status send(std::uint16_t stream, std::uint32_t ppid, std::span<const std::byte> data,
                                  const SendOptions& options, bool* waited) override;
  [[nodiscard]] base::Status reset_stream(std::uint16_t stream) override;
  [[nodiscard]] std::size_t buffered_amount() const override;
  [[nodiscard]] std::chrono::milliseconds retransmission_timeout() const override;
  [[nodiscard]] std::uint64_t messages_abandoned(std::uint16_t stream) const override;
  void close() override;

  int handle_write(std::span<std::byte> packet) noexcept override;
  void handle_upcall(struct socket* socket) noexcept override;

 private:
  template <class T>
  [[nodiscard]] base::Status set_option(int level, int name, const T& value, const char* what) {
    if (usrsctp_setsockopt(socket_, level, name, &value, sizeof(value)) != 0) {
      return base::fail(std::string("setting ") + what + ": " + errno_text(errno));
    }
    return {};
  }

  // The peer as usrsctp knows it: our instance's AF_CONN address (one
  // association per socket) and the peer's port.
  [[nodiscard]] sockaddr_conn remote_address() const {
    sockaddr_conn remote{};
    remote.sconn_family = AF_CONN;
    remote.sconn_port = htons(config_.remote_port);
    remote.sconn_addr = InstanceRegistry::address_of(id_);
    return remote;
  }
  // Reads everything usrsctp holds for us; true when a message was handed
  // to on_message.
  bool drain();
  // Runs `work` on the executor unless a run of it posted through `posted`
  // (a member flag) is still waiting.
  template <typename Result>
  void post_once(std::atomic<bool>& posted, Result (SctpTransportImpl::*work)());
  // True when `chunk` completed a message that went to on_message.
  bool handle_data(std::span<const std::byte> chunk, const sctp_rcvinfo& info, bool end_of_record);
  void handle_notification(std::span<const std::byte> data);
  void handle_assoc_change(const sctp_assoc_change& change);
  void handle_stream_reset(std::span<const std::byte> data);
  // Heartbeats that replace a round-trip estimate taken from a repeated
  // handshake (see kRoundTripProbeAbove); executor only.
  void probe_round_trip();
  void send_probe(const std::shared_ptr<net::steady_timer>& timer, unsigned sent,
                  std::chrono::milliseconds round_trip_at_check);
  void ended(bool failed, const std::string& reason);
  // usrsctp's view of the association's one path; nothing once closed.
  [[nodiscard]] std::optional<sctp_paddrinfo> primary_path() const;
  // usrsctp's smoothed round trip of the path; zero before it is known.
  [[nodiscard]] std::chrono::milliseconds smoothed_round_trip() const;
  // Bytes in the send buffer; the caller holds socket_mutex_ and socket_ is set.
  [[nodiscard]] std::size_t buffered_locked() const;
  // Whether the send buffer holds more than the budget, or (`fresh_only`, for
  // partially reliable messages) data that waited there longer than a round
  // trip plus send_queue_target. Asking usrsctp takes its association lock,
  // which the receive path contends for; so we ask only when the last
  // reading plus what was sent since could exceed the budget
  // (acknowledgements only ever lower the real figure), or every
  // kReadingInterval while it could exceed the smallest budget. The caller
  // holds socket_mutex_ and send_mutex_.
  [[nodiscard]] bool over_budget_locked(std::chrono::steady_clock::time_point now, bool fresh_only);
  // Sets budget_ and age_limit_ for the path as it is now (congestion window
  // and round trip).
  void current_budget_locked();
  // The mean size of a DATA chunk of the messages in the send buffer (a
  // message larger than a packet takes several).
  [[nodiscard]] std::size_t chunk_size_estimate() const;
  // Feeds send_rate_ the path's round trip and abandoned messages, and keeps
  // the retransmission timeout's floor at kRtoFloorRoundTrips round trips.
  // The caller holds socket_mutex_ and send_mutex_.
  void read_path_locked(std::chrono::steady_clock::time_point now);
  void signal_room();
  // Sends what usrsctp wrote, unless another thread is doing so.
  void send_output();

  SctpConfig config_;
  SctpCallbacks callbacks_;
  std::shared_ptr<UsrsctpLibrary> library_;
  bool checksums_offloaded_ = false;  // set before the socket exists
  std::uintptr_t id_ = 0;
  bool address_registered_ = false;

  OrderedOutput output_;

  mutable std::shared_mutex socket_mutex_;
  struct socket* socket_ = nullptr;  // guarded by socket_mutex_
  std::atomic<bool> closed_{false};
  std::atomic<bool> drain_posted_{false};
  bool drain_needed_ = false;  // executor only
  std::atomic<bool> output_posted_{false};
  std::atomic<bool> ended_{false};
  // Everything sent so far is acknowledged (SCTP_SENDER_DRY since the last
  // send).
  std::atomic<bool> sender_dry_{true};

  // Admission to the send buffer, one sender at a time (guards what follows).
  std::mutex send_mutex_;
  // The send buffer use as last read, when, and the bytes sent since.
  std::size_t last_reading_ = 0;
  std::chrono::steady_clock::time_point last_reading_time_{};
  std::size_t added_since_reading_ = 0;
  std::size_t budget_ = 0;                  // as last computed
  std::size_t sent_estimate_ = 0;           // as last computed
  std::chrono::milliseconds age_limit_{0};  // as last computed
  // When each message still possibly in the send buffer was admitted: the
  // running byte count at its end, and the time. The buffer holds the last
  // `buffered` bytes of the running count.
  struct SendMark {
    std::uint64_t end = 0;
    std::chrono::steady_clock::time_point at;
  };
  std::deque<SendMark> send_marks_;
  std::uint64_t sent_total_ = 0;
  // The rate partially reliable messages are admitted at, the number of them
  // admitted, and the floor of the retransmission timeout last set.
  SendRate send_rate_;
  std::uint64_t partially_reliable_sent_ = 0;
  std::uint32_t rto_floor_ms_ = kRtoMinMs;

  // Room in the send buffer: upcalls bump the epoch, senders wait for a change.
  std::mutex room_mutex_;
  std::condition_variable room_cv_;
  std::atomic<std::uint64_t> room_epoch_{0};
  std::atomic<int> room_waiters_{0};

  // Receive state, executor only.
  std::vector<std::byte> receive_buffer_;
  std::vector<std::byte> partial_;
  bool partial_oversize_ = false;
  std::vector<std::byte> notification_;

  std::shared_ptr<spdlog::logger> log_;
};

base::Status SctpTransportImpl::init() {
  if (config_.executor == nullptr || !callbacks_.send_packet) {
    return base::fail("SCTP transport needs an executor and a packet sink");
  }
  auto library = UsrsctpLibrary::acquire();
  if (!library) {
    return tl::unexpected(library.error());
  }
  library_ = std::move(*library);
  checksums_offloaded_ = UsrsctpLibrary::checksums_offloaded();

  id_ = InstanceRegistry::add(this);
  usrsctp_register_address(InstanceRegistry::address_of(id_));
  address_registered_ = true;

  socket_ = usrsctp_socket(AF_CONN, SOCK_STREAM, IPPROTO_SCTP, nullptr, nullptr, 0, nullptr);
  if (socket_ == nullptr) {
    return base::fail("creating the SCTP socket: " + errno_text(errno));
  }
  if (usrsctp_set_upcall(socket_, &InstanceRegistry::on_upcall, InstanceRegistry::address_of(id_)) != 0 ||
      usrsctp_set_non_blocking(socket_, 1) != 0) {
    return base::fail("setting up the SCTP socket: " + errno_text(errno));
  }

  // Closing aborts at once: nothing lingers in usrsctp after close().
  const linger abort_on_close{1, 0};
  // RFC 8831 §6.7: channels close by resetting their streams (RFC 6525).
  const sctp_assoc_value stream_reset{SCTP_FUTURE_ASSOC, SCTP_ENABLE_RESET_STREAM_REQ};
  // RFC 8831 §6.6: the sender SHOULD disable the Nagle algorithm.
  const int on = 1;
  const int off = 0;
  sctp_initmsg init{};
  init.sinit_num_ostreams = kMaxStreams;
  init.sinit_max_instreams = kMaxStreams;
  // Path MTU discovery off, a fixed MTU that fits DTLS; heartbeats on.
  sctp_paddrparams path{};
  path.spp_assoc_id = SCTP_FUTURE_ASSOC;
  path.spp_flags = SPP_PMTUD_DISABLE | SPP_HB_ENABLE;
  // usrsctp counts an AF_CONN path MTU without the 12-byte common header.
  path.spp_pathmtu = kSctpMtu - kSctpCommonHeaderSize;
  path.spp_hbinterval = kHeartbeatIntervalMs;
  // Every second packet is acknowledged at once, a lone one after at most
  // delayed_sack.
  const sctp_sack_info delayed_sack{SCTP_FUTURE_ASSOC, static_cast<std::uint32_t>(config_.delayed_sack.count()), 2};
  const int send_buffer = static_cast<int>(config_.send_buffer_size);
  const int receive_buffer = static_cast<int>(config_.receive_buffer_size);

  for (auto status : {
           set_option(SOL_SOCKET, SO_LINGER, abort_on_close, "SO_LINGER"),
           set_option(IPPROTO_SCTP, SCTP_ENABLE_STREAM_RESET, stream_reset, "SCTP_ENABLE_STREAM_RESET"),
           set_option(IPPROTO_SCTP, SCTP_RECVRCVINFO, on, "SCTP_RECVRCVINFO"),
           set_option(IPPROTO_SCTP, SCTP_NODELAY, on, "SCTP_NODELAY"),
           set_option(IPPROTO_SCTP, SCTP_FRAGMENT_INTERLEAVE, off, "SCTP_FRAGMENT_INTERLEAVE"),
           set_option(IPPROTO_SCTP, SCTP_INITMSG, init, "SCTP_INITMSG"),
           set_option(IPPROTO_SCTP, SCTP_PEER_ADDR_PARAMS, path, "SCTP_PEER_ADDR_PARAMS"),
           set_option(IPPROTO_SCTP, SCTP_DELAYED_SACK, delayed_sack, "SCTP_DELAYED_SACK"),
           set_option(SOL_SOCKET, SO_SNDBUF, send_buffer, "SO_SNDBUF"),
           set_option(SOL_SOCKET, SO_RCVBUF, receive_buffer, "SO_RCVBUF"),
       }) {
    if (!status) {
      return status;
    }
  }
  for (std::uint16_t type :
       {SCTP_ASSOC_CHANGE, SCTP_STREAM_RESET_EVENT, SCTP_SENDER_DRY_EVENT, SCTP_PARTIAL_DELIVERY_EVENT}) {
    sctp_event event{};
    event.se_assoc_id = SCTP_FUTURE_ASSOC;
    event.se_type = type;
    event.se_on = 1;
    if (auto status = set_option(IPPROTO_SCTP, SCTP_EVENT, event, "SCTP_EVENT"); !status) {
      return status;
    }
  }

  sockaddr_conn local{};
  local.sconn_family = AF_CONN;
  local.sconn_port = htons(config_.local_port);
  local.sconn_addr = InstanceRegistry::address_of(id_);
  if (usrsctp_bind(socket_, reinterpret_cast<sockaddr*>(&local), sizeof(local)) != 0) {
    return base::fail("binding the SCTP socket: " + errno_text(errno));
  }
  return {};
}

base::Status SctpTransportImpl::connect() {
  std::shared_lock lock(socket_mutex_);
  if (socket_ == nullptr) {
    return base::fail("the SCTP transport is closed");
  }
  sockaddr_conn remote = remote_address();
  if (usrsctp_connect(socket_, reinterpret_cast<sockaddr*>(&remote), sizeof(remote)) != 0 && errno != EINPROGRESS) {
    return base::fail("starting the SCTP association: " + errno_text(errno));
  }
  return {};
}

void SctpTransportImpl::receive_packet(std::span<const std::byte> packet) {
  if (closed_ || packet.empty()) {
    return;
  }
  UsrsctpLibrary::note_activity();
  // usrsctp checks no checksum when we compute them (RFC 4960 §6.8: a
  // packet with a wrong one is dropped silently).
  if (checksums_offloaded_ && !sctp_checksum_valid(packet)) {
    log_->debug("SCTP packet with a wrong checksum dropped");
    return;
  }
  auto self = shared_from_this();
  drain_needed_ = false;
  {
    const ThreadMark inputting(t_inputting, this);
    const ThreadMark deferring(t_deferring, this);
    usrsctp_conninput(InstanceRegistry::address_of(id_), packet.data(), packet.size(), 0);
  }
  bool delivered = false;
  if (drain_needed_) {
    drain_needed_ = false;
    delivered = drain();
  }
  if (!delivered) {
    send_output();
    return;
  }
  // The packets this input produced (mostly a SACK) leave from a handler
  // queued behind the message's delivery, which the reader posts to this
  // executor from on_message: a send costs a system call that, on a veth
  // path, runs the peer's network stack too, and the message is what
  // someone is waiting for. They stay in output_ meanwhile, so a send or a
  // timer on another thread still sends them first, in usrsctp's order.
  post_once(output_posted_, &SctpTransportImpl::send_output);
}

template <typename Result>
void SctpTransportImpl::post_once(std::atomic<bool>& posted, Result (SctpTransportImpl::*work)()) {
  if (posted.exchange(true)) {
    return;
  }
  net::post(*config_.executor, [weak = weak_from_this(), &posted, work] {
    if (auto self = weak.lock()) {
      posted = false;
      (void)(self.get()->*work)();
    }
  });
}

int SctpTransportImpl::handle_write(std::span<std::byte> packet) noexcept {
  if (checksums_offloaded_) {
    write_sctp_checksum(packet);
  }
  output_.push(packet);
  if (t_deferring != this) {
    send_output();
  }
  return 0;
}

void SctpTransportImpl::send_output() {
  // A packet that cannot be sent is lost like one dropped on the path.
  output_.send([this](std::span<const std::byte> packet) { (void)callbacks_.send_packet(packet); });
}

void SctpTransportImpl::handle_upcall(struct socket* socket) noexcept {
  if (closed_) {
    return;
  }
  const int events = usrsctp_get_events(socket);
  if ((events & SCTP_EVENT_WRITE) != 0) {
    signal_room();
  }
  if ((events & (SCTP_EVENT_READ | SCTP_EVENT_ERROR)) == 0) {
    return;
  }
  if (t_inputting == this) {
    drain_needed_ = true;
    return;
  }
  post_once(drain_posted_, &SctpTransportImpl::drain);
}

void SctpTransportImpl::signal_room() {
  room_epoch_.fetch_add(1, std::memory_order_acq_rel);
  if (room_waiters_.load(std::memory_order_acquire) > 0) {
    { std::lock_guard lock(room_mutex_); }
    room_cv_.notify_all();
  }
}

bool SctpTransportImpl::drain() {
  auto self = shared_from_this();
  bool delivered = false;
  while (!closed_) {
    sctp_rcvinfo info{};
    socklen_t info_length = sizeof(info);
    unsigned int info_type = SCTP_RECVV_NOINFO;
    int flags = 0;
    ssize_t n = 0;
    int error = 0;
    {
      std::shared_lock lock(socket_mutex_);
      if (socket_ == nullptr) {
        return delivered;
      }
      n = usrsctp_recvv(socket_, receive_buffer_.data(), receive_buffer_.size(), nullptr, nullptr, &info, &info_length,
                        &info_type, &flags);
      error = errno;
    }
    if (n < 0) {
      if (error != EWOULDBLOCK && error != EAGAIN) {
        log_->debug("SCTP receive stopped: {}", errno_text(error));
      }
      return delivered;
    }
    if (n == 0) {
      return delivered;  // end of stream: the association notification tells why
    }
    const std::span<const std::byte> chunk(receive_buffer_.data(), static_cast<std::size_t>(n));
    const bool end_of_record = (flags & MSG_EOR) != 0;
    if ((flags & MSG_NOTIFICATION) != 0) {
      notification_.insert(notification_.end(), chunk.begin(), chunk.end());
      if (end_of_record) {
        std::vector<std::byte> whole = std::move(notification_);
        notification_.clear();
        handle_notification(whole);
      }
      continue;
    }
    if (info_type != SCTP_RECVV_RCVINFO) {
      log_->debug("SCTP data without receive information dropped");
      continue;
    }
    delivered = handle_data(chunk, info, end_of_record) || delivered;
  }
  return delivered;
}

bool SctpTransportImpl::handle_data(std::span<const std::byte> chunk, const sctp_rcvinfo& info, bool end_of_record) {
  const std::uint32_t ppid = ntohl(info.rcv_ppid);
  if (!partial_oversize_ && partial_.size() + chunk.size() > config_.max_receive_message_size) {
    partial_oversize_ = true;
    partial_ = {};
  }
  if (!end_of_record) {
    if (!partial_oversize_) {
      partial_.insert(partial_.end(), chunk.begin(), chunk.end());
    }
    return false;
  }
  if (partial_oversize_) {
    log_->warn("dropped a message on stream {} larger than our limit of {} bytes", info.rcv_sid,
               config_.max_receive_message_size);
    partial_oversize_ = false;
    partial_ = {};
    return false;
  }
  std::vector<std::byte> message;
  if (partial_.empty()) {
    message.assign(chunk.begin(), chunk.end());
  } else {
    partial_.insert(partial_.end(), chunk.begin(), chunk.end());
    message = std::move(partial_);
    partial_ = {};
  }
  if (!callbacks_.on_message) {
    return false;
  }
  callbacks_.on_message(info.rcv_sid, ppid, std::move(message));
  return true;
}

void SctpTransportImpl::handle_notification(std::span<const std::byte> data) {
  decltype(sctp_notification::sn_header) header{};
  if (data.size() < sizeof(header)) {
    return;
  }
  std::memcpy(&header, data.data(), sizeof(header));
  switch (header.sn_type) {
    case SCTP_ASSOC_CHANGE: {
      sctp_assoc_change change{};
      if (data.size() >= sizeof(change)) {
        std::memcpy(&change, data.data(), sizeof(change));
        handle_assoc_change(change);
      }
      break;
    }
    case SCTP_STREAM_RESET_EVENT:
      handle_stream_reset(data);
      break;
    case SCTP_SENDER_DRY_EVENT:
      sender_dry_.store(true, std::memory_order_release);
      signal_room();
      if (callbacks_.on_sender_dry) {
        callbacks_.on_sender_dry();
      }
      break;
    case SCTP_PARTIAL_DELIVERY_EVENT:
      // A partially delivered message was aborted: forget its pieces.
      partial_ = {};
      partial_oversize_ = false;
      break;
    default:
      break;
  }
}

void SctpTransportImpl::handle_assoc_change(const sctp_assoc_change& change) {
  switch (change.sac_state) {
    case SCTP_COMM_UP:
      log_->debug("SCTP association up: {} outbound, {} inbound streams", change.sac_outbound_streams,
                  change.sac_inbound_streams);
      probe_round_trip();
      if (callbacks_.on_connected) {
        callbacks_.on_connected(change.sac_outbound_streams, change.sac_inbound_streams);
      }
      break;
    case SCTP_COMM_LOST:
      // usrsctp attaches the ABORT chunk when the peer sent one. A peer
      // that aborts ends the association on purpose: pion, libdatachannel,
      // aiortc and browsers close that way, and so does our own close. Only
      // a loss without the peer's word (retransmissions exhausted) fails.
      if (change.sac_length > sizeof(sctp_assoc_change)) {
        ended(false, "SCTP association aborted by the peer");
      } else {
        ended(true, "SCTP association lost (retransmissions exhausted)");
      }
      break;
    case SCTP_CANT_STR_ASSOC:
      ended(true, "SCTP association could not be established");
      break;
    case SCTP_SHUTDOWN_COMP:
      ended(false, "SCTP association shut down by the peer");
      break;
    case SCTP_RESTART:
      // A restart drops the peer's stream state: every channel is gone.
      ended(true, "SCTP association restarted by the peer");
      break;
    default:
      break;
  }
}

void SctpTransportImpl::handle_stream_reset(std::span<const std::byte> data) {
  sctp_stream_reset_event event{};
  if (data.size() < sizeof(event)) {
    return;
  }
  std::memcpy(&event, data.data(), sizeof(event));
  const std::size_t length = std::min<std::size_t>(event.strreset_length, data.size());
  const std::size_t count = (length - sizeof(event)) / sizeof(std::uint16_t);
  std::vector<std::uint16_t> streams(count);
  std::memcpy(streams.data(), data.data() + sizeof(event), count * sizeof(std::uint16_t));
  const std::uint16_t flags = event.strreset_flags;
  if ((flags & (SCTP_STREAM_RESET_DENIED | SCTP_STREAM_RESET_FAILED)) != 0) {
    log_->debug("SCTP stream reset {} by the peer", (flags & SCTP_STREAM_RESET_DENIED) != 0 ? "denied" : "failed");
  }
  if (!callbacks_.on_stream_reset) {
    return;
  }
  // Incoming: the peer reset its outgoing side. Outgoing (also when denied or
  // failed): our own request is over.
  if ((flags & SCTP_STREAM_RESET_INCOMING_SSN) != 0) {
    callbacks_.on_stream_reset(streams, true);
  }
  if ((flags & SCTP_STREAM_RESET_OUTGOING_SSN) != 0 ||
      (flags & (SCTP_STREAM_RESET_DENIED | SCTP_STREAM_RESET_FAILED)) != 0) {
    if (!closed_) {
      callbacks_.on_stream_reset(streams, false);
    }
  }
}

void SctpTransportImpl::ended(bool failed, const std::string& reason) {
  if (ended_) {
    return;
  }
  ended_ = true;
  signal_room();
  if (failed) {
    log_->warn("{}", reason);
  } else {
    log_->debug("{}", reason);
  }
  if (callbacks_.on_closed) {
    callbacks_.on_closed(failed, reason);
  }
}

base::Status SctpTransportImpl::send(std::uint16_t stream, std::uint32_t ppid, std::span<const std::byte> data,
                                     const SendOptions& options, bool* waited) {
  if (waited != nullptr) {
    *waited = false;
  }
  UsrsctpLibrary::note_activity();
  sctp_sendv_spa spa{};
  spa.sendv_flags = SCTP_SEND_SNDINFO_VALID;
  spa.sendv_sndinfo.snd_sid = stream;
  spa.sendv_sndinfo.snd_ppid = htonl(ppid);
  const std::uint16_t flags = SCTP_EOR | (options.unordered ? SCTP_UNORDERED : 0);
  if (options.policy != PrPolicy::Reliable) {
    spa.sendv_flags |= SCTP_SEND_PRINFO_VALID;
    spa.sendv_prinfo.pr_policy = options.policy == PrPolicy::MaxRetransmits ? SCTP_PR_SCTP_RTX : SCTP_PR_SCTP_TTL;
    spa.sendv_prinfo.pr_value = options.value;
  }

  // A partially reliable message is never held up: under overload it is
  // refused at once (it would only grow stale while waiting); reliable ones
  // wait a bounded while for room.
  const bool partially_reliable = options.policy != PrPolicy::Reliable;
  const auto deadline = std::chrono::steady_clock::now() + config_.send_room_wait;
  for (;;) {
    const std::uint64_t epoch = room_epoch_.load(std::memory_order_acquire);
    int error = 0;
    bool wrote = false;  // usrsctp was called: it may have queued packets
    bool admitted = false;
    {
      std::shared_lock lock(socket_mutex_);
      if (socket_ == nullptr || ended_) {
        return base::fail("the SCTP association is closed");
      }
      std::lock_guard send_lock(send_mutex_);
      const auto now = std::chrono::steady_clock::now();
      if (partially_reliable && send_rate_.due(now)) {
        read_path_locked(now);
      }
      if (partially_reliable && !send_rate_.admit(now, data.size())) {
        error = EWOULDBLOCK;
      } else if (over_budget_locked(now, partially_reliable)) {
        error = EWOULDBLOCK;
      } else {
        // Alone in the association: the peer would hold its SACK back for a
        // second packet that does not come (see kRtoMinMs).
        const bool alone = sender_dry_.exchange(false, std::memory_order_acq_rel);
        spa.sendv_sndinfo.snd_flags = alone ? static_cast<std::uint16_t>(flags | SCTP_SACK_IMMEDIATELY) : flags;
        ssize_t sent = 0;
        {
          const ThreadMark deferring(t_deferring, this);
          sent = usrsctp_sendv(socket_, data.data(), data.size(), nullptr, 0, &spa, sizeof(spa), SCTP_SENDV_SPA, 0);
          error = errno;
        }
        wrote = true;
        if (sent >= 0) {
          added_since_reading_ += data.size();
          sent_total_ += data.size();
          send_marks_.push_back({sent_total_, now});
          partially_reliable_sent_ += partially_reliable ? 1 : 0;
          admitted = true;
        } else if (alone) {
          // Nothing left: the next message is still the one sent alone.
          sender_dry_.store(true, std::memory_order_release);
        }
      }
    }
    if (wrote) {
      send_output();
    }
    if (admitted) {
      return {};
    }
    if (error != EWOULDBLOCK && error != EAGAIN) {
      if (error == EMSGSIZE) {
        return base::fail("the message of " + std::to_string(data.size()) + " bytes does not fit the send buffer");
      }
      return base::fail("SCTP send failed: " + errno_text(error));
    }
    if (waited != nullptr) {
      *waited = true;
    }
    if (partially_reliable) {
      return base::fail("the send buffer is full; message not sent");
    }
    // On the executor nothing can free room while we wait: the SACKs that
    // would are processed on this very thread. Refuse at once.
    if (config_.executor->get_executor().running_in_this_thread()) {
      return base::fail("the send buffer is full; message not sent");
    }
    // No room: wait for usrsctp to free some (a SACK arrived), boundedly.
    std::unique_lock lock(room_mutex_);
    room_waiters_.fetch_add(1, std::memory_order_acq_rel);
    const bool room = room_cv_.wait_until(
        lock, deadline, [&] { return room_epoch_.load(std::memory_order_acquire) != epoch || closed_; });
    room_waiters_.fetch_sub(1, std::memory_order_acq_rel);
    if (!room) {
      return base::fail("the send buffer stayed full for " + std::to_string(config_.send_room_wait.count()) +
                        " ms; message not sent");
    }
  }
}

base::Status SctpTransportImpl::reset_stream(std::uint16_t stream) {
  std::shared_lock lock(socket_mutex_);
  if (socket_ == nullptr) {
    return base::fail("the SCTP transport is closed");
  }
  // struct sctp_reset_streams ends in a flexible array of stream ids.
  alignas(sctp_reset_streams) std::byte buffer[sizeof(sctp_reset_streams) + sizeof(std::uint16_t)]{};
  sctp_reset_streams header{};
  header.srs_assoc_id = SCTP_ALL_ASSOC;
  header.srs_flags = SCTP_STREAM_RESET_OUTGOING;  // never both directions (usrsctp#212)
  header.srs_number_streams = 1;
  std::memcpy(buffer, &header, sizeof(header));
  std::memcpy(buffer + sizeof(header), &stream, sizeof(stream));
  if (usrsctp_setsockopt(socket_, IPPROTO_SCTP, SCTP_RESET_STREAMS, buffer, sizeof(buffer)) != 0) {
    return base::fail("resetting SCTP stream " + std::to_string(stream) + ": " + errno_text(errno));
  }
  return {};
}

std::size_t SctpTransportImpl::buffered_amount() const {
  std::shared_lock lock(socket_mutex_);
  if (socket_ == nullptr) {
    return 0;
  }
  return buffered_locked();
}

bool SctpTransportImpl::over_budget_locked(std::chrono::steady_clock::time_point now, bool fresh_only) {
  if (config_.max_send_budget == 0) {
    return false;
  }
  const std::size_t estimate = last_reading_ + added_since_reading_;
  const auto since_reading = now - last_reading_time_;
  const bool due = estimate > budget_ || send_marks_.size() >= kMaxSendMarks ||
                   (estimate > config_.min_send_budget && since_reading >= kReadingInterval) ||
                   (estimate > 0 && since_reading >= kSmallBufferReadingInterval);
  if (!due) {
    return false;
  }
  const std::size_t buffered = buffered_locked();
  current_budget_locked();
  last_reading_ = buffered;
  last_reading_time_ = now;
  added_since_reading_ = 0;
  // Messages wholly before the buffered bytes have left the buffer.
  const std::uint64_t left = sent_total_ - std::min<std::uint64_t>(buffered, sent_total_);
  while (!send_marks_.empty() && send_marks_.front().end <= left) {
    send_marks_.pop_front();
  }
  if (buffered > budget_) {
    return true;
  }
  // The oldest message not sent yet: the buffer's newest bytes beyond what
  // usrsctp has sent. Only partially reliable messages are held back by its
  // age: a reliable message must wait for the retransmissions ahead of it
  // anyway, and loss makes those old. A small buffer gets longer: its bytes
  // are too few to be stale for long while the path moves (and usrsctp's
  // count may include a little bookkeeping beyond our payload). (The age of
  // the oldest message in the buffer says less: one held behind a loss whose
  // FORWARD TSN was lost too may stay a second.)
  if (!fresh_only || buffered <= sent_estimate_) {
    return false;
  }
  const auto limit = buffered > config_.min_send_budget ? age_limit_ : age_limit_ + kSmallBufferStaleAfter;
  const std::uint64_t unsent_from = sent_total_ - std::min<std::uint64_t>(buffered - sent_estimate_, sent_total_);
  const auto oldest = std::upper_bound(send_marks_.begin(), send_marks_.end(), unsent_from,
                                       [](std::uint64_t offset, const SendMark& mark) { return offset < mark.end; });
  return oldest != send_marks_.end() && now - oldest->at > limit;
}

void SctpTransportImpl::current_budget_locked() {
  sctp_status status{};
  socklen_t length = sizeof(status);
  if (usrsctp_getsockopt(socket_, IPPROTO_SCTP, SCTP_STATUS, &status, &length) != 0) {
    budget_ = config_.min_send_budget;
    age_limit_ = config_.send_queue_target;
    return;
  }
  // Sent: what usrsctp has sent and still holds (in flight, or acknowledged
  // out of order behind a lost message until the peer's cumulative
  // acknowledgement passes it), estimated from its chunk count and our
  // messages' mean size; beside it one congestion window to fill, and
  // queued what that window drains in send_queue_target at one window per
  // smoothed round trip. On a path whose bottleneck is not the network (a
  // busy machine) that rate is far too high, so the age of the oldest
  // message not sent yet is bounded as well: a round trip plus
  // send_queue_target.
  const std::size_t cwnd = status.sstat_primary.spinfo_cwnd;
  const std::size_t srtt_ms = std::max<std::size_t>(status.sstat_primary.spinfo_srtt, 1);
  const std::size_t queue = cwnd * static_cast<std::size_t>(config_.send_queue_target.count()) / srtt_ms;
  sent_estimate_ = static_cast<std::size_t>(status.sstat_unackdata) * chunk_size_estimate();
  budget_ = std::clamp(sent_estimate_ + cwnd + queue, config_.min_send_budget, config_.max_send_budget);
  age_limit_ = std::chrono::milliseconds(srtt_ms) + config_.send_queue_target;
}

std::size_t SctpTransportImpl::chunk_size_estimate() const {
  const std::size_t mean =
      send_marks_.size() >= 2
          ? static_cast<std::size_t>(send_marks_.back().end - send_marks_.front().end) / (send_marks_.size() - 1)
          : kSctpMtu;
  return std::clamp<std::size_t>(mean, 1, kMaxChunkPayload);
}

void SctpTransportImpl::read_path_locked(std::chrono::steady_clock::time_point now) {
  sctp_status status{};
  socklen_t length = sizeof(status);
  if (usrsctp_getsockopt(socket_, IPPROTO_SCTP, SCTP_STATUS, &status, &length) != 0) {
    return;
  }
  sctp_prstatus abandoned{};
  abandoned.sprstat_policy = kSctpPrSctpAll;
  length = sizeof(abandoned);
  if (usrsctp_getsockopt(socket_, IPPROTO_SCTP, SCTP_PR_ASSOC_STATUS, &abandoned, &length) != 0) {
    abandoned.sprstat_abandoned_sent = 0;
  }
  const std::uint32_t srtt = status.sstat_primary.spinfo_srtt;
  send_rate_.update({.now = now,
                     .srtt = std::chrono::milliseconds(srtt),
                     .sent = partially_reliable_sent_,
                     .abandoned = abandoned.sprstat_abandoned_sent});

  // usrsctp applies a new floor at its next round-trip sample; the initial
  // and largest timeouts may not be below it.
  const std::uint32_t floor = std::max(kRtoMinMs, srtt * kRtoFloorRoundTrips);
  if (srtt == 0 || (floor <= rto_floor_ms_ + rto_floor_ms_ / 8 && floor + floor / 8 >= rto_floor_ms_)) {
    return;
  }
  sctp_rtoinfo rto{};
  rto.srto_assoc_id = SCTP_FUTURE_ASSOC;
  rto.srto_min = floor;
  rto.srto_initial = std::max(kRtoInitialMs, floor);
  rto.srto_max = std::max(kRtoMaxMs, floor);
  if (usrsctp_setsockopt(socket_, IPPROTO_SCTP, SCTP_RTOINFO, &rto, sizeof(rto)) == 0) {
    rto_floor_ms_ = floor;
  } else {
    log_->debug("SCTP retransmission timeout floor not set: {}", errno_text(errno));
  }
}

std::uint64_t SctpTransportImpl::messages_abandoned(std::uint16_t stream) const {
  std::shared_lock lock(socket_mutex_);
  if (socket_ == nullptr) {
    return 0;
  }
  sctp_prstatus abandoned{};
  abandoned.sprstat_sid = stream;
  abandoned.sprstat_policy = kSctpPrSctpAll;
  socklen_t length = sizeof(abandoned);
  if (usrsctp_getsockopt(socket_, IPPROTO_SCTP, SCTP_PR_STREAM_STATUS, &abandoned, &length) != 0) {
    return 0;
  }
  return abandoned.sprstat_abandoned_sent;
}

std::size_t SctpTransportImpl::buffered_locked() const {
  SctpSockstat stat{};
  socklen_t length = sizeof(stat);
  if (usrsctp_getsockopt(socket_, IPPROTO_SCTP, kSctpGetSndbufUse, &stat, &length) != 0) {
    return 0;
  }
  return stat.ss_total_sndbuf;
}

std::optional<sctp_paddrinfo> SctpTransportImpl::primary_path() const {
  std::shared_lock lock(socket_mutex_);
  sctp_status status{};
  socklen_t length = sizeof(status);
  if (socket_ == nullptr || usrsctp_getsockopt(socket_, IPPROTO_SCTP, SCTP_STATUS, &status, &length) != 0) {
    return std::nullopt;
  }
  return status.sstat_primary;
}

std::chrono::milliseconds SctpTransportImpl::smoothed_round_trip() const {
  const auto path = primary_path();
  return path ? std::chrono::milliseconds(path->spinfo_srtt) : std::chrono::milliseconds{};
}

std::chrono::milliseconds SctpTransportImpl::retransmission_timeout() const {
  const auto path = primary_path();
  return path ? std::chrono::milliseconds(path->spinfo_rto) : std::chrono::milliseconds{};
}

void SctpTransportImpl::probe_round_trip() {
  const auto timeout = retransmission_timeout();
  if (timeout <= kRoundTripProbeAbove) {
    return;
  }
  log_->debug("SCTP retransmission timeout {} ms after the handshake: heartbeats measure the path", timeout.count());
  send_probe(std::make_shared<net::steady_timer>(*config_.executor), 0, smoothed_round_trip());
}

void SctpTransportImpl::send_probe(const std::shared_ptr<net::steady_timer>& timer, unsigned sent,
                                   std::chrono::milliseconds round_trip_at_check) {
  const auto timeout = retransmission_timeout();
  if (timeout <= std::chrono::milliseconds(kRtoMinMs) || sent == kRoundTripProbesMax) {
    return;
  }
  // Progress shows in the smoothed round trip: the timeout may sit at its
  // cap (kRtoMaxMs) while the estimate under it still falls.
  const auto round_trip = smoothed_round_trip();
  if (sent % kRoundTripProbeCheck == 0 && sent > 0) {
    if (round_trip >= round_trip_at_check) {
      return;  // what the path gives
    }
    round_trip_at_check = round_trip;
  }
  {
    std::shared_lock lock(socket_mutex_);
    if (socket_ == nullptr || ended_) {
      return;
    }
    sctp_paddrparams demand{};
    const sockaddr_conn remote = remote_address();
    std::memcpy(&demand.spp_address, &remote, sizeof(remote));
    demand.spp_flags = SPP_HB_DEMAND;
    if (usrsctp_setsockopt(socket_, IPPROTO_SCTP, SCTP_PEER_ADDR_PARAMS, &demand, sizeof(demand)) != 0) {
      log_->debug("SCTP heartbeat not sent: {}", errno_text(errno));
      return;
    }
  }
  timer->expires_after(kRoundTripProbeInterval);
  timer->async_wait(
      [weak = weak_from_this(), timer, sent, round_trip_at_check](const boost::system::error_code& error) {
        if (auto self = weak.lock(); self && !error) {
          self->send_probe(timer, sent + 1, round_trip_at_check);
        }
      });
}

void SctpTransportImpl::close() {
  {
    std::unique_lock lock(socket_mutex_);
    closed_ = true;
    if (socket_ != nullptr) {
      // With SO_LINGER {1, 0} this sends ABORT (through our still-registered
      // write callback) and frees the association at once.
      usrsctp_close(socket_);
      socket_ = nullptr;
    }
  }
  if (address_registered_) {
    usrsctp_deregister_address(InstanceRegistry::address_of(id_));
    address_registered_ = false;
  }
  if (id_ != 0) {
    InstanceRegistry::remove(id_);
    id_ = 0;
  }
  signal_room();
}

}  // namespace

base::Result<std::shared_ptr<SctpTransport>> SctpTransport::create(SctpConfig config, SctpCallbacks callbacks) {
  auto transport = std::make_shared<SctpTransportImpl>(config, std::move(callbacks));
  if (auto status = transport->init(); !status) {
    transport->close();
    return base::fail("setting up SCTP", status.error());
  }
  return transport;
}

}  // namespace rtc::sctp
