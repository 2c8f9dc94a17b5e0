#pragma once
// What a file transfer needs of a channel connection: the connection itself and
// the executor that drives it, on which the blocking stream adapters wait.
#include "pilsar/quic/endpoint.hpp"

#include <memory>

namespace pilsar::net {

struct MediaConnection {
  std::shared_ptr<quic::Connection> connection;
  asio::any_io_executor executor;
};

}  // namespace pilsar::net
