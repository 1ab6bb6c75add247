// A process whose main thread has ended while another thread runs on, and which ignores TERM:
// /proc shows it in state Z, as if it had gone. For the tests of what a command leaves behind.
// Usage: main_thread_gone READY [FILE]. Once the main thread has gone, READY is made holding the
// process id (whole, through a rename); then for 60 s FILE, when given, grows by a byte every
// 50 ms, and the process ends.
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace {

int argCount;
char** args;

char stateOfSelf() {
    char stat[512] = {};
    const int fd = open("/proc/self/stat", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 0;
    const ssize_t n = read(fd, stat, sizeof stat - 1);
    close(fd);
    const char* nameEnd = n > 0 ? std::strrchr(stat, ')') : nullptr;
    return nameEnd && nameEnd[1] == ' ' ? nameEnd[2] : 0;
}

void* runOn(void*) {
    for (int i = 0; i < 1000 && stateOfSelf() != 'Z'; ++i) usleep(5000);
    const std::string ready = args[1], made = ready + ".tmp";
    if (FILE* out = std::fopen(made.c_str(), "w")) {
        std::fprintf(out, "%d\n", int(getpid()));
        std::fclose(out);
        std::rename(made.c_str(), ready.c_str());
    }
    const int file = argCount > 2 ? open(args[2], O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644) : -1;
    for (int i = 0; i < 1200; ++i) {
        if (file >= 0 && write(file, "x", 1) != 1) break;
        usleep(50000);
    }
    _exit(0);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return 2;
    argCount = argc;
    args = argv;
    signal(SIGTERM, SIG_IGN);
    pthread_t thread;
    if (pthread_create(&thread, nullptr, runOn, nullptr) != 0) return 1;
    pthread_exit(nullptr);
}
