#pragma once

#include <string>

namespace depot::testing {

// Makes TCP port 8080, where the real depot binary always listens, the calling test's own.
//
// Where the process may, the calling thread moves to a new network namespace whose only
// interface is the loopback one, brought up (127.0.0.1 and ::1): as root directly, otherwise
// inside a new user namespace that maps the caller's user and group to themselves. Every socket
// the thread opens and every program it starts from then on lives there, so nothing on the host's
// port 8080 is seen, and nothing started there reaches the host. Other threads stay where they
// were: open clients and start programs from the calling thread. Each call makes a fresh
// namespace.
//
// Where neither namespace can be made, the test stays on the host's network and the port must be
// free there: this is tested by binding it. Returns an empty string when the port is the test's;
// otherwise why it is not, in a message that names port 8080 and what to do.
[[nodiscard]] std::string claimPort8080();

}  // namespace depot::testing
