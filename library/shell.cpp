// Directories from the environment, shell quoting, commands and pipes, PATH look-ups.
// Every file-system call uses its error-code form; nothing throws or prints.
#include "library/shell.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <system_error>
#include <vector>

extern char** environ;

namespace fs = std::filesystem;

fs::path homeDir() {
    const char* home = std::getenv("HOME");
    return home ? fs::path(home) : fs::path(".");
}

static fs::path fromEnvironmentOr(const char* name, const fs::path& fallback) {
    const char* value = std::getenv(name);
    if (value && *value) return fs::path(value);
    return fallback;
}

fs::path cacheHome() { return fromEnvironmentOr("XDG_CACHE_HOME", homeDir() / ".cache"); }

fs::path dataHome() { return fromEnvironmentOr("XDG_DATA_HOME", homeDir() / ".local" / "share"); }

fs::path exeDir() {
    std::error_code ec;
    fs::path exe = fs::canonical("/proc/self/exe", ec);
    if (!ec) return exe.parent_path();
    fs::path cwd = fs::current_path(ec);
    return ec ? fs::path() : cwd;
}

std::string shellQuote(const std::string& text) {
    std::string quoted = "'";
    for (char c : text) {
        if (c == '\'')
            quoted += "'\\''";
        else
            quoted += c;
    }
    quoted += "'";
    return quoted;
}

int runQuiet(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()); }

FILE* openPipeRead(const std::string& command) { return popen((command + " 2>/dev/null").c_str(), "r"); }

FILE* openPipeWrite(const std::string& command) { return popen(command.c_str(), "w"); }

int closePipe(FILE* stream) { return pclose(stream); }

void lineBufferStdout() { std::setvbuf(stdout, nullptr, _IOLBF, 0); }

std::string findInPath(const std::string& program) {
    const char* path = std::getenv("PATH");
    if (!path) return {};
    const std::string value = path;
    size_t from = 0;
    while (from <= value.size()) {
        size_t to = value.find(':', from);
        if (to == std::string::npos) to = value.size();
        const std::string part = value.substr(from, to - from);
        from = to + 1;
        if (part.empty()) continue;
        const fs::path candidate = fs::path(part) / program;
        std::error_code ec;
        if (fs::is_regular_file(fs::status(candidate, ec))) return candidate.string();
    }
    return {};
}

