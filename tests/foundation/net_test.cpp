// open_socket and get_free_port.
#include "foundation/net.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <string>
#include <thread>

#include "foundation/error_numbers.h"

namespace {
// Tries the bind on a throwaway socket without SO_REUSEADDR and closes it again, so the port is
// left unoccupied. False also covers a failure to create the socket.
bool can_bind(int port, bool any_interface) {
    int s = socket(AF_INET, SOCK_STREAM, 0);
    if (s < 0) return false;
    struct sockaddr_in addr = {};
    addr.sin_family = AF_INET;
    addr.sin_port = htons((uint16_t)port);
    addr.sin_addr.s_addr = htonl(any_interface ? INADDR_ANY : INADDR_LOOPBACK);
    bool ok = bind(s, (struct sockaddr*)&addr, sizeof(addr)) == 0;
    close(s);
    return ok;
}

TEST(Sockets, FreePortCanBeBoundStraightAfterwards) {
    // The port has to be free on the same kind of address that was asked for: loopback first, then
    // all interfaces.
    for (bool any : {false, true}) {
        int port = 0;
        ASSERT_EQ(0, get_free_port(any, port));
        EXPECT_GT(port, 0);
        EXPECT_LT(port, 65536);
        EXPECT_TRUE(can_bind(port, any)) << port;
    }
}

TEST(Sockets, OpenSocketIsCloseOnExecAndReportsFailure) {
    int s = -1;
    ASSERT_EQ(0, open_socket(AF_INET, s));
    EXPECT_TRUE(fcntl(s, F_GETFD) & FD_CLOEXEC);
    close(s);
    // No address family has the number -1, so socket creation fails and the error code must come
    // back.
    EXPECT_EQ(ERR_SOCKET, open_socket(-1, s));
}

}  // namespace
