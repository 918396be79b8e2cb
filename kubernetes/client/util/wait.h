#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <stop_token>

#include "shared/base/context.h"

namespace velka::kclient {

// Blocks until `a` or `b` has ended or the stop token is triggered. The wake-up state is
// shared with the callbacks, which may still run after this returned.
inline void WaitAnyDone(std::stop_token st, const Context& a, const Context& b = Context::Background()) {
  struct Wake {
    std::mutex mu;
    std::condition_variable cv;
    bool fired = false;
    void Fire() {
      {
        std::lock_guard lk(mu);
        fired = true;
      }
      cv.notify_all();
    }
  };
  auto wake = std::make_shared<Wake>();
  auto reg_a = a.OnCancel([wake] { wake->Fire(); });
  auto reg_b = b.OnCancel([wake] { wake->Fire(); });
  std::stop_callback on_stop(st, [wake] { wake->Fire(); });
  std::unique_lock lk(wake->mu);
  wake->cv.wait(lk, [&] { return wake->fired || a.Done() || b.Done(); });
}

}  // namespace velka::kclient
