// Descriptors and the programs this one starts: nothing the host holds (the
// listening socket, a page's connection, the store) may reach another
// program. Each descriptor is created close-on-exec where it is opened;
// these two close the gaps a library leaves.
#pragma once

namespace tarnwick {

// Marks every descriptor from `lowest` upwards close-on-exec. For the
// program itself, right before it replaces itself (a relaunch).
void set_close_on_exec_from(int lowest);

// Closes every descriptor from `lowest` upwards. Only for a child between
// fork and exec: makes system calls alone, allocates nothing.
void close_descriptors_from(int lowest);

}  // namespace tarnwick
