// A resolver for the fuzz targets that read host names: "localhost" is
// 127.0.0.1 and no other name exists.  The real one would ask the network
// for every name the fuzzer makes up, slowly and with answers that change
// from run to run.  Being defined in the program, these two take the place
// of the C library's for the code under test.
#include <netdb.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/socket.h>

extern "C" int getaddrinfo(const char *node, const char *, const struct addrinfo *,
                           struct addrinfo **res) {
    *res = nullptr;
    if (node == nullptr || strcasecmp(node, "localhost") != 0)
        return EAI_NONAME;
    struct Both {
        struct addrinfo ai;
        struct sockaddr_in sin;
    };
    Both *b = static_cast<Both *>(calloc(1, sizeof(Both)));
    if (b == nullptr)
        return EAI_MEMORY;
    b->sin.sin_family = AF_INET;
    b->sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    b->ai.ai_family = AF_INET;
    b->ai.ai_socktype = SOCK_STREAM;
    b->ai.ai_addrlen = sizeof b->sin;
    b->ai.ai_addr = reinterpret_cast<struct sockaddr *>(&b->sin);
    *res = &b->ai;
    return 0;
}

extern "C" void freeaddrinfo(struct addrinfo *res) noexcept {
    free(res);  // the addrinfo is the start of its Both block
}
