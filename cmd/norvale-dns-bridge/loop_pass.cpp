#include "cmd/norvale-dns-bridge/loop_pass.h"

#include <asio/post.hpp>
#include <utility>
#include <vector>

namespace norvale::bridge {
namespace {

thread_local int depth = 0;
thread_local std::vector<std::function<void()>> deferred;

}  // namespace

PassScope::PassScope() { ++depth; }

PassScope::~PassScope() {
  if (depth == 1) {
    // Still open while the work runs, so what it defers joins this round.
    for (size_t i = 0; i < deferred.size(); ++i) {
      auto work = std::move(deferred[i]);
      work();
    }
    deferred.clear();
  }
  --depth;
}

void AtPassEnd(asio::io_context& io, std::function<void()> work) {
  if (depth == 0) {
    asio::post(io, std::move(work));
    return;
  }
  deferred.push_back(std::move(work));
}

}  // namespace norvale::bridge
