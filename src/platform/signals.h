// Process-wide interrupt (SIGINT, and SIGTERM where asked) handling: the signals are blocked in
// every thread and one signal thread waits for them and wakes every registered queue.
#pragma once

#include "platform/queue.h"

namespace qt::platform {

struct InterruptOptions {
  // SIGTERM stops the process's work as an interrupt does.
  bool Terminate = false;
  // An interrupt ignored from the start (a background job of a script) stays ignored, as
  // shells expect of a service; by default it is taken back, as a watcher needs it.
  bool KeepIgnoredInterrupt = false;
};

// Blocks the signals in the calling thread and starts the signal thread. Call it on the main
// thread before any other thread starts, so that every later thread inherits the blocked
// signals. Further calls do nothing.
void startInterruptHandling(InterruptOptions options = {});

// While it lives, each interrupt puts one value (the signal number) into the queue without
// waiting; an interrupt that finds the queue full is dropped, as one pending is enough. An
// interrupt that arrived while no queue was registered is kept and put into the next queue
// that registers, so that one pressed during start-up is not lost.
class InterruptRegistration {
 public:
  explicit InterruptRegistration(BlockingQueue<int>& queue);
  ~InterruptRegistration() { stop(); }
  InterruptRegistration(const InterruptRegistration&) = delete;
  InterruptRegistration& operator=(const InterruptRegistration&) = delete;

  // Stops delivery to the queue; safe to call more than once.
  void stop();

 private:
  BlockingQueue<int>* queue_;
};

// Delivers an interrupt to every registered queue, as the signal thread does (for tests and
// for callers that turn another event into a stop request); kept for the next registration
// when there is none.
void deliverInterrupt(int signo);

}  // namespace qt::platform
