/* A minimal HTTP sink for the upload benchmark: accepts POSTs on a loopback
 * port, throws the body away as fast as the kernel hands it over (spliced into
 * /dev/null where the system can, else read in 4 MiB pieces) and answers 200
 * with a small JSON body. One thread per connection; answers "100 Continue"
 * when the client waits for it. Far cheaper per byte than any client, so the
 * clients are what the benchmark measures.
 *
 *   upload_sink            prints "listening on <port>" and serves until killed
 */
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

enum { kHeadMax = 64 * 1024, kReadBytes = 4 * 1024 * 1024 };

static const char kAnswer[] =
    "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 19\r\nConnection: close\r\n\r\n"
    "{\"id\":\"rec_bench\"}\n";

static int send_all(int fd, const char* data, size_t size) {
    while (size > 0) {
        ssize_t n = send(fd, data, size, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return -1;
        data += n;
        size -= (size_t)n;
    }
    return 0;
}

/* Discards `left` bytes from the socket; 0 when all arrived. */
static int discard(int fd, long long left, char* buffer) {
    int pipes[2];
    int null_fd = open("/dev/null", O_WRONLY | O_CLOEXEC);
    int spliced = null_fd >= 0 && pipe2(pipes, O_CLOEXEC) == 0;
    if (spliced) fcntl(pipes[1], F_SETPIPE_SZ, 1 << 20);
    while (left > 0) {
        ssize_t n;
        if (spliced) {
            n = splice(fd, NULL, pipes[1], NULL, left < (1 << 20) ? (size_t)left : (1 << 20), SPLICE_F_MOVE);
            if (n < 0 && (errno == EINVAL || errno == ENOSYS)) {
                spliced = 0;
                continue;
            }
            if (n > 0) {
                ssize_t out = n;
                while (out > 0) {
                    ssize_t m = splice(pipes[0], NULL, null_fd, NULL, (size_t)out, SPLICE_F_MOVE);
                    if (m <= 0) break;
                    out -= m;
                }
            }
        } else {
            n = recv(fd, buffer, left < kReadBytes ? (size_t)left : kReadBytes, 0);
        }
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        left -= n;
    }
    if (spliced) {
        close(pipes[0]);
        close(pipes[1]);
    }
    if (null_fd >= 0) close(null_fd);
    return left == 0 ? 0 : -1;
}

static void* serve(void* arg) {
    int fd = (int)(long)arg;
    char* buffer = malloc(kReadBytes);
    char head[kHeadMax + 1];
    size_t got = 0;
    char* end = NULL;
    while (buffer && !end && got < kHeadMax) {
        ssize_t n = recv(fd, head + got, kHeadMax - got, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += (size_t)n;
        head[got] = '\0';
        end = strstr(head, "\r\n\r\n");
    }
    if (end) {
        long long length = 0;
        const char* line = strcasestr(head, "\r\ncontent-length:");
        if (line) length = atoll(line + 17);
        if (strcasestr(head, "\r\nexpect: 100-continue")) send_all(fd, "HTTP/1.1 100 Continue\r\n\r\n", 25);
        long long already = (long long)(got - (size_t)(end + 4 - head));
        if (discard(fd, length - already, buffer) == 0) send_all(fd, kAnswer, sizeof kAnswer - 1);
    }
    free(buffer);
    close(fd);
    return NULL;
}

int main(void) {
    int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_in address = {.sin_family = AF_INET, .sin_port = 0};
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    if (listener < 0 || bind(listener, (struct sockaddr*)&address, sizeof address) != 0 || listen(listener, 16) != 0 ||
        getsockname(listener, (struct sockaddr*)&address, &size) != 0) {
        perror("upload_sink");
        return 1;
    }
    printf("listening on %d\n", ntohs(address.sin_port));
    fflush(stdout);
    for (;;) {
        int fd = accept4(listener, NULL, NULL, SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EINTR) continue;
            perror("upload_sink: accept");
            return 1;
        }
        pthread_t thread;
        if (pthread_create(&thread, NULL, serve, (void*)(long)fd) != 0) {
            close(fd);
            continue;
        }
        pthread_detach(thread);
    }
}
