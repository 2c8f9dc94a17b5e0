#pragma once
// asio adapters for blocking work such as Client::send. This header pulls in
// asio: include it from .cpp files only, never from a public header.
//
//   http::Result r = co_await http::async_send(client, std::move(req), pool.get_executor(),
//                                              asio::use_awaitable);
//
// Build the request as a named variable first: g++ 12 destroys aggregate
// temporaries made inside a co_await expression twice.
#include <asio.hpp>

#include <type_traits>
#include <utility>

#include "http/http.hpp"

namespace pilsar::http {

// Runs fn() on `pool` (a blocking pool's executor) and completes `token` with
// its value on the token's own executor. fn's result must be movable.
template <class Executor, class Fn, class Token>
auto async_blocking(Executor pool, Fn fn, Token&& token) {
  using R = std::invoke_result_t<Fn&>;
  return asio::async_initiate<Token, void(R)>(
      [](auto handler, Executor pool, Fn fn) {
        auto work = asio::make_work_guard(asio::get_associated_executor(handler, pool));
        asio::post(pool, [handler = std::move(handler), fn = std::move(fn), work = std::move(work)]() mutable {
          R result = fn();
          auto ex = work.get_executor();
          asio::dispatch(ex, [handler = std::move(handler), result = std::move(result)]() mutable {
            std::move(handler)(std::move(result));
          });
        });
      },
      token, std::move(pool), std::move(fn));
}

template <class Executor, class Token>
auto async_send(Client client, Request request, Executor pool, Token&& token) {
  return async_blocking(
      std::move(pool),
      [client = std::move(client), request = std::move(request)]() mutable { return client.send(std::move(request)); },
      std::forward<Token>(token));
}

}  // namespace pilsar::http
