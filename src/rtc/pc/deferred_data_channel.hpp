// A data channel created before the remote description is known. The
// association that carries channels needs the peer's fingerprint, DTLS role
// and SCTP parameters, so the channel made by the association is bound in
// once the remote description is applied; until then this handle keeps the
// label, the parameters and the consumer's event handler.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>

#include "rtc/data_channel.hpp"

namespace boost::asio {
class io_context;
}

namespace rtc::pc {

class DeferredDataChannel final : public RTCDataChannel, public std::enable_shared_from_this<DeferredDataChannel> {
 public:
  DeferredDataChannel(boost::asio::io_context& executor, std::string label, DataChannelInit init);

  [[nodiscard]] const std::string& label_ref() const noexcept { return label_; }
  [[nodiscard]] const DataChannelInit& init() const noexcept { return init_; }
  // True once close was asked for before binding: the channel is not made.
  [[nodiscard]] bool close_requested() const;

  // Executor thread. From now on every call goes to `channel`.
  void bind(const std::shared_ptr<RTCDataChannel>& channel);
  // Executor thread. The channel will never exist (closed before it was
  // made, or the peer connection closed or failed first): the consumer gets
  // Error (with `reason`, when not empty), Close and EndOfStream, and a
  // pending close completes.
  void abandon(const std::string& reason);

  [[nodiscard]] std::string label() const override { return label_; }
  [[nodiscard]] std::string protocol() const override { return init_.protocol; }
  [[nodiscard]] std::optional<std::uint16_t> id() const override;
  [[nodiscard]] std::size_t buffered_amount() const override;
  void on_event(EventHandler handler) override;
  [[nodiscard]] base::Status send(std::span<const std::byte> message, bool is_text) override;
  void close(CloseHandler done) override;

 private:
  void deliver_end(const std::string& reason);

  boost::asio::io_context& executor_;
  const std::string label_;
  const DataChannelInit init_;

  mutable std::mutex mutex_;
  EventHandler handler_;  // until bound
  CloseHandler close_done_;
  bool close_requested_ = false;
  bool abandoned_ = false;
  std::string abandon_reason_;
  bool end_delivered_ = false;
  std::shared_ptr<RTCDataChannel> bound_;
  // Set once, after bound_, so send() needs no lock.
  std::atomic<RTCDataChannel*> fast_{nullptr};
};

}  // namespace rtc::pc
