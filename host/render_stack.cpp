// SPDX-License-Identifier: MIT
#include "host/render_stack.h"

#include <exception>
#include <new>
#include <stdexcept>
#include <string>
#include <utility>

#if defined(_WIN32)
#include <windows.h>
#else
#include <pthread.h>
#endif

namespace velmor::host {

// Runs a function on a new thread whose stack size the caller chooses. The thread receives a
// pointer to the work inside the heap-allocated State, so State must outlive it: the destructor
// joins first and deletes afterwards. RunWithStack adds the wait and carries an exception back to
// the calling thread.
struct StackThread::State {
  std::function<void()> work;
#if defined(_WIN32)
  HANDLE handle = nullptr;
#else
  pthread_t thread{};
#endif
  // Lets Join() run again, as the destructor does after an explicit call; a thread may be joined,
  // and its handle closed, just once.
  bool joined = false;
};

namespace {

#if defined(_WIN32)
DWORD WINAPI ThreadMain(LPVOID arg) {
  auto* work = static_cast<std::function<void()>*>(arg);
  (*work)();
  return 0;
}
#else
void* ThreadMain(void* arg) {
  auto* work = static_cast<std::function<void()>*>(arg);
  (*work)();
  return nullptr;
}
#endif

}  // namespace

StackThread::StackThread(std::size_t stackBytes, std::function<void()> work)
    : state_(new State{std::move(work)}) {
#if defined(_WIN32)
  // With this flag stackBytes is the address space reserved; without it, that much would be
  // committed at the start.
  state_->handle = CreateThread(nullptr, stackBytes, ThreadMain, &state_->work,
                                STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
  const bool started = state_->handle != nullptr;
#else
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  pthread_attr_setstacksize(&attributes, stackBytes);
  const bool started = pthread_create(&state_->thread, &attributes, ThreadMain, &state_->work) == 0;
  pthread_attr_destroy(&attributes);
#endif
  if (!started) {
    // The destructor does not run for a constructor that throws, so State is freed here.
    delete state_;
    throw std::runtime_error("cannot start a thread with a stack of " +
                             std::to_string(stackBytes >> 20) + " MB");
  }
}

void StackThread::Join() {
  if (state_->joined) return;
#if defined(_WIN32)
  WaitForSingleObject(state_->handle, INFINITE);
  CloseHandle(state_->handle);
#else
  pthread_join(state_->thread, nullptr);
#endif
  state_->joined = true;
}

StackThread::~StackThread() {
  Join();
  delete state_;
}

void RunWithStack(std::size_t stackBytes, const std::function<void()>& work) {
  std::exception_ptr error;
  StackThread thread(stackBytes, [&] {
    try {
      work();
    } catch (...) {
      // An exception leaving the thread's start function would end the process. The caller reads
      // error only after Join(), so the two threads never touch it at once.
      error = std::current_exception();
    }
  });
  thread.Join();
  if (error) std::rethrow_exception(error);
}

}  // namespace velmor::host
