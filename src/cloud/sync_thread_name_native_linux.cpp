#include <pthread.h>

#include "cloud/sync_thread_name.h"

namespace hw::cloud {

void set_current_thread_name(const char* name) {
  // Linux keeps at most 15 characters; a longer name is refused as a whole.
  (void)pthread_setname_np(pthread_self(), name);
}

}  // namespace hw::cloud
