#pragma once

// Threads for the tests: std::thread where the C++ library has it, the
// system's own threads on Windows, whose C++ library in the cross build
// (the win32 flavour, cmake/mingw.cmake) has none.

#include <atomic>
#include <functional>
#include <memory>
#include <vector>

#if defined(_WIN32)
#include <windows.h>
#else
#include <system_error>
#include <thread>
#endif

namespace kolmu_impl::test {

// Starts each body on a thread of its own; join() waits for all of them,
// and so does the destructor, so that no thread outlives what it uses.
class ThreadGroup {
 public:
  ThreadGroup() = default;
  ThreadGroup(const ThreadGroup&) = delete;
  ThreadGroup& operator=(const ThreadGroup&) = delete;
  ~ThreadGroup() { join(); }

  // False when the system refuses another thread; the body is not run.
  bool start(std::function<void()> body) {
    auto owned = std::make_unique<std::function<void()>>(std::move(body));
#if defined(_WIN32)
    HANDLE thread = CreateThread(nullptr, 0, &ThreadGroup::run, owned.get(), 0, nullptr);
    if (thread == nullptr) return false;
    threads_.push_back(thread);
#else
    std::function<void()>* const target = owned.get();
    try {
      threads_.emplace_back([target] { (*target)(); });
    } catch (const std::system_error&) {
      return false;
    }
#endif
    bodies_.push_back(std::move(owned));
    return true;
  }

  void join() {
    for (auto& thread : threads_) {
#if defined(_WIN32)
      WaitForSingleObject(thread, INFINITE);
      CloseHandle(thread);
#else
      thread.join();
#endif
    }
    threads_.clear();
    bodies_.clear();
  }

 private:
#if defined(_WIN32)
  static DWORD WINAPI run(void* body) {
    (*static_cast<std::function<void()>*>(body))();
    return 0;
  }
  std::vector<HANDLE> threads_;
#else
  std::vector<std::thread> threads_;
#endif
  std::vector<std::unique_ptr<std::function<void()>>> bodies_;
};

// Runs `step` over and over on a thread of its own until stopped, as a
// host's busy thread does beside the jobs.
class LoopThread {
 public:
  explicit LoopThread(std::function<void()> step) : step_(std::move(step)) {
    started_ = group_.start([this] {
      while (!stop_.load()) {
        step_();
        ++rounds_;
      }
    });
  }
  ~LoopThread() { stop(); }
  LoopThread(const LoopThread&) = delete;
  LoopThread& operator=(const LoopThread&) = delete;
  bool started() const { return started_; }
  // Waits for the thread to finish its step; returns how many it made.
  long stop() {
    stop_ = true;
    group_.join();
    return rounds_.load();
  }

 private:
  std::function<void()> step_;
  std::atomic<bool> stop_{false};
  std::atomic<long> rounds_{0};
  bool started_ = false;
  ThreadGroup group_;
};

}  // namespace kolmu_impl::test
