// Lets boost::asio::async_write drive a sequenced-packet socket.
#ifndef VZ_IPC_SEQ_PACKET_WRITER_H_
#define VZ_IPC_SEQ_PACKET_WRITER_H_

#include <boost/asio/generic/seq_packet_protocol.hpp>
#include <utility>

namespace vz {

// The write stream async_write needs: each async_write_some is one send, one
// record. Sends on Linux carry MSG_NOSIGNAL, so a vanished peer raises no
// SIGPIPE.
class SeqPacketWriter {
 public:
  using Socket = boost::asio::generic::seq_packet_protocol::socket;
  using executor_type = Socket::executor_type;

  explicit SeqPacketWriter(Socket& socket) : socket_(socket) {}
  executor_type get_executor() { return socket_.get_executor(); }

  template <typename ConstBufferSequence, typename Handler>
  auto async_write_some(const ConstBufferSequence& buffers, Handler&& handler) {
    return socket_.async_send(buffers, 0, std::forward<Handler>(handler));
  }

 private:
  Socket& socket_;
};

}  // namespace vz

#endif  // VZ_IPC_SEQ_PACKET_WRITER_H_
