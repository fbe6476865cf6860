#include "platform/signals.h"

#include <pthread.h>

#include <algorithm>
#include <csignal>
#include <mutex>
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

// SIGINT is handled unless it was ignored from the start and is to stay so.
sigset_t interruptSet(InterruptOptions options) {
  sigset_t set;
  sigemptyset(&set);
  if (options.Terminate) sigaddset(&set, SIGTERM);
  struct sigaction current {};
  sigaction(SIGINT, nullptr, &current);
  if (options.KeepIgnoredInterrupt && current.sa_handler == SIG_IGN) return set;
  sigaddset(&set, SIGINT);
  // A process started in the background inherits an ignored SIGINT, which would be discarded
  // before the signal thread could take it; the interrupt is ours to handle, so restore it.
  std::signal(SIGINT, SIG_DFL);
  return set;
}

void signalLoop(sigset_t set) {
  for (;;) {
    int signo = 0;
    if (sigwait(&set, &signo) != 0) continue;
    deliverInterrupt(signo);
  }
}

}  // namespace

void startInterruptHandling(InterruptOptions options) {
  static std::once_flag once;
  std::call_once(once, [options] {
    sigset_t set = interruptSet(options);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    // Detached on purpose: the process ends without joining it.
    std::thread(signalLoop, set).detach();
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
