// The orchadm words that create the directory server resource of a test
// node with short probe settings; gtest-free, shared with the
// fault-injection runner.
#ifndef ORVEL_RESOURCE_ARGS_H
#define ORVEL_RESOURCE_ARGS_H

#include <string>
#include <vector>

namespace orveltest {

// "resource create RESOURCE -g GROUP -t TYPE" with Confdir_list SERVER_ROOT,
// Port_list PORT/tcp, Thorough_probe_interval 1, Probe_timeout 2,
// START_TIMEOUT 30, STOP_TIMEOUT and MONITOR_STOP_TIMEOUT 10; PROPS ("-p",
// "NAME=VALUE" or "-x", "NAME=VALUE" pairs) come after them and replace
// any of them they name.
std::vector<std::string> resource_create_args(const std::string &resource, const std::string &group,
                                              const std::string &type,
                                              const std::string &server_root, int port,
                                              const std::vector<std::string> &props);

}  // namespace orveltest

#endif
