#pragma once
// The platform half of the shutdown hooks (enforcement_native_*.cpp): a signal only wakes a
// watcher thread, which runs `teardown` and then ends the process at once with status 0.
namespace hw::dns {

void _install_signal_teardown(void (*teardown)());

}  // namespace hw::dns
