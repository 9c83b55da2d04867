// The video-server search: a search thread that broadcasts one request from every local IPv4
// address and listens one second for replies, merging them into a list keyed by MAC; and a
// delivery thread that hands each newly found server to a callback.
//
//   VSock search;
//   search.SetCallback(target, OnSearchEvent);
//   search.StartThreads();        // the first cycle starts at once
//   search.StartSearch(5000);
//   ...                           // OnSearchEvent(target, 1, &device) per new server
//   search.StopSearch();          // both threads end; OnSearchEvent(target, 0, nullptr)
//
// Three threads touch a VSock: the owner's, the search thread and the delivery thread. The
// callback runs on the delivery thread, outside the lock; it must not call StopSearch or
// destroy the object.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "manager/discovery/SearchProtocol.h"

namespace vsp::manager::discovery {

// An auto-reset event: Set() lets one waiter through (or the next one to wait).
class AutoResetEvent {
 public:
  void Set();
  void Reset(bool signalled);
  void Wait();
  // False when the time ran out.
  bool WaitFor(std::chrono::milliseconds timeout);

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool signalled_ = false;
};

class VSock {
 public:
  // `device` is set for kEventFound only. The result is ignored.
  using Callback = int (*)(void* target, int event, const DiscoveredDevice* device);
  static constexpr int kEventStopped = 0;
  static constexpr int kEventFound = 1;
  static constexpr int kEventThreadsFailed = 99;

  // Starts a thread running the function, or throws (std::system_error) when it cannot.
  using ThreadFactory = std::function<std::thread(std::function<void()>)>;

  VSock();
  explicit VSock(ThreadFactory threadFactory);
  // Ends both threads (without calling the callback) when StopSearch has not.
  ~VSock();
  VSock(const VSock&) = delete;
  VSock& operator=(const VSock&) = delete;

  void SetCallback(void* target, Callback callback);

  // Starts the search and delivery threads; the first search cycle begins at once. When a
  // thread cannot be started, none runs and the callback gets kEventThreadsFailed.
  void StartThreads();

  // Empties both lists and starts a search cycle, when both threads run and no cycle is
  // running. `timeoutMs` has no effect: a cycle always listens one second.
  void StartSearch(int timeoutMs);

  // Like StartSearch, but keeps the servers found so far: the request names up to 32 of them,
  // and only servers found anew are delivered.
  void RepeatSearch();

  // Ends both threads (a listening search thread within 200 ms), empties both lists and calls
  // the callback with kEventStopped.
  void StopSearch();

  // True while a search cycle runs.
  bool IsSearching() const { return busy_.load(); }

  // The servers found so far, in the order they were first heard.
  std::vector<ombrix_info> Found() const;

 private:
  void SearchThread();
  void DeliveryThread();
  bool StopRequested() const;
  void EndThreads();

  ThreadFactory threadFactory_;
  std::thread searchThread_;
  std::thread deliveryThread_;
  mutable std::mutex lock_;  // guards both lists, the stop flag and the callback
  bool stop_ = false;
  std::vector<ombrix_info> foundList_;
  std::vector<ombrix_info> deliveredList_;
  void* target_ = nullptr;
  AutoResetEvent searchTrigger_;
  AutoResetEvent deliveryWake_;
  Callback callback_ = nullptr;
  std::atomic<bool> busy_{false};  // a search cycle runs
};

}  // namespace vsp::manager::discovery