// The group is read from this shell's own /proc entry. `runs` reads a process's whole stat
// line with builtins (its name may hold a line end or a ')'), and takes a zombie as gone unless
// it has more than its one ended thread, by the rule of groupRuns below. `scan` reads all of
// /proc: grep picks the few candidates out at once (a name that looks like the fields can only
// add one); `still` reads again only those found before, without a fork. Between two looks
// `quiet` pauses longer each time, up to a second, and it reads all of /proc again before it
// takes the group for empty. Its clock is /proc/uptime, in hundredths of a second.
const char kGroupShell[] = R"(ours() { read -r l </proc/$$/stat && set -- ${l##*)} && g=$3; }
g=; l=; ours
mine=" $$ $PPID $g "
skip=
runs() {
  case "$mine" in *" $1 "*) return 1 ;; esac
  [ "$1" != "$skip" ] || return 1
  l=
  { while IFS= read -r x; do l=$l$x; done; l=$l$x; } 2>/dev/null <"/proc/$1/stat" || return 1
  set -- ${l##*)}
  [ -n "$g" ] && [ "$3" = "$g" ] && [ "$2" != "$skip" ] || return 1
  case $1 in X) return 1 ;; Z) [ "${18}" -gt 1 ] 2>/dev/null || return 1 ;; esac
}
scan() {
  left=
  [ -n "$g" ] || return 0
  for f in $(grep -l -s -E "\) . -?[0-9]+ $g " /proc/[1-9]*/stat); do
    f=${f#/proc/}
    f=${f%/stat}
    runs "$f" && left="$left $f"
  done
}
still() {
  set -- $left
  left=
  for f; do runs "$f" && left="$left $f"; done
}
clock() { t=0.00; read -r t x </proc/uptime; t=$((${t%.*} * 100 + 1${t#*.} - 100)); }
quiet() {
  scan
  [ -n "$left" ] || return 0
  e=
  if [ -n "$1" ]; then clock; e=$((t + $1)); fi
  p=5
  while :; do
    if [ -n "$e" ]; then
      clock
      [ "$t" -lt "$e" ] || return 1
      [ $((e - t)) -ge "$p" ] || p=$((e - t))
    fi
    sleep $((p / 100)).$((p / 10 % 10))$((p % 10))
    if [ "$p" -ge 50 ]; then p=100; else p=$((p * 2)); fi
    still
    [ -n "$left" ] || scan
    [ -n "$left" ] || return 0
  done
}
endrest() {
  scan
  [ -n "$left" ] || return 0
  kill -TERM $left 2>/dev/null
  kill -CONT $left 2>/dev/null
  quiet "$1" && return 1
  n=0
  while [ $n -lt 5 ]; do
    kill -KILL $left 2>/dev/null
    quiet 100 && return 1
    n=$((n + 1))
  done
  return 1
}
)";

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// coreutils timeout, at its fixed place first: the search path may be anything here.
std::string timeoutProgram() {
    for (const char* path : {"/usr/bin/timeout", "/bin/timeout"})
        if (access(path, X_OK) == 0) return path;
    return findInPath("timeout");
}

// Runs the command ($1) under a time limit. timeout sends the whole group TERM at the limit and
// KILL after the grace, but only while the process it runs, this shell, is still there: so a
// TERM does not end it at once. Its trap waits until the command has gone (a shell defers it
// until then) and everything else of the group with it, runs the clean-up ($2), and only then
// ends this shell, by TERM, as it would have ended.
const char kLimitedShell[] = R"(trap 'trap : TERM; quiet; eval "$2"; trap - TERM; kill -TERM $$' TERM
/bin/sh -c "$1"
exit $?
)";

// The shell, leader of a new process group so that a stall can end everything it started.
// Its one output is the pipe's write end; `keepFd` becomes its fd 3, and every other
// descriptor of this program is closed: a command that outlives the program holds none of them.
// With a time limit, timeout leads the group instead and runs the command under the shell
// above. Without timeout the command runs unlimited.
pid_t spawnShell(const WatchedCommand& run, int outputFd) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, outputFd, 1);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    if (run.keepFd >= 0) posix_spawn_file_actions_adddup2(&actions, run.keepFd, 3);
#if defined(__GLIBC__) && (__GLIBC__ > 2 || __GLIBC_MINOR__ >= 34)
    posix_spawn_file_actions_addclosefrom_np(&actions, run.keepFd >= 0 ? 4 : 3);
#endif
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attributes, &none);  // not the mask of whichever thread calls
    posix_spawnattr_setpgroup(&attributes, 0);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK);
    std::vector<std::string> words;
    const std::string timeout = run.timeLimit.count() > 0 ? timeoutProgram() : std::string();
    if (!timeout.empty()) {
        auto seconds = [](milliseconds value) {
            char text[32];
            std::snprintf(text, sizeof text, "%.3f", double(value.count()) / 1000.0);
            return std::string(text);
        };
        words = {timeout, "-k", seconds(run.timeLimitGrace), seconds(run.timeLimit),
                 "/bin/sh", "-c", std::string(kGroupShell) + kLimitedShell, "sh", run.command, run.cleanUp};
    } else {
        words = {"/bin/sh", "-c", run.command};
    }
    std::vector<char*> argv;
    for (std::string& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    if (posix_spawn(&pid, argv[0], &actions, &attributes, argv.data(), environ) != 0) pid = -1;
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    return pid;
}

int reap(pid_t pid) {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0)
        if (errno != EINTR) return -1;
    return status;
}

int millisecondsUntil(Clock::time_point when) {
    const auto left = std::chrono::ceil<milliseconds>(when - Clock::now()).count();
    return int(std::clamp<long long>(left, 0, 1000));
}

// True while a process of the group runs, zombies aside: a zombie cannot act, and one whose
// parent has gone may never be reaped where the first process does not reap. A process whose
// main thread has ended shows as a zombie too while its other threads run on: it counts as
// running while it has more than that one thread. No allocation, so that it may run while an
// exception unwinds. Without /proc, the group counts as there while anything (a zombie too) is
// in it.
bool groupRuns(pid_t group) {
    if (kill(-group, 0) != 0 && errno == ESRCH) return false;
    DIR* proc = opendir("/proc");
    if (!proc) return true;
    bool runs = false;
    while (const dirent* entry = readdir(proc)) {
        if (entry->d_name[0] < '1' || entry->d_name[0] > '9') continue;
        char path[sizeof entry->d_name + 16];
        std::snprintf(path, sizeof path, "/proc/%s/stat", entry->d_name);
        const int fd = open(path, O_RDONLY | O_CLOEXEC);
        if (fd < 0) continue;
        char stat[512];
        const ssize_t n = read(fd, stat, sizeof stat - 1);
        close(fd);
        if (n <= 0) continue;
        stat[n] = 0;
        // "pid (name) state parent group ...", the thread count 17 fields on: the name may hold
        // anything, ')' too.
        const char* nameEnd = std::strrchr(stat, ')');
        char state = 0;
        int parent = 0, itsGroup = 0;
        long threads = 0;
        const int fields = nameEnd ? std::sscanf(nameEnd + 1, " %c %d %d %*d %*d %*d %*u %*u %*u %*u %*u %*u %*u %*d %*d %*d %*d %ld",
                                                 &state, &parent, &itsGroup, &threads)
                                   : 0;
        if (fields >= 3 && itsGroup == group && state != 'X' && (state != 'Z' || (fields == 4 && threads > 1))) {
            runs = true;
            break;
        }
    }
    closedir(proc);
    return runs;
}

