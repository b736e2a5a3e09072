#pragma once

// A body whose pieces the connection takes one at a time, as the socket has room for them.

#include "event/send_source.hpp"

namespace depot::transport {

// The rest of an answer's body, made piece by piece: bytes, or ranges of open files. The
// connection's socket stream sends it (event::SendSource tells what a source should hold, and
// when it is asked for pieces and destroyed).
using BodySource = event::SendSource;

}  // namespace depot::transport
