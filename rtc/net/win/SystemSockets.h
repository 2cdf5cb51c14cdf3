// The system's socket headers (sockaddr_in/_in6, inet_pton, htons) for the
// platform-neutral files of this layer and their tests.
#pragma once

#include <winsock2.h>
#include <ws2tcpip.h>
