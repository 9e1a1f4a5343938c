#include <pthread.h>

#include "cloud/sync_thread_name.h"

namespace hw::cloud {

// Darwin names only the calling thread.
void set_current_thread_name(const char* name) { (void)pthread_setname_np(name); }

}  // namespace hw::cloud
