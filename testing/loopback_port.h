// A TCP port on 127.0.0.1 that was free a moment ago, for the brokers and
// servers the tests and the benchmark start on loopback.
#ifndef VZ_TESTING_LOOPBACK_PORT_H_
#define VZ_TESTING_LOOPBACK_PORT_H_

namespace vz::vztest {

// Binds port 0 on 127.0.0.1 and returns the port the kernel chose; throws
// std::runtime_error when it cannot. Another process may take it before the
// caller binds it: callers that start a server retry on a clash.
int FreeLoopbackPort();

// True when something accepts a TCP connection on 127.0.0.1:`port` now:
// how a test or the benchmark waits for a server it started.
bool LoopbackAccepts(int port);

}  // namespace vz::vztest

#endif  // VZ_TESTING_LOOPBACK_PORT_H_
