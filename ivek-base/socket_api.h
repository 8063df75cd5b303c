// The system's socket declarations (addresses and their text forms, name lookup, TCP options):
// the BSD headers on Linux, Winsock 2 on Windows.
#pragma once

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#endif
