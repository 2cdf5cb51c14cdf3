// The system's socket headers (sockaddr_in/_in6, inet_pton, htons) for the
// platform-neutral files of this layer and their tests.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
