// Downloads one URL of a server on 127.0.0.1 and prints "STATUS BYTES/S"
// for the body: the benchmark's client for large files. It reads into a
// 1 MiB buffer with a large socket buffer, so that the client (as curl's
// 16 KiB reads into a file would) does not set the pace of a fast server.
//
//   zelsv-bench-fetch PORT PATH
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fputs("usage: zelsv-bench-fetch PORT PATH\n", stderr);
        return 2;
    }
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    int size = 8 << 20;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(std::atoi(argv[1])));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const auto start = std::chrono::steady_clock::now();
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        std::perror("connect");
        return 1;
    }
    const std::string request = std::string("GET ") + argv[2] + " HTTP/1.1\r\nHost: bench\r\nConnection: close\r\n\r\n";
    if (send(fd, request.data(), request.size(), 0) != static_cast<ssize_t>(request.size())) return 1;
    std::vector<char> buf(1 << 20);
    std::string head;
    long long body = 0;
    bool inBody = false;
    for (;;) {
        const ssize_t n = recv(fd, buf.data(), buf.size(), 0);
        if (n <= 0) break;
        if (inBody) {
            body += n;
            continue;
        }
        head.append(buf.data(), static_cast<std::size_t>(n));
        const std::size_t end = head.find("\r\n\r\n");
        if (end != std::string::npos) {
            inBody = true;
            body += static_cast<long long>(head.size() - end - 4);
        }
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const std::string status = head.size() > 12 ? head.substr(9, 3) : "000";
    std::printf("%s %.0f\n", status.c_str(), static_cast<double>(body) / seconds);
    return 0;
}
