#pragma once

namespace hw::cloud {

// Names the calling thread as debuggers, `top -H` and crash reports show it. Best effort: a name
// the system refuses is left as it was.
void set_current_thread_name(const char* name);

}  // namespace hw::cloud
