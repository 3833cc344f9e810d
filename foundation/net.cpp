// Sockets: a close-on-exec stream socket and a free TCP port.
#include "foundation/net.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "foundation/clock.h"
#include "foundation/error_numbers.h"
#include "foundation/str_util.h"

// Creates stream sockets and finds an unused TCP port with one. get_free_port binds a temporary
// socket to port 0, reads back the number the kernel assigned and closes the socket again.
int open_socket(int family, int& sock) {
    sock = socket(family, SOCK_STREAM, 0);
    if (sock < 0) {
        char buf[256];
        snprintf(buf, sizeof(buf), "%s: socket", time_to_string(dtime()));
        perror(buf);
        return ERR_SOCKET;
    }
    fcntl(sock, F_SETFD, FD_CLOEXEC);
    return 0;
}

int get_free_port(bool any_interface, int& port) {
    int sock;
    int retval = open_socket(AF_INET, sock);
    if (retval) return retval;
    struct sockaddr_in addr = {};
    addr.sin_family = AF_INET;
    // Port 0 asks the kernel to choose; getsockname below overwrites addr with the real number.
    addr.sin_port = 0;
    addr.sin_addr.s_addr = htonl(any_interface ? INADDR_ANY : INADDR_LOOPBACK);
    if (bind(sock, (struct sockaddr*)&addr, sizeof(addr)) != 0) {
        close(sock);
        return ERR_BIND;
    }
    socklen_t len = sizeof(addr);
    if (getsockname(sock, (struct sockaddr*)&addr, &len) != 0) {
        close(sock);
        return ERR_BIND;
    }
    port = ntohs(addr.sin_port);
    // Closing gives the port up, so the number is not reserved for the caller.
    close(sock);
    return 0;
}
