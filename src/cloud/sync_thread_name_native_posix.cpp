#include <pthread.h>

#include "cloud/sync_thread_name.h"

namespace hw::cloud {

namespace {

// The C libraries disagree on the call: glibc and the BSDs name any thread (two arguments),
// Darwin only the calling one (one argument). The form that compiles is the one taken.
template <typename SetName>
auto set_name(SetName set, const char* name) -> decltype(set(pthread_self(), name)) {
  return set(pthread_self(), name);
}
template <typename SetName>
auto set_name(SetName set, const char* name) -> decltype(set(name)) {
  return set(name);
}

}  // namespace

void set_current_thread_name(const char* name) {
  // Linux keeps at most 15 characters and refuses a longer name whole.
  (void)set_name(&pthread_setname_np, name);
}

}  // namespace hw::cloud
