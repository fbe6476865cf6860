#include "platform/signals.h"

#include <algorithm>
#include <csignal>
#include <mutex>
#include <pthread.h>
#include <thread>
#include <utility>
#include <vector>

namespace qt::platform {

namespace {

struct Registry {
  std::mutex mu;
  std::vector<BlockingQueue<int>*> queues;
  int pending = 0;  // an interrupt no queue has received yet (its number), else 0
};

// Never destroyed: the signal thread may still use it while static destructors run at exit.
Registry& registry() {
  static Registry* r = new Registry;
  return *r;
}

sigset_t interruptSet() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  return set;
}

void signalLoop() {
  sigset_t set = interruptSet();
  for (;;) {
    int signo = 0;
    if (sigwait(&set, &signo) != 0) continue;
    deliverInterrupt(signo);
  }
}

}  // namespace

void startInterruptHandling() {
  static std::once_flag once;
  std::call_once(once, [] {
    sigset_t set = interruptSet();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    // A process started in the background inherits an ignored SIGINT, which would be discarded
    // before the signal thread could take it; the interrupt is ours to handle, so restore it.
    std::signal(SIGINT, SIG_DFL);
    // Detached on purpose: the process ends without joining it.
    std::thread(signalLoop).detach();
  });
}

void deliverInterrupt(int signo) {
  Registry& r = registry();
  std::lock_guard lock(r.mu);
  if (r.queues.empty()) r.pending = signo;
  for (BlockingQueue<int>* q : r.queues) q->tryPut(signo);
}

InterruptRegistration::InterruptRegistration(BlockingQueue<int>& queue) : queue_(&queue) {
  Registry& r = registry();
  std::lock_guard lock(r.mu);
  r.queues.push_back(queue_);
  if (r.pending != 0) queue_->tryPut(std::exchange(r.pending, 0));
}

void InterruptRegistration::stop() {
  if (queue_ == nullptr) return;
  Registry& r = registry();
  std::lock_guard lock(r.mu);
  r.queues.erase(std::remove(r.queues.begin(), r.queues.end(), queue_), r.queues.end());
  queue_ = nullptr;
}

}  // namespace qt::platform