bool waitUntilGone(pid_t group, milliseconds limit) {
    const Clock::time_point until = Clock::now() + limit;
    milliseconds pause(1);
    while (groupRuns(group)) {
        if (Clock::now() >= until) return false;
        poll(nullptr, 0, int(pause.count()));
        pause = std::min(pause * 2, milliseconds(50));
    }
    return true;
}

// The running group and the read end of its output, given back whichever way runWatched is left.
// The leader stays unreaped until the group has been dealt with, so that its id, which is the
// group's, cannot be taken by another process meanwhile.
struct Watched {
    pid_t pid = -1;
    int output = -1;
    bool reaped = false;
    bool lost = false;  // reaped elsewhere (SIGCHLD ignored): its id may be another's by now

    ~Watched() {
        closeOutput();
        if (pid > 0 && !reaped) end(SIGKILL);
    }
    void closeOutput() {
        if (output >= 0) close(output);
        output = -1;
    }
    // True once the leader has exited (or cannot be waited for); it is not reaped here.
    bool leaderEnded() {
        siginfo_t info{};
        if (waitid(P_PID, id_t(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0) return info.si_pid == pid;
        lost = errno != EINTR;
        return lost;
    }
    // Ends the whole group, `first` and then, after the grace, KILL; returns the leader's status.
    int end(int first) {
        closeOutput();
        reaped = true;
        if (lost) return -1;
        kill(-pid, first);
        if (first != SIGKILL) kill(-pid, SIGCONT);
        if (first == SIGKILL || !waitUntilGone(pid, std::chrono::seconds(2))) {
            kill(-pid, SIGKILL);
            // A process in the kernel's hands (a disk that hangs) may take its time even to
            // die: it is waited for only so long.
            waitUntilGone(pid, std::chrono::seconds(5));
        }
        return reap(pid);
    }
};

}  // namespace

int runWatched(const WatchedCommand& run) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return -1;
    Watched child;
    child.output = fds[0];
    child.pid = spawnShell(run, fds[1]);
    close(fds[1]);
    if (child.pid < 0) return -1;
    if (run.endedLeftovers) *run.endedLeftovers = false;
    const milliseconds step = std::clamp(run.stallLimit / 10, milliseconds(1), milliseconds(1000));
    Clock::time_point lastSign = Clock::now(), nextSample = lastSign + step;
    std::uintmax_t seen = run.progress ? run.progress() : 0;
    milliseconds pause(1);
    char buffer[4096];
    // Reads what comes within `timeout`: `enough` when `output` asks for no more.
    enum class Read { nothing, some, enough };
    auto readSome = [&](int timeout) {
        pollfd p = {child.output, POLLIN, 0};
        if (poll(&p, 1, timeout) <= 0) return Read::nothing;
        const ssize_t n = read(child.output, buffer, sizeof buffer);
        if (n > 0) {
            lastSign = Clock::now();
            return !run.output || run.output(buffer, size_t(n)) ? Read::some : Read::enough;
        }
        if (n == 0 || errno != EINTR) child.closeOutput();
        return Read::nothing;
    };
    for (;;) {
        if (run.stop && *run.stop) return child.end(SIGTERM);
        const Clock::time_point wake = std::min(lastSign + run.stallLimit, run.progress ? nextSample : Clock::time_point::max());
        int timeout = millisecondsUntil(wake);
        if (run.stop) timeout = std::min(timeout, 50);
        if (child.output >= 0) {
            if (readSome(timeout) == Read::enough) return child.end(SIGKILL);
        } else {
            poll(nullptr, 0, std::min(timeout, int(pause.count())));
            pause = std::min(pause * 2, step);
        }
        // The command has ended with its leader, even where something it left holds the output
        // open: what is in the pipe is read (a pipe holds at most 1 MiB here, and what is left
        // may write on), and the rest of the group goes.
        if (child.leaderEnded()) {
            for (int n = 0; n < 256 && child.output >= 0; ++n)
                if (readSome(0) != Read::some) break;
            if (run.endedLeftovers) *run.endedLeftovers = !child.lost && groupRuns(child.pid);
            return child.end(SIGTERM);
        }
        const Clock::time_point now = Clock::now();
        if (run.progress && now >= nextSample) {
            const std::uintmax_t value = run.progress();
            if (value != seen) lastSign = now;
            seen = value;
            nextSample = now + step;
        }
        if (now - lastSign >= run.stallLimit) return child.end(SIGKILL);
    }
}
