// GoogleTest's customization point, used by the Windows cross build only.
//
// GoogleTest makes its Notification (the start signal of its own test
// threads) of std::mutex and std::condition_variable, which the C++ library
// of the win32 flavour of mingw-w64 lacks. This one is a Windows event; its
// members live in notification.cpp, so that no test sees <windows.h> here.
// GoogleTest's mutexes and thread-local values are its own Windows ones.
#ifndef GOOGLETEST_INCLUDE_GTEST_INTERNAL_CUSTOM_GTEST_PORT_H_
#define GOOGLETEST_INCLUDE_GTEST_INTERNAL_CUSTOM_GTEST_PORT_H_

#define GTEST_HAS_NOTIFICATION_ 1

namespace testing {
namespace internal {

class Notification {
 public:
  Notification();
  ~Notification();
  Notification(const Notification&) = delete;
  Notification& operator=(const Notification&) = delete;

  void Notify();
  void WaitForNotification();

 private:
  void* event_;
};

}  // namespace internal
}  // namespace testing

#endif  // GOOGLETEST_INCLUDE_GTEST_INTERNAL_CUSTOM_GTEST_PORT_H_
