// Sockets: a close-on-exec stream socket and a free TCP port.
#ifndef KELVANE_FOUNDATION_NET_H
#define KELVANE_FOUNDATION_NET_H

// Creates a close-on-exec stream socket of the family; 0 or ERR_SOCKET (reported with perror).
int open_socket(int family, int& sock);

// Finds a TCP port that is free right now, on 0.0.0.0 or on 127.0.0.1; 0, ERR_SOCKET or
// ERR_BIND.
int get_free_port(bool any_interface, int& port);

#endif
