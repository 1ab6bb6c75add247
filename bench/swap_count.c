/* Loaded into the viewer by pacing_bench (LD_PRELOAD): counts the frames it presents by
 * writing one byte per glfwSwapBuffers call to the file named in SWAP_COUNT_FILE, then
 * presents as usual. The byte count is read while the viewer runs, since it ends with
 * _Exit and runs no exit handlers. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

typedef struct GLFWwindow GLFWwindow;

void glfwSwapBuffers(GLFWwindow* window) {
    static void (*swap)(GLFWwindow*);
    static int fd = -2;
    if (!swap) *(void**)&swap = dlsym(RTLD_NEXT, "glfwSwapBuffers");
    if (fd == -2) {
        const char* path = getenv("SWAP_COUNT_FILE");
        fd = path ? open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644) : -1;
    }
    if (fd >= 0) {
        const char frame = 1;
        if (write(fd, &frame, 1) != 1) fd = -1;
    }
    if (swap) swap(window);
}
